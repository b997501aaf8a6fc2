/*
 * Builds the zero-priced rows of information parameters and turns a stored row back into inputs.
 * Values go through pdf_info_value key by key into pdf_info_inputs, which settles fallbacks and
 * units; pdf_info_display_value composes the shown text from that result, and pdf_information_row
 * stores text and inputs side by side. The way back, pdf_info_source_from_component, writes bare
 * keys, which pdf_info_value accepts when the prefixed key is absent, so its result can serve as
 * the source of the next row. The functions share no state; they must agree on the suffix format
 * and on the input names.
 */
#include "app/calculation/calculate/information_rows.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/calculation/calculate/calculation_values.h"
#include "app/calculation/pricing/formula_config.h"
#include "app/calculation/pricing/map_lookup.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/text/value_text.h"

namespace zelmo::calculation {

using json = nlohmann::ordered_json;

namespace {

// ", 30 × 20 × 10 cm, Faktor 2": what the size and the factor add to the name.
std::string information_suffix(double width, double height, double depth, const std::string& unit,
                               double factor) {
    std::string suffix;
    // A size needs both sides: width 30 with height 0 adds nothing, even when a depth is given.
    if (width > 0 && height > 0) {
        suffix += ", " + general_text(width) + " \u00D7 " + general_text(height);
        if (depth > 0) suffix += " \u00D7 " + general_text(depth);
        suffix += " " + unit;
    }
    // 0 counts as no factor, just like 1, so neither is shown.
    if (factor != 0 && factor != 1) suffix += ", Faktor " + general_text(factor);
    return suffix;
}

// The typed text of a row stored before the rows kept it: the shown text without the size
// and factor its own inputs add (as often as they were added), so it never grows again.
std::string legacy_typed_text(const json& row, std::string text) {
    // Infinite and NaN values become 0, the same rule as in pdf_info_inputs, so the suffix rebuilt
    // here matches the one once added.
    auto number = [&](std::string_view key, double fallback) {
        const double value = core::safe_number(lookup(row, key), fallback);
        return std::isfinite(value) ? value : 0.0;
    };
    const json& unit = lookup(row, "subparameter_unit");
    const std::string suffix =
        information_suffix(number("subparameter_width", 0.0), number("subparameter_height", 0.0),
                           number("subparameter_depth", 0.0),
                           unit.is_null() ? std::string("cm") : core::value_text(unit),
                           number("subparameter_multiplier", 1.0));
    // Needed for the loop below: every text ends with an empty suffix and cutting it removes
    // nothing, so the loop would never end.
    if (suffix.empty()) return text;
    // The strict size comparison keeps a text that consists of the suffix alone. "Karton, Faktor
    // 2, Faktor 2" with factor 2 is cut twice and gives "Karton".
    while (text.size() > suffix.size() && text.ends_with(suffix))
        text.resize(text.size() - suffix.size());
    return text;
}

}  // namespace

json pdf_information_row(const core::CalculationParameter& parameter, const json& source) {
    auto [display, inputs] = pdf_info_display_value(parameter, source);
    // pdf_info_inputs stores the option as a string even when none was posted, so this get cannot
    // fail on the type.
    const json* option = subparameter_option(parameter, inputs["option"].get<std::string>());
    const std::string information = display.empty() ? parameter.information_value : display;
    json row = json::object();
    row["parameter_id"] = parameter.id;
    row["name"] = parameter.name;
    row["type"] = parameter.parameter_type;
    row["category"] = parameter.category.empty() ? parameter.parameter_type : parameter.category;
    row["unit_label"] = "PDF";
    row["value_label"] = "Information";
    row["curve_method"] = "information";
    row["curve_method_label"] = "PDF-Information";
    row["calculation_mode"] = "information";
    row["calculation_mode_label"] = "Nur PDF-Text";
    row["color"] = parameter.color;
    // Quantity and units are 1 while curve value, unit price and line total are 0, so the row has
    // the numeric fields of a priced one but adds nothing to a sum.
    row["quantity"] = 1.0;
    row["calculation_unit"] = 1.0;
    row["count_partial_unit"] = false;
    row["calculation_unit_count"] = 1.0;
    row["curve_value"] = 0.0;
    row["unit_price"] = 0.0;
    row["line_total"] = 0.0;
    row["price_label"] = "PDF-Text";
    row["parameter_role"] = "information";
    row["information_value"] = information;
    // What the user typed, apart from the text shown: a re-calculation carries back only this.
    row["information_text"] = inputs["text"];
    // The id comes from the option found, not from the posted input: an id that matches no option
    // is stored as an empty text.
    row["subparameter_id"] =
        option != nullptr ? core::value_text(lookup(*option, "id")) : std::string();
    row["subparameter_value"] = information;
    row["subparameter_width"] = inputs["width"];
    row["subparameter_height"] = inputs["height"];
    row["subparameter_depth"] = inputs["depth"];
    row["subparameter_unit"] = inputs["unit"];
    row["subparameter_multiplier"] = inputs["multiplier"];
    // 0 stands for no linked parameter.
    row["linked_parameter_id"] = parameter.linked_parameter_id.value_or(0);
    return row;
}

std::string pdf_info_key(core::RecordId parameter_id, std::string_view input_key) {
    return "pdf_info_" + std::to_string(parameter_id) + "_" + std::string(input_key);
}

json pdf_info_value(const json& source, core::RecordId parameter_id, std::string_view input_key,
                    const json& default_value) {
    if (source.is_object()) {
        const auto prefixed = source.find(pdf_info_key(parameter_id, input_key));
        // Presence decides, not content: a field the user emptied stays empty and does not fall
        // through to the bare key.
        if (prefixed != source.end()) return *prefixed;
        // A bare key names no parameter, so a source with bare keys gives the same value to each
        // parameter it is read for. It suits the inputs of a single row.
        const auto bare = source.find(std::string(input_key));
        if (bare != source.end()) return *bare;
    }
    return default_value;
}

json pdf_info_inputs(const core::CalculationParameter& parameter, const json& source) {
    const json empty = "";
    const std::string option_id =
        stripped_text(pdf_info_value(source, parameter.id, "option", empty));
    const json* option = subparameter_option(parameter, option_id);
    // The fallback is the chosen option's own number. A result that is not finite becomes 0
    // instead, since JSON has no notation for it and it would spoil the size and factor texts.
    auto number = [&](std::string_view key, double fallback) {
        const double value =
            core::safe_number(pdf_info_value(source, parameter.id, key, json()), fallback);
        return std::isfinite(value) ? value : 0.0;
    };
    std::string unit =
        core::ascii_lower(stripped_text(pdf_info_value(source, parameter.id, "unit", json())));
    // The posted unit goes before the option's; both are lowercased because the comparison below
    // is exact.
    if (unit.empty()) unit = core::ascii_lower(subparameter_text(option, "unit"));
    const bool known = std::any_of(DIMENSION_UNITS.begin(), DIMENSION_UNITS.end(),
                                   [&](const auto& entry) { return entry.first == unit; });
    // Just the label changes here; the numbers are not converted.
    if (!known) unit = "cm";

    json inputs = json::object();
    inputs["option"] = option_id;
    // No fallback to the option's name at this point: the typed text must stay distinguishable
    // from a derived one, as the row stores it separately.
    inputs["text"] = stripped_text(pdf_info_value(source, parameter.id, "text", empty));
    inputs["width"] = number("width", subparameter_number(option, "width", 0.0));
    inputs["height"] = number("height", subparameter_number(option, "height", 0.0));
    inputs["depth"] = number("depth", subparameter_number(option, "depth", 0.0));
    // Without a number from the option the factor is 1, which adds nothing to the text.
    inputs["multiplier"] = number("multiplier", subparameter_number(option, "multiplier", 1.0));
    inputs["unit"] = unit;
    inputs["save"] = is_true_word(pdf_info_value(source, parameter.id, "save", empty));
    return inputs;
}

std::map<core::RecordId, json> pdf_info_inputs_from_source(
    std::span<const core::CalculationParameter> parameters, const json& source) {
    std::map<core::RecordId, json> result;
    for (const auto& parameter : parameters) {
        // If an id occurs twice, the later parameter's inputs replace the earlier ones.
        if (parameter.is_information()) result[parameter.id] = pdf_info_inputs(parameter, source);
    }
    return result;
}

std::pair<std::string, json> pdf_info_display_value(const core::CalculationParameter& parameter,
                                                    const json& source) {
    json inputs = pdf_info_inputs(parameter, source);
    const json* option = subparameter_option(parameter, inputs["option"].get<std::string>());
    // The first non-empty text wins: typed text, option name, the parameter's information value,
    // then its name.
    std::string name = inputs["text"].get<std::string>();
    if (name.empty()) name = subparameter_text(option, "name");
    if (name.empty()) name = std::string(core::strip_whitespace(parameter.information_value));
    if (name.empty()) name = std::string(core::strip_whitespace(parameter.name));

    std::string display = name;
    const std::string suffix =
        information_suffix(inputs["width"].get<double>(), inputs["height"].get<double>(),
                           inputs["depth"].get<double>(), inputs["unit"].get<std::string>(),
                           inputs["multiplier"].get<double>());
    // Without a name the suffix stands alone and loses its leading comma and space: ", Faktor 2"
    // becomes "Faktor 2".
    if (!suffix.empty()) display += display.empty() ? suffix.substr(2) : suffix;
    return {std::string(core::strip_whitespace(display)), std::move(inputs)};
}

json pdf_information_quote_items(std::span<const core::CalculationParameter> parameters,
                                 const json& inputs) {
    json rows = json::array();
    // The conditional yields a temporary (a copy of the inputs, or an empty object), which the
    // reference keeps alive until the function returns.
    const json& source = inputs.is_object() ? inputs : json::object();
    for (const auto& parameter : parameters) {
        if (parameter.is_information()) rows.push_back(pdf_information_row(parameter, source));
    }
    return rows;
}

json pdf_info_source_from_component(const json& row) {
    // Missing, zero and unreadable numbers all become an empty text, so an unset dimension does
    // not come back as "0".
    auto dimension = [&](std::string_view key) {
        const json& value = lookup(row, key);
        if (value.is_null() || core::safe_number(value, 0.0) == 0.0) return std::string();
        return core::value_text(value);
    };
    std::string text;
    // A row that has the key is taken at its word even when the text is empty; the shown text then
    // came from the option or the parameter and must not turn into typed text.
    if (row.is_object() && row.contains("information_text")) {
        text = core::value_text(lookup(row, "information_text"));
    } else {
        text = core::value_text(lookup(row, "information_value"));
        if (text.empty()) text = core::value_text(lookup(row, "subparameter_value"));
        // These older rows hold just the shown text, so the suffix is cut off here; otherwise the
        // next display would append it a second time.
        text = legacy_typed_text(row, std::move(text));
    }
    const json& unit = lookup(row, "subparameter_unit");
    const json& multiplier = lookup(row, "subparameter_multiplier");
    json inputs = json::object();
    inputs["option"] = core::value_text(lookup(row, "subparameter_id"));
    inputs["text"] = text;
    inputs["width"] = dimension("subparameter_width");
    inputs["height"] = dimension("subparameter_height");
    inputs["depth"] = dimension("subparameter_depth");
    inputs["unit"] = unit.is_null() ? std::string("cm") : core::value_text(unit);
    // A factor of 0 or none is written as "1", in line with information_suffix, which treats both
    // as no factor.
    inputs["multiplier"] = multiplier.is_null() || core::safe_number(multiplier, 0.0) == 0.0
                               ? std::string("1")
                               : core::value_text(multiplier);
    return inputs;
}

}  // namespace zelmo::calculation
