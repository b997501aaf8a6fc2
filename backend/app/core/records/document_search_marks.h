#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/records/record_base.h"

namespace zelmo::core {

class DbSession;
class Engine;
struct MarkedTable;

// A table's search marks (customer_key_queries.h), the customers' or the documents': made
// as ensure_document_search_marks makes the documents'; found when every trigger is there.
void ensure_search_marks(Engine& engine, const MarkedTable& marked);
bool search_mark_triggers_found(DbSession& session, const MarkedTable& marked);

// The documents' search marks, as the customers' (customer_keys.h): for each of the tables
// `DOCUMENT_SEARCH_MARKED` one marks table `<table>_search_marks` (document, owner,
// change), set by triggers in the transaction of every insert, change and delete of a
// document, whichever code or process writes it. A process that keeps match keys of an
// owner's documents reads the marks set since it last looked and reads again only those
// documents. The change is, on SQLite, one more than the owner's highest in that table;
// on PostgreSQL the writing transaction's id.
inline constexpr std::string_view DOCUMENT_SEARCH_MARKED[] = {
    "zavovez_quotes", "zavovez_work_orders", "zavovez_delivery_notes", "zavovez_invoices"};
std::string document_search_marks_table(std::string_view documents);
std::vector<std::string> document_search_mark_tables();

// Creates the marks tables and their triggers when missing (an SQLite trigger or a
// PostgreSQL function whose text differs is made again); a role that may not make them
// leaves them missing. Runs at start, after the data model's tables.
void ensure_document_search_marks(Engine& engine);

// Whether the marks of the documents' table (unqualified) are kept on this database: its
// triggers were found. Asked of the catalogue until found, once per engine and table.
bool document_search_marks_kept(DbSession& session, std::string_view documents);

// The lowest change the next look at the table's marks has to read, taken before this
// transaction reads any of the documents: on SQLite one more than the owner's highest
// change, on PostgreSQL the oldest transaction still running. None once this transaction
// has written (what it sees may still be rolled back).
std::optional<std::int64_t> document_search_marks_horizon(DbSession& session,
                                                          std::string_view documents,
                                                          RecordId owner);

// The owner's documents marked with a change of at least `since` by a writer other than
// those in `read`, each with its change, in no set order.
struct DocumentMark {
    RecordId document = 0;
    std::int64_t change = 0;
};
std::vector<DocumentMark> document_marks_since_besides(DbSession& session,
                                                       std::string_view documents, RecordId owner,
                                                       std::int64_t since,
                                                       std::span<const std::int64_t> read);

}  // namespace zelmo::core
