#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/db/database_url.h"
#include "app/core/records/record_base.h"

namespace zelmo::core {

class DbSession;
class Engine;

// How customers are matched by name or e-mail: match_key (so "MÜLLER ", "müller" and
// "mu\u0308ller" are one key, and so are "STRASSE" and "Straße").
std::string customer_match_key(std::string_view text);

// The stored key of a customer's name (column name_key): the keyed digest of its match
// key, marked with the match key's version. The name itself stays enciphered; a match by name reads
// only the rows of its key.
std::string customer_name_key(std::string_view name);

// Gives every customer row without a name key its key, in batches, and makes all keys
// anew when a sample of the stored ones does not fit the installed data key or the
// current match key. Run at
// start-up once the column exists; a second run changes nothing.
void refresh_customer_name_keys(Engine& engine);

// The customers' search marks: one row per customer that was ever written
// (`zavovez_customer_search_marks`: customer, owner, change), set by triggers in the
// transaction of every insert, change and delete of a customer, whichever code writes it.
// A process that keeps match keys of an owner's customers reads the marks set since it
// last looked and reads again only those customers. The change is, on SQLite, one more
// than the owner's highest (one writer at a time, so in commit order); on PostgreSQL the
// writing transaction's id, and everything a snapshot cannot see yet has a change of at
// least the snapshot's oldest running transaction.
inline constexpr std::string_view CUSTOMER_SEARCH_MARKS_TABLE = "zavovez_customer_search_marks";
// The tables of every search mark: the customers' and the documents'
// (document_search_marks.h).
const std::vector<std::string>& customer_search_mark_tables(Dialect dialect);

// Creates the marks table and its triggers when missing (an SQLite trigger or a PostgreSQL
// function whose text differs is made again). Runs at start, after the data model's tables.
void ensure_customer_search_marks(Engine& engine);

// Whether the marks are kept on this database (the triggers were found; a role that may
// not make them leaves them missing). Asked of the catalogue until found, once per engine.
bool customer_search_marks_kept(DbSession& session);

// The lowest change the next look at the marks has to read, taken before this
// transaction reads any customer: on SQLite one more than the owner's highest change, on
// PostgreSQL the oldest transaction still running. None once this transaction has
// written (what it sees may still be rolled back).
std::optional<std::int64_t> customer_search_marks_horizon(DbSession& session, RecordId owner);

// The customers of the owner marked with a change of at least `since`, by id.
std::vector<RecordId> customers_marked_since(DbSession& session, RecordId owner,
                                             std::int64_t since);

}  // namespace zelmo::core
