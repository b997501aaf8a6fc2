#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"

namespace zelmo::calculation {

// Lookups and find-or-create of the user's category and subcategory records. Names
// are compared by their search keys; a subcategory belongs to the category whose
// name key equals its category key. Nothing here commits: a record made by an
// ensure is saved in the caller's session at once, so later lookups of the same
// request see it, and the handler's commit keeps it.

std::vector<core::CalculationCategory> category_rows(core::DbSession& session,
                                                     const core::User& user);
std::vector<core::CalculationSubcategory> subcategory_rows(core::DbSession& session,
                                                           const core::User& user);

// No value when the name's key is empty.
std::optional<core::CalculationCategory> find_category_record(core::DbSession& session,
                                                              const core::User& user,
                                                              std::string_view name);
// No value when the trimmed name is empty; else the found or a new active category.
std::optional<core::CalculationCategory> ensure_category_record(core::DbSession& session,
                                                                const core::User& user,
                                                                std::string_view name);

std::optional<core::CalculationSubcategory> find_subcategory_record(core::DbSession& session,
                                                                    const core::User& user,
                                                                    std::string_view category,
                                                                    std::string_view name);
// No value when either trimmed text is empty; ensures the category first.
std::optional<core::CalculationSubcategory> ensure_subcategory_record(core::DbSession& session,
                                                                      const core::User& user,
                                                                      std::string_view category,
                                                                      std::string_view name);

}  // namespace zelmo::calculation
