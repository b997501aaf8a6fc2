#pragma once

#include <span>
#include <string>
#include <string_view>

#include "app/core/db/database_url.h"

// The statements that make what the web edition's processes share beside the data model:
// its tables, and on PostgreSQL the functions and triggers that mark each change of an
// owner's catalogue, or of its quotes, work orders and delivery notes, with the changing
// transaction.
//
// A change mark is written at commit, never before: the row triggers note (transaction,
// owner) in an unlogged table of pending marks, a row of the transaction's own, so two
// transactions never meet there; a deferred trigger on that table sets the owner's mark to
// the transaction when it commits, after taking the owner's kept-counts row (which every
// commit that changes a count takes at its end as well), so the commit-time locks come in one
// order. A transaction left open therefore holds no lock that another writer of the owner
// needs, and a reader sees the new mark exactly when it sees the change. A reader within a
// transaction that has changed the owner's rows finds its own pending mark and keeps nothing.
namespace zelmo::core {

// Per transaction and owner, the marks not yet applied (PostgreSQL).
inline constexpr std::string_view CATALOGUE_PENDING_MARKS_TABLE = "zavovez_catalogue_pending_marks";
inline constexpr std::string_view QUOTE_PENDING_MARKS_TABLE = "zavovez_quote_pending_marks";
// The deferred trigger of a pending-marks table is its name + this.
inline constexpr std::string_view PENDING_MARKS_APPLY_SUFFIX = "_applied";

struct SharedStateTable {
    std::string_view name;
    std::string_view columns;  // the column list of CREATE TABLE
    bool postgres_only = false;
    // Counts that a crash of PostgreSQL may lose: unlogged there, so a flood writes no WAL.
    bool unlogged = false;
};
// In the order they are made.
std::span<const SharedStateTable> shared_state_table_list();
std::string create_shared_state_table_sql(const SharedStateTable& table,
                                          const std::string& qualified_name, Dialect dialect);

// The bodies of the marking functions, without the line break each side that they are
// made with (postgres_function_differs). `pending`, `marks`, `counts` and `parameters` are
// qualified.
// An owner's row changed, or moved to another owner: both owners are noted.
std::string owner_change_mark_body(const std::string& pending);
// A curve point changed or moved to another parameter: the parameters' owners are noted.
std::string point_change_mark_body(const std::string& pending, const std::string& parameters);
// At commit: the pending row becomes the owner's mark.
std::string apply_pending_mark_body(const std::string& pending, const std::string& marks,
                                    const std::string& counts);
std::string create_apply_pending_mark_trigger_sql(const std::string& trigger,
                                                  const std::string& pending,
                                                  const std::string& function);
// "EXISTS (…)": the open transaction has noted a change of the owner (named :<owner>) in
// `pending`; false outside a writing transaction.
std::string own_pending_mark_sql(const std::string& pending, std::string_view owner);
// "EXISTS (…)": the trigger named :<name>_trigger is bound to the table named :<name>_table
// (qualified). Where a role could not make a marking trigger, its table's changes go
// unmarked, so a reader that trusts the marks asks this first.
std::string trigger_found_sql(std::string_view name);

std::string create_change_mark_function_sql(const std::string& function, const std::string& body);
std::string create_change_mark_trigger_sql(const std::string& trigger, const std::string& table,
                                           const std::string& function);

}  // namespace zelmo::core
