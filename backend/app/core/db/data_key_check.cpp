#include "app/core/db/data_key_check.h"

#include "app/core/crypto/field_encryption.h"

namespace zelmo::core {
namespace {

constexpr KeySampleColumn KEY_SAMPLE_COLUMNS[] = {
    {"zavovez_users", "full_name_encrypted"},
    {"zavovez_calculation_parameters", "name_encrypted"},
    {"zavovez_customers", "name_encrypted"},
    {"zavovez_quotes", "customer_encrypted"},
    {"zavovez_pdf_settings", "document_options_encrypted"},
};

// Not valid UTF-8, so no deciphered text can equal it.
constexpr std::string_view UNREADABLE = "\xff\xfe";

}  // namespace

std::span<const KeySampleColumn> key_sample_columns() { return KEY_SAMPLE_COLUMNS; }

std::string key_sample_sql(std::string_view qualified_table, std::string_view column) {
    const std::string name(column);
    return "SELECT " + name + " FROM " + std::string(qualified_table) + " WHERE " + name +
           " IS NOT NULL AND " + name + " <> '' ORDER BY id LIMIT " +
           std::to_string(KEY_SAMPLE_SIZE);
}

DataKeyFit data_key_fit(const KeySampleReader& read_sample, const TokenDeciphers& deciphers) {
    bool sampled = false;
    for (const auto& [table, column] : KEY_SAMPLE_COLUMNS) {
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
