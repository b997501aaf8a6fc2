#include "app/core/records/customer_keys.h"

#include <optional>

#include "app/core/crypto/field_encryption.h"
#include "app/core/db/engine.h"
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
std::string stored_name(const SqlRow& row, std::size_t i) {
    const auto token = row.text(i);
    return decrypt_text(token ? std::optional<std::string_view>(*token) : std::nullopt,
                        Customer{}.name);
}

// Keys the rows that `condition` selects, in id order, a batch to a transaction.
void key_rows(Engine& engine, const std::string& table, std::string_view condition) {
    RecordId after = 0;
    for (;;) {
        DbSession session = engine.session(Intent::write);
        const auto rows = session.query("SELECT id, name_encrypted, name_key FROM " + table +
                                            " WHERE id > :after" + std::string(condition) +
                                            " ORDER BY id LIMIT " + std::to_string(KEY_BATCH),
                                        {after});
        for (const auto& row : rows) {
            after = row.integer(0).value_or(0);
            const std::string key = customer_name_key(stored_name(row, 1));
            if (row.text(2) != key)
                session.execute("UPDATE " + table + " SET name_key = :key WHERE id = :id",
                                {key, after});
        }
        session.commit();
        if (rows.size() < static_cast<std::size_t>(KEY_BATCH)) return;
    }
}

}  // namespace

std::string customer_match_key(std::string_view text) { return match_key(text); }

std::string customer_name_key(std::string_view name) {
    return data_key_digest(std::string(MATCH_KEY_MARK) + customer_match_key(name));
}

void refresh_customer_name_keys(Engine& engine) {
    const std::string table = engine.table(record_table<Customer>().name);
    key_rows(engine, table, " AND name_key IS NULL");
    // Keys made under another data key (a database brought from elsewhere) would never
    // match again: the newest rows tell.
    bool fit = true;
    {
        DbSession session = engine.session();
        for (const auto& row :
             session.query("SELECT name_encrypted, name_key FROM " + table +
                           " ORDER BY id DESC LIMIT " + std::to_string(KEY_SAMPLE)))
            fit = fit && row.text(1) == customer_name_key(stored_name(row, 0));
    }
    if (!fit) key_rows(engine, table, "");
}

}  // namespace zelmo::core
