/*
 * Returns the parameter records for a list of ids while reading and deciphering as little as it
 * can. An id whose kept entry carries the current stamp needs no query; the others are fetched in
 * one call, and a fetched row equal to the kept one reuses its record. Rows that differ or are new
 * go through the field table and are then kept. All calls share one process-wide store, so the
 * generation has to be taken before the rows are read.
 */
#include "app/calculation/calculate/priced_parameters.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "app/calculation/calculate/calculate_queries.h"
#include "app/core/db/database_gate.h"
#include "app/core/records/field_table.h"

namespace zelmo::calculation {

namespace {

using core::CalculationParameter;
using core::RecordId;

// About 3,500 parameters with their rows.
constexpr std::size_t MAX_BYTES = std::size_t{16} << 20;

// The `bytes` member must be set before the entry is stored, because the store's limit and its
// running total rely on it.
struct KeptParameter {
    std::vector<core::SqlValue> row;  // as stored
    CalculationParameter record;      // read from it, without points
    // The owner's stamp when the stored row was last found to be this one.
    std::optional<core::CatalogueStamp> checked;
    std::size_t bytes = 0;
};

KeptRows<KeptParameter>& kept() {
    static KeptRows<KeptParameter> instance(MAX_BYTES);
    static const bool registered = [] {
        core::register_cache_clear([] { instance.clear(); });
        return true;
    }();
    (void)registered;
    return instance;
}

// Kept bytes of an entry: the row's texts twice (stored and read) and the record's frame.
std::size_t entry_bytes(const std::vector<core::SqlValue>& row) {
    // An estimate: two texts of 100 bytes add 400 to the fixed sizes.
    std::size_t bytes = sizeof(KeptParameter) + row.size() * sizeof(core::SqlValue);
    for (const auto& value : row)
        if (const auto* text = std::get_if<std::string>(&value)) bytes += 2 * text->size();
    return bytes;
}

}  // namespace

std::vector<CalculationParameter> priced_parameter_rows(
    core::DbSession& session, const core::User& user, const std::vector<RecordId>& ids,
    const std::optional<core::CatalogueStamp>& stamp) {
    if (ids.empty()) return {};
    // Taken before any row is read: if the store is dropped in between, store() sees another
    // generation and discards the entry. No value means every row is read and none kept.
    const std::optional<std::uint64_t> generation = kept().usable_generation();
    std::vector<RecordId> unread(ids);
    std::sort(unread.begin(), unread.end());
    // Duplicates are read once: ids 7, 3, 7 become 3, 7. The requested order is restored at the
    // end.
    unread.erase(std::unique(unread.begin(), unread.end()), unread.end());
    std::vector<CalculationParameter> found;
    found.reserve(unread.size());
    if (generation && stamp)
        std::erase_if(unread, [&](RecordId id) {
            return kept().use_unread(id, [&](const KeptParameter& entry) {
                // Entries are keyed by id alone, across users, so the owner has to be compared
                // before a record is handed out.
                if (entry.record.owner_id != user.id || entry.checked != stamp) return false;
                found.push_back(entry.record);
                return true;
            });
        });

    const auto& table = core::fields::field_table<CalculationParameter>();
    std::vector<core::SqlRow> rows;
    if (!unread.empty()) rows = active_parameter_rows(session, user.id, unread);
    for (core::SqlRow& row : rows) {
        const RecordId id = row.integer(0).value_or(0);
        if (generation && kept().use(id, [&](KeptParameter& entry) {
                if (entry.row != row.values) return false;
                // Noting the stamp lets the next call with the same stamp skip the query; without
                // a stamp the note is cleared.
                entry.checked = stamp;
                found.push_back(entry.record);
                return true;
            }))
            continue;
        // Must come before the row's values are moved into the entry below.
        found.push_back(table.read(row));
        if (generation) {
            KeptParameter entry{
                .row = std::move(row.values), .record = found.back(), .checked = stamp};
            entry.bytes = entry_bytes(entry.row);
            kept().store(id, std::move(entry), *generation);
        }
    }
    std::map<RecordId, const CalculationParameter*> by_id;
    // The pointers stay valid because nothing is added to `found` from here on.
    for (const auto& parameter : found) by_id[parameter.id] = &parameter;
    std::vector<CalculationParameter> out;
    out.reserve(ids.size());
    // An id without a record is left out, and a repeated id gets its own copy each time.
    for (const RecordId id : ids)
        if (auto it = by_id.find(id); it != by_id.end()) out.push_back(*it->second);
    return out;
}

KeptRowStats priced_parameter_stats() { return kept().stats(); }

void clear_priced_parameters() { kept().clear(); }

}  // namespace zelmo::calculation
