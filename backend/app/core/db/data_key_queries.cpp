/*
 * Builds the SELECT text that samples one column, leaving out NULL and empty values so the limit
 * counts only non-empty ones.
 */
#include "app/core/db/data_key_queries.h"

namespace zelmo::core {

std::string key_sample_sql(std::string_view qualified_table, std::string_view column) {
    const std::string name(column);
    return "SELECT " + name + " FROM " + std::string(qualified_table) + " WHERE " + name +
           " IS NOT NULL AND " + name + " <> '' ORDER BY id LIMIT " +
           std::to_string(KEY_SAMPLE_SIZE);
}

}  // namespace zelmo::core
