/*
 * Turns a map of posted or stored form keys into the figures a price calculation needs: parameter
 * quantities, sheet layouts, ids and names, and the factors of article components. A form becomes
 * a JSON object, is filtered down to the known fields and prefixes, and the readers then find
 * their keys by building names from ids. For a formula, one parameter's inputs are collected, an
 * option row may supply defaults, and the branch for the formula type computes the number.
 */
#include "app/calculation/pricing/formula_quantities.h"
#include "app/calculation/pricing/calculation_input.h"
#include "app/calculation/pricing/map_lookup.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/calculation/pricing/formula_config.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/text/value_text.h"

namespace zelmo::calculation {

namespace {

using json = nlohmann::ordered_json;

constexpr std::size_t MAX_SOURCE_ENTRIES = 2000;
constexpr std::size_t MAX_SOURCE_VALUE_CHARACTERS = 100000;
constexpr std::size_t MAX_NAME_CHARACTERS = 160;

bool has_text(const json& value) { return !core::value_text(value).empty(); }

bool is_source_field(std::string_view key) {
    return std::find(CALCULATION_SOURCE_FIELDS.begin(), CALCULATION_SOURCE_FIELDS.end(), key) !=
           CALCULATION_SOURCE_FIELDS.end();
}

bool has_source_prefix(std::string_view key) {
    return std::any_of(CALCULATION_SOURCE_PREFIXES.begin(), CALCULATION_SOURCE_PREFIXES.end(),
                       [&](std::string_view prefix) { return key.starts_with(prefix); });
}

// Python-style floor division of two non-negative doubles: the exact remainder
// first, so 1.0 over 0.1 gives 9 (the quotient rounded first would give 10).
double floor_division(double a, double b) {
    // The divisor must be greater than zero. For 1.0 over 0.1 the remainder is just under 0.1, so
    // the quotient comes out at 9.
    const double remainder = std::fmod(a, b);
    const double quotient = (a - remainder) / b;
    double whole = std::floor(quotient);
    // With the remainder gone the quotient is whole apart from rounding; 2.9999999 is lifted to 3
    // instead of being floored to 2.
    if (quotient - whole > 0.5) whole += 1.0;
    return whole;
}

// Avoids an undefined cast: zero, negative and NaN give 0, as NaN fails value > 0, and anything
// from 9e15 up is held at that limit.
long long whole_count(double value) {
    if (!(value > 0)) return 0;
    return value >= 9e15 ? 9000000000000000LL : static_cast<long long>(value);
}

// The inputs of one parameter: input key to the posted value.
class FormulaInputs {
  public:
    // Keeps only a reference, so the JSON passed in must outlive this object.
    explicit FormulaInputs(const json& inputs) : inputs_(inputs) {}

    const json& raw(std::string_view key) const { return lookup(inputs_, key); }
    bool has(std::string_view key) const { return has_text(raw(key)); }
    double number(std::string_view key, double fallback) const {
        return core::quantity_from_value(raw(key), fallback);
    }
    std::string text(std::string_view key) const { return core::value_text(raw(key)); }

  private:
    const json& inputs_;
};

// The inputs of one parameter inside a map of form keys, those with a value.
json parameter_formula_inputs(const json& source, core::RecordId parameter_id) {
    // Parameter 12 and input "width" give the key "formula_12_width". Walking FORMULA_INPUT_KEYS
    // rather than the source fixes the order of the result and leaves out unknown inputs.
    const std::string prefix = "formula_" + std::to_string(parameter_id) + "_";
    json inputs = json::object();
    for (const auto key : FORMULA_INPUT_KEYS) {
        const json& value = lookup(source, prefix + std::string(key));
        if (has_text(value)) inputs[std::string(key)] = value;
    }
    return inputs;
}

// Compares the ids as text; with duplicate ids the first row wins. The pointer refers into the
// parameter's subparameters, so these must stay unchanged while it is used. Null makes the callers
// use their own defaults.
const json* chosen_option(const core::CalculationParameter& parameter,
                          const FormulaInputs& inputs) {
    if (!inputs.has("option") || !parameter.subparameters.is_array()) return nullptr;
    const std::string wanted = inputs.text("option");
    for (const auto& option : parameter.subparameters) {
        if (option.is_object() && core::value_text(lookup(option, "id")) == wanted) return &option;
    }
    return nullptr;
}

double option_number(const json* option, const char* key, double fallback) {
    if (option == nullptr) return fallback;
    return core::safe_number(lookup(*option, key), fallback);
}

std::string config_text(const json& config, const char* key) {
    return core::value_text(lookup(config, key));
}

// The input's unit, else the option's, else the config's dimension unit, else "cm".
double unit_factor(const FormulaInputs& inputs, std::string_view input_key, const json* option,
                   const json& config) {
    std::string unit = inputs.text(input_key);
    // Only an empty text moves on to the next source. An unknown unit in the input stops the chain
    // and goes to dimension_unit_factor as it is.
    if (unit.empty() && option != nullptr) unit = core::value_text(lookup(*option, "unit"));
    if (unit.empty()) unit = config_text(config, "dimension_unit");
    if (unit.empty()) unit = "cm";
    return dimension_unit_factor(unit);
}

// A typed multiplier replaces the option's and is not applied on top of it. The option's own value
// is held at 0 or above.
double multiplier_of(const FormulaInputs& inputs, const json* option) {
    const double fallback =
        option != nullptr ? std::max(0.0, option_number(option, "multiplier", 1.0)) : 1.0;
    return inputs.has("multiplier") ? inputs.number("multiplier", fallback) : fallback;
}

// The option's members are shifted by one name: its width stands in for the length, its height for
// the width and its depth for the height. In cm, a length of 200, a width of 50 and a count of 2
// give 2.0 x 0.5 x 2 = 2 as an area; a height of 10 makes that 2 x 0.1 = 0.2 as a volume.
double dimension_quantity(const core::CalculationParameter& parameter, const FormulaInputs& inputs,
                          const json* option, bool volume) {
    const double factor = unit_factor(inputs, "unit", option, parameter.formula_config);
    const double option_width = option_number(option, "width", 0.0);
    const double option_height = option_number(option, "height", 0.0);
    const double length =
        inputs.has("length") ? inputs.number("length", option_width) : option_width;
    const double width =
        inputs.has("width") ? inputs.number("width", option_height) : option_height;
    // The default of 1 is in the chosen unit, not in metres: a volume in cm without any height is
    // computed with 0.01.
    const double height_default = option != nullptr ? option_number(option, "depth", 1.0) : 1.0;
    const double height =
        inputs.has("height") ? inputs.number("height", height_default) : height_default;
    const double count = inputs.number("count", 1.0);
    const double multiplier = multiplier_of(inputs, option);
    const double area = length * factor * width * factor * count * multiplier;
    return volume ? area * height * factor : area;
}

// Divides the requested pieces plus waste by the pieces per sheet and rounds up. A sheet of 70 x
// 100 cm holds a 21 x 30 cm format 3 x 3 = 9 times, so 1000 pieces with 5 percent waste need 1050
// / 9, rounded up to 117 sheets.
double sheet_yield_quantity(const core::CalculationParameter& parameter,
                            const FormulaInputs& inputs, const json* option) {
    const json& config = parameter.formula_config;
    const double requested = inputs.number("requested", 0.0);
    const double option_width = option_number(option, "width", 0.0);
    const double option_height = option_number(option, "height", 0.0);
    const double target_width =
        inputs.has("format_width") ? inputs.number("format_width", option_width) : option_width;
    const double target_height =
        inputs.has("format_height") ? inputs.number("format_height", option_height) : option_height;
    const double target_factor = unit_factor(inputs, "format_unit", option, config);
    if (!(requested > 0) || !(target_width > 0) || !(target_height > 0)) return 0.0;

    // The sheet uses the config's unit while the format may have its own, so both are brought to
    // metres before they are compared.
    const double sheet_factor = dimension_unit_factor(config_text(config, "dimension_unit"));
    const auto layouts =
        sheet_layout_options(core::safe_number(lookup(config, "parent_width"), 0.0) * sheet_factor,
                             core::safe_number(lookup(config, "parent_height"), 0.0) * sheet_factor,
                             target_width * target_factor, target_height * target_factor);

    long long layout_count = 0;
    const auto manual = core::safe_int(inputs.raw("manual_layout"));
    const auto posted = core::safe_int(inputs.raw("layout"));
    // A positive manual count wins without being checked against the layouts. A posted layout
    // counts only if the present sizes still yield that number; otherwise the default at the front
    // is used.
    if (manual && *manual > 0) {
        layout_count = *manual;
    } else if (posted &&
               std::any_of(layouts.begin(), layouts.end(),
                           [&](const SheetLayout& layout) { return layout.count == *posted; })) {
        layout_count = *posted;
    } else if (!layouts.empty()) {
        layout_count = layouts.front().count;
    }
    const double config_waste =
        std::max(0.0, core::safe_number(lookup(config, "waste_percent"), 0.0));
    // The cap of 1000 percent also covers the config's waste when that is the fallback, and limits
    // the pieces to eleven times the request.
    const double waste = std::min(1000.0, inputs.number("waste_percent", config_waste));
    if (layout_count <= 0) return 0.0;
    return std::ceil(requested * (1 + waste / 100) / static_cast<double>(layout_count));
}

}  // namespace

bool is_calculation_source_key(std::string_view key) {
    return is_source_field(key) || has_source_prefix(key);
}

json form_keys_from_form(const core::FormData& form) {
    json keys = json::object();
    for (const auto& field : form.fields()) keys[field.name] = field.value;
    return keys;
}

json calculation_source_from_form(const json& form) {
    json source = json::object();
    if (!form.is_object()) return source;
    for (const auto& [key, value] : form.items()) {
        const bool field = is_source_field(key);
        if (!field && !has_source_prefix(key)) continue;
        const std::string text(
            core::utf8_truncate(core::value_text(value), MAX_SOURCE_VALUE_CHARACTERS));
        // Prefixed keys without text are dropped, while the fixed fields stay even when empty, so
        // a field posted empty can be told from one that was not posted.
        if (!text.empty() || field) source[key] = text;
        if (source.size() >= MAX_SOURCE_ENTRIES) break;
    }
    return source;
}

std::map<core::RecordId, json> formula_inputs_from_source(
    std::span<const core::CalculationParameter> parameters, const json& source) {
    std::map<core::RecordId, json> result;
    for (const auto& parameter : parameters) {
        const json inputs = parameter_formula_inputs(source, parameter.id);
        json values = json::object();
        for (const auto& [key, value] : inputs.items()) values[key] = core::value_text(value);
        if (!values.empty()) result[parameter.id] = std::move(values);
    }
    return result;
}

double formula_quantity_from_source(const core::CalculationParameter& parameter, const json& source,
                                    double fallback) {
    return formula_quantity(parameter, parameter_formula_inputs(source, parameter.id), fallback);
}

// The fallback is returned for "direct", for an unknown type and when no input is filled. As soon
// as one input has text the formula decides, so an area with only a unit and no option gives 0,
// not the fallback.
double formula_quantity(const core::CalculationParameter& parameter, const json& values,
                        double fallback) {
    const std::string& type = parameter.formula_type;
    if (type == "direct" || !is_formula_type_key(type)) return fallback;
    const FormulaInputs inputs(values);
    const bool any_input = std::any_of(FORMULA_INPUT_KEYS.begin(), FORMULA_INPUT_KEYS.end(),
                                       [&](std::string_view key) { return inputs.has(key); });
    if (!any_input) return fallback;
    const json* option = chosen_option(parameter, inputs);

    double quantity = fallback;
    if (type == "time") {
        // Minutes are capped at 59: 1 hour and 30 minutes give 1.5, but 0 hours and 90 minutes
        // give 59 / 60.
        quantity = inputs.number("hours", 0.0) + std::min(59.0, inputs.number("minutes", 0.0)) / 60;
    } else if (type == "area" || type == "volume") {
        quantity = dimension_quantity(parameter, inputs, option, type == "volume");
    } else if (type == "multiplier") {
        quantity = inputs.number("base", 0.0) * multiplier_of(inputs, option);
    } else if (type == "sheet_yield") {
        quantity = sheet_yield_quantity(parameter, inputs, option);
    }
    // An overflowing formula (an area of 1e200 x 1e200) refuses the quantity.
    return std::isfinite(quantity) ? quantity : 0.0;
}

std::vector<SheetLayout> sheet_layout_options(const json& parent_width, const json& parent_height,
                                              const json& target_width, const json& target_height) {
    // Negative, infinite and NaN lengths become 0, and a single 0 returns an empty list before it
    // could reach a division.
    auto length = [](const json& value) {
        const double number = core::safe_number(value, 0.0);
        return std::isfinite(number) && number > 0 ? number : 0.0;
    };
    const double pw = length(parent_width);
    const double ph = length(parent_height);
    const double cw = length(target_width);
    const double ch = length(target_height);
    std::vector<SheetLayout> layouts;
    if (pw == 0 || ph == 0 || cw == 0 || ch == 0) return layouts;

    for (const bool rotated : {false, true}) {
        SheetLayout layout;
        layout.rotated = rotated;
        layout.columns = whole_count(floor_division(pw, rotated ? ch : cw));
        layout.rows = whole_count(floor_division(ph, rotated ? cw : ch));
        // Multiplied as doubles and then capped, because the product of two large whole numbers
        // could overflow long long.
        layout.count =
            whole_count(static_cast<double>(layout.columns) * static_cast<double>(layout.rows));
        // When both directions hold the same number, as with a square format, only the unrotated
        // layout stays. Counts are therefore unique, which lets sheet_yield_quantity identify a
        // layout by its count.
        const bool repeated =
            std::any_of(layouts.begin(), layouts.end(),
                        [&](const SheetLayout& kept) { return kept.count == layout.count; });
        if (layout.count > 0 && !repeated) layouts.push_back(layout);
    }
    std::stable_sort(layouts.begin(), layouts.end(),
                     [](const SheetLayout& a, const SheetLayout& b) {
                         const bool a_odd = a.count % 2 != 0;
                         const bool b_odd = b.count % 2 != 0;
                         // An odd count goes before an even one whatever their size, and within
                         // the same parity the larger goes first: 9 comes before 8, but 3 also
                         // comes before 8.
                         if (a_odd != b_odd) return a_odd;
                         return a.count > b.count;
                     });
    if (!layouts.empty()) layouts.front().is_default = true;
    return layouts;
}

ParameterQuantities quantities_from_source(const json& source,
                                           std::span<const core::CalculationParameter> parameters,
                                           double fallback) {
    return input_quantities_beyond_limit_as_zero(read_calculation_input(source), parameters,
                                                 fallback);
}

// Lists each id once, in the order of first mention. A "quantity_" key counts whatever its value,
// a "pdf_parameter_" key only when its flag is on; "quantity_7" with "pdf_parameter_7" set to "on"
// gives a single 7.
std::vector<core::RecordId> parameter_ids_from_source(const json& source) {
    std::vector<core::RecordId> ids;
    if (!source.is_object()) return ids;
    for (const auto& [key, value] : source.items()) {
        std::optional<core::RecordId> id;
        if (key.starts_with("quantity_")) {
            id = core::safe_int(key.substr(std::string_view("quantity_").size()));
        } else if (key.starts_with("pdf_parameter_")) {
            const std::string flag =
                core::ascii_lower(core::strip_whitespace(core::value_text(value)));
            if (flag == "1" || flag == "on" || flag == "yes" || flag == "true") {
                id = core::safe_int(key.substr(std::string_view("pdf_parameter_").size()));
            }
        }
        if (!id || *id == 0) continue;
        if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
    }
    return ids;
}

std::string calculation_parameter_name_from_source(const json& source, core::RecordId parameter_id,
                                                   std::string_view fallback) {
    const std::string posted = core::value_text(
        lookup(source, "calculation_parameter_name_" + std::to_string(parameter_id)));
    // Stripped before it is cut, so leading blanks do not use up the limit; a blank name ends up
    // empty and yields to the fallback.
    const std::string name(
        core::utf8_truncate(core::strip_whitespace(posted), MAX_NAME_CHARACTERS));
    if (!name.empty()) return name;
    return std::string(core::utf8_truncate(core::strip_whitespace(fallback), MAX_NAME_CHARACTERS));
}

void apply_calculation_parameter_names(json& rows, const json& source) {
    apply_input_parameter_names(rows, read_calculation_input(source));
}

// Each given article gets an entry, with 0 as the default passed for a missing key.
std::map<core::RecordId, double> product_quantities_from_source(
    const json& source, std::span<const core::CalculationProduct> articles) {
    std::map<core::RecordId, double> quantities;
    for (const auto& article : articles) {
        quantities[article.id] = core::quantity_from_value(
            lookup(source, "product_quantity_" + std::to_string(article.id)), 0.0);
    }
    return quantities;
}

// The key uses the link id rather than the parameter id, so an article that links the same
// parameter twice keeps two separate factors.
ComponentFactors product_component_factors_from_source(
    const json& source, std::span<const core::CalculationProduct> articles,
    const ParameterLookup& parameters) {
    ComponentFactors factors;
    for (const auto& article : articles) {
        for (const auto& link : article.parameter_links) {
            const std::string key = "product_component_factor_" + std::to_string(article.id) + "_" +
                                    std::to_string(link.id);
            double factor = core::quantity_from_value(lookup(source, key), link.quantity_factor);
            const auto found = parameters.find(link.parameter_id);
            // Rounding follows the parameter and covers the link's default factor too. A link
            // whose parameter is missing from the lookup, or stored as null, keeps its factor
            // unrounded.
            if (found != parameters.end() && found->second != nullptr) {
                factor = round_parameter_quantity(*found->second, factor);
            }
            factors[{article.id, link.id}] = factor;
        }
    }
    return factors;
}

// A link that is not in the returned set counts as not manual; its keys match those of the
// component factors.
ManualComponents product_component_manual_factors_from_source(
    const json& source, std::span<const core::CalculationProduct> articles) {
    ManualComponents manual;
    for (const auto& article : articles) {
        for (const auto& link : article.parameter_links) {
            const std::string key = "product_component_manual_" + std::to_string(article.id) + "_" +
                                    std::to_string(link.id);
            const std::string flag(core::strip_whitespace(core::value_text(lookup(source, key))));
            if (flag == "1" || flag == "on" || flag == "yes" || flag == "true") {
                manual.insert({article.id, link.id});
            }
        }
    }
    return manual;
}

}  // namespace zelmo::calculation
