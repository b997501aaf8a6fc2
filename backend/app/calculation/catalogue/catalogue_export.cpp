// What leaves the catalogue: the catalogue file and the articles CSV.
#include <algorithm>
#include <chrono>

#include "app/calculation/catalogue/calculation_queries.h"
#include "app/calculation/catalogue/catalogue_exchange.h"
#include "app/calculation/catalogue/catalogue_exchange_values.h"
#include "app/calculation/catalogue/exchange_queries.h"
#include "app/calculation/history/snapshot_rows.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/values/json_text.h"
#include "app/core/values/text/text_key.h"
#include "app/core/values/text/value_text.h"
#include "app/core/values/text_blocks.h"
#include "app/core/values/time_text.h"
#include "app/core/web/page_helpers.h"

namespace zelmo::calculation {

using namespace zelmo::core;
using json = nlohmann::ordered_json;

const std::vector<std::string> PRODUCTS_CSV_HEADINGS{
    "Name",        "Artikelnummer", "Beschreibung",  "Einheit",
    "Preisquelle", "Basis-Menge",   "Mengenstaffeln"};

namespace {

// Parameters whose points are read, written and dropped together: 200 parameters of 20
// points are 4,000 points, enough to decipher in four threads, and a few MB held at once.
constexpr std::size_t PARAMETERS_PER_SLICE = 200;

// A member value written with two-space indent, appended one level deeper. A JSON
// string holds no raw line break, so every break in the text is the writer's own.
void append_value(TextBlocks& out, const json& value, std::string_view pad) {
    const std::string text = write_json(value, {.indent = 2, .ensure_ascii = false});
    std::string_view rest = text;
    for (auto at = rest.find('\n'); at != std::string_view::npos; at = rest.find('\n')) {
        out += rest.substr(0, at + 1);
        out += pad;
        rest.remove_prefix(at + 1);
    }
    out += rest;
}

void append_member_name(TextBlocks& out, std::string_view name) {
    out += "  ";
    out += write_json(json(name));
    out += ": ";
}

// The rows of an array member as the writer would lay them out, one after the other, so
// the whole array is never held as a tree.
class ArrayWriter {
  public:
    ArrayWriter(TextBlocks& out, std::string_view name) : out_(out) {
        append_member_name(out_, name);
        out_ += '[';
    }
    void add(const json& row) {
        out_ += first_ ? "\n    " : ",\n    ";
        first_ = false;
        append_value(out_, row, "    ");
    }
    void close() { out_ += first_ ? "]" : "\n  ]"; }

  private:
    TextBlocks& out_;
    bool first_ = true;
};

json category_rows(DbSession& session, const User& user,
                   const std::vector<ParameterName>& parameters) {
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
    return categories;
}

// The names by id, looked up in the list the export read them in (by id).
const ParameterName* named(const std::vector<ParameterName>& names, RecordId id) {
    const auto it =
        std::lower_bound(names.begin(), names.end(), id,
                         [](const ParameterName& p, RecordId key) { return p.id < key; });
    return it != names.end() && it->id == id ? &*it : nullptr;
}

json linked_parameter_of(const CalculationParameter& p, const std::vector<ParameterName>& names) {
    if (!p.linked_parameter_id) return nullptr;
    const ParameterName* target = named(names, *p.linked_parameter_id);
    return {{"name", target ? target->name : ""},
            {"category", target ? target->category : ""},
            {"type", target ? target->parameter_type : ""}};
}

// The parameters a slice at a time: each slice is read whole with its points, written and
// dropped again, so the file's bulk never stands in memory as records or as a tree.
void append_parameter_rows(TextBlocks& out, DbSession& session, RecordId owner,
                           const std::vector<ParameterName>& names) {
    ArrayWriter rows(out, "parameters");
    for (std::size_t begin = 0; begin < names.size(); begin += PARAMETERS_PER_SLICE) {
        const std::size_t end = std::min(names.size(), begin + PARAMETERS_PER_SLICE);
        std::vector<RecordId> ids;
        for (std::size_t i = begin; i < end; ++i) ids.push_back(names[i].id);
        auto slice = active_parameters_with_ids_without_points(session, owner, ids);
        std::sort(slice.begin(), slice.end(),
                  [](const auto& a, const auto& b) { return a.id < b.id; });
        auto points = points_of_parameters(session, {ids.begin(), ids.end()});
        for (auto& p : slice) {
            if (auto it = points.find(p.id); it != points.end()) p.points = std::move(it->second);
            rows.add(parameter_exchange_row(p, linked_parameter_of(p, names)));
        }
    }
    rows.close();
}

json product_row(CalculationProduct& a, const std::vector<ParameterName>& names) {
    std::sort(a.parameter_links.begin(), a.parameter_links.end(),
              [](const auto& l, const auto& r) { return l.id < r.id; });
    json links = json::array();
    for (const auto& link : a.parameter_links) {
        const ParameterName* parameter = named(names, link.parameter_id);
        if (parameter == nullptr) continue;
        links.push_back({{"parameter_name", parameter->name},
                         {"parameter_category", parameter->category},
                         {"parameter_type", parameter->parameter_type},
                         {"quantity_factor", link.quantity_factor}});
    }
    return {{"item_number", a.item_number},     {"name", a.name},
            {"description", a.description},     {"unit_label", a.unit_label},
            {"price_source", a.price_source},   {"tier_prices", a.tier_prices},
            {"base_quantity", a.base_quantity}, {"parameter_links", std::move(links)}};
}

}  // namespace

std::string catalog_export_text(DbSession& session, const User& user) {
    // Read once and sent away: none of it is worth a place in the decipher cache.
    const BulkDeciphering bulk;
    // Names, categories and types of every parameter: the categories and the links need
    // them all; everything else is read a slice at a time.
    const auto names = active_parameter_names_by_id(session, user.id);

    // Written into blocks and made one text at the end, at its length: the file is held
    // once, never as a tree or as a growing text.
    TextBlocks out;
    out += "{\n";
    append_member_name(out, "format");
    out += write_json(json(CATALOG_FORMAT)) + ",\n";
    append_member_name(out, "version");
    out += write_json(json(CATALOG_VERSION)) + ",\n";
    append_member_name(out, "exported_at");
    out += write_json(json(
               time_text(std::chrono::system_clock::now(), "%Y-%m-%dT%H:%M:%SZ", ClockZone::utc))) +
           ",\n";
    append_member_name(out, "categories");
    append_value(out, category_rows(session, user, names), "  ");
    out += ",\n";
    append_parameter_rows(out, session, user.id, names);
    out += ",\n";
    ArrayWriter products(out, "products");
    for (auto& a : active_products_with_links(session, user.id))
        products.add(product_row(a, names));
    products.close();
    out += "\n}";
    return std::move(out).take();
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
