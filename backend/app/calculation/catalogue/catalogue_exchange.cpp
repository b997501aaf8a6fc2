#include "app/calculation/catalogue/catalogue_exchange.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "app/calculation/catalogue/calculation_queries.h"
#include "app/calculation/catalogue/exchange_queries.h"
#include "app/calculation/history/history_areas.h"
#include "app/calculation/history/restores.h"
#include "app/calculation/history/snapshot_rows.h"
#include "app/calculation/pricing/curves.h"
#include "app/calculation/pricing/formula_config.h"
#include "app/calculation/pricing/pricing.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/records/record_store.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/json_text.h"
#include "app/core/values/swiss_number.h"
#include "app/core/values/text/search_key.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/text/value_text.h"
#include "app/core/values/time_text.h"
#include "app/core/web/page_helpers.h"
#include "app/core/web/route_table.h"

namespace zelmo::calculation {

using namespace zelmo::core;
using json = nlohmann::ordered_json;

const std::vector<std::string> PRODUCTS_CSV_HEADINGS{
    "Name",        "Artikelnummer", "Beschreibung",  "Einheit",
    "Preisquelle", "Basis-Menge",   "Mengenstaffeln"};

namespace {

const json NO_VALUE;

const json& field(const json& object, std::string_view key) {
    if (!object.is_object()) return NO_VALUE;
    const auto it = object.find(key);
    return it == object.end() ? NO_VALUE : *it;
}

std::string text_of(const json& value) { return value.is_null() ? "" : value_text(value); }

std::string trimmed(const json& value) { return std::string(strip_whitespace(text_of(value))); }

std::string trimmed_or(const json& value, std::string_view fallback) {
    std::string text = trimmed(value);
    return text.empty() ? std::string(fallback) : text;
}

std::string fold(std::string_view text) { return case_fold(strip_whitespace(text)); }

// null, false, 0, "", [] and {}.
bool is_false_like(const json& value) {
    if (value.is_null()) return true;
    if (value.is_boolean()) return !value.get<bool>();
    if (value.is_number()) return value.get<double>() == 0.0;
    if (value.is_string() || value.is_array() || value.is_object()) return value.empty();
    return false;
}

const json NO_ENTRIES = json::array();

// A section read as a list, without copying it: missing or false-like is empty; null: not
// a list.
const json* section(const json& catalogue, std::string_view key) {
    const json& value = field(catalogue, key);
    if (is_false_like(value)) return &NO_ENTRIES;
    if (!value.is_array()) return nullptr;
    return &value;
}

bool holds_non_finite(const json& value) {
    if (value.is_number_float()) return !std::isfinite(value.get<double>());
    if (value.is_array() || value.is_object())
        for (const auto& element : value)
            if (holds_non_finite(element)) return true;
    return false;
}

bool is_parameter_color(std::string_view color) {
    return std::find(PARAMETER_COLORS.begin(), PARAMETER_COLORS.end(), color) !=
           PARAMETER_COLORS.end();
}

// x or y of a file point: a number or numeric text; a missing value counts as 0.
std::optional<double> point_number(const json& point, std::string_view key) {
    const json& value = field(point, key);
    if (value.is_null()) return 0.0;
    std::optional<double> number;
    if (value.is_number()) number = value.get<double>();
    if (value.is_string()) number = parse_number(value.get<std::string>());
    if (!number || !std::isfinite(*number)) return std::nullopt;
    return std::max(0.0, *number);
}

std::string six_decimals(double x) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", x);
    return text;
}

std::vector<PointSpec> spec_points(const json& entry) {
    std::vector<PointSpec> points;
    std::map<std::string, std::size_t> place;
    const json& rows = field(entry, "points");
    if (!rows.is_array()) return points;
    for (const auto& row : rows) {
        if (!row.is_object()) continue;
        const auto x = point_number(row, "x");
        const auto y = point_number(row, "y");
        if (!x || !y) continue;
        PointSpec point{*x, *y, text_of(field(row, "note"))};
        const auto [it, added] = place.emplace(six_decimals(*x), points.size());
        if (added)
            points.push_back(std::move(point));
        else
            points[it->second] = std::move(point);
    }
    return points;
}

ParameterSpec normalized_parameter(const json& entry) {
    ParameterSpec spec;
    spec.name = trimmed_or(field(entry, "name"), "Parameter");
    std::string type = trimmed(field(entry, "type"));
    if (type.empty()) type = trimmed(field(entry, "parameter_type"));
    spec.type = type.empty() ? "Material" : type;
    spec.category = trimmed_or(field(entry, "category"), spec.type);
    spec.unit_label = trimmed_or(field(entry, "unit_label"), "Menge");
    spec.value_label = trimmed_or(field(entry, "value_label"), "Preis");
    const std::string method = trimmed(field(entry, "curve_method"));
    spec.curve_method = is_curve_method_key(method) ? method : "linear";
    const std::string mode = trimmed(field(entry, "calculation_mode"));
    spec.calculation_mode =
        is_calculation_mode_key(mode) ? mode : default_calculation_mode(spec.type);
    const json& places = field(entry, "decimal_places");
    std::int64_t decimal_places = 2;
    if (!places.is_null())
        if (auto read = places.is_boolean() ? std::nullopt : safe_int(places))
            decimal_places = *read;
    spec.decimal_places = static_cast<int>(std::clamp<std::int64_t>(decimal_places, 0, 4));
    spec.calculation_unit = safe_number(field(entry, "calculation_unit"), 1.0);
    if (!(spec.calculation_unit > 0.0)) spec.calculation_unit = 1.0;
    spec.count_partial_unit = safe_bool(field(entry, "count_partial_unit"), true);
    const std::string formula = trimmed(field(entry, "formula_type"));
    spec.formula_type = is_formula_type_key(formula) ? formula : "direct";
    const json& config_value = field(entry, "formula_config");
    const json config = config_value.is_object() ? config_value : json::object();
    auto number_field = [&](std::string_view key) {
        const json& value = field(config, key);
        return value.is_null() ? json(0) : value;
    };
    spec.formula_config = clean_formula_config(
        spec.formula_type, number_field("parent_width"), number_field("parent_height"),
        trimmed_or(field(config, "dimension_unit"), "cm"), number_field("waste_percent"));
    spec.subparameters = clean_subparameters(field(entry, "subparameters"));
    const json& role = field(entry, "parameter_role");
    spec.parameter_role = role.is_string() && role.get<std::string>() == "information"
                              ? "information"
                              : "calculation";
    spec.information_value = trimmed(field(entry, "information_value"));
    const json& linked = field(entry, "linked_parameter");
    if (linked.is_object() && !text_of(field(linked, "name")).empty())
        spec.linked = import_identity_key(
            {field(linked, "name"), field(linked, "category"), field(linked, "type")});
    const json& color = field(entry, "color");
    spec.color = color.is_string() && is_parameter_color(color.get<std::string>())
                     ? color.get<std::string>()
                     : std::string(PARAMETER_COLORS[0]);
    spec.points = spec_points(entry);
    spec.key = import_identity_key({spec.name, spec.category, spec.type});
    return spec;
}

// Stable, by name key (the stored search column, else the key of the name), the ties as
// `before` orders them; each article's key is made once, not in every comparison.
template <class Before>
void sort_by_name_key(std::vector<CalculationProduct>& products, Before before) {
    std::vector<std::string> keys;
    keys.reserve(products.size());
    for (const auto& a : products)
        keys.push_back(a.name_index ? *a.name_index : normalize_search_key(a.name));
    std::vector<std::size_t> order(products.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
        if (keys[i] != keys[j]) return keys[i] < keys[j];
        return before(products[i], products[j]);
    });
    std::vector<CalculationProduct> sorted;
    sorted.reserve(products.size());
    for (const auto i : order) sorted.push_back(std::move(products[i]));
    products = std::move(sorted);
}

IdentityKey parameter_key(const CalculationParameter& p) {
    return import_identity_key({p.name, p.category, p.parameter_type});
}

// The stored parameters by identity key; the lowest id wins a shared key.
struct StoredParameters {
    std::vector<CalculationParameter> records;  // the owner's active ones, by id, no points
    std::map<IdentityKey, std::size_t> by_key;
    std::map<RecordId, std::size_t> by_id;

    std::optional<IdentityKey> linked_key(const CalculationParameter& p) const {
        if (!p.linked_parameter_id) return std::nullopt;
        const auto it = by_id.find(*p.linked_parameter_id);
        if (it == by_id.end()) return std::nullopt;
        return parameter_key(records[it->second]);
    }
};

StoredParameters stored_parameters(DbSession& session, const User& user) {
    StoredParameters stored;
    stored.records = active_parameters_without_points(session, user.id);
    for (std::size_t i = 0; i < stored.records.size(); ++i) {
        stored.by_key.emplace(parameter_key(stored.records[i]), i);
        stored.by_id.emplace(stored.records[i].id, i);
    }
    return stored;
}

// The 16 written fields of the comparable state (the linked parameter is the 17th).
bool fields_equal(const CalculationParameter& p, const ParameterSpec& s) {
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

// Whether saving the article with the entry's values would store exactly what is stored:
// the writers' normalisation applied, the search columns included, the links left out.
bool stores_the_same(CalculationProduct entry, const CalculationProduct& stored) {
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

// The links an entry asks for (in its order, normalised as they are stored) against the
// stored links of the article, in the order of their ids.
bool same_links(const std::vector<CalculationProductParameter>& wanted,
                std::vector<CalculationProductParameter> stored) {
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

// Categories by the trimmed, case-folded name; subcategories by that pair.
class Groups {
  public:
    Groups(DbSession& session, const User& user) : session_(session), user_(user) {
        for (const auto& c : active_categories_oldest_first(session, user.id))
            categories_.insert(fold(c.name));
        for (const auto& s : active_subcategories_oldest_first(session, user.id))
            subcategories_.insert({fold(s.category), fold(s.name)});
    }

    bool has_category(std::string_view name) const { return categories_.count(fold(name)) > 0; }
    bool has_subcategory(std::string_view category, std::string_view name) const {
        return subcategories_.count({fold(category), fold(name)}) > 0;
    }

    void ensure(std::string_view category_name, std::string_view type = {}) {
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
        if (sub.empty()) return;
        if (subcategories_.insert({key, fold(sub)}).second) {
            CalculationSubcategory subcategory;
            subcategory.owner_id = user_.id;
            subcategory.category = name;
            subcategory.name = sub;
            save_record(session_, subcategory);
        }
    }

  private:
    DbSession& session_;
    const User& user_;
    std::set<std::string> categories_;
    std::set<std::pair<std::string, std::string>> subcategories_;
};

void import_categories(Groups& groups, const json& categories) {
    for (const auto& entry : categories) {
        if (entry.is_string()) {
            groups.ensure(entry.get<std::string>());
            continue;
        }
        if (!entry.is_object()) continue;
        const std::string name = trimmed(field(entry, "name"));
        if (name.empty()) continue;
        groups.ensure(name);
        const json& subcategories = field(entry, "subcategories");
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

}  // namespace

IdentityKey import_identity_key(std::initializer_list<json> values) {
    IdentityKey key;
    key.reserve(values.size());
    for (const auto& value : values) key.push_back(fold(text_of(value)));
    return key;
}

// ---- export ---------------------------------------------------------------------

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
        auto [it, added] = groups.try_emplace(case_fold(name));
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
                         [](const auto& a, const auto& b) { return case_fold(a) < case_fold(b); });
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

// ---- reading a file -------------------------------------------------------------------

namespace {

// A file holds what the forms hold: texts within the forms' caps, numbers within the
// bound every price and quantity keeps. The first record beyond them refuses the file.
class CatalogLimits {
  public:
    void check(const json& catalogue) {
        const json& parameters = field(catalogue, "parameters");
        if (parameters.is_array()) {
            std::size_t number = 0;
            for (const auto& entry : parameters) {
                ++number;
                if (entry.is_object()) check_parameter(entry, number);
            }
        }
        const json& products = field(catalogue, "products");
        if (products.is_array()) {
            std::size_t number = 0;
            for (const auto& entry : products) {
                ++number;
                if (entry.is_object()) check_article(entry, number);
            }
        }
    }

  private:
    std::string record_;

    static std::string named(std::string_view kind, std::size_t number, const json& entry) {
        std::string name(utf8_truncate(trimmed(field(entry, "name")), 40));
        return std::string(kind) + " " + std::to_string(number) +
               (name.empty() ? std::string() : " «" + name + "»");
    }

    [[noreturn]] void refuse(std::string_view field_label, std::string_view what) const {
        throw ImportError("Import-Datei: " + record_ + ", Feld «" + std::string(field_label) +
                          "» " + std::string(what));
    }

    void text(const json& entry, std::string_view key, std::string_view label,
              std::size_t max_chars) const {
        const json& value = field(entry, key);
        if (!value.is_string()) return;
        const std::string& t = value.get_ref<const std::string&>();
        if (t.size() > max_chars && utf8_length(t) > max_chars)
            refuse(label, "ist zu lang (höchstens " + std::to_string(max_chars) + " Zeichen).");
    }

    void number(const json& entry, std::string_view key, std::string_view label) const {
        const double value = std::fabs(safe_number(field(entry, key), 0.0));
        if (value > MAX_TYPED_NUMBER) refuse(label, "ist zu gross (höchstens 1'000'000'000'000).");
    }

    void check_parameter(const json& entry, std::size_t number_in_file) {
        record_ = named("Parameter", number_in_file, entry);
        text(entry, "name", "Name", NAME_MAX_CHARS);
        text(entry, "type", "Typ", NAME_MAX_CHARS);
        text(entry, "parameter_type", "Typ", NAME_MAX_CHARS);
        text(entry, "category", "Kategorie", NAME_MAX_CHARS);
        text(entry, "unit_label", "Mengenbezeichnung", NAME_MAX_CHARS);
        text(entry, "value_label", "Wertbezeichnung", NAME_MAX_CHARS);
        text(entry, "information_value", "Informationswert", LONG_TEXT_MAX_CHARS);
        number(entry, "calculation_unit", "Berechnungseinheit");
        const json& config = field(entry, "formula_config");
        if (config.is_object()) {
            text(config, "dimension_unit", "Masseinheit", NAME_MAX_CHARS);
            number(config, "parent_width", "Ausgangsformat Breite");
            number(config, "parent_height", "Ausgangsformat Höhe");
            number(config, "waste_percent", "Ausschuss in %");
        }
        const json& subparameters = field(entry, "subparameters");
        if (subparameters.is_array()) {
            for (const auto& sub : subparameters) {
                if (!sub.is_object()) continue;
                text(sub, "name", "Unterparameter", NAME_MAX_CHARS);
                text(sub, "unit", "Unterparameter", NAME_MAX_CHARS);
                for (const char* key : {"width", "height", "depth", "multiplier"})
                    number(sub, key, "Unterparameter");
            }
        }
        const json& points = field(entry, "points");
        if (points.is_array()) {
            for (const auto& point : points) {
                if (!point.is_object()) continue;
                number(point, "x", "Punkte: Menge");
                number(point, "y", "Punkte: Preis");
                text(point, "note", "Punkte: Notiz", LONG_TEXT_MAX_CHARS);
            }
        }
    }

    void check_article(const json& entry, std::size_t number_in_file) {
        record_ = named("Artikel", number_in_file, entry);
        text(entry, "name", "Name", NAME_MAX_CHARS);
        text(entry, "item_number", "Artikelnummer", NAME_MAX_CHARS);
        text(entry, "unit_label", "Einheit", NAME_MAX_CHARS);
        text(entry, "description", "Beschreibung", LONG_TEXT_MAX_CHARS);
        number(entry, "base_quantity", "Basismenge");
        const json& tiers = field(entry, "tier_prices");
        if (tiers.is_array()) {
            for (const auto& tier : tiers) {
                if (!tier.is_object()) continue;
                number(tier, "min_quantity", "Mengenstaffel: Ab Menge");
                number(tier, "unit_price", "Mengenstaffel: Einzelpreis");
            }
        }
        const json& links = field(entry, "parameter_links");
        if (links.is_array()) {
            for (const auto& link : links)
                if (link.is_object()) number(link, "quantity_factor", "Mengenfaktor");
        }
    }
};

}  // namespace

json decode_catalog_upload(std::string_view bytes) {
    if (bytes.size() > MAX_CATALOG_IMPORT_BYTES) throw ImportError(std::string(CATALOG_TOO_LARGE));
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    if (!is_valid_utf8(bytes)) throw ImportError("Import-Datei ist kein gültiges JSON.");
    // The reader refuses nesting deeper than it can copy and compare safely.
    auto value = parse_json(bytes);
    if (!value) throw ImportError("Import-Datei ist kein gültiges JSON.");
    if (!value->is_object()) throw ImportError("Import-Datei enthält kein gültiges JSON-Objekt.");
    if (holds_non_finite(*value))
        throw ImportError("Import-Datei enthält ungültige Zahlen (NaN oder Infinity).");
    CatalogLimits().check(*value);
    return std::move(*value);
}

std::vector<ParameterSpec> catalog_parameter_specs(const json& catalogue) {
    const json& parameters = field(catalogue, "parameters");
    if (!is_false_like(parameters) && !parameters.is_array())
        throw ImportError("Import-Datei enthält keine gültige Parameterliste.");
    std::vector<ParameterSpec> specs;
    if (!parameters.is_array()) return specs;
    std::map<IdentityKey, std::size_t> place;
    for (const auto& entry : parameters) {
        if (!entry.is_object()) continue;
        ParameterSpec spec = normalized_parameter(entry);
        const auto [it, added] = place.emplace(spec.key, specs.size());
        if (added)
            specs.push_back(std::move(spec));
        else
            specs[it->second] = std::move(spec);
    }
    return specs;
}

PointSignature catalog_spec_point_signature(const ParameterSpec& spec) {
    PointSignature signature = spec.points;
    std::sort(signature.begin(), signature.end());
    return signature;
}

std::map<RecordId, PointSignature> catalog_point_signatures(DbSession& session,
                                                            const std::set<RecordId>& ids) {
    std::map<RecordId, PointSignature> signatures;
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

// ---- import -------------------------------------------------------------------------

void import_catalog_payload(DbSession& session, const User& user, const json& catalogue) {
    const json& format = field(catalogue, "format");
    const std::string tag = format.is_string() ? format.get<std::string>() : std::string();
    if (tag != CATALOG_FORMAT && tag != PRICING_FORMAT && tag != PRODUCTS_FORMAT)
        throw ImportError("Import-Datei passt nicht zu Zelmo Zavovez.");
    const auto parameters = section(catalogue, "parameters");
    const auto products = section(catalogue, "products");
    if (!parameters || !products)
        throw ImportError("Import-Datei enthält keine gültigen Parameter- oder Artikellisten.");
    const auto categories = section(catalogue, "categories");
    if (!categories) throw ImportError("Import-Datei enthält keine gültige Kategorienliste.");

    Groups groups(session, user);
    import_categories(groups, *categories);

    const auto specs = catalog_parameter_specs(catalogue);
    StoredParameters stored = stored_parameters(session, user);

    // Parameters: matched by identity key, written only where they differ; the points
    // are compared through their signatures, read for the matched parameters only.
    struct Target {
        const ParameterSpec* spec;
        std::size_t stored_index;  // npos: created by this import
        std::size_t created_index;
    };
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::set<RecordId> matched;
    for (const auto& spec : specs)
        if (const auto it = stored.by_key.find(spec.key); it != stored.by_key.end())
            matched.insert(stored.records[it->second].id);
    const auto signatures = catalog_point_signatures(session, matched);
    std::vector<Target> targets;
    std::vector<CalculationParameter> created;
    std::set<RecordId> marked;
    std::vector<std::size_t> fields_changed;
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
            created.push_back(std::move(p));
            targets.push_back({&spec, none, created.size() - 1});
        } else {
            CalculationParameter& p = stored.records[it->second];
            if (signatures.at(p.id) != catalog_spec_point_signature(spec)) marked.insert(p.id);
            if (!fields_equal(p, spec)) {
                write_changed_fields(p, spec);
                fields_changed.push_back(it->second);
            }
            targets.push_back({&spec, it->second, none});
        }
        groups.ensure(spec.category, spec.type);
    }

    // The records keep no points in memory: saving them leaves the stored points alone,
    // and the new points go in with a few multi-row statements.
    delete_rows_in_batches(session, BulkDelete::points_of_parameters, marked);
    for (const auto index : fields_changed)
        save_record_without_children(session, stored.records[index]);
    for (auto& p : created) save_record_without_children(session, p);
    std::vector<CurvePoint> new_point_rows;
    auto add_points = [&](const CalculationParameter& p, std::vector<CurvePoint> points) {
        for (auto& point : points) {
            point.parameter_id = p.id;
            new_point_rows.push_back(std::move(point));
        }
    };
    for (auto& p : created) add_points(p, std::move(p.points));
    for (const auto& target : targets)
        if (target.stored_index != none && marked.count(stored.records[target.stored_index].id))
            add_points(stored.records[target.stored_index], new_points(*target.spec));
    insert_records(session, new_point_rows);

    // Linked parameters, among the stored active and the created ones.
    std::map<IdentityKey, RecordId> all_by_key;
    for (const auto& p : stored.records) all_by_key.emplace(parameter_key(p), p.id);
    for (const auto& p : created) all_by_key.emplace(parameter_key(p), p.id);
    for (const auto& target : targets) {
        CalculationParameter& p = target.stored_index == none ? created[target.created_index]
                                                              : stored.records[target.stored_index];
        std::optional<RecordId> linked;
        if (target.spec->linked) {
            const auto it = all_by_key.find(*target.spec->linked);
            if (it != all_by_key.end() && it->second != p.id) linked = it->second;
        }
        if (linked == p.linked_parameter_id) continue;
        p.linked_parameter_id = linked;
        set_linked_parameter(session, user.id, p.id, linked);
    }

    // Articles: matched by item number, else by name.
    auto stored_products = active_products_with_links(session, user.id);
    sort_by_name_key(stored_products, [](const CalculationProduct& a, const CalculationProduct& b) {
        if (a.created_at != b.created_at) return a.created_at > b.created_at;
        return a.id > b.id;
    });
    std::vector<CalculationProduct> articles = stored_products;
    const std::size_t stored_article_count = articles.size();
    std::map<std::string, std::size_t> by_item_number, by_name;
    for (std::size_t i = 0; i < articles.size(); ++i) {
        const std::string item = fold(articles[i].item_number);
        if (!item.empty()) by_item_number[item] = i;
        by_name[fold(articles[i].name)] = i;
    }
    std::vector<std::size_t> reached;
    std::map<std::size_t, json> links_of;
    for (const auto& entry : *products) {
        if (!entry.is_object()) continue;
        const std::string name = trimmed(field(entry, "name"));
        if (name.empty()) continue;
        const std::string item_number = trimmed(field(entry, "item_number"));
        std::optional<std::size_t> index;
        if (!item_number.empty()) {
            const auto it = by_item_number.find(fold(item_number));
            if (it != by_item_number.end()) index = it->second;
        }
        if (!index) {
            const auto it = by_name.find(fold(name));
            if (it != by_name.end()) index = it->second;
        }
        if (!index) {
            CalculationProduct fresh;
            fresh.owner_id = user.id;
            articles.push_back(std::move(fresh));
            index = articles.size() - 1;
        }
        CalculationProduct& a = articles[*index];
        a.is_active = true;
        a.item_number = item_number;
        a.name = name;
        a.description = trimmed(field(entry, "description"));
        a.unit_label = trimmed_or(field(entry, "unit_label"), "Stück");
        const std::string source = trimmed(field(entry, "price_source"));
        a.price_source = source == "tier" || source == "parameters" ? source : "tier";
        json tiers = json::array();
        const json& tier_value = field(entry, "tier_prices");
        if (tier_value.is_array())
            for (const auto& tier : tier_value)
                if (tier.is_object()) tiers.push_back(tier);
        a.tier_prices = clean_tier_prices(tiers);
        a.base_quantity = safe_number(field(entry, "base_quantity"), 1.0);
        by_name[fold(name)] = *index;
        if (!item_number.empty()) by_item_number[fold(item_number)] = *index;
        const json& links = field(entry, "parameter_links");
        if (!links_of.count(*index)) reached.push_back(*index);
        links_of[*index] = links.is_array() ? links : json::array();
    }

    // Link targets: stored active parameters first (by id), then the created ones; their
    // folded names are computed once, not per link.
    struct Candidate {
        const CalculationParameter* parameter;
        std::string category_key, type_key;
    };
    std::map<std::string, std::vector<Candidate>> by_name_key;
    std::map<RecordId, const CalculationParameter*> candidate_by_id;
    auto add_candidate = [&](const CalculationParameter& p) {
        by_name_key[fold(p.name)].push_back({&p, fold(p.category), fold(p.parameter_type)});
        candidate_by_id.emplace(p.id, &p);
    };
    for (const auto& p : stored.records) add_candidate(p);
    for (const auto& p : created) add_candidate(p);
    auto resolved_links = [&](const json& entries) {
        std::vector<CalculationProductParameter> links;
        std::set<RecordId> linked;
        for (const auto& link : entries) {
            if (!link.is_object()) continue;
            const CalculationParameter* parameter = nullptr;
            const std::string wanted = trimmed(field(link, "parameter_name"));
            if (!wanted.empty()) {
                const std::string category = fold(trimmed(field(link, "parameter_category")));
                const std::string type = fold(trimmed(field(link, "parameter_type")));
                const auto found = by_name_key.find(fold(wanted));
                if (found != by_name_key.end())
                    for (const auto& candidate : found->second) {
                        if (!category.empty() && candidate.category_key != category) continue;
                        if (!type.empty() && candidate.type_key != type) continue;
                        parameter = candidate.parameter;
                        break;
                    }
            }
            if (!parameter) {
                const json& id_value = field(link, "parameter_id");
                if (auto id = id_value.is_boolean() ? std::nullopt : safe_int(id_value)) {
                    const auto found = candidate_by_id.find(*id);
                    if (found != candidate_by_id.end()) parameter = found->second;
                }
            }
            if (!parameter || !linked.insert(parameter->id).second) continue;
            CalculationProductParameter record;
            record.owner_id = user.id;
            record.parameter_id = parameter->id;
            record.quantity_factor = safe_number(field(link, "quantity_factor"), 1.0);
            apply_field_writers(record);
            links.push_back(record);
        }
        return links;
    };

    // Every named article ends with the entry's values and links; only an article whose
    // stored values differ is written, and only links that differ are replaced.
    std::vector<std::vector<CalculationProductParameter>> wanted_links;
    std::set<RecordId> replaced;
    for (const auto index : reached) {
        wanted_links.push_back(resolved_links(links_of[index]));
        if (index < stored_article_count &&
            !same_links(wanted_links.back(), stored_products[index].parameter_links))
            replaced.insert(articles[index].id);
    }
    delete_rows_in_batches(session, BulkDelete::links_of_products, replaced);
    std::vector<CalculationProductParameter> new_link_rows;
    for (std::size_t i = 0; i < reached.size(); ++i) {
        CalculationProduct& a = articles[reached[i]];
        const bool is_new = reached[i] >= stored_article_count;
        if (is_new || !stores_the_same(a, stored_products[reached[i]]))
            save_record_without_children(session, a);
        if (!is_new && !replaced.count(a.id)) continue;
        for (auto& link : wanted_links[i]) {
            link.product_id = a.id;
            new_link_rows.push_back(std::move(link));
        }
    }
    insert_records(session, new_link_rows);
}

// ---- articles CSV -----------------------------------------------------------------------

std::vector<std::vector<json>> products_csv_rows(DbSession& session, const User& user) {
    auto products = all_products_without_links(session, user.id);
    sort_by_name_key(products, [](const CalculationProduct& a, const CalculationProduct& b) {
        return a.id < b.id;
    });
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
