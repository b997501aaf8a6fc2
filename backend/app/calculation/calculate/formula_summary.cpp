/*
 * Writes the short German text that describes a parameter's formula inputs, such as its measures
 * or its time. formula_selection_summary strips the parameter's prefix from flat form keys and
 * hands the plain inputs to formula_inputs_summary, which finds the chosen option and picks the
 * wording by formula_type. SummaryInputs gives the wordings one order of precedence: typed input,
 * then the option's value, then a default.
 */
#include "app/calculation/calculate/formula_summary.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/calculation/calculate/calculation_values.h"
#include "app/calculation/pricing/formula_quantities.h"
#include "app/calculation/pricing/map_lookup.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/text/value_text.h"

namespace zelmo::calculation {

namespace {

using json = nlohmann::ordered_json;

constexpr const char* TIMES = " \u00D7 ";

// One parameter's formula inputs and its chosen option, as the summary reads them.
struct SummaryInputs {
    // Both are borrowed: the inputs and the parameter that owns the option must outlive this
    // object. A null option means that none was chosen or found.
    const json& inputs;
    const json* option;
    std::string option_name;

    double number(std::string_view key, double fallback) const {
        return core::quantity_from_value(lookup(inputs, key), fallback);
    }
    // The typed number, else the option's under its own key, else the fallback.
    double measure(std::string_view key, std::string_view option_key, double fallback) const {
        // The option's number is worked out first and serves as the fallback for the typed one.
        // With an option width of 30, a typed 25 gives 25 and an empty field gives 30.
        return number(key, subparameter_number(option, option_key, fallback));
    }
    // The typed unit, else the option's, else cm.
    std::string unit(std::string_view key) const {
        std::string unit = stripped_text(lookup(inputs, key));
        if (unit.empty()) unit = subparameter_text(option, "unit");
        return unit.empty() ? std::string("cm") : unit;
    }
    // The option's name, else the text for own measures.
    std::string named(const char* own) const {
        return option_name.empty() ? std::string(own) : option_name;
    }
};

std::string time_summary(const SummaryInputs& in) {
    // Minutes are capped at 59 and not carried over: 2 hours and 75 minutes read as "2 Stunden 59
    // Minuten".
    return general_text(in.number("hours", 0.0)) + " Stunden " +
           general_text(std::min(59.0, in.number("minutes", 0.0))) + " Minuten";
}

std::string area_summary(const SummaryInputs& in) {
    return in.named("Eigene Abmessungen") + ": " +
           general_text(in.measure("length", "width", 0.0)) + TIMES +
           general_text(in.measure("width", "height", 0.0)) + " " + in.unit("unit");
}

std::string multiplier_summary(const SummaryInputs& in) {
    return in.named("Eigener Faktor") + ": Faktor " +
           general_text(in.measure("multiplier", "multiplier", 1.0));
}

// The format, and with a layout its number of copies and the quantity asked for.
std::string sheet_yield_summary(const SummaryInputs& in) {
    std::string summary = in.named("Eigenes Format") + ": " +
                          general_text(in.measure("format_width", "width", 0.0)) + TIMES +
                          general_text(in.measure("format_height", "height", 0.0)) + " " +
                          in.unit("format_unit");
    const auto manual = core::safe_int(lookup(in.inputs, "manual_layout"));
    const auto posted = core::safe_int(lookup(in.inputs, "layout"));
    // A manual layout above 0 wins over the posted one. With manual 0, layout 8 and 500 requested,
    // the text ends in ", 8 Nutzen, Zielmenge 500"; with neither above 0 that ending is left out.
    const std::int64_t layout = manual && *manual > 0 ? *manual : posted.value_or(0);
    if (layout > 0) {
        summary += ", " + std::to_string(layout) + " Nutzen, Zielmenge " +
                   general_text(in.number("requested", 0.0));
    }
    return summary;
}

}  // namespace

std::string formula_selection_summary(const core::CalculationParameter& parameter,
                                      const json& formula_keys) {
    const std::string prefix = "formula_" + std::to_string(parameter.id) + "_";
    json inputs = json::object();
    for (const auto key : FORMULA_INPUT_KEYS) {
        // For parameter 7, formula_7_length is copied as length; keys of other parameters are not
        // picked up. If formula_keys is no object, the search counts as not found and the inputs
        // stay empty.
        const auto found = formula_keys.is_object() ? formula_keys.find(prefix + std::string(key))
                                                    : formula_keys.end();
        if (found != formula_keys.end()) inputs[std::string(key)] = *found;
    }
    return formula_inputs_summary(parameter, inputs);
}

std::string formula_inputs_summary(const core::CalculationParameter& parameter,
                                   const json& inputs) {
    const bool any_input = std::any_of(
        FORMULA_INPUT_KEYS.begin(), FORMULA_INPUT_KEYS.end(),
        [&](std::string_view key) { return !core::value_text(lookup(inputs, key)).empty(); });
    // Without this check an untouched formula would be described by its defaults, such as "0
    // Stunden 0 Minuten".
    if (!any_input) return "";
    const json* option = subparameter_option(parameter, core::value_text(lookup(inputs, "option")));
    const SummaryInputs in{inputs, option, subparameter_text(option, "name")};
    const std::string& type = parameter.formula_type;
    if (type == "time") return time_summary(in);
    if (type == "area" || type == "volume") return area_summary(in);
    if (type == "multiplier") return multiplier_summary(in);
    if (type == "sheet_yield") return sheet_yield_summary(in);
    // A formula type without a wording gives an empty text, which priced_instance_row takes as no
    // summary.
    return "";
}

}  // namespace zelmo::calculation
