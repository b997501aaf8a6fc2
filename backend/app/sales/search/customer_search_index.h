#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"

namespace zelmo::sales {

// The global search's customers. Their searched fields are enciphered, so a search has to
// look at every active customer's deciphered values; with a year of customers that is
// far too slow for each request. The match keys of the owner's active customers are
// therefore kept per process and brought up to date by each search: the customers' search
// marks (core/records/customer_keys.h), set by triggers with every write of a customer,
// name the customers changed since the keys were last read, and only those are read
// again, on SQLite and PostgreSQL alike. On PostgreSQL the marks are read from the oldest
// transaction running when the keys were last brought up to date; while one stays open
// (an operator's psql, a long import) that bound stands still, so the keys also name the
// writers (transactions) whose marks they have read, and a catch-up leaves those marks out:
// it reads only what committed since its own last catch-up. In a transaction that has
// written, or where the marks are not kept, the keys are read for the request and not kept.
// The keys lie in chunks that never change; a chunk searched before gets an index of its
// trigrams (key_text_matches.h), so a needle of three bytes or more looks only at the
// customers that hold all of its trigrams.

// The ids of the owner's active customers whose search values match the query
// (customer_matches), newest first: the global search's and the customer list's.
std::vector<core::RecordId> matching_customer_ids(core::DbSession& session, core::RecordId owner,
                                                  const std::string& query);

// How many owners' keys are kept at most (the least recently used go first).
inline constexpr std::size_t CUSTOMER_SEARCH_KEPT_OWNERS = 4;

}  // namespace zelmo::sales
