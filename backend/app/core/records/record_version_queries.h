#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/db/database_url.h"
#include "app/core/db/schema.h"

// The statements of the row versions (record_versions.*): the version store's tables, the
// triggers that keep a row's version before it changes, and the reading and pruning of the
// versions. Everything put in comes from the declarations (qualified tables, columns,
// trigger names), never from a request; values are bound by name.
namespace zelmo::core {

// The statements on the version store's tables; {numbers}, {history_numbers}, {versions},
// {live} and {histories} are table names from the declarations, {columns} and
// {version_columns} their column lists, {live_filter} and {version_filter} clauses of the
// caller's code with bound values.
inline constexpr std::string_view ROWS_AT =
    "SELECT {columns} FROM {live} WHERE {live_filter} AND id NOT IN (SELECT id FROM {versions} "
    "WHERE version_owner = :owner AND valid_to >= :number) UNION ALL SELECT {version_columns} "
    "FROM {versions} v WHERE v.version_owner = :owner AND v.valid_to >= :number AND NOT "
    "v.row_absent"
    "{version_filter} AND v.version_id = (SELECT MIN(w.version_id) FROM {versions} w WHERE w.id "
    "= v.id AND w.version_owner = :owner AND w.valid_to >= :number) ORDER BY id";
// The filters of ROWS_AT: every live row of the owner; the rows whose {parent} is one of the
// bound {listed} ids, on the live side and on the versions' (`v`) side; a version filter
// joined to the rest.
inline constexpr std::string_view LIVE_OWNER_FILTER = "owner_id = :live_owner";
inline constexpr std::string_view LIVE_PARENTS_FILTER = "{parent} IN ({listed})";
inline constexpr std::string_view VERSIONED_PARENTS_FILTER = "v.{parent} IN ({listed})";
inline constexpr std::string_view AND_VERSION_FILTER = " AND {filter}";
inline constexpr std::string_view NEXT_CHANGE_NUMBER =
    "INSERT INTO {numbers} AS n (owner_id, change_number) VALUES (:owner, 1) ON CONFLICT "
    "(owner_id) DO UPDATE SET change_number = n.change_number + 1 RETURNING change_number";
inline constexpr std::string_view CHANGED_IDS_SINCE =
    "SELECT DISTINCT id FROM {versions} WHERE version_owner = :owner AND valid_to >= :number "
    "ORDER BY id";
// The first version kept at or after the number is the row as it stood then.
inline constexpr std::string_view CHANGED_ROWS_AT =
    "SELECT {version_columns} FROM {versions} v WHERE v.version_owner = :owner AND v.valid_to >= "
    ":number AND NOT v.row_absent AND v.version_id = (SELECT MIN(w.version_id) FROM {versions} w "
    "WHERE w.id = v.id AND w.version_owner = :owner AND w.valid_to >= :number) ORDER BY v.id";
inline constexpr std::string_view HISTORY_CHANGE_NUMBER =
    "SELECT change_number FROM {history_numbers} WHERE history_id = :id AND owner_id = :owner";
inline constexpr std::string_view RECORD_HISTORY_CHANGE_NUMBER =
    "INSERT INTO {history_numbers} (history_id, owner_id, change_number) VALUES (:id, :owner, "
    ":number)";
inline constexpr std::string_view DROP_CHANGE_NUMBERS_OF_GONE_ENTRIES =
    "DELETE FROM {history_numbers} WHERE owner_id = :owner AND history_id NOT IN (SELECT id FROM "
    "{histories} WHERE owner_id = :owner)";
inline constexpr std::string_view OLDEST_CHANGE_NUMBER =
    "SELECT MIN(change_number) FROM {history_numbers} WHERE owner_id = :owner";
inline constexpr std::string_view DROP_VERSIONS_BEFORE =
    "DELETE FROM {versions} WHERE version_owner = :owner AND valid_to < :number";

inline constexpr std::string_view DROP_VERSIONS =
    "DELETE FROM {versions} WHERE version_owner = :owner";
inline constexpr std::string_view SET_CHANGE_NUMBERS_ASIDE =
    "DELETE FROM {numbers} RETURNING owner_id, change_number";
inline constexpr std::string_view PUT_CHANGE_NUMBER_BACK =
    "INSERT INTO {numbers} (owner_id, change_number) VALUES (:owner, :number)";

// The row's columns as they are, prefixed ("OLD.", "v." or none).
std::string version_column_list(const TableDef& def, std::string_view prefix = {});

// The table of the owners' change numbers (`numbers`, qualified).
std::string create_change_numbers_table_sql(std::string_view numbers);
// The change number of each history entry, and its index; `name` unqualified.
std::vector<std::string> history_change_numbers_table_statements(std::string_view name,
                                                                 std::string_view table);
// The versions of the table `def` (`name` unqualified, `table` qualified) and their indexes.
std::vector<std::string> version_table_statements(const TableDef& def, std::string_view name,
                                                  std::string_view table, Dialect dialect);

// The owner of a curve point's row `row` ("OLD" or "NEW"): its parameter's, or once the
// parameter is gone, the newest parameter version's.
std::string owner_through_parameter_sql(std::string_view parameters,
                                        std::string_view parameter_versions, std::string_view row);

// The keeping of a row's version, one statement per dialect. The braces are filled in from
// the table's declaration ({columns}: its columns, {values}: the same of the row), never
// from a request. SQLite: one trigger per event, after the change; the version is kept
// only when the owner has a change number and no version of this record is kept at it
// yet. SQLite keeps the statement's text as it stands, so a changed template is found.
inline constexpr std::string_view SQLITE_KEEP_VERSION =
    "CREATE TRIGGER {trigger} AFTER {event} ON {table} FOR EACH ROW BEGIN INSERT INTO "
    "{versions} (version_owner, valid_to, row_absent, {columns}) SELECT n.owner_id, "
    "n.change_number, {absent}, {values} FROM {numbers} n WHERE n.owner_id = {owner} AND NOT "
    "EXISTS (SELECT 1 FROM {versions} v WHERE v.id = {row}.id AND v.valid_to = "
    "n.change_number); END";
// SQLite: the events of the keeping triggers, each with the row whose version is kept and
// whether that version marks a row that was absent before (an insert).
struct KeepVersionEvent {
    std::string_view event, row;
    bool absent;
};
inline constexpr KeepVersionEvent SQLITE_KEEP_VERSION_EVENTS[] = {
    {"INSERT", "NEW", true}, {"UPDATE", "OLD", false}, {"DELETE", "OLD", false}};

// PostgreSQL: one function and one row trigger per table, before the change, so a
// parameter's version is kept before its points go with it (ON DELETE CASCADE).
// The body holds no colon: the statement passes the placeholder rewriting unchanged.
inline constexpr std::string_view POSTGRES_KEEP_VERSION_BODY =
    "DECLARE row_owner INTEGER; row_number INTEGER;\n"
    "BEGIN\n"
    "IF TG_OP = 'INSERT' THEN row_owner = {new_owner}; ELSE row_owner = {old_owner}; END IF;\n"
    "SELECT change_number INTO row_number FROM {numbers} WHERE owner_id = row_owner;\n"
    "IF row_number IS NOT NULL THEN\n"
    "  IF TG_OP = 'INSERT' THEN\n"
    "    IF NOT EXISTS (SELECT 1 FROM {versions} v WHERE v.id = NEW.id AND v.valid_to = "
    "row_number) THEN\n"
    "      INSERT INTO {versions} (version_owner, valid_to, row_absent, id) VALUES (row_owner, "
    "row_number, TRUE, NEW.id);\n"
    "    END IF;\n"
    "  ELSIF NOT EXISTS (SELECT 1 FROM {versions} v WHERE v.id = OLD.id AND v.valid_to = "
    "row_number) THEN\n"
    "    INSERT INTO {versions} (version_owner, valid_to, row_absent, {columns}) VALUES "
    "(row_owner, row_number, FALSE, {values});\n"
    "  END IF;\n"
    "END IF;\n"
    "IF TG_OP = 'DELETE' THEN RETURN OLD; END IF;\n"
    "RETURN NEW;\n"
    "END";
inline constexpr std::string_view POSTGRES_KEEP_VERSION_TRIGGER =
    "CREATE OR REPLACE TRIGGER {trigger} BEFORE INSERT OR UPDATE OR DELETE ON {table} FOR EACH "
    "ROW EXECUTE FUNCTION {function}()";

// A deleted owner takes its versions and change numbers along (`versions`: every version
// table); the trigger runs before the owner's records go (PostgreSQL cascades), so those keep
// no versions either.
inline constexpr std::string_view OWNER_DELETION_TRIGGER = "zavovez_users_drop_versions";
std::string owner_version_deletes_sql(std::string_view numbers, std::string_view history_numbers,
                                      std::span<const std::string> versions);
std::string create_sqlite_owner_deletion_trigger_sql(std::string_view users,
                                                     std::string_view deletes);
std::string postgres_owner_deletion_body(std::string_view deletes);
std::string create_postgres_owner_deletion_trigger_sql(std::string_view users,
                                                       std::string_view function);

}  // namespace zelmo::core
