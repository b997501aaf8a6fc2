/*
 * Compares the parameters read from a catalogue file with the user's stored ones and works out in
 * memory what has to change. Stored records are indexed by a folded key of name, category and
 * type; match_parameters looks each spec up there, edits the loaded record or builds a new one,
 * and returns a plan that the writing step follows. Nothing is saved on that path, whereas Groups
 * saves a missing category or subcategory as soon as it is asked for.
 * catalog_parameters_match_existing uses the same keys, field comparison and point signatures, but
 * only to answer whether the specs already match what is stored.
 */
#include "app/calculation/catalogue/catalogue_import_steps.h"

#include <algorithm>

#include "app/calculation/catalogue/calculation_queries.h"
#include "app/calculation/catalogue/catalogue_exchange_values.h"
#include "app/calculation/catalogue/exchange_queries.h"
#include "app/core/records/record_store.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/text/utf8.h"

namespace zelmo::calculation {

using namespace zelmo::core;
using namespace zelmo::calculation::exchange;
using json = nlohmann::ordered_json;

// Each value is folded into its own element instead of being joined into one text, so {"ab", "c"}
// and {"a", "bc"} stay different keys. The order of the values is part of the key.
IdentityKey import_identity_key(std::initializer_list<json> values) {
    IdentityKey key;
    key.reserve(values.size());
    for (const auto& value : values) key.push_back(fold(text_of(value)));
    return key;
}

namespace exchange {

IdentityKey parameter_key(const CalculationParameter& p) {
    return import_identity_key({p.name, p.category, p.parameter_type});
}

// Gives no value both when there is no link and when the linked id is not among the loaded active
// parameters. A link to such a record therefore compares equal to a spec without a link.
std::optional<IdentityKey> StoredParameters::linked_key(const CalculationParameter& p) const {
    if (!p.linked_parameter_id) return std::nullopt;
    const auto it = by_id.find(*p.linked_parameter_id);
    if (it == by_id.end()) return std::nullopt;
    return parameter_key(records[it->second]);
}

StoredParameters stored_parameters(DbSession& session, const User& user) {
    StoredParameters stored;
    stored.records = active_parameters_without_points(session, user.id);
    for (std::size_t i = 0; i < stored.records.size(); ++i) {
        // emplace keeps the first entry for a key, so the order of the records decides which one
        // wins; assigning through [] would let the last one win. Both maps hold positions in
        // `records`, which stay right when the struct is moved but not when the vector is
        // reordered.
        stored.by_key.emplace(parameter_key(stored.records[i]), i);
        stored.by_id.emplace(stored.records[i].id, i);
    }
    return stored;
}

// Keeps references to the session and the user, so both must outlive the object. The names are
// read once here; afterwards the sets grow only through ensure.
Groups::Groups(DbSession& session, const User& user) : session_(session), user_(user) {
    for (const auto& c : active_categories_oldest_first(session, user.id))
        categories_.insert(fold(c.name));
    for (const auto& s : active_subcategories_oldest_first(session, user.id))
        subcategories_.insert({fold(s.category), fold(s.name)});
}

bool Groups::has_category(std::string_view name) const { return categories_.count(fold(name)) > 0; }

bool Groups::has_subcategory(std::string_view category, std::string_view name) const {
    return subcategories_.count({fold(category), fold(name)}) > 0;
}

// Adds each new key to the sets as it saves, so a repeated call writes nothing. ensure("Holz")
// followed by ensure(" Holz ", "Platte") saves one category and one subcategory, the latter with
// the stripped category text "Holz".
void Groups::ensure(std::string_view category_name, std::string_view type) {
    std::string name(strip_whitespace(category_name));
    if (name.empty()) name = "Allgemein";
    const std::string key = fold(name);
    if (categories_.insert(key).second) {
        CalculationCategory category;
        category.owner_id = user_.id;
        category.name = name;
        save_record(session_, category);
    }
    const std::string sub(strip_whitespace(type));
    // Without a type only the category is ensured, which is how write_categories calls it for a
    // plain name.
    if (sub.empty()) return;
    if (subcategories_.insert({key, fold(sub)}).second) {
        CalculationSubcategory subcategory;
        subcategory.owner_id = user_.id;
        subcategory.category = name;
        subcategory.name = sub;
        save_record(session_, subcategory);
    }
}

// The 16 written fields of the comparable state (the linked parameter is the 17th).
bool fields_equal(const CalculationParameter& p, const ParameterSpec& s) {
    // Compares the exact values, although records are found by folded keys: a name that differs
    // only in what folding removes still counts as a change. Points and the link are compared
    // elsewhere. A field added here must also be added to write_changed_fields, or a difference in
    // it would be reported again on every import.
    return p.name == s.name && p.parameter_type == s.type && p.category == s.category &&
           p.unit_label == s.unit_label && p.value_label == s.value_label &&
           p.curve_method == s.curve_method && p.calculation_mode == s.calculation_mode &&
           p.decimal_places == s.decimal_places && p.calculation_unit == s.calculation_unit &&
           p.count_partial_unit == s.count_partial_unit && p.formula_type == s.formula_type &&
           p.formula_config == s.formula_config && p.subparameters == s.subparameters &&
           p.parameter_role == s.parameter_role && p.information_value == s.information_value &&
           p.color == s.color;
}

void write_changed_fields(CalculationParameter& p, const ParameterSpec& s) {
    if (p.name != s.name) p.name = s.name;
    if (p.parameter_type != s.type) p.parameter_type = s.type;
    if (p.category != s.category) p.category = s.category;
    if (p.unit_label != s.unit_label) p.unit_label = s.unit_label;
    if (p.value_label != s.value_label) p.value_label = s.value_label;
    if (p.curve_method != s.curve_method) p.curve_method = s.curve_method;
    if (p.calculation_mode != s.calculation_mode) p.calculation_mode = s.calculation_mode;
    if (p.decimal_places != s.decimal_places) p.decimal_places = s.decimal_places;
    if (p.calculation_unit != s.calculation_unit) p.calculation_unit = s.calculation_unit;
    if (p.count_partial_unit != s.count_partial_unit) p.count_partial_unit = s.count_partial_unit;
    if (p.formula_type != s.formula_type) p.formula_type = s.formula_type;
    if (p.formula_config != s.formula_config) p.formula_config = s.formula_config;
    if (p.subparameters != s.subparameters) p.subparameters = s.subparameters;
    if (p.parameter_role != s.parameter_role) p.parameter_role = s.parameter_role;
    if (p.information_value != s.information_value) p.information_value = s.information_value;
    if (p.color != s.color) p.color = s.color;
}

// The parameter id is left unset, because a new parameter has none yet; write_parameters fills it
// in before the rows are inserted.
std::vector<CurvePoint> new_points(const ParameterSpec& spec) {
    std::vector<CurvePoint> points;
    for (const auto& point : spec.points) {
        CurvePoint record;
        record.x_value = point.x;
        record.y_value = point.y;
        record.note = point.note;
        points.push_back(std::move(record));
    }
    return points;
}

// Targets carry indexes because `created` grows while the plan is built and may move its elements.
// The returned reference is valid only as long as neither vector is resized.
CalculationParameter& ParameterPlan::parameter(const Target& target) {
    return target.stored_index == NONE ? created[target.created_index]
                                       : stored.records[target.stored_index];
}

// The targets point into `specs`, so the caller must keep that vector alive and unchanged for as
// long as it uses the plan.
ParameterPlan match_parameters(DbSession& session, const User& user,
                               const std::vector<ParameterSpec>& specs) {
    ParameterPlan plan;
    plan.stored = stored_parameters(session, user);
    StoredParameters& stored = plan.stored;
    std::set<RecordId> matched;
    // A first pass collects the matched ids so that their points can be read in one call. The
    // second pass looks up the same keys in the same map, so every record it matches has a
    // signature for at().
    for (const auto& spec : specs)
        if (const auto it = stored.by_key.find(spec.key); it != stored.by_key.end())
            matched.insert(stored.records[it->second].id);
    const auto signatures = catalog_point_signatures(session, matched);
    for (const auto& spec : specs) {
        const auto it = stored.by_key.find(spec.key);
        if (it == stored.by_key.end()) {
            CalculationParameter p;
            p.owner_id = user.id;
            write_changed_fields(p, spec);
            p.name = spec.name;
            p.parameter_type = spec.type;
            p.category = spec.category;
            p.points = new_points(spec);
            plan.created.push_back(std::move(p));
            plan.targets.push_back({&spec, ParameterPlan::NONE, plan.created.size() - 1});
        } else {
            CalculationParameter& p = stored.records[it->second];
            // Points and fields are judged separately. A parameter with a new color but the same
            // points enters only fields_changed, and its stored points are neither deleted nor
            // inserted again.
            if (signatures.at(p.id) != catalog_spec_point_signature(spec)) plan.marked.insert(p.id);
            if (!fields_equal(p, spec)) {
                write_changed_fields(p, spec);
                plan.fields_changed.push_back(it->second);
            }
            plan.targets.push_back({&spec, it->second, ParameterPlan::NONE});
        }
    }
    return plan;
}

}  // namespace exchange

PointSignature catalog_spec_point_signature(const ParameterSpec& spec) {
    PointSignature signature = spec.points;
    // Sorting makes the order of the points irrelevant: (2, 5), (1, 3) in the file equals (1, 3),
    // (2, 5) in the store. The stored side must be sorted the same way.
    std::sort(signature.begin(), signature.end());
    return signature;
}

std::map<RecordId, PointSignature> catalog_point_signatures(DbSession& session,
                                                            const std::set<RecordId>& ids) {
    std::map<RecordId, PointSignature> signatures;
    // Creates an empty signature for each id first. A parameter without points would otherwise
    // have no entry, and the callers' at() would throw instead of comparing it with the spec's
    // points.
    for (const auto id : ids) signatures[id];
    for (auto& [id, points] : points_of_parameters(session, ids)) {
        PointSignature& signature = signatures[id];
        signature.reserve(points.size());
        for (auto& point : points)
            signature.push_back({point.x_value, point.y_value, std::move(point.note)});
        std::sort(signature.begin(), signature.end());
    }
    return signatures;
}

// Looks only at the given specs; stored parameters that no spec names do not affect the result.
// The points are read last, once keys, groups, fields and links have all matched, so a mismatch
// found earlier saves that query.
bool catalog_parameters_match_existing(DbSession& session, const User& user,
                                       const std::vector<ParameterSpec>& specs) {
    if (specs.empty()) return true;
    const StoredParameters stored = stored_parameters(session, user);
    const Groups groups(session, user);
    std::map<RecordId, const ParameterSpec*> matched;
    for (const auto& spec : specs) {
        const auto it = stored.by_key.find(spec.key);
        if (it == stored.by_key.end()) return false;
        if (!groups.has_category(spec.category) ||
            !groups.has_subcategory(spec.category, spec.type))
            return false;
        const CalculationParameter& p = stored.records[it->second];
        // Links are compared by identity key, not by record id, and two missing links count as
        // equal.
        if (!fields_equal(p, spec) || stored.linked_key(p) != spec.linked) return false;
        matched[p.id] = &spec;
    }
    std::set<RecordId> ids;
    for (const auto& [id, spec] : matched) ids.insert(id);
    const auto signatures = catalog_point_signatures(session, ids);
    for (const auto& [id, spec] : matched)
        if (signatures.at(id) != catalog_spec_point_signature(*spec)) return false;
    return true;
}

}  // namespace zelmo::calculation
