#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/records/models.h"

namespace zelmo::calculation::exchange {

// How the catalogue file's values are read: a missing key, null or a value of the wrong
// kind is the empty value, never an error.

// The object's value under the key; null for a missing key or a non-object.
const nlohmann::ordered_json& field(const nlohmann::ordered_json& object, std::string_view key);

// The value's text form; null is the empty text.
std::string text_of(const nlohmann::ordered_json& value);
std::string trimmed(const nlohmann::ordered_json& value);
std::string trimmed_or(const nlohmann::ordered_json& value, std::string_view fallback);

// The key by which the file's names meet the stored ones (match_key).
std::string fold(std::string_view text);

// null, false, 0, "", [] and {}.
bool is_false_like(const nlohmann::ordered_json& value);

// A section read as a list, without copying it: missing or false-like is the empty list;
// no list: nullptr.
const nlohmann::ordered_json* section(const nlohmann::ordered_json& catalogue,
                                      std::string_view key);

// Articles by name key (the stored search column, else the key of the name), stable, the
// ties as `before` orders them; each article's key is made once, not per comparison.
using ArticleOrder = bool (*)(const core::CalculationProduct&, const core::CalculationProduct&);
void sort_by_name_key(std::vector<core::CalculationProduct>& products, ArticleOrder before);

}  // namespace zelmo::calculation::exchange
