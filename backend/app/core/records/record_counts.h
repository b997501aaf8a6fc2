#pragma once

// Counts are kept, not counted. The counts the pages show (the dashboard's, the totals and
// page numbers of the quote, customer and document lists, the active parameters the parameter
// index checks) are read from `zavovez_owner_counts`, one row per owner, kept by triggers on the
// counted tables in the transaction of every insert, delete and change of `is_active` (one
// statement template per dialect; a start remakes a trigger or function whose text differs and
// sets any count that differs from a real count, one statement per list). On PostgreSQL
// statement triggers see the changed rows as transition tables and add them to the
// transaction's row of the unlogged `zavovez_owner_count_changes`; a deferred trigger adds that
// row to the owner's counts at commit, so the owner's counts row is the last lock a transaction
// takes and joins no lock cycle; a reader adds its own transaction's row. A search still counts
// its matches.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"

namespace zelmo::core {

// The table of the kept counts, one row per owner.
inline constexpr std::string_view OWNER_COUNTS_TABLE = "zavovez_owner_counts";

// The counts the pages show (the dashboard, the list totals and their page numbers) are
// kept per owner instead of counted on every view: database triggers on the counted tables
// change the owner's row of `zavovez_owner_counts` in the transaction of every insert,
// delete and (for parameters and customers) change of `is_active`, whichever code or
// engine writes. On PostgreSQL a statement adds its changes to the transaction's own row
// of `zavovez_owner_count_changes`, and a deferred trigger adds that row to the owner's
// counts at commit: the owner's counts row is then locked last, after every lock the
// transaction takes, so it serialises one owner's commits without joining a lock cycle.

// One kept count, by its column in `zavovez_owner_counts`.
enum class KeptList {
    active_parameters,
    active_customers,
    quotes,
    work_orders,
    delivery_notes,
    invoices
};

struct OwnerCounts {
    std::int64_t active_parameters = 0;
    std::int64_t active_customers = 0;
    std::int64_t quotes = 0;
    std::int64_t work_orders = 0;
    std::int64_t delivery_notes = 0;
    std::int64_t invoices = 0;
};

// Creates the counts tables and triggers of both dialects when missing (a trigger or
// function whose text differs from today's is made again), then repairs the counts from a
// real count where they differ. Runs at start, after the data model's tables.
void ensure_record_counts(Engine& engine);

// Compares every owner's kept counts with a real count, one statement per list, and sets
// those that differ (on PostgreSQL under a table lock that holds the commits of other
// processes back meanwhile). Returns the number of counts that were set.
std::int64_t repair_record_counts(Engine& engine);

// The owner's kept counts as this transaction sees them (its own changes included).
OwnerCounts owner_counts(DbSession& session, RecordId owner);
// The same statement with more scalar columns after the counts (`more_columns`, whose
// placeholders `more_values` binds by name; `:owner` is taken), so a page reads them in the same
// round trip; `row` receives the whole row, the more columns from index OWNER_COUNT_COLUMNS on.
inline constexpr std::size_t OWNER_COUNT_COLUMNS = 6;
OwnerCounts owner_counts_with(DbSession& session, RecordId owner, std::string_view more_columns,
                              NamedValues more_values, SqlRow& row);
std::int64_t owner_count(DbSession& session, RecordId owner, KeptList list);

// The same count as a scalar SQL expression, for a statement that reads it together with
// other values. It names the owner as `:<placeholder>`, bound by name.
std::string kept_count_sql(Engine& engine, KeptList list, std::string_view placeholder);

// The real count, for tests and the repair.
std::int64_t counted_records(DbSession& session, RecordId owner, KeptList list);

// The tables of the counts beside the data model's.
const std::vector<std::string>& record_count_tables(Dialect dialect);

}  // namespace zelmo::core
