/*
 * Reads a posted calculation into a CalculationInput and turns such an input into priced rows.
 * Both forms of read_posted_calculation end in the one that takes a JSON object;
 * price_calculation_source then loads the parameters the input needs, builds the rows and runs
 * them through the global adjustment. The rows come either from the groups JSON or from the plain
 * article and parameter fields, not from both. The lookups use the caller's session and user
 * throughout.
 */
#include "app/calculation/calculate/calculate_source.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/calculation/calculate/calculation_groups.h"
#include "app/calculation/calculate/priced_curves.h"
#include "app/calculation/calculate/priced_parameters.h"
#include "app/calculation/catalogue/article_queries.h"
#include "app/calculation/catalogue/calculation_queries.h"
#include "app/calculation/catalogue/parameter_index.h"
#include "app/calculation/pricing/product_pricing.h"

namespace zelmo::calculation {

namespace {

using json = nlohmann::ordered_json;

}  // namespace

PricedCalculation price_calculation_source(core::DbSession& session, const core::User& user,
                                           const CalculationInput& input,
                                           std::span<const core::CalculationProduct> row_articles,
                                           const ArticleCatalogue& catalogue,
                                           const std::string& currency,
                                           std::span<const core::RecordId> page_parameter_ids) {
    PricedCalculation priced;
    // Only the ids with a typed quantity above 0; a ticked pdf_parameter_ alone prices nothing.
    std::vector<core::RecordId> ids;
    // Keeps the order of parameter_ids. With ids 7 and 9, typed quantities 3 and 0 and page ids 9
    // and 7, this loop takes 7 and the next one adds 9, so ids ends as 7, 9.
    for (const core::RecordId id : input.parameter_ids) {
        const auto typed = input.typed_quantities.find(id);
        if (typed != input.typed_quantities.end() && typed->second > 0) ids.push_back(id);
    }
    // A page id that is already taken is passed over, so the page's list adds no second entry for
    // it.
    for (const core::RecordId id : page_parameter_ids) {
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    // The list shows the parameters alone: only the priced ones need their curves. One
    // stamp, read before both, stands for the parameters' rows and their points.
    std::optional<core::CatalogueStamp> stamp;
    // Without ids the stamp stays empty and so does priced.parameters, which leaves nothing to
    // choose for the curves further down.
    if (!ids.empty()) {
        stamp = core::catalogue_stamp(session, user.id);
        priced.parameters = priced_parameter_rows(session, user, ids, stamp);
    }
    priced.quantities = input_quantities(input, priced.parameters);

    json rows = calculation_duplicate_items_from_json(session, user, input.groups_json, currency,
                                                      catalogue.articles, catalogue.lookup);
    // One priced group is enough to leave the plain fields out of the rows, while
    // priced.parameters and priced.quantities stay filled either way. Groups text that is empty,
    // unreadable or without a priced row ends up here.
    if (rows.empty()) {
        rows = product_quote_items(row_articles, input_product_quantities(input, row_articles),
                                   catalogue.lookup,
                                   input_component_factors(input, row_articles, catalogue.lookup),
                                   input_manual_components(input, row_articles));
        // These pointers lead into priced.parameters, so that vector must not grow, shrink or be
        // replaced until parameter_rows is built.
        std::vector<core::CalculationParameter*> chosen;
        for (auto& parameter : priced.parameters) {
            if (!parameter.is_information() && priced.quantities[parameter.id] > 0)
                chosen.push_back(&parameter);
        }
        // The curves have to be loaded before parameter_quote_item prices the chosen parameters
        // below.
        load_priced_curves(session, user.id, chosen, stamp);
        json parameter_rows = json::array();  // quote_items without copying the parameters
        for (const core::CalculationParameter* parameter : chosen)
            parameter_rows.push_back(
                parameter_quote_item(*parameter, priced.quantities[parameter->id]));
        // Runs while parameter_rows still stands apart from the article rows, so the typed
        // parameter names are applied to parameter rows alone.
        apply_input_parameter_names(parameter_rows, input);
        for (auto& row : parameter_rows) rows.push_back(std::move(row));
    }
    priced.global_adjustment = input.global_adjustment;
    priced.adjusted =
        apply_price_adjustments(std::move(rows), {}, priced.global_adjustment, currency);
    return priced;
}

TypedFieldNames typed_field_names(core::DbSession& session, const core::User& user) {
    TypedFieldNames names;
    // The session is held by reference and the owner's id by value: the session must outlive the
    // returned functions, the user object need not. The query runs only when a name is asked for;
    // an unknown id gives an empty name.
    names.parameter = [&session, owner = user.id](core::RecordId id) {
        const auto found = core::active_parameters_with_ids_without_points(session, owner, {id});
        return found.empty() ? std::string() : found.front().name;
    };
    names.article = [&session, owner = user.id](core::RecordId id) {
        const auto found = owned_product(session, owner, id, false);
        return found ? found->name : std::string();
    };
    return names;
}

CalculationInput read_posted_calculation(core::DbSession& session, const core::User& user,
                                         json source) {
    // Has to come before the loop below: a number field that does not read is refused here by
    // name, whereas the loop would quietly turn a non-finite value into null.
    read_typed_calculation_fields(source, typed_field_names(session, user));
    // What is left non-finite lies in no number field (a JSON object may hold NaN or an
    // infinity anywhere): it counts as no value, so no reader falls back on it.
    if (source.is_object()) {
        for (auto& [key, value] : source.items()) {
            if (value.is_number_float() && !std::isfinite(value.get<double>())) value = json();
        }
    }
    return read_calculation_input(source);
}

CalculationInput read_posted_calculation(core::DbSession& session, const core::User& user,
                                         const core::FormData& form) {
    return read_posted_calculation(session, user, form_keys_from_form(form));
}

json calculation_description_values(core::DbSession& session, const core::User& user,
                                    const CalculationInput& input,
                                    std::span<const core::DescriptionParameter> descriptions) {
    // The active parameters are passed as a function, so their query is left until
    // input_description_values calls for it.
    return input_description_values(input, descriptions, [&] {
        return active_description_calculation_parameters(session, user);
    });
}

}  // namespace zelmo::calculation
