/*
 * Turns loosely typed formula settings and subparameter rows into JSON objects with a fixed set of
 * keys and bounded values. Unreadable input is replaced by a default or skipped, not reported, so
 * callers see no error. Form rows and single presets are first shaped into entries and then go
 * through clean_subparameters, which alone holds the rules for names, units, numbers and the
 * default row. A change there therefore affects stored lists, forms and presets alike.
 */
#include "app/calculation/pricing/formula_config.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>

#include <nlohmann/json.hpp>

#include "app/core/values/form_readers.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/text/value_text.h"

namespace zelmo::calculation {

namespace {

using json = nlohmann::ordered_json;

// Limits the entries examined, not the rows kept: if 10 of the first 100 have no name, 90 rows
// result even when more entries follow.
constexpr std::size_t MAX_SUBPARAMETERS = 100;

// A finite number at least `minimum`; anything unreadable is the default.
double clean_number(const json& value, double fallback, double minimum) {
    const double number = core::safe_number(value, fallback);
    if (!std::isfinite(number)) return fallback;
    // A number that is too small is raised to the minimum and does not become the fallback: a
    // multiplier of -2 ends as 0, not 1.
    return std::max(minimum, number);
}

// Gives a null for a missing key, because operator[] on a const object must not be used with a key
// it lacks. The null is static so that the returned reference stays valid; otherwise the reference
// lives as long as the entry.
const json& entry_value(const json& entry, const char* key) {
    static const json missing;
    const auto it = entry.find(key);
    return it == entry.end() ? missing : *it;
}

}  // namespace

bool is_formula_type_key(std::string_view text) { return core::is_formula_type(text); }

bool is_dimension_unit(std::string_view text) {
    return std::any_of(DIMENSION_UNITS.begin(), DIMENSION_UNITS.end(),
                       [&](const auto& entry) { return entry.first == text; });
}

double dimension_unit_factor(std::string_view unit) {
    for (const auto& [key, factor] : DIMENSION_UNITS) {
        if (key == unit) return factor;
    }
    // An unknown unit gives a usable factor and no error, so a caller who must tell the difference
    // asks is_dimension_unit first.
    return 0.01;
}

json clean_formula_config(std::string_view formula_type, const json& sheet_width,
                          const json& sheet_height, std::string_view dimension_unit,
                          const json& waste_percent) {
    json config = json::object();
    config["formula_type"] = is_formula_type_key(formula_type) ? formula_type : "direct";
    config["parent_width"] = clean_number(sheet_width, 0.0, 0.0);
    config["parent_height"] = clean_number(sheet_height, 0.0, 0.0);
    // The unit must match exactly here, while clean_subparameters trims and lowercases it first.
    config["dimension_unit"] = is_dimension_unit(dimension_unit) ? dimension_unit : "cm";
    // Keeps the percentage between 0 and 1000: 2500 becomes 1000 and -5 becomes 0.
    config["waste_percent"] = std::min(1000.0, clean_number(waste_percent, 0.0, 0.0));
    return config;
}

json clean_formula_config(std::string_view formula_type) {
    return clean_formula_config(formula_type, 0, 0, "cm", 0);
}

json clean_subparameters(const json& value) {
    json rows = json::array();
    if (!value.is_array()) return rows;
    const std::size_t examined = std::min(value.size(), MAX_SUBPARAMETERS);
    for (std::size_t position = 0; position < examined; ++position) {
        const json& entry = value[position];
        if (!entry.is_object()) continue;
        const std::string name(
            core::strip_whitespace(core::value_text(entry_value(entry, "name"))));
        if (name.empty()) continue;
        std::string unit =
            core::ascii_lower(core::strip_whitespace(core::value_text(entry_value(entry, "unit"))));
        if (!is_dimension_unit(unit)) unit = "cm";
        std::string id = core::value_text(entry_value(entry, "id"));
        // Numbered by the place in the input, not among the kept rows: if the second entry has no
        // name, the third still becomes "option-3".
        if (id.empty()) id = "option-" + std::to_string(position + 1);

        json row = json::object();
        row["id"] = std::string(core::utf8_truncate(id, 80));
        row["name"] = std::string(core::utf8_truncate(name, 160));
        row["width"] = clean_number(entry_value(entry, "width"), 0.0, 0.0);
        row["height"] = clean_number(entry_value(entry, "height"), 0.0, 0.0);
        row["depth"] = clean_number(entry_value(entry, "depth"), 0.0, 0.0);
        // A missing or unreadable multiplier counts 1, unlike the dimensions, which count 0.
        row["multiplier"] = clean_number(entry_value(entry, "multiplier"), 1.0, 0.0);
        row["unit"] = unit;
        row["is_default"] = core::safe_bool(entry_value(entry, "is_default"), false);
        rows.push_back(std::move(row));
    }
    // Leaves exactly one default in a list that is not empty: the first marked row wins, and
    // without a mark the first row gets it. The flags false, true, true become false, true, false.
    // This runs after the loop because a skipped entry may have carried the mark.
    bool default_seen = false;
    for (auto& row : rows) {
        if (row["is_default"].get<bool>()) {
            if (default_seen) row["is_default"] = false;
            default_seen = true;
        }
    }
    if (!rows.empty() && !default_seen) rows[0]["is_default"] = true;
    return rows;
}

// The lists are parallel, one index per row, and names sets the number of rows; a shorter list is
// filled with defaults.
json subparameters_from_form_rows(const std::vector<std::string>& names,
                                  const std::vector<std::string>& widths,
                                  const std::vector<std::string>& heights,
                                  const std::vector<std::string>& depths,
                                  const std::vector<std::string>& multipliers,
                                  const std::vector<std::string>& units,
                                  const std::vector<std::string>& default_rows) {
    // Holds row indexes counted from 0, although the ids count from 1: "2" marks the row with the
    // id "option-3". Text that is no whole number is ignored.
    std::set<std::int64_t> defaults;
    for (const auto& text : default_rows) {
        if (const auto number = core::safe_int(text)) defaults.insert(*number);
    }
    auto at = [](const std::vector<std::string>& list, std::size_t i, const char* fallback) {
        return i < list.size() ? json(list[i]) : json(fallback);
    };
    json entries = json::array();
    for (std::size_t i = 0; i < names.size(); ++i) {
        json entry = json::object();
        entry["id"] = "option-" + std::to_string(i + 1);
        entry["name"] = names[i];
        entry["width"] = i < widths.size() ? json(widths[i]) : json(0);
        entry["height"] = i < heights.size() ? json(heights[i]) : json(0);
        entry["depth"] = i < depths.size() ? json(depths[i]) : json(0);
        entry["multiplier"] = i < multipliers.size() ? json(multipliers[i]) : json(1);
        entry["unit"] = at(units, i, "cm");
        entry["is_default"] = defaults.count(static_cast<std::int64_t>(i)) > 0;
        entries.push_back(std::move(entry));
    }
    // The numbers are still form text at this point, and rows without a name are still present;
    // both are settled in this call.
    return clean_subparameters(entries);
}

json clean_subparameter_preset(const json& name, const json& width, const json& height,
                               const json& depth, const json& multiplier, const json& unit) {
    json entry = json::object();
    entry["name"] = name;
    entry["width"] = width;
    entry["height"] = height;
    entry["depth"] = depth;
    entry["multiplier"] = multiplier;
    entry["unit"] = unit;
    json rows = clean_subparameters(json::array({entry}));
    // A blank name drops the only row, so an empty object tells the caller that there is no
    // preset.
    if (rows.empty()) return json::object();
    json row = rows[0];
    // These two describe a place in a list; for a single row they would be "option-1" and true
    // whatever was given.
    row.erase("id");
    row.erase("is_default");
    return row;
}

}  // namespace zelmo::calculation
