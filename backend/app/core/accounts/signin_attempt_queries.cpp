/*
 * Reads and changes the rows of the sign-in count table through statements whose table name and
 * lock clause are filled in for the database in use. A caller takes a row with
 * lock_attempt_counts, works on the counts in memory, then stores or drops the row in the same
 * transaction; two further deletes sweep a whole rule. No function here commits, so the caller's
 * transaction decides whether the changes last.
 */
#include "app/core/accounts/signin_attempt_queries.h"

#include <string_view>

#include <fmt/format.h>

namespace zelmo::core {

namespace {

constexpr std::string_view ATTEMPTS_TABLE = "zavovez_signin_attempts";

// clock_timestamp() gives the moment of the call, whereas now() would stay at the start of the
// transaction.
constexpr std::string_view DATABASE_CLOCK_SECONDS =
    "SELECT EXTRACT(EPOCH FROM clock_timestamp())::float8";
// FOR UPDATE can lock only a row that exists, so the row is made first; DO NOTHING lets two first
// attempts for one key meet without an error.
constexpr std::string_view MAKE_ATTEMPT_ROW =
    "INSERT INTO {attempts} (rule, key) VALUES (:rule, :key) ON CONFLICT (rule, key) DO NOTHING";
// `{lock}` is " FOR UPDATE" on PostgreSQL; SQLite's writing transaction holds the whole file.
constexpr std::string_view ATTEMPT_ROW =
    "SELECT failures, pending, pending_since, last_failure, blocked_until, refusal_told FROM "
    "{attempts} WHERE rule = :rule AND key = :key{lock}";
constexpr std::string_view STORE_ATTEMPT_ROW =
    "UPDATE {attempts} SET failures = :failures, pending = :pending, pending_since = "
    ":pending_since, last_failure = :last_failure, blocked_until = :blocked_until, refusal_told "
    "= :refusal_told WHERE rule = :rule AND key = :key";
constexpr std::string_view DROP_ATTEMPT_ROW =
    "DELETE FROM {attempts} WHERE rule = :rule AND key = :key";
constexpr std::string_view DROP_QUIET_ATTEMPT_ROWS =
    "DELETE FROM {attempts} WHERE rule = :rule AND last_failure < :quiet AND blocked_until < "
    ":quiet AND (pending = 0 OR pending_since < :stale)";
constexpr std::string_view DROP_ATTEMPT_ROWS_NOT_PREFIXED =
    "DELETE FROM {attempts} WHERE rule = :rule AND key NOT LIKE :kept";

// Fills in only the table name and the lock clause; rule, key and counts travel as bound
// parameters. A text without `{lock}` leaves that argument unused, which fmt allows.
std::string statement(DbSession& session, std::string_view text) {
    const bool postgres = session.dialect() == Dialect::postgresql;
    return fmt::format(fmt::runtime(text),
                       fmt::arg("attempts", session.engine().table(ATTEMPTS_TABLE)),
                       fmt::arg("lock", postgres ? " FOR UPDATE" : ""));
}

}  // namespace

double database_clock_seconds(DbSession& session) {
    const auto row = session.query_one(DATABASE_CLOCK_SECONDS);
    return row ? row->number(0).value_or(0) : 0;
}

std::optional<StoredAttemptCounts> lock_attempt_counts(DbSession& session, const std::string& rule,
                                                       const std::string& key) {
    session.execute(statement(session, MAKE_ATTEMPT_ROW), {{"rule", rule}, {"key", key}});
    const auto row =
        session.query_one(statement(session, ATTEMPT_ROW), {{"rule", rule}, {"key", key}});
    if (!row) return std::nullopt;
    // A null column reads as zero or false, the same as a fresh row.
    return StoredAttemptCounts{.failures = static_cast<int>(row->integer(0).value_or(0)),
                               .pending = static_cast<int>(row->integer(1).value_or(0)),
                               .pending_since = row->number(2).value_or(0),
                               .last_failure = row->number(3).value_or(0),
                               .blocked_until = row->number(4).value_or(0),
                               .refusal_told = row->flag(5).value_or(false)};
}

void store_attempt_counts(DbSession& session, const std::string& rule, const std::string& key,
                          const StoredAttemptCounts& counts) {
    // This is an update only: without a row it changes nothing, so lock_attempt_counts has to come
    // first in the same transaction.
    session.execute(statement(session, STORE_ATTEMPT_ROW),
                    {{"failures", std::int64_t{counts.failures}},
                     {"pending", std::int64_t{counts.pending}},
                     {"pending_since", counts.pending_since},
                     {"last_failure", counts.last_failure},
                     {"blocked_until", counts.blocked_until},
                     {"refusal_told", counts.refusal_told},
                     {"rule", rule},
                     {"key", key}});
}

void drop_attempt_counts(DbSession& session, const std::string& rule, const std::string& key) {
    session.execute(statement(session, DROP_ATTEMPT_ROW), {{"rule", rule}, {"key", key}});
}

void drop_quiet_attempt_counts(DbSession& session, const std::string& rule, double quiet_before,
                               double stale_before) {
    // With quiet 9100 and stale 9880, a row last failed and blocked before 9100 still stays if its
    // pending check began at 9900.
    session.execute(statement(session, DROP_QUIET_ATTEMPT_ROWS),
                    {{"rule", rule}, {"quiet", quiet_before}, {"stale", stale_before}});
}

void drop_attempt_counts_not_prefixed(DbSession& session, const std::string& rule,
                                      const std::string& kept_prefix) {
    // The prefix becomes a LIKE pattern, so a "%" or "_" inside it would act as a wildcard.
    session.execute(statement(session, DROP_ATTEMPT_ROWS_NOT_PREFIXED),
                    {{"rule", rule}, {"kept", kept_prefix + "%"}});
}

}  // namespace zelmo::core
