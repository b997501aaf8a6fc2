/*
 * Makes an article out of a calculation's parameters: it filters them down to the usable ones,
 * then builds the record with its links and saves it in one call.
 */
#include "app/calculation/catalogue/calculation_products.h"

#include "app/calculation/catalogue/parameter_index.h"
#include "app/calculation/history/history_writers.h"
#include "app/core/records/record_store.h"
#include "app/core/values/text/utf8.h"

namespace zelmo::calculation {

std::optional<core::CalculationProduct> create_calculation_product_from_parameters(
    core::DbSession& session, const core::User& user, const std::string& name,
    const std::vector<core::CalculationParameter>& parameters,
    const std::map<core::RecordId, double>& quantities, double base_quantity) {
    const std::string clean_name(core::strip_whitespace(name));
    std::vector<std::pair<core::RecordId, double>> chosen;
    for (const auto& parameter : parameters) {
        if (parameter.is_information()) continue;
        auto quantity = quantities.find(parameter.id);
        // The negated comparison also skips a quantity that is NaN, which a test for 0 or less
        // would let through.
        if (quantity == quantities.end() || !(quantity->second > 0)) continue;
        chosen.emplace_back(parameter.id, quantity->second);
    }
    // Stands before the history entry, so a refused call leaves no entry behind.
    if (clean_name.empty() || chosen.empty()) return std::nullopt;

    create_pricing_history_snapshot(
        session, user, "Vor Artikel aus Kalkulation erstellen: " + clean_name, "products");
    core::CalculationProduct product;
    product.owner_id = user.id;
    product.name = clean_name;
    product.description = "Aus Kalkulationsparametern erstellt.";
    product.unit_label = "Stück";
    product.price_source = "parameters";
    product.base_quantity = base_quantity;
    // product_id is left out, because the article gets its id with the save that also stores these
    // links.
    for (const auto& [parameter_id, quantity] : chosen)
        product.parameter_links.push_back(
            {.owner_id = user.id, .parameter_id = parameter_id, .quantity_factor = quantity});
    core::save_record(session, product);
    clear_parameter_index_cache(user.id);
    return product;
}

}  // namespace zelmo::calculation
