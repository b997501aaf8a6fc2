#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"

namespace zelmo::calculation {

// The operations of the categories page. All are limited to the user's records and
// run in the caller's session; none commits.

// Bulk rename of a category on the active subcategories and parameters that carry its
// key: one statement each, one enciphered value for all rows, the short search text
// "name category type" marked with the current index version. Marks the user's index
// stale when anything changed; the number of records changed.
std::int64_t rename_category_assignments_fast(core::DbSession& session, const core::User& user,
                                              std::string_view old_name, std::string_view new_name);
// The same for a type (subcategory) on the active parameters of one category.
std::int64_t rename_subcategory_assignments_fast(core::DbSession& session, const core::User& user,
                                                 std::string_view category,
                                                 std::string_view old_name,
                                                 std::string_view new_name);

// One statement: the user's active parameters of these categories (by search key; all of
// them without names) move to the category "Allgemein", with reset_type also to the type
// "Allgemein". Marks the index stale when anything changed; the number moved.
std::int64_t move_parameters_to_general_category(
    core::DbSession& session, const core::User& user,
    const std::optional<std::vector<std::string>>& category_names, bool reset_type = false);

// The active category of that name, its active subcategories and its parameters
// (moved to "Allgemein"); true when any of them changed.
bool deactivate_category_by_name(core::DbSession& session, const core::User& user,
                                 std::string_view name);
// The active subcategory (category, type) and the parameters of that category and type
// (compared case-folded; they take the type "Allgemein"); ensures "Allgemein" in the
// category. True when a record was deactivated or a parameter changed.
bool deactivate_subcategory_by_name(core::DbSession& session, const core::User& user,
                                    std::string_view category, std::string_view type);

// One statement each over the user's active records; the number deactivated.
std::int64_t deactivate_all_categories(core::DbSession& session, const core::User& user);
std::int64_t deactivate_all_subcategories(core::DbSession& session, const core::User& user);

}  // namespace zelmo::calculation
