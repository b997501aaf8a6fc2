#pragma once

// The pieces every parameter page shares: a posted text without its blanks, the editor's
// address, the parameter or 404, its history entry before a change, storing a changed
// parameter, and the choice lists of the forms. Used by the parameter page files only.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/db/engine.h"
#include "app/core/records/formula_types.h"
#include "app/core/records/models.h"
#include "app/core/web/request_context.h"
#include "app/core/web/response.h"

namespace zelmo::calculation::parameter_pages {

// The posted text of that field without the blanks at both ends.
std::string stripped(core::RequestContext& ctx, std::string_view name);

// The curve editor of the parameter: /settings/parameters/<id>.
std::string parameter_url(core::RecordId id);

// The user's parameter of that id, else 404 "Parameter nicht gefunden".
core::CalculationParameter parameter_or_404(core::DbSession& db, const core::User& user,
                                            core::RecordId id);

// The parameter a handler changes, with its points, locked until the commit: its points are
// written back as a whole list, so a parallel change must wait and read the stored one.
core::CalculationParameter parameter_for_update_or_404(core::DbSession& db, const core::User& user,
                                                       core::RecordId id);

// The posted parameter (parameter_id), locked as above, after a history entry
// "<before>: <name>" has kept it as it was.
core::CalculationParameter parameter_before_change(core::RequestContext& ctx, core::DbSession& db,
                                                   const core::User& user, std::string_view before);

// Stores the changed parameter, commits and leads back to its editor.
core::Response saved_parameter(core::DbSession& db, core::CalculationParameter& parameter);

// A fixed choice table as rows of key, label, description and whether it is the selected one.
nlohmann::ordered_json choices(std::span<const core::ChoiceEntry> table, std::string_view selected);
// The parameter colours with their names.
nlohmann::ordered_json color_choices(std::string_view selected);
nlohmann::ordered_json text_choices(const std::vector<std::string>& values,
                                    std::string_view selected);

}  // namespace zelmo::calculation::parameter_pages
