#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/db/engine.h"
#include "app/core/records/record_base.h"

namespace zelmo::core {

// The statements of the customers' name keys and search marks (customer_keys.*). Table
// names come from the declarations, every value is bound by name.

// A customer's stored name token and name key.
struct StoredCustomerName {
    RecordId id = 0;
    std::optional<std::string> name_token;
    std::optional<std::string> name_key;
};

// Up to `limit` customers after id `after`, by id; only those without a key when
// `unkeyed_only`.
std::vector<StoredCustomerName> customer_names_after(DbSession& session, RecordId after,
                                                     bool unkeyed_only, int limit);
void set_customer_name_key(DbSession& session, RecordId id, const std::string& key);
// The `limit` newest customers of all owners.
std::vector<StoredCustomerName> newest_customer_names(DbSession& session, int limit);

// The customers' table by its declared name (unqualified).
std::string customers_table_name();

// The changes of a row that set a search mark, and the trigger of each.
struct MarkEvent {
    std::string_view name, sql, row, transition;
};
inline constexpr MarkEvent MARK_EVENTS[] = {{"insert", "INSERT", "NEW", "NEW TABLE AS added"},
                                            {"update", "UPDATE", "NEW", "NEW TABLE AS added"},
                                            {"delete", "DELETE", "OLD", "OLD TABLE AS removed"}};

// A table whose rows set search marks, the customers' or the documents'
// (document_search_marks.h): the table and its marks' table (unqualified, from the
// declarations) and the marks' column of the row's id.
struct MarkedTable {
    std::string table;
    std::string marks;
    std::string_view key;
};
MarkedTable customer_marked_table();
std::string mark_trigger_name(const MarkedTable& marked, const MarkEvent& event);

// The DDL of the marks, filled in from the declarations, never from a request: the table
// and its index in the engine's dialect; SQLite's row trigger of an event (SQLite keeps a
// trigger's text as it stands, so a changed text is found and the trigger made again);
// PostgreSQL's function (qualified name, body and CREATE) and statement trigger of an event.
std::vector<std::string> search_marks_table_statements(const Engine& engine,
                                                       const MarkedTable& marked);
std::string create_sqlite_mark_trigger(const Engine& engine, const MarkedTable& marked,
                                       const MarkEvent& event);
std::string postgres_mark_function(const Engine& engine, const MarkedTable& marked);
std::string postgres_mark_body(const Engine& engine, const MarkedTable& marked);
std::string create_postgres_mark_function(const Engine& engine, const MarkedTable& marked);
std::string create_postgres_mark_trigger(const Engine& engine, const MarkedTable& marked,
                                         const MarkEvent& event);

// SQLite: one more than the owner's highest search mark.
std::int64_t next_customer_search_mark(DbSession& session, RecordId owner);
// PostgreSQL: the oldest transaction running now and this transaction's own id, if it has one.
struct PostgresHorizon {
    std::int64_t oldest_running = 0;
    bool has_transaction_id = false;
};
PostgresHorizon postgres_search_horizon(DbSession& session);
// The owner's customers marked with a change of at least `since`, in no set order.
std::vector<RecordId> customer_ids_marked_since(DbSession& session, RecordId owner,
                                                std::int64_t since);

}  // namespace zelmo::core
