#include "app/core/records/customer_key_queries.h"

#include "app/core/db/named_values.h"
#include "app/core/records/customer_keys.h"
#include "app/core/records/models.h"
#include "app/core/records/record_store.h"

namespace zelmo::core {

namespace {

std::string customers(DbSession& session) {
    return session.engine().table(record_table<Customer>().name);
}
std::string marks(DbSession& session) {
    return session.engine().table(CUSTOMER_SEARCH_MARKS_TABLE);
}

std::vector<StoredCustomerName> stored_names(const std::vector<SqlRow>& rows) {
    std::vector<StoredCustomerName> out;
    out.reserve(rows.size());
    for (const auto& row : rows)
        out.push_back({row.integer(0).value_or(0), row.text(1), row.text(2)});
    return out;
}

}  // namespace

std::vector<StoredCustomerName> customer_names_after(DbSession& session, RecordId after,
                                                     bool unkeyed_only, int limit) {
    return stored_names(session.query(
        "SELECT id, name_encrypted, name_key FROM " + customers(session) + " WHERE id > :after" +
            (unkeyed_only ? " AND name_key IS NULL" : "") + " ORDER BY id LIMIT :limit",
        {{"after", after}, {"limit", static_cast<std::int64_t>(limit)}}));
}

void set_customer_name_key(DbSession& session, RecordId id, const std::string& key) {
    session.execute("UPDATE " + customers(session) + " SET name_key = :key WHERE id = :id",
                    {{"key", key}, {"id", id}});
}

std::vector<StoredCustomerName> newest_customer_names(DbSession& session, int limit) {
    return stored_names(session.query("SELECT id, name_encrypted, name_key FROM " +
                                          customers(session) + " ORDER BY id DESC LIMIT :limit",
                                      {{"limit", static_cast<std::int64_t>(limit)}}));
}

std::optional<std::string> postgres_function_body(DbSession& session, const std::string& function) {
    const auto row =
        session.query_one("SELECT prosrc FROM pg_proc WHERE oid = to_regprocedure(:function)",
                          {{"function", function + "()"}});
    if (!row) return std::nullopt;
    return row->text(0);
}

bool trigger_exists(DbSession& session, const std::string& trigger, const std::string& table) {
    if (session.dialect() == Dialect::postgresql)
        return session
            .query_one(
                "SELECT 1 FROM pg_trigger WHERE tgname = :name AND tgrelid = "
                "to_regclass(:table)",
                {{"name", trigger}, {"table", table}})
            .has_value();
    return session
        .query_one("SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = :name",
                   {{"name", trigger}})
        .has_value();
}

std::int64_t next_customer_search_mark(DbSession& session, RecordId owner) {
    const auto row = session.query_one(
        "SELECT COALESCE(MAX(changed), 0) + 1 FROM " + marks(session) + " WHERE owner_id = :owner",
        {{"owner", owner}});
    return row ? row->integer(0).value_or(1) : 1;
}

PostgresHorizon postgres_search_horizon(DbSession& session) {
    const auto row = session.query_one(
        "SELECT txid_snapshot_xmin(txid_current_snapshot()), txid_current_if_assigned()");
    if (!row) return {};
    return {row->integer(0).value_or(0), row->integer(1).has_value()};
}

std::vector<RecordId> customer_ids_marked_since(DbSession& session, RecordId owner,
                                                std::int64_t since) {
    std::vector<RecordId> ids;
    for (const auto& row : session.query("SELECT customer_id FROM " + marks(session) +
                                             " WHERE owner_id = :owner AND changed >= :since",
                                         {{"owner", owner}, {"since", since}}))
        ids.push_back(row.integer(0).value_or(0));
    return ids;
}

}  // namespace zelmo::core
