/*
 * Renames, moves and deactivates categories and subcategories together with the parameters
 * assigned to them. The renames and the move to "Allgemein" are UPDATE statements over many rows,
 * so each has to set the encrypted text, the key and, for parameters, the label and the search
 * index itself, in step with one another. The deactivations by name combine such updates with
 * single record saves and leave affected parameters under "Allgemein". When parameters change, the
 * user's cached parameter index is cleared.
 */
#include "app/calculation/catalogue/category_queries.h"

#include <cstdlib>
#include <set>
#include <span>

#include "app/calculation/catalogue/calculation_queries.h"
#include "app/calculation/catalogue/categories.h"
#include "app/calculation/catalogue/parameter_index.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/db/bound_list.h"
#include "app/core/records/catalogue.h"
#include "app/core/records/record_store.h"
#include "app/core/values/text/search_key.h"
#include "app/core/values/text/text_key.h"
#include "app/core/values/text/utf8.h"

namespace zelmo::calculation {
namespace {

using core::CalculationCategory;
using core::CalculationParameter;
using core::CalculationSubcategory;
using core::DbSession;
using core::NamedValues;

constexpr std::string_view GENERAL = "Allgemein";

template <class R>
std::string table_of(DbSession& session) {
    return session.engine().table(core::record_table<R>().name);
}

// " IN (:k0, :k1, ...)" for the keys, appended to params.
std::string in_keys(const std::vector<std::string>& keys, NamedValues& params) {
    return " IN (" + core::bound_list("k", std::span<const std::string>(keys), params) + ")";
}

// Search keys of the names, empty and repeated ones dropped.
std::vector<std::string> unique_keys(const std::vector<std::string>& names) {
    std::vector<std::string> keys;
    std::set<std::string> seen;
    for (const auto& name : names) {
        std::string key = core::normalize_search_key(name);
        // insert takes a copy of the key, so it can still be moved into the result afterwards. The
        // first occurrence decides the position.
        if (!key.empty() && seen.insert(key).second) keys.push_back(std::move(key));
    }
    return keys;
}

// An update that touched no row leaves the cached index in place.
void mark_index(const core::User& user, std::int64_t changed) {
    if (changed > 0) clear_parameter_index_cache(user.id);
}

std::string general_or(std::string_view category) {
    return category.empty() ? std::string(GENERAL) : std::string(category);
}

}  // namespace

// Changes the category text held by subcategories and parameters, and returns the number of rows
// changed in both tables together. The category's own record is not touched, so renaming that is
// up to the caller.
std::int64_t rename_category_assignments_fast(DbSession& session, const core::User& user,
                                              std::string_view old_name,
                                              std::string_view new_name) {
    const std::string old_key = core::normalize_search_key(old_name);
    const std::string value(core::strip_whitespace(new_name));
    const std::string new_key = core::normalize_search_key(value);
    // An empty key on either side changes nothing; otherwise rows with an empty category key could
    // be renamed, or named ones could lose theirs.
    if (old_key.empty() || new_key.empty()) return 0;
    const std::string token = core::encrypt_text(value);
    std::int64_t changed = session.execute(
        "UPDATE " + table_of<CalculationSubcategory>(session) +
            " SET category_encrypted = :token, category_index = :new_key"
            " WHERE owner_id = :owner_id AND is_active = :active AND category_index = :old_key",
        {{"token", token},
         {"new_key", new_key},
         {"owner_id", user.id},
         {"active", true},
         {"old_key", old_key}});
    // Rebuilds search_index as name, category and type keys. With name_index "brett", new key
    // "holz" and type_index "platte" it becomes "brett holz platte". The new key has to be bound
    // as a value, because category_index on the right side of SET still means the old one.
    // COALESCE is needed because a NULL part would make the whole text NULL.
    changed += session.execute(
        "UPDATE " + table_of<CalculationParameter>(session) +
            " SET category_encrypted = :token, category_label = :label,"
            " category_index = :new_key,"
            " search_index = COALESCE(name_index, '') || ' ' || CAST(:key_text AS TEXT) || ' ' ||"
            " COALESCE(type_index, ''), search_index_version = :version"
            " WHERE owner_id = :owner_id AND is_active = :active AND category_index = :old_key",
        {{"token", token},
         {"label", value},
         {"new_key", new_key},
         {"key_text", new_key},
         {"version", static_cast<std::int64_t>(core::SEARCH_INDEX_VERSION)},
         {"owner_id", user.id},
         {"active", true},
         {"old_key", old_key}});
    mark_index(user, changed);
    return changed;
}

// Updates only parameters, and only those in the given category, so the same type name under
// another category stays as it is. The subcategory record itself is not changed here.
std::int64_t rename_subcategory_assignments_fast(DbSession& session, const core::User& user,
                                                 std::string_view category,
                                                 std::string_view old_name,
                                                 std::string_view new_name) {
    const std::string category_key = core::normalize_search_key(category);
    const std::string old_key = core::normalize_search_key(old_name);
    const std::string value(core::strip_whitespace(new_name));
    const std::string new_key = core::normalize_search_key(value);
    if (category_key.empty() || old_key.empty() || new_key.empty()) return 0;
    // Here the type is the part being replaced, so the new key is bound in the last place while
    // name and category come from the row.
    const std::int64_t changed = session.execute(
        "UPDATE " + table_of<CalculationParameter>(session) +
            " SET type_encrypted = :token, type_label = :label, type_index = :new_key,"
            " search_index = COALESCE(name_index, '') || ' ' || COALESCE(category_index, '') ||"
            " ' ' || CAST(:key_text AS TEXT), search_index_version = :version"
            " WHERE owner_id = :owner_id AND is_active = :active AND category_index = :category_key"
            " AND type_index = :old_key",
        {{"token", core::encrypt_text(value)},
         {"label", value},
         {"new_key", new_key},
         {"key_text", new_key},
         {"version", static_cast<std::int64_t>(core::SEARCH_INDEX_VERSION)},
         {"owner_id", user.id},
         {"active", true},
         {"category_key", category_key},
         {"old_key", old_key}});
    mark_index(user, changed);
    return changed;
}

// No list means all of the user's active parameters; a list limits the move to those categories.
// With reset_type the type becomes "Allgemein" as well, otherwise it is kept.
std::int64_t move_parameters_to_general_category(
    DbSession& session, const core::User& user,
    const std::optional<std::vector<std::string>>& category_names, bool reset_type) {
    const std::string general_key = core::normalize_search_key(GENERAL);
    const std::string token = core::encrypt_text(GENERAL);
    NamedValues params{
        {"token", token}, {"label", std::string(GENERAL)}, {"general_key", general_key}};
    std::string sql = "UPDATE " + table_of<CalculationParameter>(session) +
                      " SET category_encrypted = :token, category_label = :label,"
                      " category_index = :general_key, ";
    // Both branches must end with a comma and a space, because the version assignment follows.
    // Since category and type get the same text, the type reuses the token and the key, and a name
    // key "brett" gives "brett" followed by the general key twice.
    if (reset_type) {
        sql +=
            "type_encrypted = :type_token, type_label = :type_label, type_index = :type_key,"
            " search_index = COALESCE(name_index, '') || ' ' || CAST(:key_a AS TEXT) || ' ' ||"
            " CAST(:key_b AS TEXT), ";
        params.add("type_token", token);
        params.add("type_label", std::string(GENERAL));
        params.add("type_key", general_key);
        params.add("key_a", general_key);
        params.add("key_b", general_key);
    } else {
        sql +=
            "search_index = COALESCE(name_index, '') || ' ' || CAST(:key_a AS TEXT) || ' ' ||"
            " COALESCE(type_index, ''), ";
        params.add("key_a", general_key);
    }
    sql += "search_index_version = :version WHERE owner_id = :owner_id AND is_active = :active";
    params.add("version", static_cast<std::int64_t>(core::SEARCH_INDEX_VERSION));
    params.add("owner_id", user.id);
    params.add("active", true);
    if (category_names) {
        const auto keys = unique_keys(*category_names);
        // A list without a usable key must stop here. Leaving out the condition would move every
        // active parameter, and an empty IN list is not valid in standard SQL.
        if (keys.empty()) return 0;
        sql += " AND category_index" + in_keys(keys, params);
    }
    const std::int64_t changed = session.execute(sql, params);
    mark_index(user, changed);
    return changed;
}

// Returns true if a category, a subcategory or a parameter changed. The three steps do not depend
// on each other, so subcategories and parameters are handled even if no active category record is
// found.
bool deactivate_category_by_name(DbSession& session, const core::User& user,
                                 std::string_view name) {
    const std::string trimmed(core::strip_whitespace(name));
    const std::string key = core::normalize_search_key(trimmed);
    if (key.empty()) return false;
    bool changed = false;
    if (auto category = find_category_record(session, user, trimmed)) {
        category->is_active = false;
        core::save_record(session, *category);
        changed = true;
    }
    for (auto& subcategory :
         core::subcategories_with_category_keys(session, user.id, {key}, true)) {
        subcategory.is_active = false;
        core::save_record(session, subcategory);
        changed = true;
    }
    // The move clears the cached parameter index itself when it changes rows, so nothing more is
    // needed here.
    if (move_parameters_to_general_category(session, user, std::vector<std::string>{trimmed}) > 0)
        changed = true;
    return changed;
}

// The parameters stay in their category and only their type becomes "Allgemein". A blank type ends
// the call, but a blank category does not: no subcategory record is then found, while parameters
// are still compared against the blank category.
bool deactivate_subcategory_by_name(DbSession& session, const core::User& user,
                                    std::string_view category, std::string_view type) {
    const std::string category_text(core::strip_whitespace(category));
    const std::string type_text(core::strip_whitespace(type));
    if (type_text.empty()) return false;
    bool changed = false;
    if (auto subcategory = find_subcategory_record(session, user, category_text, type_text)) {
        subcategory->is_active = false;
        core::save_record(session, *subcategory);
        changed = true;
    }
    // Parameters are compared in memory by the match keys of their texts, not by the index
    // columns, and each hit is saved on its own.
    const std::string category_folded = core::match_key(category_text);
    const std::string type_folded = core::match_key(type_text);
    for (auto& parameter : parameter_rows(session, user)) {
        if (core::match_key(parameter.category) != category_folded ||
            core::match_key(parameter.parameter_type) != type_folded)
            continue;
        parameter.parameter_type = std::string(GENERAL);
        core::save_record(session, parameter);
        changed = true;
    }
    // Runs after the deactivation, so the target subcategory exists even when the type just
    // deactivated was "Allgemein" itself. It also runs when nothing matched, and a record created
    // here does not count as a change in the result.
    ensure_subcategory_record(session, user, general_or(category_text), GENERAL);
    if (changed) clear_parameter_index_cache(user.id);
    return changed;
}

// Affects category records only; subcategories and parameters keep their category texts. Rows that
// are already inactive are not counted.
std::int64_t deactivate_all_categories(DbSession& session, const core::User& user) {
    return session.execute("UPDATE " + table_of<CalculationCategory>(session) +
                               " SET is_active = :inactive"
                               " WHERE owner_id = :owner_id AND is_active = :active",
                           {{"inactive", false}, {"owner_id", user.id}, {"active", true}});
}

// Parameters keep their type texts, so no parameter row changes and the cached index is left
// alone.
std::int64_t deactivate_all_subcategories(DbSession& session, const core::User& user) {
    return session.execute("UPDATE " + table_of<CalculationSubcategory>(session) +
                               " SET is_active = :inactive"
                               " WHERE owner_id = :owner_id AND is_active = :active",
                           {{"inactive", false}, {"owner_id", user.id}, {"active", true}});
}

}  // namespace zelmo::calculation
