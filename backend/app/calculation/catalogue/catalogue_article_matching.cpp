/*
 * Works out what an article import would do to a user's catalogue, returning the outcome as a
 * plan. Each entry is matched to a stored article or to one added by an earlier entry, and its
 * values are laid over a working copy. Links are resolved only after the entries have been walked,
 * against stored and newly created parameters, so the parameter plan has to be complete first.
 * Articles are tracked by index, which ties the working copy, the stored rows and the requested
 * links together.
 */
#include "app/calculation/catalogue/catalogue_import_steps.h"

#include <algorithm>

#include "app/calculation/catalogue/catalogue_exchange_values.h"
#include "app/calculation/catalogue/exchange_queries.h"
#include "app/core/records/record_store.h"
#include "app/core/values/form_readers.h"

namespace zelmo::calculation::exchange {

using namespace zelmo::core;
using json = nlohmann::ordered_json;

namespace {

// Link targets: stored active parameters first (by id), then the created ones; their
// folded names are made once, not per link.
class LinkTargets {
  public:
    // Keeps pointers into both lists, so the plan must outlive this object and its lists must not
    // change meanwhile. Adding the stored ones first lets them win over created ones of the same
    // name or id.
    explicit LinkTargets(const ParameterPlan& parameters) {
        for (const auto& p : parameters.stored.records) add(p);
        for (const auto& p : parameters.created) add(p);
    }

    // By name (narrowed by category and type where the link gives them), else by id.
    const CalculationParameter* find(const json& link) const {
        const std::string wanted = trimmed(field(link, "parameter_name"));
        if (!wanted.empty()) {
            const std::string category = fold(trimmed(field(link, "parameter_category")));
            const std::string type = fold(trimmed(field(link, "parameter_type")));
            const auto found = by_name_key_.find(fold(wanted));
            // The first candidate that fits wins. When the name is known but category or type
            // rules out every candidate, the search still falls through to the id.
            if (found != by_name_key_.end())
                for (const auto& candidate : found->second) {
                    if (!category.empty() && candidate.category_key != category) continue;
                    if (!type.empty() && candidate.type_key != type) continue;
                    return candidate.parameter;
                }
        }
        const json& id_value = field(link, "parameter_id");
        // A boolean is not accepted as an id.
        if (auto id = id_value.is_boolean() ? std::nullopt : safe_int(id_value)) {
            const auto found = by_id_.find(*id);
            if (found != by_id_.end()) return found->second;
        }
        return nullptr;
    }

  private:
    struct Candidate {
        const CalculationParameter* parameter;
        std::string category_key, type_key;
    };
    std::map<std::string, std::vector<Candidate>> by_name_key_;
    std::map<RecordId, const CalculationParameter*> by_id_;

    void add(const CalculationParameter& p) {
        by_name_key_[fold(p.name)].push_back({&p, fold(p.category), fold(p.parameter_type)});
        // emplace keeps the first parameter seen under an id; a later one does not replace it.
        by_id_.emplace(p.id, &p);
    }
};

// The links an entry asks for, each parameter once, normalised as they are stored.
std::vector<CalculationProductParameter> resolved_links(const LinkTargets& targets,
                                                        const User& user, const json& entries) {
    std::vector<CalculationProductParameter> links;
    std::set<RecordId> linked;
    for (const auto& link : entries) {
        if (!link.is_object()) continue;
        const CalculationParameter* parameter = targets.find(link);
        // A link without a target is dropped, and of two links to one parameter the first keeps
        // its quantity factor.
        if (!parameter || !linked.insert(parameter->id).second) continue;
        CalculationProductParameter record;
        record.owner_id = user.id;
        record.parameter_id = parameter->id;
        record.quantity_factor = safe_number(field(link, "quantity_factor"), 1.0);
        // Must run before the links are compared, since same_links tests the factors for exact
        // equality.
        apply_field_writers(record);
        links.push_back(record);
    }
    return links;
}

// The links an entry asks for (in its order) against the stored links of the article,
// in the order of their ids.
bool same_links(const std::vector<CalculationProductParameter>& wanted,
                std::vector<CalculationProductParameter> stored) {
    // Order counts: wanted parameters 5, 7 against stored 7, 5 are a difference, although the set
    // is the same.
    if (wanted.size() != stored.size()) return false;
    std::sort(stored.begin(), stored.end(),
              [](const auto& l, const auto& r) { return l.id < r.id; });
    for (std::size_t i = 0; i < wanted.size(); ++i)
        if (wanted[i].parameter_id != stored[i].parameter_id ||
            wanted[i].quantity_factor != stored[i].quantity_factor ||
            wanted[i].owner_id != stored[i].owner_id)
            return false;
    return true;
}

}  // namespace

ArticlePlan match_articles(DbSession& session, const User& user, const ParameterPlan& parameters,
                           const std::vector<ArticleSpec>& entries) {
    ArticlePlan plan;
    plan.stored = active_products_with_links(session, user.id);
    // Ties are put newest first. The maps below overwrite on a repeated key, so the oldest of the
    // tied articles is the one a name finds.
    sort_by_name_key(plan.stored, [](const CalculationProduct& a, const CalculationProduct& b) {
        if (a.created_at != b.created_at) return a.created_at > b.created_at;
        return a.id > b.id;
    });
    std::vector<CalculationProduct>& articles = plan.articles;
    // New articles are only appended, so an index below stored.size() means the same article in
    // both lists, and plan.stored keeps the values from before the import.
    articles = plan.stored;
    std::map<std::string, std::size_t> by_item_number, by_name;
    for (std::size_t i = 0; i < articles.size(); ++i) {
        const std::string item = fold(articles[i].item_number);
        if (!item.empty()) by_item_number[item] = i;
        by_name[fold(articles[i].name)] = i;
    }
    std::map<std::size_t, const json*> links_of;
    for (const auto& entry : entries) {
        std::optional<std::size_t> index;
        if (!entry.item_number.empty()) {
            const auto it = by_item_number.find(fold(entry.item_number));
            if (it != by_item_number.end()) index = it->second;
        }
        // The item number has priority; the name is tried only when the number is empty or
        // unknown.
        if (!index) {
            const auto it = by_name.find(fold(entry.name));
            if (it != by_name.end()) index = it->second;
        }
        if (!index) {
            CalculationProduct fresh;
            fresh.owner_id = user.id;
            articles.push_back(std::move(fresh));
            index = articles.size() - 1;
        }
        // Taken after the push_back above, which may move the elements.
        CalculationProduct& a = articles[*index];
        a.is_active = true;
        a.item_number = entry.item_number;
        a.name = entry.name;
        a.description = entry.description;
        a.unit_label = entry.unit_label;
        a.price_source = entry.price_source;
        a.tier_prices = entry.tier_prices;
        a.base_quantity = entry.base_quantity;
        // Later entries can find the article by its new keys, while its old ones stay valid: an
        // article renamed from A to B by its number is still found under A, unless another article
        // takes that key.
        by_name[fold(entry.name)] = *index;
        if (!entry.item_number.empty()) by_item_number[fold(entry.item_number)] = *index;
        // An article reached twice is listed once, at its first position, but the last entry
        // decides its values and links.
        if (!links_of.count(*index)) plan.reached.push_back(*index);
        links_of[*index] = entry.links;
    }

    const LinkTargets targets(parameters);
    for (const auto index : plan.reached) {
        // Runs parallel to plan.reached: links[i] belongs to the article at reached[i].
        plan.links.push_back(resolved_links(targets, user, *links_of[index]));
        // With 3 stored articles, index 3 is a new one and has no stored links to replace.
        if (index < plan.stored.size() &&
            !same_links(plan.links.back(), plan.stored[index].parameter_links))
            plan.replaced.insert(articles[index].id);
    }
    return plan;
}

}  // namespace zelmo::calculation::exchange
