#pragma once

// The start-up step's data-key check, apart from where the stored tokens come from and
// which key tries them, so a restore can run the same check on an uploaded database.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/db/data_key_queries.h"  // key_sample_sql, for every reader of a sample

namespace zelmo::core {

struct KeySampleColumn {
    std::string_view table;   // without a schema
    std::string_view column;  // the first enciphered column of the table
};
std::span<const KeySampleColumn> key_sample_columns();

enum class DataKeyFit { nothing_stored, fits, does_not_fit };

// The tokens of one sample column (key_sample_sql); none when the table does not exist.
using KeySampleReader =
    std::function<std::vector<std::string>(std::string_view table, std::string_view column)>;
using TokenDeciphers = std::function<bool(std::string_view token)>;

// One token that deciphers is enough: a key that fits nothing sampled is the wrong key.
DataKeyFit data_key_fit(const KeySampleReader& read_sample, const TokenDeciphers& deciphers);

// Whether the process's installed data key deciphers the token to a text.
bool installed_key_deciphers(std::string_view token);

}  // namespace zelmo::core
