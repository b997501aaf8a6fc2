/*
 * Tells whether a data key fits a database by trying it on a few stored tokens from each table
 * with an enciphered column. The columns to sample are worked out from the schema once; the caller
 * supplies both the reader of the tokens and the test that tries the key.
 */
#include "app/core/db/data_key_check.h"

#include <vector>

#include "app/core/crypto/field_encryption.h"
#include "app/core/db/schema.h"

namespace zelmo::core {
namespace {

// The first enciphered column of each table, as the records declare them.
std::vector<KeySampleColumn> first_enciphered_columns() {
    std::vector<KeySampleColumn> columns;
    for (const TableDef* def : all_tables()) {
        for (const auto& column : def->columns) {
            if (!column.enciphered) continue;
            columns.push_back({def->name, column.name});
            break;
        }
    }
    return columns;
}

// Not valid UTF-8, so no deciphered text can equal it.
constexpr std::string_view UNREADABLE = "\xff\xfe";

}  // namespace

std::span<const KeySampleColumn> key_sample_columns() {
    // KeySampleColumn holds views only, so the names in the table definitions must live as long as
    // this list, to the end of the process.
    static const std::vector<KeySampleColumn> columns = first_enciphered_columns();
    return columns;
}

DataKeyFit data_key_fit(const KeySampleReader& read_sample, const TokenDeciphers& deciphers) {
    bool sampled = false;
    for (const auto& [table, column] : key_sample_columns()) {
        for (const auto& token : read_sample(table, column)) {
            sampled = true;
            if (deciphers(token)) return DataKeyFit::fits;
        }
    }
    return sampled ? DataKeyFit::does_not_fit : DataKeyFit::nothing_stored;
}

bool installed_key_deciphers(std::string_view token) {
    return decrypt_text(token, UNREADABLE) != UNREADABLE;
}

}  // namespace zelmo::core
