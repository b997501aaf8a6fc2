/*
 * Reads the user's active categories and subcategories and creates missing ones on demand. The
 * finders turn names into search keys and query by those; the ensure functions strip the name, try
 * the finder and save a new record only if nothing is found. Ensuring a subcategory also ensures
 * its category.
 */
#include "app/calculation/catalogue/categories.h"

#include <string>

#include "app/calculation/catalogue/calculation_queries.h"
#include "app/core/records/record_store.h"
#include "app/core/values/text/utf8.h"

namespace zelmo::calculation {

using namespace zelmo::core;

std::vector<CalculationCategory> category_rows(DbSession& session, const User& user) {
    return active_categories_oldest_first(session, user.id);
}

std::vector<CalculationSubcategory> subcategory_rows(DbSession& session, const User& user) {
    return active_subcategories_oldest_first(session, user.id);
}

std::optional<CalculationCategory> find_category_record(DbSession& session, const User& user,
                                                        std::string_view name) {
    const std::string key = normalize_search_key(name);
    if (key.empty()) return std::nullopt;
    return active_category_with_key(session, user.id, key);
}

std::optional<CalculationCategory> ensure_category_record(DbSession& session, const User& user,
                                                          std::string_view name) {
    const std::string trimmed(strip_whitespace(name));
    if (trimmed.empty()) return std::nullopt;
    // A found record comes back with its stored spelling, which may differ from the name passed
    // in.
    if (auto found = find_category_record(session, user, trimmed)) return found;
    CalculationCategory category;
    category.owner_id = user.id;
    category.name = trimmed;
    save_record(session, category);
    return category;
}

// Both keys must match, so the same name under another category is not found. An empty key ends
// the search before any query.
std::optional<CalculationSubcategory> find_subcategory_record(DbSession& session, const User& user,
                                                              std::string_view category,
                                                              std::string_view name) {
    const std::string category_key = normalize_search_key(category);
    const std::string name_key = normalize_search_key(name);
    if (category_key.empty() || name_key.empty()) return std::nullopt;
    return active_subcategory_with_keys(session, user.id, category_key, name_key);
}

std::optional<CalculationSubcategory> ensure_subcategory_record(DbSession& session,
                                                                const User& user,
                                                                std::string_view category,
                                                                std::string_view name) {
    const std::string category_text(strip_whitespace(category));
    const std::string name_text(strip_whitespace(name));
    if (category_text.empty() || name_text.empty()) return std::nullopt;
    // The returned category is not needed: a subcategory refers to its category by text, not by
    // id. The text saved below is the caller's stripped spelling, even if the existing category is
    // spelled differently; lookups still join them because they compare keys.
    ensure_category_record(session, user, category_text);
    if (auto found = find_subcategory_record(session, user, category_text, name_text)) return found;
    CalculationSubcategory subcategory;
    subcategory.owner_id = user.id;
    subcategory.category = category_text;
    subcategory.name = name_text;
    save_record(session, subcategory);
    return subcategory;
}

}  // namespace zelmo::calculation
