/*
 * Tolerant access to the values of a parsed catalogue file, and the name ordering of articles. A
 * lookup hands back a reference, either into the caller's JSON or to a shared constant, so lookups
 * can be chained and copy nothing. The text helpers turn such a result into a string, and the
 * section reader combines lookup and emptiness test to tell an absent list from a wrong one.
 */
#include "app/calculation/catalogue/catalogue_exchange_values.h"

#include <algorithm>
#include <numeric>

#include "app/core/values/text/search_key.h"
#include "app/core/values/text/text_key.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/text/value_text.h"

namespace zelmo::calculation::exchange {

using json = nlohmann::ordered_json;

namespace {
const json NO_VALUE;
const json NO_ENTRIES = json::array();
}  // namespace

// The reference is valid only as long as the object it was read from, so keep that object alive
// while using the result.
const json& field(const json& object, std::string_view key) {
    if (!object.is_object()) return NO_VALUE;
    const auto it = object.find(key);
    return it == object.end() ? NO_VALUE : *it;
}

std::string text_of(const json& value) { return value.is_null() ? "" : core::value_text(value); }

std::string trimmed(const json& value) {
    return std::string(core::strip_whitespace(text_of(value)));
}

std::string trimmed_or(const json& value, std::string_view fallback) {
    std::string text = trimmed(value);
    return text.empty() ? std::string(fallback) : text;
}

std::string fold(std::string_view text) { return core::match_key(text); }

bool is_false_like(const json& value) {
    if (value.is_null()) return true;
    if (value.is_boolean()) return !value.get<bool>();
    if (value.is_number()) return value.get<double>() == 0.0;
    if (value.is_string() || value.is_array() || value.is_object()) return value.empty();
    return false;
}

const json* section(const json& catalogue, std::string_view key) {
    const json& value = field(catalogue, key);
    if (is_false_like(value)) return &NO_ENTRIES;
    if (!value.is_array()) return nullptr;
    return &value;
}

void sort_by_name_key(std::vector<core::CalculationProduct>& products, ArticleOrder before) {
    std::vector<std::string> keys;
    keys.reserve(products.size());
    for (const auto& a : products)
        keys.push_back(a.name_index ? *a.name_index : core::normalize_search_key(a.name));
    std::vector<std::size_t> order(products.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Sorts positions, not records, because the keys are found by position. The records move only
    // after the last comparison, since `before` still reads them in place.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
        if (keys[i] != keys[j]) return keys[i] < keys[j];
        return before(products[i], products[j]);
    });
    std::vector<core::CalculationProduct> sorted;
    sorted.reserve(products.size());
    for (const auto i : order) sorted.push_back(std::move(products[i]));
    products = std::move(sorted);
}

}  // namespace zelmo::calculation::exchange
