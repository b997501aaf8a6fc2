/*
 * Turns the groups JSON into one quote row per group that has something priced. The text is
 * parsed, the parameters named by the groups' instances are loaded together, and then each group
 * is priced from its own article fields and its instances. Those inner rows are folded into a
 * single row carrying the group's name, base quantity, id and descriptions. The loading pass and
 * the pricing pass must apply the same limits on groups and instances, since an instance whose
 * parameter was not loaded gives no row.
 */
#include "app/calculation/calculate/calculation_groups.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/calculation/calculate/calculate_catalogue.h"
#include "app/calculation/calculate/calculation_values.h"
#include "app/calculation/calculate/formula_summary.h"
#include "app/calculation/calculate/information_rows.h"
#include "app/calculation/pricing/calculation_input.h"
#include "app/calculation/pricing/map_lookup.h"
#include "app/calculation/pricing/pricing.h"
#include "app/calculation/pricing/product_pricing.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/json_text.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/text/value_text.h"

namespace zelmo::calculation {

namespace {

using json = nlohmann::ordered_json;

constexpr std::size_t MAX_GROUP_ID_CHARACTERS = 80;
constexpr std::size_t MAX_DESCRIPTION_VALUE_CHARACTERS = 4000;
constexpr std::size_t MAX_GROUP_DESCRIPTIONS = 100;

// What every group prices with: the articles with their links' parameters, and the
// parameters the groups' instances name.
struct GroupCatalogue {
    // The articles and their lookup are borrowed from the caller, so a GroupCatalogue must not
    // outlive the call it is built in.
    std::span<const core::CalculationProduct> articles;
    const ParameterLookup& article_parameters;
    ParameterLookup parameters;
};

// Calls `each` with every instance (an object) among the group's first
// MAX_GROUP_INSTANCES items and its place among them, counted from 1.
template <class Each>
void for_each_instance(const json& group, Each&& each) {
    const json& items = lookup(group, "items");
    if (!items.is_array()) return;
    std::size_t index = 0;
    for (const auto& instance : items) {
        // Items that are not objects are skipped but still count towards the limit and the place:
        // in a list of a number followed by an object, the object has place 2.
        if (index >= MAX_GROUP_INSTANCES) break;
        ++index;
        if (instance.is_object()) each(instance, index);
    }
}

// The user's active parameters that the instances of the first MAX_GROUPS groups name,
// read in one query.
std::vector<core::CalculationParameter> instance_parameters(core::DbSession& session,
                                                            const core::User& user,
                                                            const json& groups) {
    std::vector<core::RecordId> ids;
    std::size_t group_count = 0;
    for (const auto& group : groups) {
        // Counts entries that are not objects too, as the pricing loop does, so both passes stop
        // after the same entries.
        if (group_count++ >= MAX_GROUPS) break;
        for_each_instance(group, [&](const json& instance, std::size_t) {
            if (const auto id = instance_parameter_id(instance)) ids.push_back(*id);
        });
    }
    return active_parameters_named(session, user, std::move(ids));
}

// A group's posted factor beyond the limit refuses the calculation, as a posted factor
// outside the groups does; rounded, it would price its component as 0.
void refuse_factors_beyond_limit(const json& fields,
                                 std::span<const core::CalculationProduct> articles) {
    // Goes through every link of the given articles, whether or not the group has a quantity for
    // the article. Article 12 with link 5 is looked up as product_component_factor_12_5; a missing
    // factor reads as 0 and passes.
    for (const auto& article : articles) {
        for (const auto& link : article.parameter_links) {
            const std::string key = "product_component_factor_" + std::to_string(article.id) + "_" +
                                    std::to_string(link.id);
            if (core::quantity_from_value(lookup(fields, key), 0.0) > MAX_CALCULATION_VALUE)
                refuse_over_limit("Der Mengenfaktor", article.name);
        }
    }
}

// The group's articles, priced with its own fields (quantities, factors, manual marks).
void add_article_rows(json& group_rows, const json& group, const GroupCatalogue& catalogue) {
    const json& product_fields = lookup(group, "product_fields");
    // The conditional yields a temporary, either a copy of product_fields or an empty object, and
    // the reference keeps it alive to the end of the function. Without posted fields the group is
    // still priced, just from no input.
    const json& fields = product_fields.is_object() ? product_fields : json::object();
    const auto quantities = product_quantities_from_source(fields, catalogue.articles);
    // Must stand before the factors are read for pricing, because the check needs the posted
    // values as they were sent.
    refuse_factors_beyond_limit(fields, catalogue.articles);
    const auto factors = product_component_factors_from_source(fields, catalogue.articles,
                                                               catalogue.article_parameters);
    const auto manual = product_component_manual_factors_from_source(fields, catalogue.articles);
    for (auto& row : product_quote_items(catalogue.articles, quantities,
                                         catalogue.article_parameters, factors, manual)) {
        group_rows.push_back(std::move(row));
    }
}

// Rewrites the instance's nested formula object into the flat keys that
// formula_quantity_from_source and formula_selection_summary take. For parameter 7, a length of 30
// becomes formula_7_length with 30. Null and empty inputs are left out, so they count as not
// given.
json instance_formula_keys(const json& instance, core::RecordId parameter_id) {
    json keys = json::object();
    const json& formula = lookup(instance, "formula");
    if (!formula.is_object()) return keys;
    for (const auto key : FORMULA_INPUT_KEYS) {
        const json& value = lookup(formula, key);
        if (value.is_null() || core::value_text(value).empty()) continue;
        keys["formula_" + std::to_string(parameter_id) + "_" + std::string(key)] = value;
    }
    return keys;
}

// Without an id of its own the instance is named by its places: the third item of the second group
// gets "2-3". Either way the text is cut to MAX_GROUP_ID_CHARACTERS.
std::string instance_id_text(const json& instance, std::size_t group_index,
                             std::size_t instance_index) {
    std::string id = core::value_text(lookup(instance, "instance_id"));
    if (id.empty()) id = std::to_string(group_index) + "-" + std::to_string(instance_index);
    return std::string(core::utf8_truncate(id, MAX_GROUP_ID_CHARACTERS));
}

// The instance's own name, else its parameter's, cut.
std::string instance_name(const json& instance, const core::CalculationParameter& parameter) {
    std::string name =
        cut_text(core::value_text(lookup(instance, "name")), MAX_CALCULATION_NAME_CHARACTERS);
    if (name.empty()) name = cut_text(parameter.name, MAX_CALCULATION_NAME_CHARACTERS);
    // A parameter name made only of whitespace is trimmed to nothing above; the raw name is then
    // used as it stands.
    if (name.empty()) name = parameter.name;
    return name;
}

// The row of an instance of a priced parameter, its quantity from its formula inputs or
// as typed; none when the quantity rounds to none.
std::optional<json> priced_instance_row(const json& instance,
                                        const core::CalculationParameter& parameter,
                                        const std::string& name) {
    const json keys = instance_formula_keys(instance, parameter.id);
    const double typed = core::quantity_from_value(lookup(instance, "quantity"), 0.0);
    const double wanted = formula_quantity_from_source(parameter, keys, typed);
    // Compared before rounding, on the quantity the formula gives, so a small typed quantity can
    // still be refused when its formula leads beyond the limit.
    if (wanted > MAX_CALCULATION_VALUE) refuse_over_limit("Die Menge", name);
    const double quantity = round_parameter_quantity(parameter, wanted);
    // Written as a negation so that a NaN, for which every comparison is false, also counts as no
    // quantity.
    if (!(quantity > 0)) return std::nullopt;
    json row = parameter_quote_item(parameter, quantity);
    // Replaces whatever name parameter_quote_item set, so that the instance's own name shows.
    row["name"] = name;
    const std::string summary = formula_selection_summary(parameter, keys);
    if (!summary.empty()) {
        row["formula_summary"] = summary;
        // The type gains the summary after a middle dot, for example "Druck · 2 Stunden 30
        // Minuten" for a parameter_type of "Druck". Without formula inputs the summary is empty
        // and the type stays as it was.
        row["type"] = parameter.parameter_type + " \u00B7 " + summary;
    }
    return row;
}

// The row of one instance; none for a parameter that is not the user's or priced as none.
std::optional<json> instance_row(const json& instance, std::size_t group_index,
                                 std::size_t instance_index, const ParameterLookup& parameters) {
    const auto id = instance_parameter_id(instance);
    if (!id) return std::nullopt;
    const auto found = parameters.find(*id);
    // The lookup holds only what the user's query returned, so a foreign or inactive id ends here
    // and the instance is dropped without an error.
    if (found == parameters.end()) return std::nullopt;
    const core::CalculationParameter& parameter = *found->second;
    const std::string name = instance_name(instance, parameter);
    std::optional<json> row;
    if (parameter.is_information()) {
        const json& info = lookup(instance, "pdf_info");
        // The information may sit in a nested pdf_info object or directly on the instance. This
        // branch looks at no quantity, so an information row appears even when none was typed.
        row = pdf_information_row(parameter, info.is_object() ? info : instance);
        (*row)["name"] = name;
    } else {
        row = priced_instance_row(instance, parameter, name);
        if (!row) return std::nullopt;
    }
    (*row)["calculation_instance_id"] = instance_id_text(instance, group_index, instance_index);
    (*row)["is_duplicate"] = core::safe_bool(lookup(instance, "is_duplicate"), false);
    return row;
}

json group_description_rows(const json& entries) {
    json rows = json::array();
    if (!entries.is_array()) return rows;
    std::size_t taken = 0;
    for (const auto& entry : entries) {
        // Only entries that are kept count towards the limit; ones without a name or value use up
        // no place.
        if (taken >= MAX_GROUP_DESCRIPTIONS) break;
        if (!entry.is_object()) continue;
        const std::string name =
            cut_text(core::value_text(lookup(entry, "name")), MAX_CALCULATION_NAME_CHARACTERS);
        const std::string value =
            cut_text(core::value_text(lookup(entry, "value")), MAX_DESCRIPTION_VALUE_CHARACTERS);
        if (name.empty() || value.empty()) continue;
        ++taken;
        json row = json::object();
        const auto id = core::safe_int(lookup(entry, "id"));
        // An id that does not read as a whole number becomes null, and the entry is kept for its
        // name and value.
        row["id"] = id ? json(*id) : json();
        row["name"] = name;
        row["value"] = value;
        rows.push_back(std::move(row));
    }
    return rows;
}

// The group's articles and instances, priced.
json priced_group_rows(const json& group, std::size_t group_index,
                       const GroupCatalogue& catalogue) {
    json group_rows = json::array();
    // Articles go in before instances, and group_row relies on that order: a group without a name
    // takes that of its first article row if it has one.
    add_article_rows(group_rows, group, catalogue);
    for_each_instance(group, [&](const json& instance, std::size_t instance_index) {
        if (auto row = instance_row(instance, group_index, instance_index, catalogue.parameters))
            group_rows.push_back(std::move(*row));
    });
    return group_rows;
}

// The group as one row: its name (else its first row's, else "Produkt"), base quantity,
// id (else its place) and description values over its priced rows.
json group_row(const json& group, std::size_t group_index, const json& group_rows) {
    // Needs at least one entry in group_rows, because group_rows[0] is read for a missing name;
    // the caller drops groups without rows beforehand.
    std::string group_name =
        cut_text(core::value_text(lookup(group, "name")), MAX_CALCULATION_NAME_CHARACTERS);
    if (group_name.empty())
        group_name = cut_text(core::value_text(lookup(group_rows[0], "name")),
                              MAX_CALCULATION_NAME_CHARACTERS);
    if (group_name.empty()) group_name = "Produkt";
    // A missing base quantity counts as 1.
    const double base_quantity = core::quantity_from_value(lookup(group, "base_quantity"), 1.0);
    json row = calculation_one_off_quote_item(group_name, base_quantity, group_rows);
    row["type"] = "Produkt";
    std::string group_id = core::value_text(lookup(group, "id"));
    if (group_id.empty()) group_id = std::to_string(group_index);
    row["is_calculation_group"] = true;
    row["calculation_group_id"] =
        std::string(core::utf8_truncate(group_id, MAX_GROUP_ID_CHARACTERS));
    row["calculation_group_index"] = group_index;
    row["calculation_group_name"] = group_name;
    row["description_parameters"] = group_description_rows(lookup(group, "description_parameters"));
    return row;
}

}  // namespace

json calculation_duplicate_items_from_json(core::DbSession& session, const core::User& user,
                                           std::string_view text, std::string_view /*currency*/,
                                           std::span<const core::CalculationProduct> articles,
                                           const ParameterLookup& article_parameters) {
    json rows = json::array();
    // Text beyond the limit is not parsed at all and gives no rows, the same result as text that
    // is not a JSON array. price_calculation_source then prices the plain fields instead.
    if (core::utf8_length(text) > MAX_GROUPS_JSON_CHARACTERS) return rows;
    const json groups = text.empty() ? json::array() : core::parse_json(text).value_or(json());
    if (!groups.is_array()) return rows;
    // Stays a named local because the lookup built from it hands out pointers to parameters; it
    // must live as long as the catalogue.
    const std::vector<core::CalculationParameter> loaded =
        instance_parameters(session, user, groups);
    const GroupCatalogue catalogue{articles, article_parameters, parameter_lookup(loaded)};

    std::size_t group_index = 0;
    for (const auto& group : groups) {
        if (group_index >= MAX_GROUPS) break;
        // Raised before the check for an object, so the index is the group's place in the posted
        // list, from 1. In a list of null and one object, the object is group 2 even though it
        // gives the first row.
        ++group_index;
        if (!group.is_object()) continue;
        const json group_rows = priced_group_rows(group, group_index, catalogue);
        // A group in which nothing was priced leaves no row, and its place number is not given to
        // the next one.
        if (!group_rows.empty()) rows.push_back(group_row(group, group_index, group_rows));
    }
    return rows;
}

}  // namespace zelmo::calculation
