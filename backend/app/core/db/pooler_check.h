#pragma once

#include <chrono>
#include <string>

#include "app/core/db/database_url.h"

namespace zelmo::core {

// The start's refusal of a connection pooler that hands the transactions of one client
// connection to different server connections (transaction or statement pooling): the
// statements prepared on a connection and its session settings would go astray there.
extern const char* const TRANSACTION_POOLER_REFUSAL;

// PostgreSQL only, before anything is served. Two connections of our own: the first prepares
// a statement and reads its server process; the second opens a transaction, so that a pooler
// in transaction mode gives it that server process (or another one) and keeps it; the first
// then runs its statement again. Behind session pooling (or none) the first connection keeps
// its own server process, so the statement is there and the process the same, and the second
// never shares it. Throws StartupError with TRANSACTION_POOLER_REFUSAL otherwise, also when
// the first connection's statement gets no answer within `wait` while the second holds its
// transaction (a pooler with one server connection). A server that cannot be reached is left
// to the steps after it, which fail with their own words.
void refuse_transaction_pooling(const EngineOptions& options,
                                std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace zelmo::core
