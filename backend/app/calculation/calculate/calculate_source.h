#pragma once

#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/calculation/calculate/calculate_catalogue.h"
#include "app/calculation/pricing/calculation_input.h"
#include "app/calculation/pricing/price_adjustments.h"
#include "app/calculation/pricing/pricing.h"
#include "app/calculation/pricing/typed_calculation_fields.h"
#include "app/core/db/engine.h"
#include "app/core/records/models.h"
#include "app/core/web/form_data.h"

namespace zelmo::calculation {

// A calculation source priced: what the calculate page and its live preview show.
struct PricedCalculation {
    std::vector<core::CalculationParameter> parameters;  // source's first, then the page's
    ParameterQuantities quantities;
    PriceAdjustment global_adjustment;
    AdjustedRows adjusted;  // the rows after the global adjustment and the totals
};

// The one pricing of a calculation, read once from its form keys, shared by the page,
// the preview and quote creation. `row_articles` give the chosen articles' rows, `catalogue`
// holds every active article for the groups; `page_parameter_ids` follow the
// parameters the source prices (the page's list; empty for the preview). A quantity
// beyond MAX_CALCULATION_VALUE throws CalculationInputError: nothing is half-priced.
PricedCalculation price_calculation_source(core::DbSession& session, const core::User& user,
                                           const CalculationInput& input,
                                           std::span<const core::CalculationProduct> row_articles,
                                           const ArticleCatalogue& catalogue,
                                           const std::string& currency,
                                           std::span<const core::RecordId> page_parameter_ids = {});

// The names of the user's parameters and articles for the refusals of typed fields.
TypedFieldNames typed_field_names(core::DbSession& session, const core::User& user);

// The one reading step of a posted calculation (a quote's form, the preview's object, the
// page's query): its typed numbers read as the user meant them (read_typed_calculation_fields;
// HttpError 400 naming a field that does not read), then every key read into the input.
CalculationInput read_posted_calculation(core::DbSession& session, const core::User& user,
                                         nlohmann::ordered_json source);
CalculationInput read_posted_calculation(core::DbSession& session, const core::User& user,
                                         const core::FormData& form);

// The description values of a calculation (input_description_values over the user's
// description parameters and, when a rule needs them, the active parameters).
nlohmann::ordered_json calculation_description_values(
    core::DbSession& session, const core::User& user, const CalculationInput& input,
    std::span<const core::DescriptionParameter> descriptions);

}  // namespace zelmo::calculation
