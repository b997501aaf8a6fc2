#include "app/calculation/calculate/priced_curves.h"

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/calculation/calculate/calculate_queries.h"
#include "app/calculation/calculate/kept_rows.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/db/database_gate.h"
#include "app/core/values/form_readers.h"

namespace zelmo::calculation {

namespace {

using core::RecordId;

// What the kept curves may hold in all (tokens included): about 3,500 curves of 20 points,
// beside the decipher cache's 64 MiB, so a server that has served the pages stays small.
constexpr std::size_t MAX_BYTES = std::size_t{16} << 20;

struct KeptPoint {
    RecordId id = 0;
    std::string x_token;
    std::string y_token;
    double x = 0.0;
    double y = 0.0;
};

struct KeptCurve {
    RecordId owner = 0;
    std::vector<KeptPoint> points;
    // The owner's stamp when the stored rows were last found to be these.
    std::optional<core::CatalogueStamp> checked;
    std::size_t bytes = 0;
};

KeptRows<KeptCurve>& kept() {
    static KeptRows<KeptCurve> instance(MAX_BYTES);
    static const bool registered = [] {
        core::register_cache_clear([] { instance.clear(); });
        return true;
    }();
    (void)registered;
    return instance;
}

// The stored rows still the ones the curve was deciphered from, point by point.
bool same_rows(const KeptCurve& curve, RecordId owner, std::span<const StoredCurvePoint> rows) {
    if (curve.owner != owner || curve.points.size() != rows.size()) return false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const KeptPoint& point = curve.points[i];
        if (point.id != rows[i].id || point.x_token != rows[i].x_token ||
            point.y_token != rows[i].y_token)
            return false;
    }
    return true;
}

// A point's number as its record reads it: empty or unreadable is 0.
double point_number(std::string_view token) {
    const std::string plain = core::decrypt_text(token);
    return plain.empty() ? 0.0 : core::parse_number(plain).value_or(0.0);
}

KeptCurve deciphered_curve(RecordId owner, std::span<StoredCurvePoint> rows) {
    KeptCurve curve;
    curve.owner = owner;
    curve.points.reserve(rows.size());
    curve.bytes = sizeof(KeptCurve) + rows.size() * sizeof(KeptPoint);
    for (StoredCurvePoint& row : rows) {
        KeptPoint point{
            .id = row.id, .x_token = std::move(row.x_token), .y_token = std::move(row.y_token)};
        point.x = point_number(point.x_token);
        point.y = point_number(point.y_token);
        curve.bytes += point.x_token.size() + point.y_token.size();
        curve.points.push_back(std::move(point));
    }
    return curve;
}

void put_points(core::CalculationParameter& parameter, const KeptCurve& curve) {
    parameter.points.reserve(curve.points.size());
    for (const KeptPoint& point : curve.points)
        parameter.points.push_back(core::CurvePoint{
            .id = point.id, .parameter_id = parameter.id, .x_value = point.x, .y_value = point.y});
}

// Puts the kept points into the parameter when they were found the same at this stamp.
bool use_unread(core::CalculationParameter& parameter, RecordId owner,
                const core::CatalogueStamp& stamp) {
    return kept().use_unread(parameter.id, [&](const KeptCurve& curve) {
        if (curve.owner != owner || curve.checked != stamp) return false;
        put_points(parameter, curve);
        return true;
    });
}

// Puts the kept points into the parameter when its stored rows are still the ones they
// were deciphered from, and notes the stamp they were read at.
bool use_kept(core::CalculationParameter& parameter, RecordId owner,
              std::span<const StoredCurvePoint> rows,
              const std::optional<core::CatalogueStamp>& stamp) {
    return kept().use(parameter.id, [&](KeptCurve& curve) {
        if (!same_rows(curve, owner, rows)) return false;
        curve.checked = stamp;
        put_points(parameter, curve);
        return true;
    });
}

}  // namespace

void load_priced_curves(core::DbSession& session, RecordId owner,
                        const std::vector<core::CalculationParameter*>& parameters,
                        const std::optional<core::CatalogueStamp>& stamp) {
    std::map<RecordId, core::CalculationParameter*> by_id;
    for (core::CalculationParameter* parameter : parameters) {
        if (parameter->owner_id != owner) continue;
        parameter->points.clear();
        by_id[parameter->id] = parameter;
    }
    const std::optional<std::uint64_t> generation = kept().usable_generation();
    std::vector<RecordId> unread;  // ascending, as the rows come
    for (const auto& [id, parameter] : by_id)
        if (!generation || !stamp || !use_unread(*parameter, owner, *stamp)) unread.push_back(id);
    if (unread.empty()) return;

    std::vector<StoredCurvePoint> rows = stored_curve_points(session, owner, unread);
    std::size_t start = 0;
    for (const RecordId id : unread) {
        std::size_t end = start;
        while (end < rows.size() && rows[end].parameter_id == id) ++end;
        // A parameter without points keeps its empty curve as well.
        const std::span<StoredCurvePoint> run(rows.data() + start, end - start);
        start = end;
        core::CalculationParameter& parameter = *by_id.at(id);
        if (generation && use_kept(parameter, owner, run, stamp)) continue;
        KeptCurve curve = deciphered_curve(owner, run);
        curve.checked = stamp;
        put_points(parameter, curve);
        if (generation) kept().store(id, std::move(curve), *generation);
    }
}

KeptRowStats priced_curve_stats() { return kept().stats(); }

void clear_priced_curves() { kept().clear(); }

}  // namespace zelmo::calculation
