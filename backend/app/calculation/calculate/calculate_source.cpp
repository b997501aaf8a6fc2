#include "app/calculation/calculate/calculate_source.h"
#include "app/calculation/pricing/json_lookup.h"

#include <algorithm>

#include "app/calculation/calculate/calculation_groups.h"
#include "app/calculation/catalogue/parameter_index.h"
#include "app/calculation/pricing/formula_quantities.h"
#include "app/calculation/pricing/product_pricing.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/text/value_text.h"

namespace zelmo::calculation {

namespace {

using json = nlohmann::ordered_json;

}  // namespace

PricedCalculation price_calculation_source(core::DbSession& session, const core::User& user,
                                           const json& source,
                                           std::span<const core::CalculationProduct> row_articles,
                                           const ArticleCatalogue& catalogue,
                                           const std::string& currency,
                                           std::span<const core::RecordId> page_parameter_ids) {
    PricedCalculation priced;
    // Only the ids with a typed quantity above 0; a ticked pdf_parameter_ alone prices nothing.
    std::vector<core::RecordId> ids;
    for (const core::RecordId id : parameter_ids_from_source(source)) {
        if (core::quantity_from_value(lookup(source, "quantity_" + std::to_string(id)), 0.0) > 0)
            ids.push_back(id);
    }
    for (const core::RecordId id : page_parameter_ids) {
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    if (!ids.empty()) priced.parameters = parameter_rows_by_ids(session, user, ids);
    priced.quantities = quantities_from_source(source, priced.parameters);

    json rows = calculation_duplicate_items_from_json(
        session, user, core::value_text(lookup(source, "calculation_duplicates_json")), currency,
        catalogue.articles, catalogue.lookup);
    if (rows.empty()) {
        rows = product_quote_items(
            row_articles, product_quantities_from_source(source, row_articles), catalogue.lookup,
            product_component_factors_from_source(source, row_articles, catalogue.lookup),
            product_component_manual_factors_from_source(source, row_articles));
        std::vector<core::CalculationParameter> chosen;
        for (const auto& parameter : priced.parameters) {
            if (!parameter.is_information() && priced.quantities[parameter.id] > 0)
                chosen.push_back(parameter);
        }
        json parameter_rows = quote_items(chosen, priced.quantities);
        apply_calculation_parameter_names(parameter_rows, source);
        for (auto& row : parameter_rows) rows.push_back(std::move(row));
    }
    priced.global_adjustment = global_adjustment_from_source(source);
    priced.adjusted = apply_price_adjustments(rows, {}, priced.global_adjustment, currency);
    return priced;
}

}  // namespace zelmo::calculation
