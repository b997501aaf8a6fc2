/*
 * Reads the fields of a calculation form into one typed input and answers what that input means
 * for given parameters and articles. A single pass sorts each field by the start of its name and
 * stores only what can be read; a missing entry later means that a fallback applies. The functions
 * after it combine the input with the stored records, choose between posted and stored values,
 * round them and refuse what is too large. They take the input as const, so it can be read once
 * and asked repeatedly.
 */
#include "app/calculation/pricing/calculation_input.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "app/calculation/pricing/map_lookup.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/text/value_text.h"

namespace zelmo::calculation {

namespace {

using json = nlohmann::ordered_json;

// Applies to names typed in the form and to the fallback names alike, through cut_name.
constexpr std::size_t MAX_NAME_CHARACTERS = 160;
// Written out for the messages and not derived from MAX_CALCULATION_VALUE, so a change of that
// limit needs a change here too.
constexpr std::string_view LIMIT_TEXT = "1'000'000'000'000";

// An id as the form writes it (std::to_string), so "05" or "5 " name nothing, as a
// look-up of "quantity_5" would not find them either.
std::optional<core::RecordId> canonical_id(std::string_view text) {
    core::RecordId id = 0;
    // from_chars stops at the first character that does not fit, so the check of `end` refuses "5
    // ". The printed form then refuses "05", which reads as 5. Empty text and numbers too large
    // for an id come back as an error.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (std::to_string(id) != text) return std::nullopt;
    return id;
}

// "<article id>_<link id>".
std::optional<ComponentKey> component_key(std::string_view text) {
    // Splits at the first underscore: "12_7" gives article 12 and link 7, while "12_7_1" fails
    // because "7_1" is no id.
    const auto split = text.find('_');
    if (split == std::string_view::npos) return std::nullopt;
    const auto article = canonical_id(text.substr(0, split));
    const auto link = canonical_id(text.substr(split + 1));
    if (!article || !link) return std::nullopt;
    return ComponentKey{*article, *link};
}

// A quantity as quantity_from_value reads it; no value when it does not read.
std::optional<double> read_quantity(const json& value) {
    // NaN serves as the fallback so that unreadable text can be told from a typed 0.
    const double quantity =
        core::quantity_from_value(value, std::numeric_limits<double>::quiet_NaN());
    if (std::isnan(quantity)) return std::nullopt;
    return quantity;
}

// "nan" (any case, signed) is no number, and unlike other unreadable texts it does not
// fall back to the legacy quantity: it counts 0.
bool is_nan_word(const json& value) {
    if (!value.is_string()) return false;
    std::string word =
        core::ascii_lower(core::strip_whitespace(value.get_ref<const std::string&>()));
    // Takes off one sign only, so "-NaN" counts as the word and "+-nan" does not.
    if (!word.empty() && (word.front() == '+' || word.front() == '-')) word.erase(0, 1);
    return word == "nan";
}

bool is_formula_input_key(std::string_view key) {
    return std::find(FORMULA_INPUT_KEYS.begin(), FORMULA_INPUT_KEYS.end(), key) !=
           FORMULA_INPUT_KEYS.end();
}

// Strips before it cuts, so surrounding spaces use up none of the allowed length.
std::string cut_name(std::string_view text) {
    return std::string(core::utf8_truncate(core::strip_whitespace(text), MAX_NAME_CHARACTERS));
}

}  // namespace

// Does not return: callers go on after it without a check of their own, relying on the exception
// to end the calculation.
void refuse_over_limit(std::string_view what, std::string_view name) {
    throw CalculationInputError(std::string(what) + " für «" + std::string(name) +
                                "» ist zu gross: höchstens " + std::string(LIMIT_TEXT) +
                                " sind möglich.");
}

void refuse_total_over_limit(std::string_view what) {
    throw CalculationInputError(std::string(what) + " ist zu gross: höchstens " +
                                std::string(LIMIT_TEXT) + " sind möglich.");
}

namespace {

// The id after `prefix` in a field name, when the name starts with it.
std::optional<core::RecordId> id_after(std::string_view name, std::string_view prefix) {
    // The prefix must include its last underscore: "quantity_5" with "quantity_" leaves "5". A
    // bare "quantity_" leaves an empty text, which is no id.
    if (!name.starts_with(prefix)) return std::nullopt;
    return canonical_id(name.substr(prefix.size()));
}

// "quantity" (the legacy quantity of every parameter) and "quantity_<id>".
void read_quantity_field(CalculationInput& input, std::string_view name, const json& value) {
    if (name == "quantity") {
        input.legacy_quantity = read_quantity(value);
    } else if (const auto id = id_after(name, "quantity_")) {
        // An unreadable text stores nothing, so quantities_of later falls back to the legacy
        // quantity. The word "nan" is stored as 0 and thereby blocks that fallback.
        const auto quantity =
            is_nan_word(value) ? std::optional<double>(0.0) : read_quantity(value);
        if (quantity) input.typed_quantities[*id] = *quantity;
    }
}

// "formula_<id>_<input key>": a formula input that is not empty.
void read_formula_field(CalculationInput& input, std::string_view rest, const json& value) {
    // Only the first underscore separates the id, so an input key may itself contain underscores.
    const auto split = rest.find('_');
    if (split == std::string_view::npos) return;
    const auto id = canonical_id(rest.substr(0, split));
    const std::string_view input_key = rest.substr(split + 1);
    if (!id || !is_formula_input_key(input_key) || core::value_text(value).empty()) return;
    // The index operator creates the entry, as null, when the parameter has none yet. That is why
    // the checks come first: an empty or unknown field must not leave an entry behind.
    json& inputs = input.formula_inputs[*id];
    if (!inputs.is_object()) inputs = json::object();
    inputs[std::string(input_key)] = value;
}

// "product_quantity_<article>", "product_component_factor_<article>_<link>" and
// "product_component_manual_<article>_<link>", given without "product_".
void read_article_field(CalculationInput& input, std::string_view rest, const json& value) {
    if (const auto id = id_after(rest, "quantity_")) {
        // Unreadable text counts as 0 here; an article has no other quantity to fall back on.
        input.product_quantities[*id] = core::quantity_from_value(value, 0.0);
    } else if (rest.starts_with("component_factor_")) {
        // 17 is the length of "component_factor_" and also of "component_manual_" below; both must
        // follow a change of the names.
        const auto component = component_key(rest.substr(17));
        const auto factor = read_quantity(value);
        // A factor that does not read stores nothing, so the link's own factor stays in force.
        if (component && factor) input.component_factors[*component] = *factor;
    } else if (rest.starts_with("component_manual_")) {
        const auto component = component_key(rest.substr(17));
        // Compared exactly after stripping, so "Yes" or "TRUE" as text does not switch a component
        // to manual.
        const std::string flag(core::strip_whitespace(core::value_text(value)));
        if (component && (flag == "1" || flag == "on" || flag == "yes" || flag == "true"))
            input.manual_components.insert(*component);
    }
}

// A parameter's own name, its information switch and its description text.
void read_parameter_field(CalculationInput& input, std::string_view name, const json& value) {
    if (const auto id = id_after(name, "calculation_parameter_name_")) {
        // A name that is empty after stripping is not stored, which lets input_parameter_name use
        // its fallback.
        std::string custom = cut_name(core::value_text(value));
        if (!custom.empty()) input.parameter_names[*id] = std::move(custom);
    } else if (const auto id = id_after(name, "pdf_parameter_")) {
        // Only the fact that the field has a value is kept, while a description below is stored
        // even when it is empty.
        if (!core::value_text(value).empty()) input.pdf_parameters_with_value.insert(*id);
    } else if (const auto id = id_after(name, "description_parameter_")) {
        input.description_texts[*id] = core::value_text(value);
    } else if (name == "calculation_duplicates_json") {
        input.groups_json = core::value_text(value);
    } else if (name == "currency") {
        input.currency = core::value_text(value);
    } else if (name == "calculation_product_name") {
        input.product_name = core::strip_whitespace(core::value_text(value));
    }
}

// The first matching start decides, and a field that its reader does not know is dropped without
// an error. "product_component_factor_12_7" loses its first 8 characters, then 17 more, and "12_7"
// becomes article 12, link 7. "calculation_product_name" does not start with "product_" and so
// reaches the last branch.
void read_field(CalculationInput& input, std::string_view name, const json& value) {
    if (name.starts_with("quantity")) {
        read_quantity_field(input, name, value);
    } else if (name.starts_with("formula_")) {
        read_formula_field(input, name.substr(8), value);
    } else if (name.starts_with("product_")) {
        read_article_field(input, name.substr(8), value);
    } else {
        read_parameter_field(input, name, value);
    }
}

}  // namespace

CalculationInput read_calculation_input(const json& source) {
    CalculationInput input;
    // These two are read before the object check and so are set for a source of another type as
    // well; the rest then keeps its initial values.
    input.parameter_ids = parameter_ids_from_source(source);
    input.global_adjustment = global_adjustment_from_source(source);
    if (!source.is_object()) return input;
    input.fields = source;
    input.base_quantity =
        core::quantity_from_value(lookup(source, "calculation_product_base_quantity"), 1.0);
    // canonical_id allows one spelling per id, so two different field names cannot write the same
    // entry and the order of the fields does not matter.
    for (const auto& [key, value] : source.items()) read_field(input, key, value);
    return input;
}

namespace {

// Gives each parameter a quantity, in the order typed, legacy, fallback. With a legacy quantity of
// 10 and 4 typed for parameter 5, parameter 5 starts from 4 and parameter 6 from 10.
// formula_quantity then gets that number with the parameter's formula inputs, and its result is
// rounded.
ParameterQuantities quantities_of(const CalculationInput& input,
                                  std::span<const core::CalculationParameter> parameters,
                                  double fallback, bool refuse_beyond_limit) {
    // A shared empty object, so that the choice below can bind a reference without copying the
    // inputs.
    static const json no_inputs = json::object();
    ParameterQuantities quantities;
    for (const auto& parameter : parameters) {
        const auto typed = input.typed_quantities.find(parameter.id);
        const double posted = typed != input.typed_quantities.end()
                                  ? typed->second
                                  : input.legacy_quantity.value_or(fallback);
        const auto inputs = input.formula_inputs.find(parameter.id);
        const double quantity = formula_quantity(
            parameter, inputs != input.formula_inputs.end() ? inputs->second : no_inputs, posted);
        // Checked before rounding, on the result of the formula and not on the typed number,
        // because moderate inputs can still give a large result.
        if (refuse_beyond_limit && quantity > MAX_CALCULATION_VALUE)
            refuse_over_limit("Die Menge", parameter.name);
        quantities[parameter.id] = round_parameter_quantity(parameter, quantity);
    }
    return quantities;
}

}  // namespace

// The strict reading: without a typed or legacy quantity a parameter counts 0, and one quantity
// over the limit refuses the whole input.
ParameterQuantities input_quantities(const CalculationInput& input,
                                     std::span<const core::CalculationParameter> parameters) {
    return quantities_of(input, parameters, 0.0, true);
}

// Nothing is refused here; a quantity beyond the limit goes on to round_parameter_quantity like
// the others. The caller chooses what a parameter without any quantity starts from.
ParameterQuantities input_quantities_beyond_limit_as_zero(
    const CalculationInput& input, std::span<const core::CalculationParameter> parameters,
    double fallback) {
    return quantities_of(input, parameters, fallback, false);
}

// The result has an entry for each given article, 0 when none was posted. Posted quantities of
// other articles are ignored.
std::map<core::RecordId, double> input_product_quantities(
    const CalculationInput& input, std::span<const core::CalculationProduct> articles) {
    std::map<core::RecordId, double> quantities;
    for (const auto& article : articles) {
        const auto posted = input.product_quantities.find(article.id);
        const double quantity = posted != input.product_quantities.end() ? posted->second : 0.0;
        if (quantity > MAX_CALCULATION_VALUE) refuse_over_limit("Die Menge", article.name);
        quantities[article.id] = quantity;
    }
    return quantities;
}

ComponentFactors input_component_factors(const CalculationInput& input,
                                         std::span<const core::CalculationProduct> articles,
                                         const ParameterLookup& parameters) {
    ComponentFactors factors;
    for (const auto& article : articles) {
        for (const auto& link : article.parameter_links) {
            double factor = link.quantity_factor;
            // Looked up by article and link, so an article that links the same parameter twice can
            // have a different factor for each link.
            if (const auto posted = input.component_factors.find({article.id, link.id});
                posted != input.component_factors.end()) {
                factor = posted->second;
                // Only a posted factor is held against the limit. The message names the article,
                // not the parameter.
                if (factor > MAX_CALCULATION_VALUE)
                    refuse_over_limit("Der Mengenfaktor", article.name);
            }
            const auto found = parameters.find(link.parameter_id);
            // Rounded by the rules of the linked parameter; if that is not in the lookup, the
            // factor stays unrounded.
            if (found != parameters.end() && found->second != nullptr)
                factor = round_parameter_quantity(*found->second, factor);
            factors[{article.id, link.id}] = factor;
        }
    }
    return factors;
}

// Keeps only the switches that belong to a link of the given articles, so a switch for a link that
// no longer exists has no effect.
ManualComponents input_manual_components(const CalculationInput& input,
                                         std::span<const core::CalculationProduct> articles) {
    ManualComponents manual;
    for (const auto& article : articles) {
        for (const auto& link : article.parameter_links) {
            if (input.manual_components.contains({article.id, link.id}))
                manual.insert({article.id, link.id});
        }
    }
    return manual;
}

std::string input_parameter_name(const CalculationInput& input, core::RecordId parameter_id,
                                 std::string_view fallback) {
    const auto custom = input.parameter_names.find(parameter_id);
    // Already stripped, cut and not empty from the reading; only the fallback still has to be cut.
    if (custom != input.parameter_names.end()) return custom->second;
    return cut_name(fallback);
}

// Changes the rows in place. The row's own name is the fallback, so even without a custom name it
// comes back stripped and cut to length.
void apply_input_parameter_names(json& rows, const CalculationInput& input) {
    if (!rows.is_array()) return;
    for (auto& row : rows) {
        if (!row.is_object()) continue;
        const auto id = core::safe_int(lookup(row, "parameter_id"));
        // A row without a readable id, or with the id 0, belongs to no parameter and keeps its
        // name.
        if (!id || *id == 0) continue;
        const std::string name =
            input_parameter_name(input, *id, core::value_text(lookup(row, "name")));
        if (!name.empty()) row["name"] = name;
    }
}

json input_formula_inputs(const CalculationInput& input, core::RecordId parameter_id) {
    // Written in the order of FORMULA_INPUT_KEYS, whatever the order of the form fields, so equal
    // inputs give equal JSON. A parameter without inputs gives an empty object.
    json ordered = json::object();
    const auto inputs = input.formula_inputs.find(parameter_id);
    if (inputs == input.formula_inputs.end()) return ordered;
    for (const std::string_view key : FORMULA_INPUT_KEYS) {
        if (const auto found = inputs->second.find(key); found != inputs->second.end())
            ordered[std::string(key)] = *found;
    }
    return ordered;
}

// Looks at the parameter's own field only, without the legacy quantity. A result of 0 can mean a
// typed 0 or nothing typed.
double input_typed_quantity(const CalculationInput& input, core::RecordId parameter_id) {
    const auto typed = input.typed_quantities.find(parameter_id);
    return typed != input.typed_quantities.end() ? typed->second : 0.0;
}

// Works from the untouched form fields kept at reading, not from the typed values, so names and
// quantities are not yet cut or rounded here.
json input_calculation_source(const CalculationInput& input) {
    return calculation_source_from_form(input.fields);
}

}  // namespace zelmo::calculation
