#pragma once

#include <array>
#include <string_view>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"

namespace zelmo::calculation {

// The colours a parameter may take, the first being the default.
inline constexpr std::array<std::string_view, 6> COLORS{"#176b4d", "#285f8f", "#d69b2d",
                                                        "#b94a48", "#60716b", "#8a5a12"};
// Their names, in the same order, as the colour choices of the parameter forms read out.
inline constexpr std::array<std::string_view, 6> COLOR_NAMES{"Grün", "Blau", "Gelb",
                                                             "Rot",  "Grau", "Braun"};
bool is_parameter_color(std::string_view text);

// The four ready-made calculation aids every user gets (time, area, volume, sheet yield).
inline constexpr std::string_view STANDARD_PARAMETER_CATEGORY = "Allgemeine Berechnungen";
inline constexpr std::string_view STANDARD_PARAMETER_TYPE = "Rechenhilfe";

// Adds the standards whose name key none of the user's parameters carries (whatever its
// state or role), with their category and subcategory records, and marks the user's
// index stale. True when it created any. Never commits: the calling page does.
bool ensure_standard_formula_parameters(core::DbSession& session, const core::User& user);

// What the reading pages call first: when a standard is missing, the standards are made
// in a write of their own and committed at once (see core::commit_derived), so the page's
// own transaction writes nothing. True when it created any.
bool ensure_standard_formula_parameters_committed(core::DbSession& request, const core::User& user);

}  // namespace zelmo::calculation
