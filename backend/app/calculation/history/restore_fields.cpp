#include "app/calculation/history/restore_fields.h"

#include <algorithm>
#include <chrono>

#include "app/calculation/catalogue/parameter_index.h"
#include "app/calculation/catalogue/standard_parameters.h"
#include "app/calculation/pricing/curves.h"
#include "app/calculation/pricing/formula_config.h"
#include "app/core/records/document_options.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/formatters.h"
#include "app/core/values/text/value_text.h"
#include "app/core/values/time_text.h"
#include "app/core/web/page_helpers.h"

namespace zelmo::calculation::restore_fields {

using namespace zelmo::core;

namespace {

const json NO_VALUE;
const json EMPTY_LIST = json::array();

}  // namespace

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
    if (value.is_boolean()) return std::nullopt;
    return safe_int(value);
}

bool flag_or_true(const json& row, std::string_view key) {
    return safe_bool(field(row, key), true);
}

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
    if (value.is_object() && !value.empty()) return merged_document_options(value);
    return default_document_options();
}

std::optional<DateTime> time_of(const json& row) {
    const auto time = restore_datetime(field(row, "created_at"));
    if (!time) return std::nullopt;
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

void parameter_index_marked(const User& user) { clear_parameter_index_cache(user.id); }

void apply_parameter_row(CalculationParameter& p, const json& row) {
    p.name = text_or(row, "name", "Parameter");
    p.parameter_type = text_or(row, "type", "Material");
    p.category = text_or(row, "category", p.parameter_type);
    p.unit_label = text_or(row, "unit_label", "Menge");
    p.value_label = text_or(row, "value_label", "Preis");
    const std::string method = text_or(row, "curve_method", "");
    p.curve_method = is_curve_method_key(method) ? method : "linear";
    const std::string mode = text_or(row, "calculation_mode", "");
    p.calculation_mode =
        is_calculation_mode_key(mode) ? mode : default_calculation_mode(p.parameter_type);
    p.decimal_places =
        static_cast<int>(std::clamp<std::int64_t>(id_of(row, "decimal_places").value_or(2), 0, 4));
    p.calculation_unit = number_or(row, "calculation_unit", 1.0);
    if (!(p.calculation_unit > 0.0)) p.calculation_unit = 1.0;
    p.count_partial_unit = flag_or_true(row, "count_partial_unit");
    std::string formula = text_or(row, "formula_type", "direct");
    if (!is_formula_type_key(formula)) formula = "direct";
    p.formula_type = formula;
    const json config = map_or_empty(row, "formula_config");
    auto number_field = [&](std::string_view key) {
        const json& value = field(config, key);
        return value.is_null() ? json(0) : value;
    };
    p.formula_config = clean_formula_config(
        formula, number_field("parent_width"), number_field("parent_height"),
        text_or(config, "dimension_unit", "cm"), number_field("waste_percent"));
    p.subparameters = clean_subparameters(list_or_empty(row, "subparameters"));
    const json& role = field(row, "parameter_role");
    p.parameter_role = role.is_string() && role.get<std::string>() == "information" ? "information"
                                                                                    : "calculation";
    p.information_value = text_or(row, "information_value", "");
    p.linked_parameter_id = id_of(row, "linked_parameter_id");
    const std::string color = sanitize_hex_color(field(row, "color"), "");
    if (!color.empty()) p.color = color;
    p.is_active = flag_or_true(row, "is_active");
    if (auto time = time_of(row)) p.created_at = time;
}

std::vector<CurvePoint> points_of(const json& row) {
    std::vector<CurvePoint> points;
    for (const auto& point_row : list(row, "points")) {
        if (!point_row.is_object()) continue;
        CurvePoint point;
        point.x_value = number_or(point_row, "x", 0.0);
        point.y_value = number_or(point_row, "y", 0.0);
        point.note = text_or(point_row, "note", "");
        point.created_at = time_of(point_row);
        points.push_back(std::move(point));
    }
    return points;
}

}  // namespace zelmo::calculation::restore_fields
