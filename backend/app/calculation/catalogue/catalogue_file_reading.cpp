// Reading a catalogue file: the upload's bytes into JSON, the sections into specs.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/calculation/catalogue/catalogue_exchange_values.h"
#include "app/calculation/catalogue/catalogue_import_steps.h"
#include "app/calculation/history/restores.h"
#include "app/calculation/pricing/curves.h"
#include "app/calculation/pricing/formula_config.h"
#include "app/calculation/pricing/pricing.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/json_text.h"
#include "app/core/values/text/utf8.h"

namespace zelmo::calculation {

using namespace zelmo::core;
using namespace zelmo::calculation::exchange;
using json = nlohmann::ordered_json;

namespace {

// Searches the whole tree and stops at the first hit. Only floats are tested, since integers are
// always finite.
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
    // The result is empty for text that is no number and for booleans, lists and objects, which
    // makes the caller drop the point. Negative numbers are raised to 0, so -5 is read as 0.
    const json& value = field(point, key);
    if (value.is_null()) return 0.0;
    std::optional<double> number;
    if (value.is_number()) number = value.get<double>();
    if (value.is_string()) number = parse_number(value.get<std::string>());
    if (!number || !std::isfinite(*number)) return std::nullopt;
    return std::max(0.0, *number);
}

// The text form serves as the identity of a quantity: values that agree to six decimals count as
// the same one.
std::string six_decimals(double x) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", x);
    return text;
}

// A later point with the same quantity replaces the earlier one but keeps its place. With x of 10,
// 20 and 10.0000001, the third point has the key "10.000000" like the first, so two points remain:
// 10.0000001, then 20.
std::vector<PointSpec> spec_points(const json& entry) {
    std::vector<PointSpec> points;
    std::map<std::string, std::size_t> place;
    const json& rows = field(entry, "points");
    if (!rows.is_array()) return points;
    for (const auto& row : rows) {
        if (!row.is_object()) continue;
        const auto x = point_number(row, "x");
        const auto y = point_number(row, "y");
        // One unreadable coordinate drops the whole point, while a missing one has already been
        // read as 0.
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

// Never refuses an entry: each value that is missing or unknown gets a default. The order matters,
// because category and calculation mode take their defaults from the type, and the key is made
// from the finished values.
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
    // A boolean or an unreadable value leaves the default of 2. The clamp runs on the wide integer
    // before the cast, so a huge number cannot wrap: 7 becomes 4 and -1 becomes 0.
    if (!places.is_null())
        if (auto read = places.is_boolean() ? std::nullopt : safe_int(places))
            decimal_places = *read;
    spec.decimal_places = static_cast<int>(std::clamp<std::int64_t>(decimal_places, 0, 4));
    spec.calculation_unit = safe_number(field(entry, "calculation_unit"), 1.0);
    // Written as a negated comparison so that zero, negative numbers and NaN all fall back to 1.
    if (!(spec.calculation_unit > 0.0)) spec.calculation_unit = 1.0;
    spec.count_partial_unit = safe_bool(field(entry, "count_partial_unit"), true);
    const std::string formula = trimmed(field(entry, "formula_type"));
    spec.formula_type = is_formula_type_key(formula) ? formula : "direct";
    const json& config_value = field(entry, "formula_config");
    // Without a config object the lookups below find nothing, so the cleaning step receives zeros
    // and "cm".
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
    // A link without a name counts as no link, leaving `linked` unset.
    if (linked.is_object() && !text_of(field(linked, "name")).empty())
        spec.linked = import_identity_key(
            {field(linked, "name"), field(linked, "category"), field(linked, "type")});
    const json& color = field(entry, "color");
    spec.color = color.is_string() && is_parameter_color(color.get<std::string>())
                     ? color.get<std::string>()
                     : std::string(PARAMETER_COLORS[0]);
    spec.points = spec_points(entry);
    // Uses the defaulted values: an entry with only the name "Papier" is keyed by Papier,
    // Material, Material, and so meets an entry that spells those out.
    spec.key = import_identity_key({spec.name, spec.category, spec.type});
    return spec;
}

}  // namespace

// The checks run from cheap to costly: size before decoding, encoding before parsing, and the
// value checks only once the root is known to be an object.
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
    // Looks at the raw values, before normalising trims or clamps them, so an oversized entry is
    // refused and not quietly altered.
    check_catalog_limits(*value);
    return std::move(*value);
}

std::vector<ParameterSpec> catalog_parameter_specs(const json& catalogue) {
    const json& parameters = field(catalogue, "parameters");
    // An import through read_catalog_file has already passed the same test there; this one serves
    // callers that come here directly.
    if (!is_false_like(parameters) && !parameters.is_array())
        throw ImportError("Import-Datei enthält keine gültige Parameterliste.");
    std::vector<ParameterSpec> specs;
    if (!parameters.is_array()) return specs;
    std::map<IdentityKey, std::size_t> place;
    for (const auto& entry : parameters) {
        if (!entry.is_object()) continue;
        ParameterSpec spec = normalized_parameter(entry);
        // Of several entries with one key the last wins, but at the position of the first. Entries
        // A, B, A give two specs: the second A, then B.
        const auto [it, added] = place.emplace(spec.key, specs.size());
        if (added)
            specs.push_back(std::move(spec));
        else
            specs[it->second] = std::move(spec);
    }
    return specs;
}

namespace exchange {

// The result borrows from `catalogue`: the categories and each article's links are pointers into
// it, so it must outlive the returned file. All refusals happen here, before
// import_catalog_payload writes anything.
CatalogFile read_catalog_file(const json& catalogue) {
    const json& format = field(catalogue, "format");
    const std::string tag = format.is_string() ? format.get<std::string>() : std::string();
    if (tag != CATALOG_FORMAT && tag != PRICING_FORMAT && tag != PRODUCTS_FORMAT)
        throw ImportError("Import-Datei passt nicht zu Zelmo Zavovez.");
    const auto parameters = section(catalogue, "parameters");
    const auto products = section(catalogue, "products");
    // A null pointer means a value of the wrong kind. A missing section is an empty list, so a
    // file with products alone passes.
    if (!parameters || !products)
        throw ImportError("Import-Datei enthält keine gültigen Parameter- oder Artikellisten.");
    const auto categories = section(catalogue, "categories");
    if (!categories) throw ImportError("Import-Datei enthält keine gültige Kategorienliste.");

    CatalogFile file;
    file.categories = categories;
    file.parameters = catalog_parameter_specs(catalogue);
    // Static, because articles keep a pointer to it after this function returns.
    static const json NO_LINKS = json::array();
    for (const auto& entry : *products) {
        if (!entry.is_object()) continue;
        ArticleSpec article;
        article.name = trimmed(field(entry, "name"));
        // An article without a name is left out, whereas a parameter without one is given a
        // default name.
        if (article.name.empty()) continue;
        article.item_number = trimmed(field(entry, "item_number"));
        article.description = trimmed(field(entry, "description"));
        article.unit_label = trimmed_or(field(entry, "unit_label"), "Stück");
        const std::string source = trimmed(field(entry, "price_source"));
        article.price_source = source == "tier" || source == "parameters" ? source : "tier";
        json tiers = json::array();
        const json& tier_value = field(entry, "tier_prices");
        // Keeps only objects, so the cleaning step below is never handed a bare number or text as
        // a tier.
        if (tier_value.is_array())
            for (const auto& tier : tier_value)
                if (tier.is_object()) tiers.push_back(tier);
        article.tier_prices = clean_tier_prices(tiers);
        article.base_quantity = safe_number(field(entry, "base_quantity"), 1.0);
        const json& links = field(entry, "parameter_links");
        article.links = links.is_array() ? &links : &NO_LINKS;
        file.articles.push_back(std::move(article));
    }
    return file;
}

}  // namespace exchange

}  // namespace zelmo::calculation
