/*
 * Reads an owner's customers and documents for the search: as whole records, as the searched
 * columns only, or as stamps and marks that show whether results kept earlier still hold. Lists of
 * ids are read in batches of core::BOUND_LIST_BATCH, and owner_documents_by_ids then restores the
 * caller's order. The document mark comes into play only after document_marks_made has found the
 * triggers behind it; otherwise the stamps come back without a mark. The queries for records and
 * marks are all limited to the owner's id.
 */
#include "app/sales/search/search_queries.h"

#include <array>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <type_traits>

#include "app/core/crypto/field_encryption.h"
#include "app/core/db/bound_list.h"
#include "app/core/db/named_values.h"
#include "app/core/db/schema_upkeep.h"
#include "app/core/db/shared_state_queries.h"
#include "app/core/records/customer_keys.h"
#include "app/core/records/record_store.h"
#include "app/sales/list_order_queries.h"

namespace zelmo::sales {

namespace {

// By the primary key (the unary plus keeps SQLite off the owner index).
constexpr std::string_view ACTIVE_AMONG =
    "+owner_id = :owner_id AND is_active = :active AND id IN ";
// The full read and the read of single customers share this list, so a customer read again brings
// the same fields as the first time.
constexpr std::array<std::string_view, 6> CUSTOMER_SEARCH_COLUMNS{
    "name_encrypted",  "address_encrypted", "contact_encrypted",
    "email_encrypted", "phone_encrypted",   "notes_encrypted"};

// Documents by the primary key; the unary plus keeps SQLite off the owner index.
constexpr std::string_view OWNER_AMONG = "+owner_id = :owner_id AND id IN ";
// So much of each token's end stands for it in an SQLite stamp (72 bits of its tag).
constexpr int STAMP_TOKEN_END = 12;

// What the global search matches of each kind (search_values.cpp reads these fields).
constexpr std::array<std::string_view, 5> STATUS_DOCUMENT_SEARCH{
    "number", "customer_encrypted", "title_encrypted", "status_encrypted", "details_encrypted"};
// Delivery notes are matched without a status. Their SQLite stamp is built from the same list, so
// it has no status part either.
constexpr std::array<std::string_view, 4> DELIVERY_SEARCH{"number", "customer_encrypted",
                                                          "title_encrypted", "details_encrypted"};
// One list per kind serves both the search reads and the SQLite stamps, so a column added to the
// search is covered by the stamp as well. Every kind but the delivery note takes the list with the
// status.
template <class R>
std::span<const std::string_view> search_columns() {
    if constexpr (std::is_same_v<R, core::DeliveryNote>)
        return DELIVERY_SEARCH;
    else
        return STATUS_DOCUMENT_SEARCH;
}

// The stamp expression of the dialect (see DocumentStamp). The column names are the
// record's own, never input.
template <class R>
std::string stamp_expression(core::Dialect dialect) {
    if (dialect == core::Dialect::postgresql) return "xmin::text";
    std::string sql;
    for (const std::string_view column : search_columns<R>()) {
        // The colon keeps neighbouring parts apart, and COALESCE is needed because a single NULL
        // would turn the whole concatenation into NULL. A delivery note with the number L-7 and
        // three NULL columns gets the stamp "L-7:::". A negative start makes substr count from the
        // end of the token.
        if (!sql.empty()) sql += " || ':' || ";
        if (column == "number")
            sql += "COALESCE(number, '')";
        else
            sql += "COALESCE(substr(" + std::string(column) + ", -" +
                   std::to_string(STAMP_TOKEN_END) + "), '')";
    }
    return sql;
}

// Rows are collected batch by batch in whatever order the database gives them, so a caller that
// needs an order has to restore it. Two and a half batches of ids take three queries; an empty
// `ids` takes none and gives an empty result. Ids of other owners match no row and are simply
// absent.
template <class R>
std::vector<R> owner_documents_among(core::DbSession& db, core::RecordId owner,
                                     std::span<const core::RecordId> ids,
                                     std::span<const std::string_view> columns) {
    std::vector<R> found;
    for (std::size_t start = 0; start < ids.size(); start += core::BOUND_LIST_BATCH) {
        const auto batch = core::bound_batch(ids, start);
        // Started afresh for each batch, so that the values match the placeholders of this batch's
        // list and nothing is left over from the one before.
        core::NamedValues values{{"owner_id", owner}};
        const std::string where =
            std::string(OWNER_AMONG) + "(" + core::bound_list("i", batch, values) + ")";
        auto rows = core::find_record_columns<R>(db, columns, where, values);
        std::move(rows.begin(), rows.end(), std::back_inserter(found));
    }
    return found;
}

// The owner's mark (no row yet reads as 0) and whether this transaction has a pending one.
std::string document_mark_columns(core::DbSession& db) {
    // The caller has to bind mark_owner and pending_owner. It reads two neighbouring columns, the
    // mark first and the pending flag second, so their order here is part of the contract.
    core::Engine& engine = db.engine();
    return "COALESCE((SELECT c.changed_by FROM " + engine.table(core::QUOTE_CHANGES_TABLE) +
           " c WHERE c.owner_id = :mark_owner), 0), " +
           core::own_pending_mark_sql(engine.table(core::QUOTE_PENDING_MARKS_TABLE),
                                      "pending_owner");
}

// Whether the triggers that mark the documents' changes are there: each table's, and the one
// that applies the marks at commit. Asked once per database while they are, since a start
// makes them and nothing drops them.
bool document_marks_made(core::DbSession& db) {
    if (db.dialect() != core::Dialect::postgresql) return false;
    static std::mutex guard;
    static std::set<std::uint64_t> seen;
    const std::uint64_t engine = db.engine().serial();
    {
        // The lock is held for the lookup only and not during the query below. Two threads may
        // therefore both ask at first, which does no harm: inserting the same serial twice leaves
        // one entry.
        const std::lock_guard lock(guard);
        if (seen.contains(engine)) return true;
    }
    const std::string suffix(core::CATALOGUE_CHANGE_TRIGGER_SUFFIX);
    const std::string pending(core::QUOTE_PENDING_MARKS_TABLE);
    const std::pair<std::string, std::string> triggers[] = {
        {std::string(core::QUOTES_TABLE), std::string(core::QUOTES_TABLE) + suffix},
        {std::string(core::WORK_ORDERS_TABLE), std::string(core::WORK_ORDERS_TABLE) + suffix},
        {std::string(core::DELIVERY_NOTES_TABLE), std::string(core::DELIVERY_NOTES_TABLE) + suffix},
        {pending, pending + std::string(core::PENDING_MARKS_APPLY_SUFFIX)}};
    std::string sql = "SELECT ";
    core::NamedValues values;
    // The first pair is asked for under the name t0, with t0_table and t0_trigger as its values,
    // the next under t1 and so on. The tests are joined by AND, so one missing trigger makes the
    // whole answer false.
    for (std::size_t i = 0; i < std::size(triggers); ++i) {
        const std::string name = "t" + std::to_string(i);
        if (i > 0) sql += " AND ";
        sql += core::trigger_found_sql(name);
        values.add(name + "_table", db.engine().table(triggers[i].first));
        values.add(name + "_trigger", triggers[i].second);
    }
    const auto row = db.query_one(sql, values);
    // A missing row or an unreadable flag counts as not found. Only a positive answer is
    // remembered, so triggers made later are noticed by the next call.
    if (!row || !row->flag(0).value_or(false)) return false;
    const std::lock_guard lock(guard);
    seen.insert(engine);
    return true;
}

}  // namespace

template <class R>
DocumentStamps owner_document_stamps(core::DbSession& db, core::RecordId owner) {
    // No trigger marks the invoices' changes.
    const bool marked = !std::is_same_v<R, core::Invoice> && document_marks_made(db);
    core::NamedValues values{{"owner_id", owner}};
    std::string sql = "SELECT id, " + stamp_expression<R>(db.dialect());
    // Uncorrelated, so read once for the statement, in its snapshot.
    if (marked) {
        // Appended after the id and the stamp, which makes the mark column 2 and the pending flag
        // column 3 in the loop below.
        sql += ", " + document_mark_columns(db);
        values.add("mark_owner", owner);
        values.add("pending_owner", owner);
    }
    sql += " FROM " + db.engine().table(core::record_table<R>().name) + " WHERE " +
           std::string(OWNER_NEWEST_FIRST);
    DocumentStamps stamps;
    bool own_changes = false;
    for (auto& row : db.query(sql, values)) {
        stamps.documents.push_back({row.integer(0).value_or(0), row.text(1).value_or("")});
        // The mark is the same on every row, so the first one is enough. An owner without
        // documents yields no row at all, and the mark then stays without a value.
        if (marked && stamps.documents.size() == 1) {
            stamps.mark = row.integer(2).value_or(0);
            // An unreadable flag is taken as a pending change: giving no mark costs the caller a
            // shortcut, while a wrong one could make old results look current.
            own_changes = row.flag(3).value_or(true);
        }
    }
    // The rows already show this transaction's own changes, but the mark does not yet. Returned
    // together, they would tie the new documents to the old mark.
    if (own_changes) stamps.mark.reset();
    return stamps;
}

std::optional<std::int64_t> owner_document_mark(core::DbSession& db, core::RecordId owner) {
    if (!document_marks_made(db)) return std::nullopt;
    // This select has no FROM of its own, so it gives a row even for an owner without documents,
    // unlike owner_document_stamps.
    const auto row = db.query_one("SELECT " + document_mark_columns(db),
                                  {{"mark_owner", owner}, {"pending_owner", owner}});
    if (!row || row->flag(1).value_or(true)) return std::nullopt;
    return row->integer(0).value_or(0);
}

template <class R>
std::vector<R> document_search_fields_among(core::DbSession& db, core::RecordId owner,
                                            std::span<const core::RecordId> ids) {
    // Works through its lifetime, so it has to be a named local that lasts until the read has
    // returned; an unnamed temporary would end on this line.
    const core::BulkDeciphering not_kept;
    return owner_documents_among<R>(db, owner, ids, search_columns<R>());
}

template <class R>
std::vector<R> owner_document_search_fields(core::DbSession& db, core::RecordId owner) {
    const core::BulkDeciphering not_kept;
    return core::find_record_columns<R>(db, search_columns<R>(), OWNER_NEWEST_FIRST,
                                        {{"owner_id", owner}});
}

template <class R>
std::vector<R> owner_documents_by_ids(core::DbSession& db, core::RecordId owner,
                                      std::span<const core::RecordId> ids,
                                      std::span<const std::string_view> columns) {
    // No BulkDeciphering is held here, unlike in the search reads: these are values a page shows,
    // which the decipher cache is meant to keep.
    std::vector<R> found = owner_documents_among<R>(db, owner, ids, columns);
    // Maps each id to its place in `found`. For the ids 7, 3, 9 and the found records 3, 7 it
    // holds 3 at 0 and 7 at 1, so the result is 7, 3 and the unknown 9 is skipped. A hit is moved
    // out of `found`, so `ids` has to name each document once.
    std::map<core::RecordId, std::size_t> at;
    for (std::size_t i = 0; i < found.size(); ++i) at[found[i].id] = i;
    std::vector<R> ordered;
    ordered.reserve(found.size());
    for (const core::RecordId id : ids)
        if (auto hit = at.find(id); hit != at.end())
            ordered.push_back(std::move(found[hit->second]));
    return ordered;
}

// The templates are defined in this source file, so other files can link only against the kinds
// instantiated here. A further kind needs its own line below, and one for newest_owner_documents
// as well.
#define ZELMO_SEARCH_DOCUMENT_QUERIES(R)                                                       \
    template DocumentStamps owner_document_stamps<R>(core::DbSession&, core::RecordId);        \
    template std::vector<R> document_search_fields_among<R>(core::DbSession&, core::RecordId,  \
                                                            std::span<const core::RecordId>);  \
    template std::vector<R> owner_document_search_fields<R>(core::DbSession&, core::RecordId); \
    template std::vector<R> owner_documents_by_ids<R>(core::DbSession&, core::RecordId,        \
                                                      std::span<const core::RecordId>,         \
                                                      std::span<const std::string_view>);
ZELMO_SEARCH_DOCUMENT_QUERIES(core::Quote)
ZELMO_SEARCH_DOCUMENT_QUERIES(core::WorkOrder)
ZELMO_SEARCH_DOCUMENT_QUERIES(core::DeliveryNote)
ZELMO_SEARCH_DOCUMENT_QUERIES(core::Invoice)
#undef ZELMO_SEARCH_DOCUMENT_QUERIES

CustomerMarks customer_marks_since_besides(core::DbSession& db, core::RecordId owner,
                                           std::int64_t since, std::span<const std::int64_t> read) {
    const std::string marks_table = db.engine().table(core::CUSTOMER_SEARCH_MARKS_TABLE);
    core::NamedValues values{{"owner", owner}, {"since", since}, {"top_owner", owner}};
    std::string sql = "SELECT customer_id, changed FROM " + marks_table +
                      " WHERE owner_id = :owner AND changed >= :since";
    // With nothing to leave out the condition is dropped, so no empty list gets into the SQL. The
    // writers in `read` and the bound `since` narrow the marks only; the highest change is taken
    // over all of the owner's marks.
    if (!read.empty()) sql += " AND changed NOT IN (" + core::bound_list("w", read, values) + ")";
    // The highest change comes in the same round trip, as the one row without a customer.
    sql +=
        " UNION ALL SELECT NULL, max(changed) FROM " + marks_table + " WHERE owner_id = :top_owner";
    CustomerMarks found;
    // The NULL customer tells the row with the maximum from the marks. With customer 5 marked at
    // 40, customer 6 at 42 and `since` 41, the result is the one mark of customer 6 and the
    // highest change 42; with 42 in `read` the marks are empty and the highest is still 42.
    // Without marks the maximum is NULL, so `highest` has no value.
    for (const auto& row : db.query(sql, values)) {
        const std::optional<std::int64_t> customer = row.integer(0);
        if (customer)
            found.marks.push_back({*customer, row.integer(1).value_or(0)});
        else
            found.highest = row.integer(1);
    }
    return found;
}

std::optional<std::int64_t> highest_customer_mark(core::DbSession& db, core::RecordId owner) {
    const auto row = db.query_one("SELECT max(changed) FROM " +
                                      db.engine().table(core::CUSTOMER_SEARCH_MARKS_TABLE) +
                                      " WHERE owner_id = :owner",
                                  {{"owner", owner}});
    // max() gives one row even for an owner without marks; its NULL then becomes the missing
    // value.
    return row ? row->integer(0) : std::nullopt;
}

// Reads whole records, since the CSV exports need fields the search leaves out, such as the total
// and the creation time.
template <class R>
std::vector<R> newest_owner_documents(core::DbSession& db, core::RecordId owner) {
    return core::find_records<R>(db, OWNER_NEWEST_FIRST, {{"owner_id", owner}});
}

template std::vector<core::Quote> newest_owner_documents(core::DbSession&, core::RecordId);
template std::vector<core::WorkOrder> newest_owner_documents(core::DbSession&, core::RecordId);
template std::vector<core::DeliveryNote> newest_owner_documents(core::DbSession&, core::RecordId);
template std::vector<core::Invoice> newest_owner_documents(core::DbSession&, core::RecordId);

std::vector<core::Customer> active_customer_search_fields(core::DbSession& db,
                                                          core::RecordId owner) {
    // All of them are read once and kept as match keys: the decipher cache keeps the
    // values the pages read back.
    const core::BulkDeciphering not_kept;
    return core::find_record_columns<core::Customer>(
        db, CUSTOMER_SEARCH_COLUMNS, ACTIVE_NEWEST_FIRST, {{"owner_id", owner}, {"active", true}});
}

std::vector<core::Customer> active_customer_search_fields_among(
    core::DbSession& db, core::RecordId owner, const std::vector<core::RecordId>& ids) {
    // Covers all batches of the loop, so it is set up once before it.
    const core::BulkDeciphering not_kept;
    std::vector<core::Customer> found;
    // A customer that is no longer active, or is gone, brings no row. The caller learns of it only
    // because the id is absent from the result.
    for (std::size_t start = 0; start < ids.size(); start += core::BOUND_LIST_BATCH) {
        core::NamedValues values{{"owner_id", owner}, {"active", true}};
        const std::string where = std::string(ACTIVE_AMONG) + "(" +
                                  core::bound_list("i", core::bound_batch(ids, start), values) +
                                  ")";
        auto batch =
            core::find_record_columns<core::Customer>(db, CUSTOMER_SEARCH_COLUMNS, where, values);
        std::move(batch.begin(), batch.end(), std::back_inserter(found));
    }
    return found;
}

}  // namespace zelmo::sales
