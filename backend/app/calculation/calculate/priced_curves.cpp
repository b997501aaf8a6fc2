#include "app/calculation/calculate/priced_curves.h"

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/calculation/calculate/calculate_queries.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/db/database_gate.h"
#include "app/core/values/form_readers.h"

namespace zelmo::calculation {

namespace {

using core::RecordId;

constexpr std::size_t SHARD_COUNT = 16;
// What the kept curves may hold in all (tokens included): about 8,000 curves of 20 points.
constexpr std::size_t MAX_BYTES = std::size_t{32} << 20;
constexpr std::size_t SHARD_BYTES = MAX_BYTES / SHARD_COUNT;
constexpr std::string_view WITNESS_TEXT = "1";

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
    std::size_t bytes = 0;
};

struct Shard {
    std::mutex mutex;
    std::unordered_map<RecordId, KeptCurve> curves;
    std::size_t bytes = 0;
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
};

struct Kept {
    std::array<Shard, SHARD_COUNT> shards;
    // Raised whenever the kept curves are dropped; a curve deciphered under an older
    // number is not stored.
    std::atomic<std::uint64_t> generation{1};
    std::mutex witness_mutex;
    // A token made under the key the kept curves were deciphered with: it reads back
    // only while that key is installed, so another key drops them.
    std::string witness;

    Kept() {
        core::register_cache_clear([] { clear_priced_curves(); });
    }
};

Kept& kept() {
    static Kept instance;
    return instance;
}

Shard& shard_of(RecordId parameter_id) {
    return kept().shards[static_cast<std::size_t>(parameter_id) % SHARD_COUNT];
}

// The kept curves dropped, the witness lock held. The number goes up first, so a curve
// deciphered before cannot be stored into a shard already emptied.
void drop_all(Kept& k) {
    k.generation.fetch_add(1, std::memory_order_acq_rel);
    for (Shard& shard : k.shards) {
        std::lock_guard lock(shard.mutex);
        shard.curves.clear();
        shard.bytes = 0;
    }
}

// The generation whose kept curves were deciphered under the installed key, or no value
// when there is no key to make a witness with (then nothing is kept). Each thread holds a
// copy of the witness, so a request costs one decipher look-up and no shared lock.
std::optional<std::uint64_t> usable_generation() {
    Kept& k = kept();
    thread_local std::uint64_t held_generation = 0;
    thread_local std::string held_witness;
    if (k.generation.load(std::memory_order_acquire) != held_generation) {
        std::lock_guard lock(k.witness_mutex);
        held_witness = k.witness;
        held_generation = k.generation.load(std::memory_order_acquire);
    }
    if (!held_witness.empty() && core::decrypt_text(held_witness) == WITNESS_TEXT)
        return held_generation;
    if (!core::data_key_installed()) return std::nullopt;
    std::lock_guard lock(k.witness_mutex);
    if (k.witness != held_witness || k.generation.load() != held_generation) {
        // Another thread renewed it meanwhile.
        held_witness = k.witness;
        held_generation = k.generation.load(std::memory_order_acquire);
        if (!held_witness.empty() && core::decrypt_text(held_witness) == WITNESS_TEXT)
            return held_generation;
    }
    drop_all(k);
    try {
        k.witness = core::encrypt_text(WITNESS_TEXT);
    } catch (const std::exception&) {
        k.witness.clear();
        return std::nullopt;
    }
    held_witness = k.witness;
    held_generation = k.generation.load(std::memory_order_acquire);
    return held_generation;
}

void store_kept(RecordId parameter_id, KeptCurve curve, std::uint64_t generation) {
    if (curve.bytes > SHARD_BYTES) return;
    Shard& shard = shard_of(parameter_id);
    std::lock_guard lock(shard.mutex);
    if (kept().generation.load(std::memory_order_acquire) != generation) return;
    if (const auto old = shard.curves.find(parameter_id); old != shard.curves.end()) {
        shard.bytes -= old->second.bytes;
        shard.curves.erase(old);
    }
    // A full shard starts afresh: what the current previews price is read again once.
    if (shard.bytes + curve.bytes > SHARD_BYTES) {
        shard.curves.clear();
        shard.bytes = 0;
    }
    shard.bytes += curve.bytes;
    shard.curves.emplace(parameter_id, std::move(curve));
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
    for (const KeptPoint& point : curve.points)
        parameter.points.push_back(core::CurvePoint{
            .id = point.id, .parameter_id = parameter.id, .x_value = point.x, .y_value = point.y});
}

// Puts the kept points into the parameter when its stored rows are still the ones they
// were deciphered from, and counts the hit or the miss. The look-up and the copy are one
// short hold of the shard's lock (the points' room is made before).
bool use_kept(core::CalculationParameter& parameter, RecordId owner,
              std::span<const StoredCurvePoint> rows) {
    parameter.points.reserve(rows.size());
    Shard& shard = shard_of(parameter.id);
    std::lock_guard lock(shard.mutex);
    const auto found = shard.curves.find(parameter.id);
    if (found == shard.curves.end() || !same_rows(found->second, owner, rows)) {
        ++shard.misses;
        return false;
    }
    ++shard.hits;
    put_points(parameter, found->second);
    return true;
}

}  // namespace

void load_priced_curves(core::DbSession& session, RecordId owner,
                        const std::vector<core::CalculationParameter*>& parameters) {
    std::map<RecordId, core::CalculationParameter*> by_id;
    for (core::CalculationParameter* parameter : parameters) {
        if (parameter->owner_id != owner) continue;
        parameter->points.clear();
        by_id[parameter->id] = parameter;
    }
    if (by_id.empty()) return;
    std::vector<RecordId> ids;
    ids.reserve(by_id.size());
    for (const auto& [id, parameter] : by_id) ids.push_back(id);

    const std::optional<std::uint64_t> generation = usable_generation();
    std::vector<StoredCurvePoint> rows = stored_curve_points(session, owner, ids);
    for (std::size_t start = 0; start < rows.size();) {
        const RecordId parameter_id = rows[start].parameter_id;
        std::size_t end = start;
        while (end < rows.size() && rows[end].parameter_id == parameter_id) ++end;
        const std::span<StoredCurvePoint> run(rows.data() + start, end - start);
        start = end;
        const auto target = by_id.find(parameter_id);
        if (target == by_id.end()) continue;
        core::CalculationParameter& parameter = *target->second;
        if (generation && use_kept(parameter, owner, run)) continue;
        KeptCurve curve = deciphered_curve(owner, run);
        put_points(parameter, curve);
        if (generation) store_kept(parameter_id, std::move(curve), *generation);
    }
}

PricedCurveStats priced_curve_stats() {
    PricedCurveStats stats;
    for (Shard& shard : kept().shards) {
        std::lock_guard lock(shard.mutex);
        stats.hits += shard.hits;
        stats.misses += shard.misses;
        stats.entries += shard.curves.size();
        stats.bytes += shard.bytes;
    }
    return stats;
}

void clear_priced_curves() {
    Kept& k = kept();
    std::lock_guard lock(k.witness_mutex);
    drop_all(k);
    k.witness.clear();
}

}  // namespace zelmo::calculation
