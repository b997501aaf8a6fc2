#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/db/database_url.h"

namespace zelmo::core {

class DbSession;
class Engine;

// Runs one statement (optional_schema_statements and the like) in its own transaction. On SQLite
// "ADD COLUMN IF NOT EXISTS" is translated, ALTER COLUMN and CREATE TABLE are skipped. Errors of a
// missing table or object and of missing rights are ignored (on PostgreSQL by
// SQLSTATE); any other error is thrown.
void run_optional_schema_statement(Engine& engine, std::string_view statement);

// One schema statement in its own transaction. On PostgreSQL it waits at most
// SET_SCHEMA_LOCK_TIMEOUT for a table's lock and then tries again a few times, so a start
// never queues the running processes' statements behind a long reader of that table.
void run_schema_statement(Engine& engine, std::string_view statement);

// Within the session's transaction: an SQLite trigger whose stored text differs from
// `create` (made by an earlier version) is made again; one that is as it should be is
// left alone.
void remake_sqlite_trigger(DbSession& session, const std::string& name, const std::string& create);

// The schema upkeep of one process at a time: on PostgreSQL a transaction of its own holds
// an advisory lock until the holder goes; the other processes wait for it and then find
// the work done. Nothing on SQLite (one process serves the file).
class SchemaUpkeepLock {
  public:
    explicit SchemaUpkeepLock(Engine& engine);
    ~SchemaUpkeepLock();
    SchemaUpkeepLock(const SchemaUpkeepLock&) = delete;
    SchemaUpkeepLock& operator=(const SchemaUpkeepLock&) = delete;

  private:
    struct Holder;
    std::unique_ptr<Holder> holder_;
};

// Tables and triggers beside the data model's that the web edition's processes share:
// the ended sessions, the upkeep marks, the sign-in counts, and on PostgreSQL the
// catalogue changes (per owner, the last transaction that changed a parameter, category,
// subcategory or curve point, marked by triggers) and the quote changes (the same for the
// owner's quotes, work orders and delivery notes). Created when the catalogue lacks them.
void ensure_shared_state_tables(Engine& engine);
inline constexpr std::string_view CATALOGUE_CHANGES_TABLE = "zavovez_catalogue_changes";
inline constexpr std::string_view QUOTE_CHANGES_TABLE = "zavovez_quote_changes";
// The quote changes mark the owner's quotes, work orders and delivery notes alike. Each
// table's trigger is its name + `CATALOGUE_CHANGE_TRIGGER_SUFFIX`; where one is missing that
// table's changes are not marked.
inline constexpr std::string_view QUOTES_TABLE = "zavovez_quotes";
inline constexpr std::string_view WORK_ORDERS_TABLE = "zavovez_work_orders";
inline constexpr std::string_view DELIVERY_NOTES_TABLE = "zavovez_delivery_notes";
// The curve points' trigger is `CURVE_POINTS_TABLE` + this; where it is missing (a role
// that may not make it) the points' changes are not marked.
inline constexpr std::string_view CURVE_POINTS_TABLE = "zavovez_curve_points";
inline constexpr std::string_view CATALOGUE_CHANGE_TRIGGER_SUFFIX = "_changed";
// Their names on the dialect.
std::vector<std::string> shared_state_tables(Dialect dialect);

}  // namespace zelmo::core
