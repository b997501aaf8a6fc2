#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"
#include "app/core/web/route_table.h"

namespace zelmo::calculation {

// The catalogue pages of parameters and their curves (/settings, /settings/parameters...),
// the subparameter presets (/settings/subparameters...) and the description parameters
// (/descriptions...), bound by name. bind_parameter_pages binds all three families.
void bind_parameter_pages(core::RouteBindings& bindings);
void bind_parameter_routes(core::RouteBindings& bindings);
void bind_subparameter_routes(core::RouteBindings& bindings);
void bind_description_routes(core::RouteBindings& bindings);

inline constexpr std::array<std::string_view, 6> DEFAULT_TYPES{
    "Material", "Arbeitszeit", "Betriebsmittel", "Dienstleistung", "Transport", "Zuschlag"};

// The Equal-quantity rule: in ascending id order, skipping `skip`, the first point whose
// quantity differs from `quantity` by less than 0.000001.
core::CurvePoint* matching_point(core::CalculationParameter& parameter, double quantity,
                                 std::optional<core::RecordId> skip = std::nullopt);
// Takes out of the parameter (in memory) every point whose quantity (six decimals) repeats
// one of a point sorted before it by (x, id); true when it removed any. The curve editor
// shows the points so; the point routes store the cleaned list with their change.
bool drop_repeated_quantities(core::CalculationParameter& parameter);

// The rules of a description parameter as posted (JSON text), kept only where they name
// one of the given parameters or categories.
nlohmann::ordered_json description_rules_from_form(
    std::string_view json_text, const std::vector<core::CalculationParameter>& parameters);

}  // namespace zelmo::calculation
