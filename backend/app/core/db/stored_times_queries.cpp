#include "app/core/db/stored_times_queries.h"

namespace zelmo::core {

std::string created_at_to_utc_sql(std::string_view table) {
    return "UPDATE " + std::string(table) +
           " SET created_at = (created_at AT TIME ZONE :zone) AT TIME ZONE 'UTC' WHERE created_at "
           "IS NOT NULL";
}

}  // namespace zelmo::core
