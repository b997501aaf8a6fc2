#include "app/core/db/catalogue_queries.h"

#include "app/core/db/engine.h"

namespace zelmo::core {
namespace {

constexpr std::string_view SQLITE_TRIGGER_TEXT =
    "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = :name";
constexpr std::string_view POSTGRES_TABLE_IN_SCHEMA =
    "SELECT table_name FROM information_schema.tables WHERE table_schema = :schema AND "
    "table_name = :name";
constexpr std::string_view POSTGRES_TABLE_IN_CURRENT_SCHEMA =
    "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema() AND "
    "table_name = :name";
constexpr std::string_view POSTGRES_SCHEMA_NAMED =
    "SELECT schema_name FROM information_schema.schemata WHERE schema_name = :schema";
constexpr std::string_view POSTGRES_RELATION_EXISTS = "SELECT to_regclass(:name) IS NOT NULL";
// to_regclass gives NULL for an unknown table instead of raising an error, so a missing table
// reads as a missing column. PostgreSQL keeps the row of a dropped column, hence the attisdropped
// test.
constexpr std::string_view POSTGRES_COLUMN_EXISTS =
    "SELECT 1 FROM pg_attribute WHERE attrelid = to_regclass(:table) AND attname = :column AND "
    "NOT attisdropped";
constexpr std::string_view POSTGRES_COLUMN_DEFAULT =
    "SELECT pg_get_expr(d.adbin, d.adrelid) FROM pg_attrdef d JOIN pg_attribute a ON "
    "a.attrelid = d.adrelid AND a.attnum = d.adnum WHERE d.adrelid = to_regclass(:table) AND "
    "a.attname = :column";
constexpr std::string_view POSTGRES_FUNCTION_BODY =
    "SELECT prosrc FROM pg_proc WHERE oid = to_regprocedure(:function)";
// Trigger names are unique per table in PostgreSQL, so the name alone could match a trigger of
// another table.
constexpr std::string_view POSTGRES_TRIGGER_BOUND =
    "SELECT 1 FROM pg_trigger WHERE tgname = :name AND tgrelid = to_regclass(:table)";

}  // namespace

// The name is spliced in as given, not bound, so the caller must have quoted it.
std::string sqlite_table_info_sql(std::string_view quoted_table) {
    return "PRAGMA table_info(" + std::string(quoted_table) + ")";
}

std::string sqlite_foreign_key_list_sql(std::string_view quoted_table) {
    return "PRAGMA foreign_key_list(" + std::string(quoted_table) + ")";
}

bool sqlite_table_named(DbSession& session, std::string_view table) {
    return session.query_one(SQLITE_TABLE_NAMED, {{"name", std::string(table)}}).has_value();
}

std::optional<std::string> sqlite_trigger_text(DbSession& session, std::string_view name) {
    const auto stored = session.query_one(SQLITE_TRIGGER_TEXT, {{"name", std::string(name)}});
    if (!stored) return std::nullopt;
    // A row without text gives an empty string, which keeps it apart from nullopt, the answer for
    // no such trigger.
    return stored->text(0).value_or("");
}

bool postgres_table_in_schema(DbSession& session, std::string_view schema, std::string_view table) {
    if (schema.empty())
        return session.query_one(POSTGRES_TABLE_IN_CURRENT_SCHEMA, {{"name", std::string(table)}})
            .has_value();
    return session
        .query_one(POSTGRES_TABLE_IN_SCHEMA,
                   {{"schema", std::string(schema)}, {"name", std::string(table)}})
        .has_value();
}

bool postgres_schema_named(DbSession& session, std::string_view schema) {
    return session.query_one(POSTGRES_SCHEMA_NAMED, {{"schema", std::string(schema)}}).has_value();
}

bool postgres_relation_exists(DbSession& session, const std::string& name) {
    const auto row = session.query_one(POSTGRES_RELATION_EXISTS, {{"name", name}});
    // The statement yields a row either way, so the answer is its boolean and not the row's
    // presence.
    return row && row->flag(0).value_or(false);
}

bool postgres_column_exists(DbSession& session, const std::string& table,
                            const std::string& column) {
    return session.query_one(POSTGRES_COLUMN_EXISTS, {{"table", table}, {"column", column}})
        .has_value();
}

std::optional<std::string> postgres_column_default(DbSession& session, const std::string& table,
                                                   const std::string& column) {
    const auto row =
        session.query_one(POSTGRES_COLUMN_DEFAULT, {{"table", table}, {"column", column}});
    // A missing table or column ends here too, as the join then finds nothing.
    if (!row) return std::nullopt;
    return row->text(0);
}

bool postgres_function_differs(DbSession& session, const std::string& name,
                               const std::string& body) {
    // to_regprocedure wants argument types with the name, so the added "()" finds functions that
    // take no arguments.
    const auto stored = session.query_one(POSTGRES_FUNCTION_BODY, {{"function", name + "()"}});
    // The comparison is exact: for the body "RETURN NEW;" the stored text must be a line break,
    // those words and a line break. Other spacing or a NULL text counts as different.
    return !stored || stored->text(0) != "\n" + body + "\n";
}

bool postgres_trigger_bound(DbSession& session, const std::string& name, const std::string& table) {
    return session.query_one(POSTGRES_TRIGGER_BOUND, {{"name", name}, {"table", table}})
        .has_value();
}

}  // namespace zelmo::core
