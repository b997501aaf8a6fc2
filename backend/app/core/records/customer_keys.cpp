#include "app/core/records/customer_keys.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>

#include "app/core/crypto/field_encryption.h"
#include "app/core/db/catalogue_queries.h"
#include "app/core/db/engine.h"
#include "app/core/db/schema.h"
#include "app/core/db/schema_upkeep.h"
#include "app/core/records/customer_key_queries.h"
#include "app/core/records/document_search_marks.h"
#include "app/core/records/models.h"
#include "app/core/records/record_store.h"
#include "app/core/values/text/text_key.h"

namespace zelmo::core {
namespace {

constexpr int KEY_BATCH = 500;

constexpr int KEY_SAMPLE = 16;
// Marks the match key a digest was made of. Keys of an older match key (lower-casing
// without NFC) never fit the sample below, so the next start makes them all anew, once.
constexpr std::string_view MATCH_KEY_MARK = "2\x1f";

// The name as the record reads it: an unreadable token gives the record's fallback.
std::string stored_name(const StoredCustomerName& row) {
    return decrypt_text(
        row.name_token ? std::optional<std::string_view>(*row.name_token) : std::nullopt,
        Customer{}.name);
}

// Keys the rows without a key (or all), in id order, a batch to a transaction.
void key_rows(Engine& engine, bool unkeyed_only) {
    RecordId after = 0;
    for (;;) {
        DbSession session = engine.session(Intent::write);
        const auto rows = customer_names_after(session, after, unkeyed_only, KEY_BATCH);
        for (const auto& row : rows) {
            after = row.id;
            const std::string key = customer_name_key(stored_name(row));
            if (row.name_key != key) set_customer_name_key(session, row.id, key);
        }
        session.commit();
        if (rows.size() < static_cast<std::size_t>(KEY_BATCH)) return;
    }
}

// The engines on which every trigger of the marks was found.
struct KeptMarks {
    std::mutex mutex;
    std::set<std::uint64_t> engines;
};
KeptMarks& kept_marks() {
    static KeptMarks kept;
    return kept;
}

}  // namespace

const std::vector<std::string>& customer_search_mark_tables(Dialect) {
    static const std::vector<std::string> tables = [] {
        std::vector<std::string> all{std::string(CUSTOMER_SEARCH_MARKS_TABLE)};
        for (auto& table : document_search_mark_tables()) all.push_back(std::move(table));
        return all;
    }();
    return tables;
}

void ensure_customer_search_marks(Engine& engine) {
    ensure_search_marks(engine, customer_marked_table());
}

bool customer_search_marks_kept(DbSession& session) {
    const std::uint64_t engine = session.engine().serial();
    {
        std::lock_guard lock(kept_marks().mutex);
        if (kept_marks().engines.contains(engine)) return true;
    }
    if (!search_mark_triggers_found(session, customer_marked_table())) return false;
    std::lock_guard lock(kept_marks().mutex);
    kept_marks().engines.insert(engine);
    return true;
}

std::optional<std::int64_t> customer_search_marks_horizon(DbSession& session, RecordId owner) {
    if (session.dialect() == Dialect::postgresql) {
        const PostgresHorizon horizon = postgres_search_horizon(session);
        if (horizon.has_transaction_id) return std::nullopt;
        return horizon.oldest_running;
    }
    if (session.has_written()) return std::nullopt;
    return next_customer_search_mark(session, owner);
}

std::vector<RecordId> customers_marked_since(DbSession& session, RecordId owner,
                                             std::int64_t since) {
    std::vector<RecordId> ids = customer_ids_marked_since(session, owner, since);
    // Sorted here: the index is read by change, and a sort in the statement would read
    // every row first anyway.
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::string customer_match_key(std::string_view text) { return match_key(text); }

std::string customer_name_key(std::string_view name) {
    return data_key_digest(std::string(MATCH_KEY_MARK) + customer_match_key(name));
}

void refresh_customer_name_keys(Engine& engine) {
    key_rows(engine, true);
    // Keys made under another data key (a database brought from elsewhere) would never
    // match again: the newest rows tell.
    bool fit = true;
    {
        DbSession session = engine.session();
        for (const auto& row : newest_customer_names(session, KEY_SAMPLE))
            fit = fit && row.name_key == customer_name_key(stored_name(row));
    }
    if (!fit) key_rows(engine, false);
}

}  // namespace zelmo::core
