/*
 * Supplies a calculation with its articles and active parameters, and works out the description
 * texts that go with it. The catalogue pairs the parameter list with a lookup of pointers into
 * that list, so the two belong together. For a description, a posted text comes before its rules,
 * and the stored default fills in where neither applies. The rules draw only on parameters that
 * the current input really uses.
 */
#include "app/calculation/calculate/calculate_catalogue.h"
#include "app/calculation/pricing/map_lookup.h"

#include "app/calculation/calculate/calculate_queries.h"
#include "app/calculation/catalogue/article_queries.h"
#include "app/calculation/catalogue/parameter_queries.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "app/calculation/catalogue/calculation_queries.h"
#include "app/calculation/pricing/calculation_input.h"
#include "app/calculation/pricing/pricing.h"
#include "app/calculation/pricing/product_pricing.h"
#include "app/core/records/document_options.h"
#include "app/core/records/record_store.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/text/search_key.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/text/value_text.h"

namespace zelmo::calculation {

namespace {

using json = nlohmann::ordered_json;

constexpr std::size_t MAX_DESCRIPTION_CHARACTERS = 2000;
constexpr std::size_t MAX_NAME_CHARACTERS = 160;

// Returns a copy, because callers here pass temporaries that a view would outlive.
std::string stripped(std::string_view text) { return std::string(core::strip_whitespace(text)); }

bool used_in_calculation(const core::CalculationParameter& parameter,
                         const CalculationInput& input) {
    // A quantity of zero or less does not count by itself; the parameter is then used only if its
    // id is in the set of those with a value.
    return input_typed_quantity(input, parameter.id) > 0 ||
           input.pdf_parameters_with_value.contains(parameter.id);
}

// An unknown element gives an empty text, which description_rule_text leaves out.
std::string rule_element_text(const core::CalculationParameter& parameter, std::string_view element,
                              const CalculationInput& input) {
    if (element == "name") return input_parameter_name(input, parameter.id, parameter.name);
    if (element == "quantity") {
        // Without a unit label the joined text ends in a blank; stripping turns "5 " into "5".
        return stripped(
            format_parameter_quantity(parameter, input_typed_quantity(input, parameter.id)) + " " +
            parameter.unit_label);
    }
    if (element == "unit") return parameter.unit_label;
    if (element == "category") return parameter.category;
    if (element == "type") return parameter.parameter_type;
    if (element == "information_value") return parameter.information_value;
    if (element == "subparameter") {
        // The input holds the id of the chosen option, which is compared as text with each
        // option's id to find the name to show. No choice, or an id that is not in the list, gives
        // an empty text.
        const std::string chosen =
            stripped(core::value_text(lookup(input_formula_inputs(input, parameter.id), "option")));
        if (chosen.empty() || !parameter.subparameters.is_array()) return "";
        for (const auto& option : parameter.subparameters) {
            if (option.is_object() && core::value_text(lookup(option, "id")) == chosen) {
                return stripped(core::value_text(lookup(option, "name")));
            }
        }
    }
    return "";
}

}  // namespace

ArticleCatalogue article_catalogue(core::DbSession& session, const core::User& user) {
    ProductRows rows = product_rows(session, user);
    ArticleCatalogue catalogue;
    catalogue.articles = std::move(rows.products);
    // Pricing skips a link whose parameter is inactive.
    for (auto& [id, parameter] : rows.parameters)
        if (parameter.is_active) catalogue.parameters.push_back(std::move(parameter));
    // Built after the last push_back, since a growing vector may move its elements and leave the
    // pointers dangling. For the same reason, the lookup in a copied catalogue would still point
    // into the original.
    catalogue.lookup = parameter_lookup(catalogue.parameters);
    return catalogue;
}

std::vector<core::CalculationParameter> active_parameters_named(core::DbSession& session,
                                                                const core::User& user,
                                                                std::vector<core::RecordId> ids) {
    // unique removes only equal neighbours, so sorting must come first: 7, 3, 7 becomes 3, 7, 7
    // and then 3, 7. The list is taken by value, so the caller's order is untouched.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // Without ids the database is not asked at all.
    if (ids.empty()) return {};
    return core::active_parameters_with_ids(session, user.id, ids);
}

ParameterLookup parameter_lookup(std::span<const core::CalculationParameter> parameters) {
    ParameterLookup lookup;
    // Stores addresses only, so the rows behind the span must stay in place while the lookup is
    // used. For a repeated id the later row wins.
    for (const auto& parameter : parameters) lookup[parameter.id] = &parameter;
    return lookup;
}

std::vector<core::CalculationProduct> filter_products(const ArticleCatalogue& catalogue,
                                                      std::string_view query,
                                                      std::string_view category,
                                                      std::string_view type) {
    ParameterMap parameters;
    // Here the first row wins for a repeated id, as emplace does not overwrite.
    for (const auto& parameter : catalogue.parameters) parameters.emplace(parameter.id, parameter);
    // Five arguments select the other overload, so this is not a recursion.
    return filter_products(catalogue.articles, parameters, query, category, type);
}

std::vector<core::DescriptionParameter> description_parameter_rows(core::DbSession& session,
                                                                   const core::User& user) {
    return active_description_parameters(session, user.id);
}

std::vector<core::CalculationParameter> active_description_calculation_parameters(
    core::DbSession& session, const core::User& user) {
    return core::active_parameters(session, user.id);
}

std::vector<std::string> description_rule_text(
    const json& rule, const CalculationInput& input,
    std::span<const core::CalculationParameter> parameters) {
    std::vector<std::string> texts;
    // A rule that is not an object yields no texts instead of an error.
    if (!rule.is_object()) return texts;
    const std::string scope = core::value_text(lookup(rule, "scope"));
    const std::string element = core::value_text(lookup(rule, "element"));
    const auto wanted_id = core::safe_int(lookup(rule, "parameter_id"));
    const std::string wanted_category = stripped(core::value_text(lookup(rule, "category")));
    for (const auto& parameter : parameters) {
        // With scope "parameter" a rule without a readable id matches nothing. Any other scope,
        // even a missing one, is compared by category.
        const bool matches = scope == "parameter" ? wanted_id && *wanted_id == parameter.id
                                                  : parameter.category == wanted_category;
        if (!matches || !used_in_calculation(parameter, input)) continue;
        std::string text = rule_element_text(parameter, element, input);
        // Empty and repeated texts are dropped and the first place is kept: the units "h", "kg",
        // "h" give "h", "kg".
        if (!text.empty() && std::find(texts.begin(), texts.end(), text) == texts.end()) {
            texts.push_back(std::move(text));
        }
    }
    return texts;
}

json input_description_values(
    const CalculationInput& input, std::span<const core::DescriptionParameter> descriptions,
    const std::function<std::vector<core::CalculationParameter>()>& calculation_parameters) {
    json rows = json::array();
    // Filled at most once, when the first description needs it. The optional tells "not loaded
    // yet" from "loaded and empty", so an empty result is not fetched again.
    std::optional<std::vector<core::CalculationParameter>> parameters;
    for (const auto& description : descriptions) {
        const auto posted = input.description_texts.find(description.id);
        const bool has_rules =
            description.default_elements.is_array() && !description.default_elements.empty();
        std::string value;
        // A posted text counts even when it is empty, so clearing a field does not bring the rules
        // or the default back. Without a callback the rules are passed over as well.
        if (posted == input.description_texts.end() && has_rules && calculation_parameters) {
            if (!parameters) parameters = calculation_parameters();
            // The default stands in only when there are no parameters at all. If there are some
            // but no rule finds a text, the value stays empty and the row is left out.
            if (!parameters->empty()) {
                std::vector<std::string> texts;
                for (const auto& rule : description.default_elements) {
                    for (auto& text : description_rule_text(rule, input, *parameters)) {
                        // description_rule_text removes repeats within one rule; this check does
                        // so across the rules of a description.
                        if (std::find(texts.begin(), texts.end(), text) == texts.end()) {
                            texts.push_back(std::move(text));
                        }
                    }
                }
                // Puts a line break between texts but none before the first: "A" and "B" become
                // "A\nB".
                for (const auto& text : texts) value += (value.empty() ? "" : "\n") + text;
                value = stripped(value);
            } else {
                value = stripped(description.default_value);
            }
        } else {
            value = stripped(posted != input.description_texts.end() ? posted->second
                                                                     : description.default_value);
        }
        value = std::string(core::utf8_truncate(value, MAX_DESCRIPTION_CHARACTERS));
        // Descriptions without a text get no row, so the result can be shorter than the input
        // list.
        if (value.empty()) continue;
        rows.push_back({{"id", description.id}, {"name", description.name}, {"value", value}});
    }
    return rows;
}

json document_preset_rows(std::span<const core::DocumentPreset> presets) {
    // Starting as an array makes an empty list come out as [] and not as null.
    json rows = json::array();
    for (const auto& preset : presets) {
        // The options pass through merged_document_options and do not go out as stored.
        rows.push_back({{"id", preset.id},
                        {"name", preset.name},
                        {"options", core::merged_document_options(preset.options)}});
    }
    return rows;
}

}  // namespace zelmo::calculation
