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
constexpr std::string_view OWNER_TABLE_ADVISORY_LOCK =
    "SELECT 1 FROM pg_advisory_xact_lock(:owner_key, :type_key)";
constexpr std::string_view FIRST_STATEMENT = "SELECT 1";

}  // namespace

template <class R>
std::vector<std::string> document_numbers_with_prefix(core::DbSession& session,
                                                      core::RecordId owner,
                                                      std::string_view prefix) {
    std::vector<std::string> numbers;
    const std::string sql =
        fmt::format(fmt::runtime(OWNER_NUMBERS_WITH_PREFIX),
                    fmt::arg("documents", session.engine().table(core::record_table<R>().name)));
    for (const auto& row : session.query(sql, {owner, core::escape_like(prefix) + "%"}))
        if (auto number = row.text(0)) numbers.push_back(std::move(*number));
    return numbers;
}

template std::vector<std::string> document_numbers_with_prefix<core::Quote>(core::DbSession&,
                                                                            core::RecordId,
                                                                            std::string_view);
template std::vector<std::string> document_numbers_with_prefix<core::WorkOrder>(core::DbSession&,
                                                                                core::RecordId,
                                                                                std::string_view);
template std::vector<std::string> document_numbers_with_prefix<core::DeliveryNote>(
    core::DbSession&, core::RecordId, std::string_view);
template std::vector<std::string> document_numbers_with_prefix<core::Invoice>(core::DbSession&,
                                                                              core::RecordId,
                                                                              std::string_view);

void take_numbering_lock(core::DbSession& session, std::int64_t owner_key, std::int64_t type_key) {
    session.query_one(std::string(OWNER_TABLE_ADVISORY_LOCK), {owner_key, type_key});
}

void begin_session_transaction(core::DbSession& session) {
    session.query_one(std::string(FIRST_STATEMENT));
}

}  // namespace zelmo::sales
