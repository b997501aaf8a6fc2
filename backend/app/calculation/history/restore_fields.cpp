/*
 * Reads loosely shaped snapshot JSON for the restores without failing on a missing key or a row of
 * the wrong kind. The readers go through field(), which answers with a shared null value, and each
 * then turns null or an unexpected type into its own fallback, an empty result or nullopt. The
 * rest ties restores to stored data: the links between document types, the owner check for link
 * targets and the clearing of the user's parameter index cache.
 */
#include "app/calculation/history/restore_fields.h"
#include "app/calculation/history/restore_links.h"

#include <algorithm>
#include <chrono>

#include "app/calculation/catalogue/parameter_index.h"
#include "app/calculation/history/history_queries.h"
#include "app/calculation/history/snapshot_rows.h"
#include "app/core/records/document_options.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/formatters.h"
#include "app/core/values/text/value_text.h"
#include "app/core/values/time_text.h"
#include "app/core/web/page_helpers.h"

namespace zelmo::calculation::restore_fields {

using namespace zelmo::core;

namespace {

// These two live as long as the program because field() and list() return references to them; a
// local value would leave the caller with a dangling reference.
const json NO_VALUE;
const json EMPTY_LIST = json::array();

}  // namespace

// The result points into the row when the key exists, so the row must outlive it.
const json& field(const json& row, std::string_view key) {
    if (!row.is_object()) return NO_VALUE;
    const auto it = row.find(key);
    return it == row.end() ? NO_VALUE : *it;
}

// The rows of a list; anything but a list holds none.
const json& list(const json& snapshot, std::string_view key) {
    const json& value = field(snapshot, key);
    return value.is_array() ? value : EMPTY_LIST;
}

const json* first_row(const json& snapshot, std::string_view key) {
    for (const auto& row : list(snapshot, key))
        if (row.is_object()) return &row;
    return nullptr;
}

// A missing, null or empty value gives the fallback; other values their text.
std::string text_or(const json& row, std::string_view key, std::string_view fallback) {
    const json& value = field(row, key);
    std::string text = value.is_null() ? std::string() : value_text(value);
    return text.empty() ? std::string(fallback) : text;
}

double number_or(const json& row, std::string_view key, double fallback) {
    return safe_number(field(row, key), fallback);
}

std::optional<RecordId> id_of(const json& row, std::string_view key) {
    const json& value = field(row, key);
    // Ruled out before the integer reader, so that true cannot pass as an id.
    if (value.is_boolean()) return std::nullopt;
    return safe_int(value);
}

bool flag_or_true(const json& row, std::string_view key) {
    return safe_bool(field(row, key), true);
}

// Returns a copy the caller may keep or change, unlike list(), which refers into the snapshot.
json list_or_empty(const json& row, std::string_view key) {
    const json& value = field(row, key);
    return value.is_array() ? value : json::array();
}

json map_or_empty(const json& row, std::string_view key) {
    const json& value = field(row, key);
    return value.is_object() ? value : json::object();
}

json options_or_default(const json& row, std::string_view key) {
    const json& value = field(row, key);
    // An empty object counts as missing and gets the plain defaults.
    if (value.is_object() && !value.empty()) return merged_document_options(value);
    return default_document_options();
}

std::optional<DateTime> time_of(const json& row) {
    const auto time = restore_datetime(field(row, "created_at"));
    if (!time) return std::nullopt;
    // Fractions are cut downwards, never rounded up: 10:15:07.9 becomes 10:15:07.
    return std::chrono::floor<std::chrono::seconds>(*time);
}

std::string scope_of(const json& snapshot) {
    const json& scope = field(snapshot, "history_scope");
    return scope.is_string() ? scope.get<std::string>() : std::string();
}

const DocumentHistorySpec* document_spec_of(const json& snapshot) {
    const json& type = field(snapshot, "document_type");
    return type.is_string() ? find_document_history_spec(type.get<std::string>()) : nullptr;
}

std::vector<DocumentRelation> document_relations_of(std::string_view document_type) {
    if (document_type == "quote")
        return {{"invoices", "quote_id", "invoice_quote_ids"},
                {"work_orders", "quote_id", "work_order_quote_ids"},
                {"delivery_notes", "quote_id", "delivery_note_quote_ids"}};
    if (document_type == "delivery_note")
        return {{"invoices", "delivery_note_id", "invoice_delivery_note_ids"}};
    return {};
}

std::vector<RecordId> relation_ids(const json& relations, std::string_view key) {
    std::vector<RecordId> ids;
    // Order and duplicates stay: [4, true, 4] gives 4, 4.
    for (const auto& value : list(relations, key))
        if (auto id = value.is_boolean() ? std::nullopt : safe_int(value)) ids.push_back(*id);
    return ids;
}

bool owner_has_row(DbSession& session, const User& user, std::string_view table, RecordId id) {
    return owner_has_record(session, user.id, table, id);
}

LinkTargetFound owner_records_found(DbSession& session, const User& user) {
    // Session and user are captured by reference, so the returned check must not be kept beyond
    // either of them.
    return [&session, &user](std::string_view table, RecordId id) {
        return owner_has_row(session, user, table, id);
    };
}

void parameter_index_marked(const User& user) { clear_parameter_index_cache(user.id); }

// Leaves the points to points_of(), which the caller assigns separately.
void apply_parameter_row(CalculationParameter& p, const json& row) { read_snapshot_row(p, row); }

std::vector<CurvePoint> points_of(const json& row) {
    std::vector<CurvePoint> points;
    // The order of the list is kept, and the comparison with stored points relies on it: it pairs
    // them by position with the stored ones sorted by id.
    for (const auto& point_row : list(row, "points")) {
        if (!point_row.is_object()) continue;
        CurvePoint point;
        read_snapshot_row(point, point_row);
        points.push_back(std::move(point));
    }
    return points;
}

}  // namespace zelmo::calculation::restore_fields
