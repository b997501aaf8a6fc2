/*
 * Derives what catalogue records keep beside their entered values: search keys, labels, fallback
 * names and cleaned tier prices. The refresh methods overwrite the derived columns from the
 * current fields, so they must run again after a field changes. They leave the entered fields as
 * they are; defaults for an empty type, category or mode go into the derived text only.
 */
#include "app/core/records/catalogue.h"

#include <algorithm>
#include <cctype>

#include "app/core/records/search_keys.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/json_text.h"
#include "app/core/values/text/utf8.h"

namespace zelmo::core {
namespace {

// A number read from a tier row entry; no value for null, empty or non-numeric texts.
std::optional<double> tier_number(const nlohmann::ordered_json& row, const char* key) {
    // A missing key counts as 0, unlike a null, which makes the caller drop the row:
    // {"unit_price": 5} is kept as a price from quantity 0.
    if (!row.contains(key)) return 0.0;
    const auto& value = row.at(key);
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        if (strip_whitespace(text).empty()) return std::nullopt;
        return parse_number(text);
    }
    return std::nullopt;
}

}  // namespace

std::string default_calculation_mode(std::string_view parameter_type) {
    const std::string type = ascii_lower(strip_whitespace(parameter_type));
    // The first two must match whole, the third anywhere in the text: " Maschinenstunden " becomes
    // "maschinenstunden" and gives "unit_price".
    if (type == "arbeitszeit" || type == "betriebsmittel" ||
        type.find("stunde") != std::string::npos)
        return "unit_price";
    return "total_price";
}

void CalculationCategory::refresh_search_fields() { name_index = normalize_search_key(name); }

void CalculationSubcategory::refresh_search_fields() {
    category_index = normalize_search_key(category);
    name_index = normalize_search_key(name);
}

void DescriptionParameter::refresh_search_fields() { name_index = normalize_search_key(name); }

std::string CalculationSubparameterPreset::name() const {
    if (value.is_object() && value.contains("name")) {
        const auto& entry = value.at("name");
        // An unusable name falls through to the fallback at the end. Other values become text: 12
        // gives "12", true gives "True", and a filled list or map gives its JSON.
        if (entry.is_string() && !entry.get<std::string>().empty()) return entry.get<std::string>();
        if (entry.is_boolean() && entry.get<bool>()) return "True";
        if (entry.is_number() && entry.get<double>() != 0.0) return write_json(entry);
        if ((entry.is_array() || entry.is_object()) && !entry.empty()) return write_json(entry);
    }
    return "Unterparameter";
}

void CalculationParameter::refresh_search_fields() {
    // An empty type and category are both indexed as "Allgemein", while the mode is still derived
    // from the raw, empty type and so becomes "total_price".
    const std::string type = parameter_type.empty() ? std::string("Allgemein") : parameter_type;
    const std::string category_text = !category.empty() ? category : type;
    const std::string mode =
        calculation_mode.empty() ? default_calculation_mode(parameter_type) : calculation_mode;
    name_index = normalize_search_key(name);
    category_index = normalize_search_key(category_text);
    type_index = normalize_search_key(type);
    search_index = normalize_search_text({name, category_text, type, unit_label, value_label,
                                          curve_method, mode, information_value});
    category_label = category_text;
    type_label = type;
    // Stamped together with the columns it vouches for. A change to the rules above needs a higher
    // SEARCH_INDEX_VERSION, or rows filled by the old rules keep a matching stamp.
    search_index_version = SEARCH_INDEX_VERSION;
}

void CalculationProduct::refresh_search_fields() {
    name_index = normalize_search_key(name);
    item_number_index = normalize_search_key(item_number);
    search_index = normalize_search_text({name, item_number, description, unit_label});
}

nlohmann::ordered_json clean_tier_prices(const nlohmann::ordered_json& rows) {
    struct Tier {
        double min_quantity;
        double unit_price;
    };
    std::vector<Tier> kept;
    if (rows.is_array()) {
        for (const auto& row : rows) {
            if (!row.is_object()) continue;
            auto min_quantity = tier_number(row, "min_quantity");
            auto unit_price = tier_number(row, "unit_price");
            if (!min_quantity || !unit_price) continue;
            // Raised to 0 before the test for an empty tier: (-5, 3) is kept as (0, 3), but (-5,
            // -1) becomes (0, 0) and is dropped. A NaN also becomes 0, because std::max returns
            // its first argument when the comparison is false.
            Tier tier{std::max(0.0, *min_quantity), std::max(0.0, *unit_price)};
            if (tier.min_quantity == 0.0 && tier.unit_price == 0.0) continue;
            kept.push_back(tier);
        }
    }
    // Stable, so tiers with the same min_quantity keep their given order; duplicates are not
    // merged.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Tier& a, const Tier& b) { return a.min_quantity < b.min_quantity; });
    auto out = nlohmann::ordered_json::array();
    for (const auto& tier : kept)
        out.push_back({{"min_quantity", tier.min_quantity}, {"unit_price", tier.unit_price}});
    return out;
}

}  // namespace zelmo::core
