#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"

// The statements of the document numbering, each limited to one owner.
namespace zelmo::sales {

// The numbers of the owner's records of R's table that begin with the prefix
// (R: Quote, WorkOrder, DeliveryNote or Invoice). With a limit only the first that
// many, the largest rest after the prefix first: by its length without leading zeros,
// then by its text, which orders rests of digits by their value; these begin with the
// prefix in its exact case, and an index of the table serves them in that order.
template <class R>
std::vector<std::string> document_numbers_with_prefix(core::DbSession& session,
                                                      core::RecordId owner, std::string_view prefix,
                                                      std::int64_t limit = 0);

// PostgreSQL: the transaction's advisory lock of one owner and document table, held until
// the transaction ends.
void take_numbering_lock(core::DbSession& session, std::int64_t owner_key, std::int64_t type_key);

// SQLite: runs a first statement, so a writing session's BEGIN IMMEDIATE takes the database's
// write lock now.
void begin_session_transaction(core::DbSession& session);

}  // namespace zelmo::sales
