#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/calculation/history/snapshot_lists.h"
#include "app/core/db/engine.h"
#include "app/core/records/models.h"

namespace zelmo::calculation {

// The rows of the history snapshot lists: every field of a record in a fixed order,
// texts deciphered, record times as "2025-03-01T10:15:30", bytes as Base64.

inline constexpr std::string_view SNAPSHOT_FORMAT = "zelmo_zavovez_pricing_snapshot";

// The time of writing: "2025-03-01T10:15:30Z" in UTC.
std::string snapshot_created_at();
// A record time to whole seconds without a zone; empty when there is none.
std::string snapshot_record_time(const std::optional<core::DateTime>& time);

// The row of one record (the fourteen kinds of the lists and their child rows: curve
// points, article links), made from its field table: the id, the fields under their
// column's name without "_encrypted", created_at, then a parameter's points (no ids, in
// the order of the point ids). An article's row here has no links (see the lists).
template <class R>
nlohmann::ordered_json snapshot_row(const R& record);
// Only these keys, in this order; and the row without these keys.
template <class R>
nlohmann::ordered_json snapshot_row(const R& record, std::span<const std::string_view> keys);
template <class R>
nlohmann::ordered_json snapshot_row_without(const R& record,
                                            std::span<const std::string_view> keys);
template <class R>
nlohmann::ordered_json snapshot_row(const R& record, std::initializer_list<std::string_view> keys) {
    return snapshot_row(record, std::span(keys.begin(), keys.size()));
}
// The row's fields read into the record as a restore writes them: every field with its
// fallback, created_at when the row has one; id, owner and child rows are the caller's.
template <class R>
void read_snapshot_row(R& record, const nlohmann::ordered_json& row);
// The same but for these keys, which the caller reads itself.
template <class R>
void read_snapshot_row_without(R& record, const nlohmann::ordered_json& row,
                               std::span<const std::string_view> keys);

// A parameter as the catalogue file holds it: its row without id, state and time, the
// given reference in place of the linked id, the points by quantity without times.
nlohmann::ordered_json parameter_exchange_row(const core::CalculationParameter& parameter,
                                              nlohmann::ordered_json linked_parameter);

// The list of one snapshot key ("categories", ..., "pdf_settings"): all of the owner's
// records of its kind, active or not, by id; with a change number, as they stood at that
// area entry (the version store), built into rows by the same code, so a restore cannot
// tell the two apart.
using StateAt = std::optional<std::int64_t>;
nlohmann::ordered_json snapshot_list(core::DbSession& session, const core::User& user,
                                     std::string_view key, StateAt at = std::nullopt);

// The owner's stored records of every list, or of the catalogue lists only.
StoredLists read_stored_lists(core::DbSession& session, core::RecordId owner, bool business = true);
// The list of one snapshot key built from those records, as snapshot_list builds it.
nlohmann::ordered_json snapshot_list(const StoredLists& stored, std::string_view key);

}  // namespace zelmo::calculation
