#pragma once

#include <string>
#include <string_view>

namespace zelmo::core {

// How many tokens of one column the data-key check reads.
inline constexpr int KEY_SAMPLE_SIZE = 20;

// The statement that reads one column's sample: its first non-empty tokens in id order.
// `qualified_table` comes from key_sample_columns (with the caller's schema), never from input.
std::string key_sample_sql(std::string_view qualified_table, std::string_view column);

}  // namespace zelmo::core
