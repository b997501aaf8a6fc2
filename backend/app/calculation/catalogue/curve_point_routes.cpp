/*
 * Adds, changes and deletes the points of a price curve while keeping one point per quantity.
 * matching_point finds the point that already holds a quantity, and drop_repeated_quantities
 * removes repeats that are already stored. Adding or changing a point cleans the list first, then
 * either writes into the point at the posted quantity or uses its own, and hands the parameter to
 * saved_parameter. Changing and deleting start from a locked parameter and write a history
 * snapshot before they touch the points.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/calculation/catalogue/catalogue_pages.h"
#include "app/calculation/catalogue/parameter_handlers.h"
#include "app/calculation/catalogue/parameter_page_helpers.h"
#include "app/calculation/history/scoped_snapshots.h"
#include "app/calculation/pricing/pricing.h"
#include "app/core/accounts/current_user.h"
#include "app/core/accounts/request_services.h"
#include "app/core/web/http_error.h"

namespace zelmo::calculation {

using namespace zelmo::core;

namespace {

// Quantities closer than this count as the same. It matches the six decimals that
// drop_repeated_quantities compares.
constexpr double SAME_QUANTITY = 0.000001;

}  // namespace

// Returns the lowest id among the points at this quantity, or null. The pointer leads into
// parameter.points, so it holds only until that vector changes. skip leaves out the point being
// edited, which would otherwise match itself.
CurvePoint* matching_point(CalculationParameter& parameter, double quantity,
                           std::optional<RecordId> skip) {
    std::vector<CurvePoint*> by_id;
    for (auto& point : parameter.points) by_id.push_back(&point);
    std::stable_sort(by_id.begin(), by_id.end(),
                     [](const CurvePoint* a, const CurvePoint* b) { return a->id < b->id; });
    for (CurvePoint* point : by_id) {
        if (skip && point->id == *skip) continue;
        if (std::fabs(point->x_value - quantity) < SAME_QUANTITY) return point;
    }
    return nullptr;
}

// Walks the points by quantity, then id, and keeps the first of each quantity at six decimals:
// with ids 3 and 1 both at 100, id 1 stays. Removal goes by id, so the points need distinct ids by
// then. Returns whether anything was removed.
bool drop_repeated_quantities(CalculationParameter& parameter) {
    std::vector<const CurvePoint*> ordered;
    for (const auto& point : parameter.points) ordered.push_back(&point);
    std::sort(ordered.begin(), ordered.end(), [](const CurvePoint* a, const CurvePoint* b) {
        return a->x_value != b->x_value ? a->x_value < b->x_value : a->id < b->id;
    });
    std::set<std::string> seen;
    std::set<RecordId> repeated;
    for (const CurvePoint* point : ordered) {
        char key[64];
        std::snprintf(key, sizeof key, "%.6f", point->x_value);
        if (!seen.insert(key).second) repeated.insert(point->id);
    }
    if (repeated.empty()) return false;
    std::erase_if(parameter.points,
                  [&](const CurvePoint& point) { return repeated.contains(point.id); });
    return true;
}

namespace parameter_pages {

namespace {

const std::string POINT_NOT_FOUND = "Punkt nicht gefunden";

struct PostedPoint {
    double x = 0.0;
    double y = 0.0;
    std::string note;
};

// Negative input counts as 0, and the quantity is rounded the way the parameter requires before it
// is compared with other points.
PostedPoint posted_point(RequestContext& ctx, const CalculationParameter& parameter) {
    return {round_parameter_quantity(parameter, std::max(*ctx.params.number("x_value"), 0.0)),
            std::max(*ctx.params.number("y_value"), 0.0), stripped(ctx, "note")};
}

// Leaves id and parameter_id alone, so an existing point keeps its identity when it is
// overwritten.
void set_point(CurvePoint& point, const PostedPoint& posted) {
    point.x_value = posted.x;
    point.y_value = posted.y;
    point.note = posted.note;
}

// The point of that id among the parameter's points, else their end.
std::vector<CurvePoint>::iterator point_with_id(CalculationParameter& parameter, RecordId id) {
    return std::find_if(parameter.points.begin(), parameter.points.end(),
                        [&](const CurvePoint& point) { return point.id == id; });
}

// What a route on one stored point works on: the parameter, locked, the posted point's id
// and whether the parameter holds that point.
struct PointChange {
    CalculationParameter parameter;
    RecordId point_id = 0;
    // A flag and not an iterator: cleaning the list later would invalidate an iterator.
    bool has_point = false;
};

PointChange posted_point_change(RequestContext& ctx, DbSession& db, const User& user) {
    PointChange change{parameter_for_update_or_404(db, user, *ctx.params.integer("parameter_id")),
                       *ctx.params.integer("point_id")};
    change.has_point =
        point_with_id(change.parameter, change.point_id) != change.parameter.points.end();
    return change;
}

}  // namespace

// The names must match those read in posted_point. Only the note has an empty default here.
std::vector<ParamDecl> point_form_params() {
    return {core::number_param("x_value", "Die Menge des Punktes"),
            core::number_param("y_value", "Der Preis des Punktes"),
            form_param("note", ParamType::text, "")};
}

Response add_point(RequestContext& ctx) {
    const User& user = current_user(ctx);
    DbSession& db = request_db(ctx);
    CalculationParameter parameter =
        parameter_before_change(ctx, db, user, "Vor Kurvenpunkt hinzufügen");
    drop_repeated_quantities(parameter);
    const PostedPoint posted = posted_point(ctx, parameter);
    // Adding at a taken quantity replaces that point's price and note: with 100 at 5.00 stored,
    // posting 100 at 4.00 changes that point and the count stays the same.
    if (CurvePoint* same = matching_point(parameter, posted.x)) {
        set_point(*same, posted);
    } else {
        CurvePoint point;
        point.parameter_id = parameter.id;
        set_point(point, posted);
        parameter.points.push_back(point);
    }
    return saved_parameter(db, parameter);
}

Response update_point(RequestContext& ctx) {
    const User& user = current_user(ctx);
    DbSession& db = request_db(ctx);
    auto [parameter, point_id, has_point] = posted_point_change(ctx, db, user);
    if (!has_point) throw HttpError(404, POINT_NOT_FOUND);
    // Taken before the cleaning, so the snapshot gets the parameter with its points as they were
    // stored.
    create_parameter_history_snapshot(db, user, "Vor Kurvenpunkt bearbeiten: " + parameter.name,
                                      parameter);
    // A repeated point the editor never showed is no point to edit; the rollback keeps
    // the history entry out too.
    drop_repeated_quantities(parameter);
    const auto edited = point_with_id(parameter, point_id);
    if (edited == parameter.points.end()) throw HttpError(404, POINT_NOT_FOUND);
    const PostedPoint posted = posted_point(ctx, parameter);
    // Moving a point onto another's quantity merges the two: if point 7 moves to 200, where point
    // 9 stands, 9 takes the posted price and note and 7 goes. The writes come before the erase,
    // which shifts elements and would leave the pointer on the wrong one.
    if (CurvePoint* other = matching_point(parameter, posted.x, point_id)) {
        other->y_value = posted.y;
        other->note = posted.note;
        std::erase_if(parameter.points,
                      [&](const CurvePoint& point) { return point.id == point_id; });
    } else {
        set_point(*edited, posted);
    }
    return saved_parameter(db, parameter);
}

Response delete_point(RequestContext& ctx) {
    const User& user = current_user(ctx);
    DbSession& db = request_db(ctx);
    auto [parameter, point_id, has_point] = posted_point_change(ctx, db, user);
    // A point that is already gone is no error: a repeated delete just returns to the parameter
    // and writes no history.
    if (!has_point) return Response::redirect(parameter_url(parameter.id));
    create_parameter_history_snapshot(db, user, "Vor Kurvenpunkt löschen: " + parameter.name,
                                      parameter);
    std::erase_if(parameter.points, [&](const CurvePoint& point) { return point.id == point_id; });
    return saved_parameter(db, parameter);
}

}  // namespace parameter_pages

}  // namespace zelmo::calculation
