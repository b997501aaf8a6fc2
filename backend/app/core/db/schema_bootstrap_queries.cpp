/*
 * Builds the PostgreSQL texts for creating a schema, granting a role its rights and setting the
 * search path. The first two paste in identifiers that the caller has already quoted, while the
 * search path takes the raw name and quotes it itself.
 */
#include "app/core/db/schema_bootstrap_queries.h"

#include "app/core/db/database_url.h"

namespace zelmo::core {

std::string create_schema_sql(std::string_view quoted_schema) {
    return "CREATE SCHEMA IF NOT EXISTS " + std::string(quoted_schema);
}

std::vector<std::string> schema_grant_statements(std::string_view quoted_schema,
                                                 std::string_view quoted_role) {
    const std::string schema(quoted_schema);
    const std::string role(quoted_role);
    // GRANT ... ON ALL reaches only objects that exist now; the default privileges cover those the
    // executing role creates later.
    return {
        "GRANT USAGE, CREATE ON SCHEMA " + schema + " TO " + role,
        "GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA " + schema + " TO " + role,
        "GRANT USAGE, SELECT, UPDATE ON ALL SEQUENCES IN SCHEMA " + schema + " TO " + role,
        "ALTER DEFAULT PRIVILEGES IN SCHEMA " + schema +
            " GRANT SELECT, INSERT, UPDATE, DELETE ON TABLES TO " + role,
        "ALTER DEFAULT PRIVILEGES IN SCHEMA " + schema +
            " GRANT USAGE, SELECT, UPDATE ON SEQUENCES TO " + role,
    };
}

std::string postgres_search_path_statement(std::string_view db_schema) {
    return "SET search_path TO " + quoted_identifier(db_schema, "DB_SCHEMA") + ", public";
}

}  // namespace zelmo::core
