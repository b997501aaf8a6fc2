/*
 * Serves the categories page and the form posts that create, rename, move and delete categories
 * and subcategories. bind_category_pages ties the handlers to their route names and fields; a
 * handler trims its input, redirects early when there is nothing to do, and otherwise changes
 * records through the request's session, finishing with commit_change and a redirect. Renames,
 * moves and deletes write a history snapshot before their first change. Parameters carry category
 * and type as plain text, so a change to a group must reach both its own record and the parameters
 * that name it. The creates and renames report their outcome as a status code in the address,
 * which the page turns into a message.
 */
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "app/calculation/catalogue/calculation_queries.h"
#include "app/calculation/catalogue/catalogue_article_pages.h"
#include "app/calculation/catalogue/categories.h"
#include "app/calculation/catalogue/category_queries.h"
#include "app/calculation/catalogue/parameter_index.h"
#include "app/calculation/history/history_writers.h"
#include "app/calculation/history/scoped_snapshots.h"
#include "app/core/accounts/current_user.h"
#include "app/core/accounts/request_services.h"
#include "app/core/general/page_views.h"
#include "app/core/records/record_store.h"
#include "app/core/records/row_locks.h"
#include "app/core/values/text/percent_encoding.h"
#include "app/core/values/text/search_key.h"
#include "app/core/values/text/text_key.h"
#include "app/core/values/text/utf8.h"
#include "app/core/web/templates.h"

namespace zelmo::calculation {
namespace {

using core::DbSession;
using core::RequestContext;
using core::Response;
using json = nlohmann::ordered_json;

// A record found by name, read again locked until the commit.
template <class R>
std::optional<R> locked(DbSession& db, const core::User& user, std::optional<R> found) {
    // An empty result means either that nothing was found or that the second read gave no row, so
    // callers need only one test. Changing the first copy instead could write back fields that
    // another request has replaced in the meantime.
    if (!found) return found;
    return core::load_owned_for_update<R>(db, user.id, found->id);
}

// Changes every parameter that matches from its stored state, each locked, in id order: a
// parameter is saved with its whole list of curve points, which a parallel point change of
// it must not lose.
template <class Match, class Change>
void change_matching_parameters(DbSession& db, const core::User& user, Match matches,
                                Change change) {
    // Only ids are kept from this first pass. It takes no locks, so the contents may be out of
    // date by the time a row is locked.
    std::vector<core::RecordId> ids;
    for (const auto& parameter : parameter_rows(db, user))
        if (matches(parameter)) ids.push_back(parameter.id);
    // A fixed lock order keeps two requests from blocking each other: if one locked 3 then 7 and
    // the other 7 then 3, each could end up waiting for the other.
    std::sort(ids.begin(), ids.end());
    for (const core::RecordId id : ids) {
        auto parameter = core::load_owned_for_update<core::CalculationParameter>(db, user.id, id);
        // The test runs again on the locked copy, because a parallel request may have moved,
        // renamed or deleted the parameter since the first pass; such a row is left as it is.
        // Match functions must therefore give a sound answer when called twice for the same
        // parameter.
        if (!parameter || !matches(*parameter)) continue;
        change(*parameter);
        core::save_record(db, *parameter);
    }
}

// Area passed with the pricing snapshots; the category handlers and the subcategory rename use the
// category assignment snapshot instead, which takes no area.
constexpr std::string_view HISTORY_AREA = "parameters";
// Fallback for both category and type: parameters of a deleted group land here. The word is stored
// in records, so changing it here would not rename rows that already carry it.
constexpr std::string_view GENERAL = "Allgemein";

// Both views point at string literals, so entries stay valid for the whole run.
struct StatusText {
    std::string_view status;
    std::string_view text;
};
// The code travels in the address and the text is looked up when the page is drawn, so a code
// without a row here shows no message. A new code passed to to_page needs its row in this table.
constexpr StatusText STATUS_TEXTS[] = {
    {"empty", "Bitte einen Namen eingeben."},
    {"unchanged", "Der Name ist unverändert."},
    {"category_exists", "Diese Kategorie gibt es bereits."},
    {"category_created", "Die Kategorie wurde erstellt."},
    {"category_renamed", "Die Kategorie wurde umbenannt."},
    {"subcategory_exists", "Diese Untergruppe gibt es in der Kategorie bereits."},
    {"subcategory_created", "Die Untergruppe wurde erstellt."},
    {"subcategory_renamed", "Die Untergruppe wurde umbenannt."},
};

// Takes the name of a field, not its value. A field holding only blanks comes back empty, which is
// what the handlers' empty() tests rely on.
std::string trimmed(const RequestContext& ctx, std::string_view name) {
    return std::string(core::strip_whitespace(ctx.params.text(name)));
}

// A category name in a link: percent-encoded UTF-8, "/" kept.
std::string encoded_category(std::string_view name) {
    // Encodes everything first and then turns each "%2F" back into "/": "A/B" becomes "A%2FB" and
    // then "A/B" again. A name that literally contains "%2F" is encoded as "%252F", where no three
    // neighbouring characters read "%2F", so it stays distinct from a slash.
    std::string encoded = core::url_encode(name);
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded.compare(i, 3, "%2F") == 0) {
            out += '/';
            // Together with the loop's own step this skips the three characters of the escape.
            i += 2;
        } else {
            out += encoded[i];
        }
    }
    return out;
}

// A name longer than a new name may be (stored before names had a cap) stays out of
// the address, so the answer's head stays small.
bool fits_in_link(std::string_view name) { return core::utf8_length(name) <= core::NAME_MAX_CHARS; }

// The status goes in unencoded, so pass only the fixed codes of STATUS_TEXTS. A category that is
// missing or too long is left out and the message still appears, with no group selected.
Response to_page(std::string_view status, std::optional<std::string> category = std::nullopt) {
    std::string location = "/categories?category_status=" + std::string(status);
    if (category && fits_in_link(*category)) location += "&category=" + encoded_category(*category);
    return Response::redirect(location);
}

// Returns to the full list with no message, for requests that had nothing to do and for most
// deletes.
Response to_page() { return Response::redirect("/categories"); }

// Values trimmed, blanks dropped, repeats dropped keeping the first.
std::vector<std::string> unique_values(const std::vector<std::string>& values) {
    // Repeats are found by exact text after trimming: " A", "A ", "" and "B" give "A", "B", while
    // "a" and "A" both stay. The order of the form is kept.
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& value : values) {
        std::string text(core::strip_whitespace(value));
        if (!text.empty() && seen.insert(text).second) out.push_back(std::move(text));
    }
    return out;
}

// Commits the request's change and marks the index once more, so that a rebuild that
// ran while the change was open does not stay in use.
void commit_change(DbSession& db, const core::User& user) {
    db.commit();
    clear_parameter_index_cache(user.id);
}

// ---- page ----------------------------------------------------------------------------

Response categories_page(RequestContext& ctx, const CategoryPagesOptions& options) {
    const core::User& user = core::current_user(ctx);
    DbSession& db = core::request_db(ctx);
    // Runs before any rows are read, so that whatever it adds is already part of this view. The
    // function is optional and may be unset.
    if (options.ensure_standard_parameters) options.ensure_standard_parameters(db, user);
    const auto categories = category_rows(db, user);
    const auto subcategories = subcategory_rows(db, user);
    const IndexEntryPtr index = parameter_index(db, user);
    const auto groups =
        parameter_index_group_tree(*index, &categories, &subcategories, "calculation");

    const std::string requested = trimmed(ctx, "category");
    // Stays empty unless the request names an existing group in exactly its stored spelling; an
    // unknown name therefore shows all groups instead of an empty page.
    std::string selected;
    for (const auto& group : groups)
        if (group.name == requested) selected = requested;
    json group_rows = json::array();
    for (const auto& group : groups) {
        // Each type's "value" joins category and type with "||", such as "Metall||Blech".
        // delete_selected_subcategories splits it again at the first "||", so both places must
        // keep the same separator.
        json types = json::array();
        for (const auto& type : group.types)
            types.push_back({{"name", type.name},
                             {"category", group.name},
                             {"count", type.count},
                             {"value", group.name + "||" + type.name}});
        // "has_types" has to stand before "types": the entries are evaluated in order, and the
        // last one moves the array away.
        group_rows.push_back({{"name", group.name},
                              {"count", group.count},
                              {"url", "/categories?category=" + encoded_category(group.name)},
                              {"is_selected", group.name == selected},
                              {"has_types", !types.empty()},
                              {"types", std::move(types)}});
    }
    const std::string status = trimmed(ctx, "category_status");
    std::string status_text;
    for (const auto& entry : STATUS_TEXTS)
        if (entry.status == status) status_text = entry.text;
    // "unchanged" is left out on purpose of the test: it is shown as a notice, not as an error.
    const bool is_error =
        status == "empty" || status == "category_exists" || status == "subcategory_exists";
    // Copies the groups to show, either the selected one or all of them. This must happen before
    // group_rows is moved into the view below.
    json shown = json::array();
    for (const auto& group : group_rows)
        if (selected.empty() || group["name"] == selected) shown.push_back(group);
    // "has_groups" is read before group_rows is moved in the next entry but one, so keep that
    // order. "has_status" follows the text found, not the code, so an unknown code in the address
    // shows no message box.
    json view = {{"page_title", "Kategorien"},
                 {"user", core::user_view(user)},
                 {"has_groups", !group_rows.empty()},
                 {"parameter_groups", std::move(group_rows)},
                 {"shown_groups", std::move(shown)},
                 {"selected_category", selected},
                 {"has_selected_category", !selected.empty()},
                 {"category_status", status},
                 {"has_status", !status_text.empty()},
                 {"is_status_error", is_error},
                 {"status_text", status_text}};
    return core::page_response(ctx, "categories.html", view);
}

// ---- categories ------------------------------------------------------------------------

Response create_category(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    DbSession& db = core::request_db(ctx);
    const std::string name = trimmed(ctx, "name");
    if (name.empty()) return to_page("empty");
    // The address carries the name as typed. The page compares exactly, so it opens the existing
    // group only when the spelling is the same as the stored one.
    if (find_category_record(db, user, name)) return to_page("category_exists", name);
    ensure_category_record(db, user, name);
    commit_change(db, user);
    return to_page("category_created", name);
}

// Renames the category's record and then the name held in its subcategories and parameters, all in
// one commit, so the page does not see a half-renamed group.
Response rename_category(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    DbSession& db = core::request_db(ctx);
    const std::string old_name = trimmed(ctx, "old_category");
    const std::string new_name = trimmed(ctx, "new_category");
    const std::string old_key = core::normalize_search_key(old_name);
    const std::string new_key = core::normalize_search_key(new_name);
    // Tests the search keys rather than the texts: a name that normalizes to nothing could not be
    // found again and counts as empty.
    if (old_key.empty() || new_key.empty()) return to_page("empty");
    // Names that differ in spelling but share one search key also end here, so such a respelling
    // is not stored.
    if (old_key == new_key) return to_page("unchanged", old_name);
    if (find_category_record(db, user, new_name)) return to_page("category_exists", old_name);
    // Must come before the first write, because it is meant to hold the assignments under the old
    // name.
    create_category_assignment_history_snapshot(db, user, "Vor Kategorie umbenennen: " + old_name,
                                                std::vector<std::string>{old_name});
    // An existing record is renamed in place and keeps its id. A category can also exist only as
    // text on parameters, without a record; then a record is made under the new name.
    if (auto record = locked(db, user, find_category_record(db, user, old_name))) {
        record->name = new_name;
        core::save_record(db, *record);
    } else {
        ensure_category_record(db, user, new_name);
    }
    // Subcategories and parameters still carry the old name at this point; without this step they
    // would stay behind in a group that has no record.
    rename_category_assignments_fast(db, user, old_name, new_name);
    commit_change(db, user);
    return to_page("category_renamed", new_name);
}

// Deactivates the category and its subcategories rather than erasing them, and moves the
// parameters to "Allgemein". A name without a record does not stop the request, since parameters
// may still carry it.
Response delete_category(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    DbSession& db = core::request_db(ctx);
    const std::string name = trimmed(ctx, "category");
    if (name.empty()) return to_page();
    create_category_assignment_history_snapshot(db, user, "Vor Kategorie entfernen: " + name,
                                                std::vector<std::string>{name});
    if (auto record = locked(db, user, find_category_record(db, user, name))) {
        record->is_active = false;
        core::save_record(db, *record);
    }
    // Subcategories refer to their category by name, so they are looked up by search key and
    // switched off one by one.
    const std::string key = core::normalize_search_key(name);
    for (auto& subcategory : core::subcategories_with_category_keys(db, user.id, {key}, true)) {
        subcategory.is_active = false;
        core::save_record(db, subcategory);
    }
    // The target category is ensured before parameters are moved into it.
    ensure_category_record(db, user, GENERAL);
    // reset_type keeps its default of false, so the parameters change category but keep their
    // type.
    move_parameters_to_general_category(db, user, std::vector<std::string>{name});
    commit_change(db, user);
    return to_page();
}

Response delete_selected_categories(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    DbSession& db = core::request_db(ctx);
    const auto names = unique_values(ctx.params.list("categories"));
    if (names.empty()) return to_page();
    create_category_assignment_history_snapshot(
        db, user, "Vor ausgewählte Kategorien löschen (" + std::to_string(names.size()) + ")",
        names);
    bool changed = false;
    // The call stands left of the "||" so that it runs for every name. With changed first, the
    // evaluation would stop after the first hit and the remaining names would be skipped.
    for (const auto& name : names) changed = deactivate_category_by_name(db, user, name) || changed;
    // No name matched an active record, so the work begun with the snapshot is dropped instead of
    // being committed as a change that never happened.
    if (!changed) {
        db.rollback();
        return to_page();
    }
    // Comes after the loop because "Allgemein" may itself be among the selected names and would be
    // switched off there, while the moved parameters need it.
    ensure_category_record(db, user, GENERAL);
    commit_change(db, user);
    return to_page();
}

// Works for any rows with an id. Starting from json::array() makes empty input an empty list
// rather than null.
json id_list(const auto& rows) {
    json ids = json::array();
    for (const auto& row : rows) ids.push_back(row.id);
    return ids;
}

Response delete_all_categories(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    DbSession& db = core::request_db(ctx);
    const auto categories = category_rows(db, user);
    // Judged by category records alone: without one, subcategories and parameters are left
    // untouched.
    if (categories.empty()) return to_page();
    // The ids of parameters, categories and subcategories are gathered here because the next calls
    // deactivate the records, and the active rows could no longer be listed afterwards.
    create_category_assignment_history_snapshot(
        db, user, "Vor alle Kategorien löschen (" + std::to_string(categories.size()) + ")",
        std::nullopt, id_list(core::active_parameter_index_columns(db, user.id)),
        id_list(categories), id_list(subcategory_rows(db, user)));
    deactivate_all_categories(db, user);
    deactivate_all_subcategories(db, user);
    // No names means all active parameters, and true resets their type as well, since every
    // subcategory has just been deactivated.
    move_parameters_to_general_category(db, user, std::nullopt, true);
    // Has to follow the bulk deactivation, which would otherwise switch this record off again.
    ensure_subcategory_record(db, user, GENERAL, GENERAL);
    commit_change(db, user);
    return to_page();
}

// ---- subcategories ---------------------------------------------------------------------

Response create_subcategory(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    DbSession& db = core::request_db(ctx);
    const std::string category = trimmed(ctx, "category");
    const std::string name = trimmed(ctx, "name");
    if (category.empty() || name.empty()) return to_page("empty");
    // Looks for the pair of category and name, so the same type name may exist in several
    // categories.
    if (find_subcategory_record(db, user, category, name))
        return to_page("subcategory_exists", category);
    ensure_subcategory_record(db, user, category, name);
    commit_change(db, user);
    return to_page("subcategory_created", category);
}

Response rename_subcategory(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    DbSession& db = core::request_db(ctx);
    const std::string category = trimmed(ctx, "category");
    const std::string old_type = trimmed(ctx, "old_type");
    const std::string new_type = trimmed(ctx, "new_type");
    const std::string old_key = core::normalize_search_key(old_type);
    const std::string new_key = core::normalize_search_key(new_type);
    // The category goes back with the message so that the user stays in the group; if it is the
    // empty field, the page shows all groups.
    if (category.empty() || old_key.empty() || new_key.empty()) return to_page("empty", category);
    if (old_key == new_key) return to_page("unchanged", category);
    if (find_subcategory_record(db, user, category, new_type))
        return to_page("subcategory_exists", category);
    // The snapshot is limited by category, not by type, so it names the category that holds the
    // renamed type.
    create_category_assignment_history_snapshot(db, user, "Vor Untergruppe umbenennen: " + old_type,
                                                std::vector<std::string>{category});
    // As with categories, a type that exists only as text on parameters has no record to rename
    // and gets a new one.
    if (auto record = locked(db, user, find_subcategory_record(db, user, category, old_type))) {
        record->name = new_type;
        core::save_record(db, *record);
    } else {
        ensure_subcategory_record(db, user, category, new_type);
    }
    // Limited to this category: a type of the same name in another category keeps its name.
    rename_subcategory_assignments_fast(db, user, category, old_type, new_type);
    commit_change(db, user);
    return to_page("subcategory_renamed", category);
}

// Gives the subcategory a new category and takes its parameters along; the type name itself does
// not change. The target category is created when it does not exist yet.
Response move_subcategory(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    DbSession& db = core::request_db(ctx);
    const std::string category = trimmed(ctx, "category");
    const std::string type = trimmed(ctx, "parameter_type");
    const std::string target = trimmed(ctx, "target_category");
    if (category.empty() || type.empty() || target.empty()) return to_page();
    create_pricing_history_snapshot(db, user, "Vor Untergruppe verschieben: " + type, HISTORY_AREA);
    ensure_category_record(db, user, target);
    if (auto record = locked(db, user, find_subcategory_record(db, user, category, type))) {
        record->category = target;
        core::save_record(db, *record);
    } else {
        ensure_subcategory_record(db, user, target, type);
    }
    // The keys are worked out once, since the match runs over all parameters and again on each
    // locked one. With category "metall", type "blech" and target "Holz", a parameter stored as
    // "Metall" / "Blech" becomes "Holz" / "Blech".
    const std::string source_key = core::match_key(category);
    const std::string type_key = core::match_key(type);
    change_matching_parameters(
        db, user,
        [&](const core::CalculationParameter& parameter) {
            return core::match_key(parameter.category) == source_key &&
                   core::match_key(parameter.parameter_type) == type_key;
        },
        [&](core::CalculationParameter& parameter) { parameter.category = target; });
    commit_change(db, user);
    return to_page();
}

// Every active parameter of the category and type (by their match key) takes the type "Allgemein".
void parameters_to_general_type(DbSession& db, const core::User& user, std::string_view category,
                                std::string_view type) {
    // Both keys must agree, so a type of the same name in another category is not touched; the
    // parameter's own category stays as stored.
    const std::string category_key = core::match_key(category);
    const std::string type_key = core::match_key(type);
    change_matching_parameters(
        db, user,
        [&](const core::CalculationParameter& parameter) {
            return core::match_key(parameter.category) == category_key &&
                   core::match_key(parameter.parameter_type) == type_key;
        },
        [&](core::CalculationParameter& parameter) {
            parameter.parameter_type = std::string(GENERAL);
        });
}

// Used where a subcategory record needs a category: "" gives "Allgemein", "Metall" stays "Metall".
std::string general_or(const std::string& category) {
    return category.empty() ? std::string(GENERAL) : category;
}

// Only the type is required. An empty category is accepted, so that parameters stored without a
// category can be cleared of a type too.
Response delete_subcategory(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    DbSession& db = core::request_db(ctx);
    const std::string category = trimmed(ctx, "category");
    const std::string type = trimmed(ctx, "parameter_type");
    if (type.empty()) return to_page();
    create_pricing_history_snapshot(db, user, "Vor Untergruppe entfernen: " + type, HISTORY_AREA);
    if (auto record = locked(db, user, find_subcategory_record(db, user, category, type))) {
        record->is_active = false;
        core::save_record(db, *record);
    }
    // Follows the deactivation, so that "Allgemein" is present again even if it was the type just
    // deleted.
    ensure_subcategory_record(db, user, general_or(category), GENERAL);
    // Gets the category as sent, not general_or's result: parameters without a category are stored
    // with a blank one and would not match "Allgemein".
    parameters_to_general_type(db, user, category, type);
    commit_change(db, user);
    return to_page();
}

Response delete_selected_subcategories(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    DbSession& db = core::request_db(ctx);
    const std::string form_category = trimmed(ctx, "category");
    std::vector<std::pair<std::string, std::string>> pairs;
    // A value may carry its own category: "Metall|| Blech " gives "Metall" and "Blech". Without
    // "||" the whole value is the type and the form's category applies. Only the first "||"
    // splits, so "A||B||C" gives type "B||C"; a value with nothing after it is dropped.
    for (const auto& value : unique_values(ctx.params.list("subcategories"))) {
        std::string category = form_category;
        std::string type = value;
        if (const auto split = value.find("||"); split != std::string::npos) {
            category = std::string(core::strip_whitespace(value.substr(0, split)));
            type = value.substr(split + 2);
        }
        type = std::string(core::strip_whitespace(type));
        if (!type.empty()) pairs.emplace_back(std::move(category), std::move(type));
    }
    if (pairs.empty()) return to_page();
    create_pricing_history_snapshot(
        db, user, "Vor ausgewählte Untergruppen löschen (" + std::to_string(pairs.size()) + ")",
        HISTORY_AREA);
    bool changed = false;
    // As in delete_selected_categories, the call comes first so that an earlier hit does not skip
    // the remaining pairs.
    for (const auto& [category, type] : pairs)
        changed = deactivate_subcategory_by_name(db, user, category, type) || changed;
    if (!changed) {
        db.rollback();
        return to_page();
    }
    // "Allgemein" is not ensured here, because deactivate_subcategory_by_name already does that
    // for each pair's category.
    commit_change(db, user);
    return to_page();
}

Response delete_subcategories_for_category(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    DbSession& db = core::request_db(ctx);
    const std::string category = trimmed(ctx, "category");
    const std::string folded = core::match_key(category);
    std::vector<core::CalculationSubcategory> found;
    for (auto& subcategory : subcategory_rows(db, user))
        if (core::match_key(subcategory.category) == folded)
            found.push_back(std::move(subcategory));
    // Without an active subcategory record nothing is written, and parameters keep any type they
    // carry as text.
    if (!found.empty()) {
        create_pricing_history_snapshot(
            db, user, "Vor alle Untergruppen in Kategorie löschen: " + category, HISTORY_AREA);
        for (auto& subcategory : found) {
            subcategory.is_active = false;
            core::save_record(db, subcategory);
        }
        // Matches on the category alone, so types that have no subcategory record are reset as
        // well.
        change_matching_parameters(
            db, user,
            [&](const core::CalculationParameter& parameter) {
                return core::match_key(parameter.category) == folded;
            },
            [&](core::CalculationParameter& parameter) {
                parameter.parameter_type = std::string(GENERAL);
            });
        // Comes last because "Allgemein" may be among the records deactivated above.
        ensure_subcategory_record(db, user, general_or(category), GENERAL);
        commit_change(db, user);
    }
    // Returns to the same category so that the user can go on there; a name too long for the
    // address leads to the full list.
    if (!fits_in_link(category)) return to_page();
    return Response::redirect("/categories?category=" + encoded_category(category));
}

Response delete_all_subcategories(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    DbSession& db = core::request_db(ctx);
    const auto subcategories = subcategory_rows(db, user);
    if (subcategories.empty()) return to_page();
    create_pricing_history_snapshot(
        db, user, "Vor alle Untergruppen löschen (" + std::to_string(subcategories.size()) + ")",
        HISTORY_AREA);
    deactivate_all_subcategories(db, user);
    // Collects each category in use on a parameter once, trimmed: "Metall", " Metall " and "" give
    // "Metall" and "Allgemein". Each of them needs a type "Allgemein", as its parameters take that
    // type below.
    std::vector<std::string> categories;
    std::set<std::string> seen;
    for (const auto& parameter : parameter_rows(db, user)) {
        std::string category = general_or(std::string(core::strip_whitespace(parameter.category)));
        if (seen.insert(category).second) categories.push_back(std::move(category));
    }
    change_matching_parameters(
        db, user, [](const core::CalculationParameter&) { return true; },
        [](core::CalculationParameter& parameter) {
            parameter.parameter_type = std::string(GENERAL);
        });
    // With no parameters at all, one general subcategory is still kept.
    if (categories.empty()) categories.emplace_back(GENERAL);
    // Must run after deactivate_all_subcategories, which would switch these records off as well.
    for (const auto& category : categories) ensure_subcategory_record(db, user, category, GENERAL);
    commit_change(db, user);
    return to_page();
}

}  // namespace

// Lists for each handler the fields it reads; a field added to a handler needs its entry here
// under the same name.
void bind_category_pages(core::RouteBindings& bindings, CategoryPagesOptions options) {
    using core::form_list;
    using core::form_param;
    using core::ParamType;
    using core::query_param;
    // Fields that name a stored group find it whatever its length; new names have a cap.
    const auto stored = [](std::string name) {
        return core::capped(form_param(std::move(name), ParamType::text),
                            core::LOOKUP_TEXT_MAX_CHARS);
    };
    // The page handler runs long after this call has returned, so it shares ownership of the
    // options instead of referring to the parameter.
    const auto shared = std::make_shared<const CategoryPagesOptions>(std::move(options));
    // Both fields default to empty, so the bare address opens the page with all groups and no
    // message.
    bindings.bind("categories_page",
                  {[shared](RequestContext& ctx) { return categories_page(ctx, *shared); },
                   {query_param("category", ParamType::text, ""),
                    query_param("category_status", ParamType::text, "")}});
    bindings.bind("create_category",
                  {create_category, {core::name_param("name", "Kategoriename")}});
    bindings.bind("create_subcategory", {create_subcategory,
                                         {core::name_param("category", "Kategoriename"),
                                          core::name_param("name", "Untergruppenname")}});
    bindings.bind("rename_category",
                  {rename_category,
                   {stored("old_category"), core::name_param("new_category", "Kategoriename")}});
    bindings.bind("delete_category", {delete_category, {stored("category")}});
    bindings.bind("delete_selected_categories",
                  {delete_selected_categories,
                   {core::capped(form_list("categories"), core::LOOKUP_TEXT_MAX_CHARS)}});
    bindings.bind("delete_all_categories", {delete_all_categories});
    bindings.bind("rename_subcategory", {rename_subcategory,
                                         {stored("category"), stored("old_type"),
                                          core::name_param("new_type", "Untergruppenname")}});
    // The target uses the rule for new names, because the move creates that category when it is
    // missing.
    bindings.bind("move_subcategory", {move_subcategory,
                                       {stored("category"), stored("parameter_type"),
                                        core::name_param("target_category", "Kategoriename")}});
    bindings.bind("delete_subcategory",
                  {delete_subcategory, {stored("category"), stored("parameter_type")}});
    // The category is optional here, since the selected values can each bring their own.
    bindings.bind(
        "delete_selected_subcategories",
        {delete_selected_subcategories,
         {core::capped(form_list("subcategories"), core::LOOKUP_TEXT_MAX_CHARS),
          core::capped(form_param("category", ParamType::text, ""), core::LOOKUP_TEXT_MAX_CHARS)}});
    bindings.bind("delete_subcategories_for_category",
                  {delete_subcategories_for_category, {stored("category")}});
    bindings.bind("delete_all_subcategories", {delete_all_subcategories});
}

}  // namespace zelmo::calculation
