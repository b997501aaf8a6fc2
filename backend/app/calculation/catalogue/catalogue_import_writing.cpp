/*
 * Saves to the session what the import plans hold: categories first, then parameters with their
 * points and links, then articles with theirs. Parent records are saved before their child rows,
 * because points and article links carry the parent's id. Old child rows are deleted only for
 * records the plan marks, and the new rows of all records are gathered and inserted together. The
 * plans are used up on the way, since points and links are moved out of them.
 */
#include "app/calculation/catalogue/catalogue_import_steps.h"

#include "app/calculation/catalogue/catalogue_exchange_values.h"
#include "app/calculation/catalogue/exchange_queries.h"
#include "app/core/records/record_store.h"
#include "app/core/values/json_text.h"

namespace zelmo::calculation::exchange {

using namespace zelmo::core;
using json = nlohmann::ordered_json;

namespace {

// Whether saving the article with the entry's values would store exactly what is stored:
// the writers' normalisation applied, the search columns included, the links left out.
bool stores_the_same(CalculationProduct entry, const CalculationProduct& stored) {
    // The entry is taken by value, so the normalisation changes only this copy. Comparing the raw
    // entry would report differences that saving removes anyway.
    apply_field_writers(entry);
    return entry.name == stored.name && entry.item_number == stored.item_number &&
           entry.description == stored.description && entry.unit_label == stored.unit_label &&
           entry.price_source == stored.price_source &&
           write_json(entry.tier_prices) == write_json(stored.tier_prices) &&
           entry.base_quantity == stored.base_quantity && entry.is_active == stored.is_active &&
           entry.name_index == stored.name_index &&
           entry.item_number_index == stored.item_number_index &&
           entry.search_index == stored.search_index;
}

}  // namespace

void write_categories(Groups& groups, const json& categories) {
    for (const auto& entry : categories) {
        if (entry.is_string()) {
            // A blank text is not skipped here, unlike a blank object name below: ensure turns it
            // into "Allgemein".
            groups.ensure(entry.get<std::string>());
            continue;
        }
        if (!entry.is_object()) continue;
        const std::string name = trimmed(field(entry, "name"));
        if (name.empty()) continue;
        groups.ensure(name);
        const json& subcategories = field(entry, "subcategories");
        // Falls back to "types" when "subcategories" is null or false-like, so {"name": "Holz",
        // "types": ["Platte"]} ensures "Holz" and then "Platte" under it. Anything but a list
        // leaves just the category.
        const json& names = subcategories.is_null() || is_false_like(subcategories)
                                ? field(entry, "types")
                                : subcategories;
        if (!names.is_array()) continue;
        for (const auto& sub : names) {
            const std::string sub_name =
                sub.is_object() ? trimmed(field(sub, "name")) : trimmed(sub);
            if (!sub_name.empty()) groups.ensure(name, sub_name);
        }
    }
}

void write_parameters(DbSession& session, const User& user, Groups& groups, ParameterPlan& plan) {
    for (const auto& target : plan.targets) groups.ensure(target.spec->category, target.spec->type);

    // The records keep no points in memory: saving them leaves the stored points alone,
    // and the new points go in with a few multi-row statements.
    StoredParameters& stored = plan.stored;
    // The old points have to go before the new ones are inserted, or a marked parameter would end
    // up with both sets.
    delete_rows_in_batches(session, BulkDelete::points_of_parameters, plan.marked);
    for (const auto index : plan.fields_changed)
        save_record_without_children(session, stored.records[index]);
    // New parameters are saved before add_points runs, because each point row takes p.id.
    for (auto& p : plan.created) save_record_without_children(session, p);
    std::vector<CurvePoint> new_point_rows;
    auto add_points = [&](const CalculationParameter& p, std::vector<CurvePoint> points) {
        for (auto& point : points) {
            point.parameter_id = p.id;
            new_point_rows.push_back(std::move(point));
        }
    };
    for (auto& p : plan.created) add_points(p, std::move(p.points));
    // Stored parameters contribute points only if marked; the others keep the rows they have.
    for (const auto& target : plan.targets)
        if (target.stored_index != ParameterPlan::NONE &&
            plan.marked.count(stored.records[target.stored_index].id))
            add_points(stored.records[target.stored_index], new_points(*target.spec));
    insert_records(session, new_point_rows);

    // Linked parameters, among the stored active and the created ones.
    std::map<IdentityKey, RecordId> all_by_key;
    // Stored parameters go in first, and emplace does not overwrite, so a stored one wins over a
    // created one with the same key. This runs after all saves because the created ones need their
    // ids as link targets.
    for (const auto& p : stored.records) all_by_key.emplace(parameter_key(p), p.id);
    for (const auto& p : plan.created) all_by_key.emplace(parameter_key(p), p.id);
    for (const auto& target : plan.targets) {
        CalculationParameter& p = plan.parameter(target);
        std::optional<RecordId> linked;
        if (target.spec->linked) {
            const auto it = all_by_key.find(*target.spec->linked);
            // A link to an unknown key or to the parameter itself becomes no link. If the
            // parameter had a link before, it is then cleared below.
            if (it != all_by_key.end() && it->second != p.id) linked = it->second;
        }
        if (linked == p.linked_parameter_id) continue;
        p.linked_parameter_id = linked;
        set_linked_parameter(session, user.id, p.id, linked);
    }
}

void write_articles(DbSession& session, ArticlePlan& plan) {
    delete_rows_in_batches(session, BulkDelete::links_of_products, plan.replaced);
    std::vector<CalculationProductParameter> new_link_rows;
    for (std::size_t i = 0; i < plan.reached.size(); ++i) {
        CalculationProduct& a = plan.articles[plan.reached[i]];
        // `articles` starts with the stored ones at the same positions as in `stored`. With three
        // stored articles, indexes 0 to 2 are stored and 3 is the first new one.
        const bool is_new = plan.reached[i] >= plan.stored.size();
        if (is_new || !stores_the_same(a, plan.stored[plan.reached[i]]))
            save_record_without_children(session, a);
        // A stored article whose links are unchanged keeps its rows; inserting them again would
        // double them. links[i] belongs to reached[i], not to articles[i].
        if (!is_new && !plan.replaced.count(a.id)) continue;
        for (auto& link : plan.links[i]) {
            link.product_id = a.id;
            new_link_rows.push_back(std::move(link));
        }
    }
    insert_records(session, new_link_rows);
}

}  // namespace zelmo::calculation::exchange
