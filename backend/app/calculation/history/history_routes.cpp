/*
 * Serves the history page and its actions: listing and searching a user's stored entries, deleting
 * the old ones, and restoring an entry whole or for one area. A restore takes the owner's restore
 * lock, reads the entry, runs under a wrapper that turns a refusal into a 400, and then goes
 * through one shared ending that commits and redirects back to the page. That redirect carries the
 * outcome in its query string, which the page reads to show its notice. The handlers are tied to
 * route names at the end.
 */
#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "app/calculation/catalogue/parameter_index.h"
#include "app/calculation/history/history_areas.h"
#include "app/calculation/history/history_pages.h"
#include "app/calculation/history/history_queries.h"
#include "app/calculation/history/history_writers.h"
#include "app/calculation/history/restores.h"
#include "app/core/accounts/current_user.h"
#include "app/core/accounts/request_services.h"
#include "app/core/general/page_views.h"
#include "app/core/records/record_versions.h"
#include "app/core/records/row_locks.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/time_text.h"
#include "app/core/web/http_error.h"
#include "app/core/web/templates.h"

namespace zelmo::calculation {

using namespace zelmo::core;
using json = nlohmann::ordered_json;

namespace {

// Worked out anew on each call, in whole seconds. The page's count and a later deletion therefore
// use different cutoffs, and an entry that passes the age limit in between is deleted although the
// page did not count it.
DateTime history_age_cutoff() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) -
           std::chrono::days(HISTORY_AGE_LIMIT_DAYS);
}

// An empty result means no usable area, which restore_pricing_history takes as a whole restore.
// The type check matters because get<std::string>() throws on another type: {"history_area": 5}
// gives "" here.
std::string stored_area(const json& snapshot) {
    if (!snapshot.is_object()) return "";
    const auto it = snapshot.find("history_area");
    return it != snapshot.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The entry as stored: an entry kept as row versions holds only its head.
PricingHistory entry_or_404(DbSession& session, const User& user, RecordId id) {
    auto entry = owner_history_entry(session, user.id, id);
    if (!entry) throw HttpError(404, "History-Eintrag nicht gefunden");
    return std::move(*entry);
}

// The restores' refusals concern entries this system did not write; the user gets
// the message instead of a server error, and nothing is stored.
template <class F>
void restoring(F&& restore) {
    // Only RestoreError becomes a 400; other exceptions pass through unchanged. Either way the
    // handler is left before restored_redirect, so its commit is not reached.
    try {
        restore();
    } catch (const RestoreError& error) {
        throw HttpError(400, error.what());
    }
}

// The shared end of both restores, to be called only once the restore has returned, since it
// commits. The area goes into the URL unescaped, so it must be a known area key or
// HISTORY_AREA_ALL. With 3 cleared links the target ends in "&cleared_links=3"; with 0 the
// parameter is left out and the page falls back to its default.
Response restored_redirect(RequestContext& ctx, const User& user, std::string_view area,
                           const RestoreNotes& notes) {
    clear_parameter_index_cache(user.id);
    request_db(ctx).commit();
    std::string target = "/settings/history?restored_area=" + std::string(area);
    if (notes.cleared_links > 0) target += "&cleared_links=" + std::to_string(notes.cleared_links);
    return Response::redirect(target);
}

Response pricing_history_page(RequestContext& ctx) {
    const User& user = current_user(ctx);
    DbSession& session = request_db(ctx);
    const std::string query(strip_whitespace(ctx.params.text("q")));
    const std::string& restored = ctx.params.text("restored_area");
    std::string restored_label;
    // The label comes from the known areas, not from the URL's text. An unknown key leaves it
    // empty, which hides the notice.
    if (restored == HISTORY_AREA_ALL)
        restored_label = "Gesamter Stand";
    else if (const HistoryArea* area = find_history_area(restored))
        restored_label = area->label;
    // The value comes from the URL, so a missing or negative number counts as 0.
    const std::int64_t cleared =
        std::max<std::int64_t>(0, ctx.params.integer("cleared_links").value_or(0));
    const std::int64_t old_count = count_history_older_than(session, user.id, history_age_cutoff());
    json rows = pricing_history_view_rows(session, user, query);
    // The rows are copied rather than moved because has_history_rows still reads them further down
    // the same list.
    json view = {{"page_title", "Verlauf"},
                 {"user", user_view(user)},
                 {"history_rows", rows},
                 {"has_history_rows", !rows.empty()},
                 {"search_query", query},
                 {"has_search_query", !query.empty()},
                 {"old_history_count", old_count},
                 {"has_old_history", old_count > 0},
                 {"restored_area_label", restored_label},
                 {"has_restored_area", !restored_label.empty()},
                 {"cleared_links", cleared},
                 {"has_cleared_links", !restored_label.empty() && cleared > 0}};
    return page_response(ctx, "pricing_history.html", view);
}

Response delete_old_pricing_history(RequestContext& ctx) {
    const User& user = current_user(ctx);
    DbSession& session = request_db(ctx);
    delete_history_older_than(session, user.id, history_age_cutoff());
    // Runs after the deletion and before the commit, so both take effect together.
    prune_record_versions(session, user.id);
    session.commit();
    return Response::redirect("/settings/history");
}

Response restore_pricing_history(RequestContext& ctx) {
    const User& user = current_user(ctx);
    DbSession& session = request_db(ctx);
    // Taken before the entry is read, so that the read and everything the restore does happen
    // under the lock.
    lock_owner_for_restore(session, user.id);
    PricingHistory entry = entry_or_404(session, user, *ctx.params.integer("history_id"));
    const std::string area = stored_area(entry.snapshot);
    // Label and area are taken out first: the area restore below moves the entry away, and it must
    // not be read after that.
    const std::string target = history_target_label(entry);
    RestoreNotes notes;
    if (const HistoryArea* found = find_history_area(area)) {
        restoring([&] {
            restore_history_entry_area(session, user, std::move(entry), *found, target, &notes);
        });
        return restored_redirect(ctx, user, area, notes);
    }
    restoring([&] { restore_history_entry_whole(session, user, entry, target, &notes); });
    return restored_redirect(ctx, user, HISTORY_AREA_ALL, notes);
}

Response restore_pricing_history_area(RequestContext& ctx) {
    const User& user = current_user(ctx);
    DbSession& session = request_db(ctx);
    lock_owner_for_restore(session, user.id);
    PricingHistory entry = entry_or_404(session, user, *ctx.params.integer("history_id"));
    const HistoryArea* area = find_history_area(ctx.params.text("area_key"));
    if (!area) throw HttpError(404, "Verlaufsbereich nicht gefunden");
    // Here the area comes from the request, not from the entry, so the entry may hold nothing for
    // it. This is checked before the restore starts.
    if (!history_entry_holds_area(session, user, entry, *area))
        throw HttpError(400, "Dieser Stand enthält keine Daten für den Bereich „" +
                                 std::string(area->label) + "“.");
    const std::string target = history_target_label(entry);
    RestoreNotes notes;
    restoring([&] {
        restore_history_entry_area(session, user, std::move(entry), *area, target, &notes);
    });
    return restored_redirect(ctx, user, area->key, notes);
}

}  // namespace

json pricing_history_view_rows(DbSession& session, const User& user, std::string_view query,
                               std::int64_t limit) {
    const std::string needle = case_fold(strip_whitespace(query));
    // The search filters after the query, so it reads up to HISTORY_SEARCH_LIMIT of the newest
    // entries and ignores `limit`. Older matches are not found.
    const auto entries =
        pricing_history_rows(session, user.id, needle.empty() ? limit : HISTORY_SEARCH_LIMIT);
    std::vector<RecordId> ids;
    for (const auto& entry : entries) ids.push_back(entry.id);
    // The area an entry was stored under, which its restore takes: never its label's words.
    const auto stored_areas = history_stored_areas(session, user.id, ids);
    json rows = json::array();
    for (const auto& entry : entries) {
        const auto stored = stored_areas.find(entry.id);
        // Null for an entry without an area and for an unknown key alike. Such a row is marked as
        // a full snapshot below, matching the whole restore that restore_pricing_history gives it.
        const HistoryArea* area =
            stored == stored_areas.end() ? nullptr : find_history_area(stored->second);
        const std::string source_label(history_source_label(entry.source));
        const std::string time =
            entry.created_at ? time_text(*entry.created_at, "%d.%m.%Y %H:%M:%S", ClockZone::utc)
                             : std::string();
        const std::string area_label = area ? std::string(area->label) : std::string();
        if (!needle.empty()) {
            // The searched text is what the row shows, with the time in UTC: an entry of 12 March
            // 2024, 08:05:09 is found by "12.03.2024" or "08:05".
            const std::string haystack =
                case_fold(entry.label + " " + source_label + " " + time + " " + area_label);
            if (haystack.find(needle) == std::string::npos) continue;
        }
        // Holds one area or none. The snapshot is not loaded for the list, so the count is a fixed
        // 0.
        json areas = json::array();
        if (area)
            areas.push_back({{"key", area->key},
                             {"label", area->label},
                             {"singular", area->singular},
                             {"count_key", area->count_key},
                             {"count", 0},
                             {"summary", area->label}});
        rows.push_back({{"id", entry.id},
                        {"label", entry.label},
                        {"source", entry.source},
                        {"source_label", source_label},
                        {"created_at", time},
                        {"areas", std::move(areas)},
                        {"is_full_snapshot", area == nullptr}});
    }
    return rows;
}

// The defaults make a plain visit work: an empty q lists without filtering, and an empty
// restored_area with "0" cleared links shows no notice.
void bind_history_pages(RouteBindings& bindings) {
    bindings.bind(
        "pricing_history_page",
        {pricing_history_page,
         {query_param("q", ParamType::text, ""), query_param("restored_area", ParamType::text, ""),
          query_param("cleared_links", ParamType::integer, "0")}});
    bindings.bind("delete_old_pricing_history", {delete_old_pricing_history});
    bindings.bind("restore_pricing_history", {restore_pricing_history});
    bindings.bind("restore_pricing_history_area", {restore_pricing_history_area});
}

}  // namespace zelmo::calculation
