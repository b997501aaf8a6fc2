#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "app/calculation/pricing/formula_quantities.h"
#include "app/core/db/engine.h"
#include "app/core/records/models.h"

namespace zelmo::calculation {

// Calculation groups (the page's JSON under calculation_duplicates_json), the
// zero-priced rows of information parameters, the one-line formula summary and the
// form keys rebuilt from a stored quote.

inline constexpr std::size_t MAX_GROUPS_JSON_CHARACTERS = 1000000;
inline constexpr std::size_t MAX_GROUPS = 20;
inline constexpr std::size_t MAX_GROUP_INSTANCES = 100;

// "pdf_info_<id>_<key>"
std::string pdf_info_key(core::RecordId parameter_id, std::string_view input_key);
// The prefixed key when present (also when empty), else the bare key, else the default.
nlohmann::ordered_json pdf_info_value(const nlohmann::ordered_json& source,
                                      core::RecordId parameter_id, std::string_view input_key,
                                      const nlohmann::ordered_json& default_value);

// option, text, width, height, depth, multiplier, unit, save of one information parameter.
nlohmann::ordered_json pdf_info_inputs(const core::CalculationParameter& parameter,
                                       const nlohmann::ordered_json& source);
// Information parameter id to its inputs; other parameters are left out.
std::map<core::RecordId, nlohmann::ordered_json> pdf_info_inputs_from_source(
    std::span<const core::CalculationParameter> parameters, const nlohmann::ordered_json& source);
// "Karton, 30 × 20 × 10 cm, Faktor 2" and the inputs it was made from.
std::pair<std::string, nlohmann::ordered_json> pdf_info_display_value(
    const core::CalculationParameter& parameter, const nlohmann::ordered_json& source);
// One information row (30 keys) per information parameter, in the given order.
nlohmann::ordered_json pdf_information_quote_items(
    std::span<const core::CalculationParameter> parameters, const nlohmann::ordered_json& inputs);
// The bare inputs (all texts) of a stored information row.
nlohmann::ordered_json pdf_info_source_from_component(const nlohmann::ordered_json& row);

// "2 Stunden 30 Minuten", "A4: 21 × 29.7 cm, 2 Nutzen, Zielmenge 1000"; empty for none.
std::string formula_selection_summary(const core::CalculationParameter& parameter,
                                      const nlohmann::ordered_json& formula_keys);
// The same over one parameter's inputs (input key to the posted value).
std::string formula_inputs_summary(const core::CalculationParameter& parameter,
                                   const nlohmann::ordered_json& inputs);
// The formula_ keys parsed back from a stored row's summary (time and sheet yield only).
nlohmann::ordered_json formula_source_from_item(const core::CalculationParameter& parameter,
                                                const nlohmann::ordered_json& row);

// Sets the remembered inputs (by match key) as the instances' pdf_info.
std::string enrich_calculation_duplicates_pdf_info(
    const std::string& text, const std::map<std::string, nlohmann::ordered_json>& inputs);

// The group rows of the groups JSON, limited to the user's active parameters and the
// given articles (with the lookup of their linked parameters).
nlohmann::ordered_json calculation_duplicate_items_from_json(
    core::DbSession& session, const core::User& user, std::string_view text,
    std::string_view currency, std::span<const core::CalculationProduct> articles,
    const ParameterLookup& article_parameters);

// The calculate page's form keys rebuilt from a stored quote.
nlohmann::ordered_json quote_recalculation_source(core::DbSession& session, const core::User& user,
                                                  const core::Quote& quote);

}  // namespace zelmo::calculation
