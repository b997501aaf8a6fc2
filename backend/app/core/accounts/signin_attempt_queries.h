#pragma once

#include <optional>
#include <string>

#include "app/core/db/engine.h"

// The statements of the shared sign-in counts (zavovez_signin_attempts): one row a rule
// ("name" or "address") and key; times are seconds since the epoch, 0 for none.
namespace zelmo::core {

struct StoredAttemptCounts {
    int failures = 0;
    int pending = 0;
    double pending_since = 0;
    double last_failure = 0;
    double blocked_until = 0;
    bool refusal_told = false;
};

// PostgreSQL's clock now, shared by every process that serves the database.
double database_clock_seconds(DbSession& session);
// Makes the row of the rule and key, unless it is there, and reads it; on PostgreSQL the
// row stays locked until the transaction ends. No value only if the row could not be read.
std::optional<StoredAttemptCounts> lock_attempt_counts(DbSession& session, const std::string& rule,
                                                       const std::string& key);
// Stores the counts in the row of the rule and key.
void store_attempt_counts(DbSession& session, const std::string& rule, const std::string& key,
                          const StoredAttemptCounts& counts);
// Drops the row of the rule and key.
void drop_attempt_counts(DbSession& session, const std::string& rule, const std::string& key);
// Drops the rows of the rule quiet since `quiet_before` whose checks in progress, if any,
// began before `stale_before`.
void drop_quiet_attempt_counts(DbSession& session, const std::string& rule, double quiet_before,
                               double stale_before);
// Drops the rows of the rule whose key does not begin with `kept_prefix`.
void drop_attempt_counts_not_prefixed(DbSession& session, const std::string& rule,
                                      const std::string& kept_prefix);

}  // namespace zelmo::core
