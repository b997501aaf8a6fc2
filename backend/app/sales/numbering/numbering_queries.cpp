/*
 * Holds the SQL behind next_number: the statements that open or lock its transaction and the
 * reading of an owner's numbers under a prefix. The lock or first statement has to come before the
 * numbers are read, otherwise two creations could see the same highest number. The read has a
 * limited form, largest first, and an unlimited one for when the limited rows hold no usable
 * sequence.
 */
#include "app/sales/numbering/numbering_queries.h"

#include <fmt/format.h>

#include "app/core/db/database_url.h"
#include "app/core/records/record_store.h"

namespace zelmo::sales {

namespace {

// The table name comes from the record's declaration; the prefix is bound.
constexpr std::string_view OWNER_NUMBERS_WITH_PREFIX =
    "SELECT number FROM {documents} WHERE owner_id = :owner_id AND number LIKE :pattern"
    " ESCAPE '\\'";
// The same, the largest rests first, as the numbering index of the documents' table
// holds them: the prefix compared whole (only the exact prefix counts) and the positions
// written as numbers, so that the statement's expressions are the index's.
std::string owner_largest_numbers_with_prefix(std::string_view documents,
                                              std::size_t prefix_length) {
    // SQL counts positions from 1, so after a prefix of 7 characters the rest starts at 8.
    const std::string rest = fmt::format("SUBSTR(number, {})", prefix_length + 1);
    // Length goes before text because text alone would put 9999 above 10000; stripping the zeros
    // lets 0999 count as three digits. A rest that is not all digits is sorted along too, so the
    // first row need not be a usable number.
    return fmt::format(
        "SELECT number FROM {} WHERE owner_id = :owner_id AND SUBSTR(number, 1, {}) = :prefix"
        " ORDER BY LENGTH(LTRIM({}, '0')) DESC, LTRIM({}, '0') DESC LIMIT :limit",
        documents, prefix_length, rest, rest);
}
// PostgreSQL holds this lock until the transaction commits or rolls back, so there is no unlock
// statement.
constexpr std::string_view OWNER_TABLE_ADVISORY_LOCK =
    "SELECT 1 FROM pg_advisory_xact_lock(:owner_key, :type_key)";
constexpr std::string_view FIRST_STATEMENT = "SELECT 1";

}  // namespace

// A limit above 0 returns at most that many numbers, largest first; 0 or less returns them all in
// no set order.
template <class R>
std::vector<std::string> document_numbers_with_prefix(core::DbSession& session,
                                                      core::RecordId owner, std::string_view prefix,
                                                      std::int64_t limit) {
    std::vector<std::string> numbers;
    const std::string documents = session.engine().table(core::record_table<R>().name);
    std::string sql;
    core::NamedValues params{{"owner_id", owner}};
    if (limit > 0) {
        sql = owner_largest_numbers_with_prefix(documents, prefix.size());
        params.add("prefix", std::string(prefix));
        params.add("limit", limit);
    } else {
        sql =
            fmt::format(fmt::runtime(OWNER_NUMBERS_WITH_PREFIX), fmt::arg("documents", documents));
        // The percent sign is added after the escaping, so it stays a wildcard while such
        // characters in the prefix are matched literally.
        params.add("pattern", core::escape_like(prefix) + "%");
    }
    // Rows whose number is null are skipped.
    for (const auto& row : session.query(sql, params))
        if (auto number = row.text(0)) numbers.push_back(std::move(*number));
    return numbers;
}

// The template body is visible in this source file alone, so a further record type needs its own
// instantiation here or the program does not link.
template std::vector<std::string> document_numbers_with_prefix<core::Quote>(core::DbSession&,
                                                                            core::RecordId,
                                                                            std::string_view,
                                                                            std::int64_t);
template std::vector<std::string> document_numbers_with_prefix<core::WorkOrder>(core::DbSession&,
                                                                                core::RecordId,
                                                                                std::string_view,
                                                                                std::int64_t);
template std::vector<std::string> document_numbers_with_prefix<core::DeliveryNote>(core::DbSession&,
                                                                                   core::RecordId,
                                                                                   std::string_view,
                                                                                   std::int64_t);
template std::vector<std::string> document_numbers_with_prefix<core::Invoice>(core::DbSession&,
                                                                              core::RecordId,
                                                                              std::string_view,
                                                                              std::int64_t);

// Waits while another transaction holds the same pair of keys; different owners or tables do not
// block each other unless their keys coincide.
void take_numbering_lock(core::DbSession& session, std::int64_t owner_key, std::int64_t type_key) {
    session.query_one(std::string(OWNER_TABLE_ADVISORY_LOCK),
                      {{"owner_key", owner_key}, {"type_key", type_key}});
}

// The result is of no interest: running a statement is what makes the session begin its
// transaction. The caller checks for a writing session first.
void begin_session_transaction(core::DbSession& session) {
    session.query_one(std::string(FIRST_STATEMENT));
}

}  // namespace zelmo::sales
