#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/calculation/pricing/calculation_input.h"
#include "app/calculation/pricing/formula_quantities.h"
#include "app/core/db/engine.h"
#include "app/core/records/models.h"

namespace zelmo::calculation {

// The records the calculate page reads beside its parameters: the user's active
// articles with the parameters of their links, description parameters and the
// description values of a calculation, and the rows of the document presets.

// The articles with their linked parameters; the lookup points into `parameters`, so
// the catalogue moves but is never copied.
struct ArticleCatalogue {
    std::vector<core::CalculationProduct> articles;
    std::vector<core::CalculationParameter> parameters;
    ParameterLookup lookup;

    ArticleCatalogue() = default;
    ArticleCatalogue(ArticleCatalogue&&) = default;
    ArticleCatalogue& operator=(ArticleCatalogue&&) = default;
    ArticleCatalogue(const ArticleCatalogue&) = delete;
    ArticleCatalogue& operator=(const ArticleCatalogue&) = delete;
};

// Active articles by name search key, then newest first, with their links' parameters.
ArticleCatalogue article_catalogue(core::DbSession& session, const core::User& user);
// The articles that pass the search text and the category and type filters, in order.
std::vector<core::CalculationProduct> filter_products(const ArticleCatalogue& catalogue,
                                                      std::string_view query = {},
                                                      std::string_view category = {},
                                                      std::string_view type = {});

// The user's active parameters among the ids, each read once.
std::vector<core::CalculationParameter> active_parameters_named(core::DbSession& session,
                                                                const core::User& user,
                                                                std::vector<core::RecordId> ids);
// The parameters by id, pointing into the given ones.
ParameterLookup parameter_lookup(std::span<const core::CalculationParameter> parameters);

// Active description parameters by sort order, then id.
std::vector<core::DescriptionParameter> description_parameter_rows(core::DbSession& session,
                                                                   const core::User& user);
// Active parameters of both roles, by id.
std::vector<core::CalculationParameter> active_description_calculation_parameters(
    core::DbSession& session, const core::User& user);
// The distinct texts one description rule yields for a calculation.
std::vector<std::string> description_rule_text(
    const nlohmann::ordered_json& rule, const CalculationInput& input,
    std::span<const core::CalculationParameter> parameters);
// Rows {id, name, value} with a non-empty value, in the order of the description
// parameters. The calculation parameters are read only when a rule needs them.
nlohmann::ordered_json input_description_values(
    const CalculationInput& input, std::span<const core::DescriptionParameter> descriptions,
    const std::function<std::vector<core::CalculationParameter>()>& calculation_parameters);

// Document presets as {id, name, options}, the options merged over the defaults.
nlohmann::ordered_json document_preset_rows(std::span<const core::DocumentPreset> presets);

}  // namespace zelmo::calculation
