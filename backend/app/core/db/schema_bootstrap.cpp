/*
 * Creates the configured PostgreSQL schema when the settings ask for it, then points the search
 * path at it. ensure_schema runs bootstrap_schema first, which uses a short-lived engine of its
 * own, under the admin URL if there is one, and commits the schema and its grants together.
 */
#include "app/core/db/catalogue_queries.h"
#include "app/core/db/engine.h"
#include "app/core/db/schema_bootstrap_queries.h"

#include <stdexcept>
#include <string>

namespace zelmo::core {

void bootstrap_schema(const DatabaseSettings& settings) {
    if (!settings.db_create_schema || settings.db_schema.empty() ||
        dialect_of(settings.database_url) != Dialect::postgresql)
        return;
    // Quoted before the try block, so a name that is refused here keeps its own error message.
    const std::string schema = quoted_identifier(settings.db_schema, "DB_SCHEMA");
    const std::string role =
        settings.db_app_role.empty() ? "" : quoted_identifier(settings.db_app_role, "DB_APP_ROLE");
    const bool with_admin = !settings.admin_database_url.empty();
    try {
        const std::string url = build_database_url(
            with_admin ? settings.admin_database_url : settings.database_url, settings.db_schema);
        Engine::Options options;
        options.connection = engine_options_for(url);
        options.max_connections = 1;
        auto admin =
            Engine::create(std::move(options));  // short-lived: closed when it goes out of scope
        DbSession session = admin->session();
        // PostgreSQL checks the right to create schemas even with IF NOT EXISTS, so a user without
        // it gets through only when the statement is skipped.
        if (!postgres_schema_named(session, settings.db_schema))
            session.execute(create_schema_sql(schema));
        // Runs even when the schema already existed, so tables added since are covered too.
        if (with_admin && !role.empty())
            for (const auto& grant : schema_grant_statements(schema, role)) session.execute(grant);
        session.commit();
    } catch (const std::exception&) {
        // An admin failure passes unchanged; otherwise the message is replaced by set-up
        // instructions.
        if (with_admin) throw;
        throw std::runtime_error(
            "Schema '" + settings.db_schema + "' could not be created with app DB user '" +
            settings.db_app_role +
            "'. Set DB_ADMIN_DATABASE_URL or create the schema once as Supabase owner.");
    }
}

void ensure_schema(Engine& engine, const DatabaseSettings& settings) {
    if (engine.schema().empty()) return;
    bootstrap_schema(settings);
    DbSession session = engine.session();
    session.execute(postgres_search_path_statement(engine.schema()));
    // A rollback would undo the SET; the commit keeps it for this connection.
    session.commit();
}

}  // namespace zelmo::core
