/*
 * Finds the documents that point at a given quote or delivery note, with one SQL text for all
 * kinds. The record type picks the table and the caller picks the link column, while owner and
 * target travel as bound values. The owner condition keeps other owners' documents out even if the
 * target id matches.
 */
#include "app/sales/document_link_queries.h"

#include <string>

#include <fmt/format.h>

#include "app/core/records/models.h"
#include "app/core/records/record_store.h"

namespace zelmo::sales {

namespace {

// The table name comes from the record's declaration, the link column from the caller's
// code; owner and target are bound.
constexpr std::string_view IDS_LINKED_TO =
    "SELECT id FROM {documents} WHERE owner_id = :owner_id AND {column} = :target";

}  // namespace

template <class R>
std::vector<core::RecordId> document_ids_linked_to(core::DbSession& session,
                                                   std::string_view link_column,
                                                   core::RecordId owner, core::RecordId target) {
    // Table and column names cannot be bound, so they are formatted in. With "quote_id" the
    // condition ends in "quote_id = :target"; the bound names have no braces and pass through fmt
    // unchanged.
    const std::string sql =
        fmt::format(fmt::runtime(IDS_LINKED_TO),
                    fmt::arg("documents", session.engine().table(core::record_table<R>().name)),
                    fmt::arg("column", link_column));
    std::vector<core::RecordId> ids;
    // A row without an integer id is listed as 0, not dropped; no rows give an empty vector.
    for (const auto& row : session.query(sql, {{"owner_id", owner}, {"target", target}}))
        ids.push_back(row.integer(0).value_or(0));
    return ids;
}

// The template's body is visible only here, so each record type used elsewhere needs its own
// instantiation, or linking fails.
template std::vector<core::RecordId> document_ids_linked_to<core::Invoice>(core::DbSession&,
                                                                           std::string_view,
                                                                           core::RecordId,
                                                                           core::RecordId);
template std::vector<core::RecordId> document_ids_linked_to<core::WorkOrder>(core::DbSession&,
                                                                             std::string_view,
                                                                             core::RecordId,
                                                                             core::RecordId);
template std::vector<core::RecordId> document_ids_linked_to<core::DeliveryNote>(core::DbSession&,
                                                                                std::string_view,
                                                                                core::RecordId,
                                                                                core::RecordId);

}  // namespace zelmo::sales
