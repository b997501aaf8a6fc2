// What leaves the catalogue: the catalogue file and the articles CSV.
#include <algorithm>
#include <chrono>

#include "app/calculation/catalogue/calculation_queries.h"
#include "app/calculation/catalogue/catalogue_exchange.h"
#include "app/calculation/catalogue/catalogue_exchange_values.h"
#include "app/calculation/catalogue/exchange_queries.h"
#include "app/calculation/history/snapshot_rows.h"
#include "app/core/values/json_text.h"
#include "app/core/values/text/text_key.h"
#include "app/core/values/text/value_text.h"
#include "app/core/values/time_text.h"
#include "app/core/web/page_helpers.h"

namespace zelmo::calculation {

using namespace zelmo::core;
using json = nlohmann::ordered_json;

const std::vector<std::string> PRODUCTS_CSV_HEADINGS{
    "Name",        "Artikelnummer", "Beschreibung",  "Einheit",
    "Preisquelle", "Basis-Menge",   "Mengenstaffeln"};

json catalog_export_payload(DbSession& session, const User& user) {
    auto parameters = active_parameters_without_points(session, user.id);
    {
        std::set<RecordId> ids;
        for (const auto& p : parameters) ids.insert(p.id);
        auto points = points_of_parameters(session, ids);
        for (auto& p : parameters)
            if (auto it = points.find(p.id); it != points.end()) p.points = std::move(it->second);
    }
    auto products = active_products_with_links(session, user.id);

    struct Group {
        std::string name;
        std::set<std::string> subcategories;
    };
    std::map<std::string, Group> groups;
    auto group = [&](const std::string& name) -> Group& {
        auto [it, added] = groups.try_emplace(fold_case(name));
        if (added) it->second.name = name;
        return it->second;
    };
    for (const auto& c : active_categories_oldest_first(session, user.id)) group(c.name);
    for (const auto& s : active_subcategories_oldest_first(session, user.id))
        group(s.category).subcategories.insert(s.name);
    for (const auto& p : parameters) group(p.category).subcategories.insert(p.parameter_type);

    json categories = json::array();
    for (const auto& [key, g] : groups) {
        std::vector<std::string> names(g.subcategories.begin(), g.subcategories.end());
        std::stable_sort(names.begin(), names.end(),
                         [](const auto& a, const auto& b) { return fold_case(a) < fold_case(b); });
        categories.push_back({{"name", g.name}, {"subcategories", names}});
    }

    std::map<RecordId, const CalculationParameter*> by_id;
    for (const auto& p : parameters) by_id[p.id] = &p;

    json parameter_rows = json::array();
    for (const auto& p : parameters) {
        json linked = nullptr;
        if (p.linked_parameter_id) {
            const auto it = by_id.find(*p.linked_parameter_id);
            const CalculationParameter* target = it == by_id.end() ? nullptr : it->second;
            linked = {{"name", target ? target->name : ""},
                      {"category", target ? target->category : ""},
                      {"type", target ? target->parameter_type : ""}};
        }
        parameter_rows.push_back(parameter_exchange_row(p, std::move(linked)));
    }

    json product_rows = json::array();
    for (auto& a : products) {
        std::sort(a.parameter_links.begin(), a.parameter_links.end(),
                  [](const auto& l, const auto& r) { return l.id < r.id; });
        json links = json::array();
        for (const auto& link : a.parameter_links) {
            const auto it = by_id.find(link.parameter_id);
            if (it == by_id.end()) continue;
            links.push_back({{"parameter_name", it->second->name},
                             {"parameter_category", it->second->category},
                             {"parameter_type", it->second->parameter_type},
                             {"quantity_factor", link.quantity_factor}});
        }
        product_rows.push_back({{"item_number", a.item_number},
                                {"name", a.name},
                                {"description", a.description},
                                {"unit_label", a.unit_label},
                                {"price_source", a.price_source},
                                {"tier_prices", a.tier_prices},
                                {"base_quantity", a.base_quantity},
                                {"parameter_links", std::move(links)}});
    }

    return {{"format", CATALOG_FORMAT},
            {"version", CATALOG_VERSION},
            {"exported_at",
             time_text(std::chrono::system_clock::now(), "%Y-%m-%dT%H:%M:%SZ", ClockZone::utc)},
            {"categories", std::move(categories)},
            {"parameters", std::move(parameter_rows)},
            {"products", std::move(product_rows)}};
}

std::string catalog_export_text(DbSession& session, const User& user) {
    return write_json(catalog_export_payload(session, user), {.indent = 2, .ensure_ascii = false});
}

std::vector<std::vector<json>> products_csv_rows(DbSession& session, const User& user) {
    auto products = all_products_without_links(session, user.id);
    exchange::sort_by_name_key(products, [](const CalculationProduct& a,
                                            const CalculationProduct& b) { return a.id < b.id; });
    std::vector<std::vector<json>> rows;
    rows.reserve(products.size());
    for (const auto& a : products) {
        // Tier prices as Python writes them: ", " and ": " between the parts.
        std::string tiers = "[";
        for (std::size_t i = 0; i < a.tier_prices.size(); ++i) {
            const json& tier = a.tier_prices[i];
            if (i) tiers += ", ";
            tiers += "{";
            bool first = true;
            for (const auto& [key, value] : tier.items()) {
                if (!first) tiers += ", ";
                first = false;
                tiers += write_json(json(key)) + ": " + write_json(value);
            }
            tiers += "}";
        }
        tiers += "]";
        rows.push_back({csv_safe_cell(a.name), csv_safe_cell(a.item_number),
                        csv_safe_cell(a.description), csv_safe_cell(a.unit_label),
                        csv_safe_cell(a.price_source), number_text(a.base_quantity),
                        csv_safe_cell(tiers)});
    }
    return rows;
}

}  // namespace zelmo::calculation
