/*
 * Reads sales documents for one owner and clears the links from invoices to a delivery note. List
 * reads go through one helper that loads the plain columns as a record and fills its details with
 * just the requested members, while single reads load the whole record. Callers choose between the
 * whole list, a page by offset, or a set of ids whose order is kept. Each function takes the
 * owner's id and limits its result or change to that owner. None of them commits.
 */
#include "app/sales/invoices/invoice_queries.h"

#include <algorithm>
#include <array>
#include <string>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>

#include "app/core/db/bound_list.h"
#include "app/core/db/named_values.h"
#include "app/core/records/record_counts.h"
#include "app/core/records/record_store.h"
#include "app/core/values/json_text.h"
#include "app/sales/list_order_queries.h"

namespace zelmo::sales {

namespace {

// The id breaks ties between equal creation times. Without it such documents could change places
// between two queries, and a page could repeat one and leave out another.
constexpr std::string_view BY_OWNER_NEWEST_FIRST_PAGE =
    "owner_id = :owner_id ORDER BY created_at DESC, id DESC LIMIT :limit OFFSET :offset";
// By the primary key (the unary plus keeps SQLite off the owner index).
constexpr std::string_view OWNER_AMONG = "+owner_id = :owner_id AND id IN ";
// Should a quote have several work orders, the one with the lowest id is taken each time.
constexpr std::string_view WORK_ORDER_OF_QUOTE =
    "owner_id = :owner_id AND quote_id = :quote_id ORDER BY id LIMIT 1";
// Every column of the kind but its details, which a list reads as text for a few members.
constexpr std::array<std::string_view, 10> INVOICE_COLUMNS{
    "owner_id",        "quote_id",           "delivery_note_id", "customer_id",
    "number",          "customer_encrypted", "title_encrypted",  "status_encrypted",
    "total_encrypted", "currency_encrypted"};
// The array sizes are written out: a further column needs a larger size, or the code does not
// compile, and a size that is too large leaves an empty column name at the end.
constexpr std::array<std::string_view, 7> WORK_ORDER_COLUMNS{
    "owner_id",           "quote_id",        "customer_id",     "number",
    "customer_encrypted", "title_encrypted", "status_encrypted"};
constexpr std::array<std::string_view, 5> DELIVERY_NOTE_COLUMNS{
    "owner_id", "quote_id", "number", "customer_encrypted", "title_encrypted"};
// Kept out of the lists above because it is fetched as text beside the record and not as part of
// it.
constexpr std::string_view DETAILS_COLUMN = "details_encrypted";

// The last branch takes every type that is neither an invoice nor a work order, so a new record
// type needs its own branch or it would be read with the delivery note's columns.
template <class R>
std::span<const std::string_view> columns_without_details() {
    if constexpr (std::is_same_v<R, core::Invoice>)
        return INVOICE_COLUMNS;
    else if constexpr (std::is_same_v<R, core::WorkOrder>)
        return WORK_ORDER_COLUMNS;
    else
        return DELIVERY_NOTE_COLUMNS;
}

// The documents `where` selects, with every column but the details and of the details
// only the members `detail_members`.
template <class R>
std::vector<R> documents_with_detail_members(core::DbSession& session, std::string_view where,
                                             const core::NamedValues& values,
                                             std::span<const std::string_view> detail_members) {
    // The condition may carry its own ORDER BY and LIMIT, and the rows keep the order in which the
    // query gives them.
    auto rows = core::find_record_columns_and_text<R>(session, columns_without_details<R>(),
                                                      DETAILS_COLUMN, where, values);
    std::vector<R> documents;
    documents.reserve(rows.size());
    for (auto& row : rows) {
        // The record comes without its details, so they are set here from the text. They hold only
        // the requested members: a record from a list must not be saved back, or the other members
        // would be lost.
        row.record.details = core::json_members(row.text, detail_members);
        documents.push_back(std::move(row.record));
    }
    return documents;
}

// The table's name comes from the record's declaration.
constexpr std::string_view CLEAR_DELIVERY_LINKS =
    "UPDATE {invoices} SET delivery_note_id = NULL WHERE owner_id = :owner_id AND "
    "delivery_note_id = :note_id";

}  // namespace

// A document of another owner gives the same empty result as a missing one, so a caller's 404 does
// not reveal that the id exists.
template <class R>
std::optional<R> owner_document(core::DbSession& session, core::RecordId owner, core::RecordId id) {
    auto record = core::find_record<R>(session, id);
    if (!record || record->owner_id != owner) return std::nullopt;
    return record;
}

// Reads all of the owner's documents without a limit, so the cost grows with their number; the
// paged variant below is bounded.
template <class R>
std::vector<R> owner_documents_newest_first(core::DbSession& session, core::RecordId owner,
                                            std::span<const std::string_view> detail_members) {
    return documents_with_detail_members<R>(session, OWNER_NEWEST_FIRST, {{"owner_id", owner}},
                                            detail_members);
}

// The offset counts documents, not pages: offset 20 with limit 10 gives the 21st to the 30th
// newest.
template <class R>
std::vector<R> owner_documents_page(core::DbSession& session, core::RecordId owner,
                                    std::size_t offset, std::size_t limit,
                                    std::span<const std::string_view> detail_members) {
    return documents_with_detail_members<R>(session, BY_OWNER_NEWEST_FIRST_PAGE,
                                            {{"owner_id", owner},
                                             {"limit", static_cast<std::int64_t>(limit)},
                                             {"offset", static_cast<std::int64_t>(offset)}},
                                            detail_members);
}

// A query with IN promises no order, and several batches have none between them, so the documents
// are collected by id first and then put in the order of `ids`. For the ids 9, 4, 7, where 4 is
// gone or belongs to someone else, the result is 9, 7. An empty list runs no query.
template <class R>
std::vector<R> owner_documents_with_ids(core::DbSession& session, core::RecordId owner,
                                        std::span<const core::RecordId> ids,
                                        std::span<const std::string_view> detail_members) {
    std::unordered_map<core::RecordId, R> found;
    // One query per batch keeps the number of bound values in a statement limited; one id more
    // than BOUND_LIST_BATCH leads to a second query.
    for (std::size_t start = 0; start < ids.size(); start += core::BOUND_LIST_BATCH) {
        // Made anew for each batch, so that the ids of an earlier batch are not bound again. The
        // list call below receives it to add its ids, so the condition has to be built before the
        // query runs.
        core::NamedValues values{{"owner_id", owner}};
        const std::string where = std::string(OWNER_AMONG) + "(" +
                                  core::bound_list("i", core::bound_batch(ids, start), values) +
                                  ")";
        for (auto& document :
             documents_with_detail_members<R>(session, where, values, detail_members)) {
            // Read before the document is moved, because the order in which the arguments of
            // emplace are evaluated is not fixed.
            const core::RecordId id = document.id;
            found.emplace(id, std::move(document));
        }
    }
    std::vector<R> ordered;
    ordered.reserve(found.size());
    // Each hit is moved out of the map, so `ids` must not name a document twice: the second place
    // would receive a record that has already been emptied.
    for (const core::RecordId id : ids)
        if (auto hit = found.find(id); hit != found.end())
            ordered.push_back(std::move(hit->second));
    return ordered;
}

// Takes the kept count of the matching list instead of counting rows. As above, the last branch
// stands for every other type.
template <class R>
std::int64_t owner_document_count(core::DbSession& session, core::RecordId owner) {
    if constexpr (std::is_same_v<R, core::Invoice>)
        return core::owner_count(session, owner, core::KeptList::invoices);
    else if constexpr (std::is_same_v<R, core::WorkOrder>)
        return core::owner_count(session, owner, core::KeptList::work_orders);
    else
        return core::owner_count(session, owner, core::KeptList::delivery_notes);
}

// The templates are defined in this source file, so only the combinations listed from here on can
// be used elsewhere. A new record type needs a line for each function it calls.
template std::optional<core::Quote> owner_document(core::DbSession&, core::RecordId,
                                                   core::RecordId);
template std::optional<core::Invoice> owner_document(core::DbSession&, core::RecordId,
                                                     core::RecordId);
template std::optional<core::WorkOrder> owner_document(core::DbSession&, core::RecordId,
                                                       core::RecordId);
template std::optional<core::DeliveryNote> owner_document(core::DbSession&, core::RecordId,
                                                          core::RecordId);
template std::vector<core::Invoice> owner_documents_newest_first(core::DbSession&, core::RecordId,
                                                                 std::span<const std::string_view>);

template std::vector<core::Invoice> owner_documents_page(core::DbSession&, core::RecordId,
                                                         std::size_t, std::size_t,
                                                         std::span<const std::string_view>);
template std::vector<core::WorkOrder> owner_documents_page(core::DbSession&, core::RecordId,
                                                           std::size_t, std::size_t,
                                                           std::span<const std::string_view>);
template std::vector<core::DeliveryNote> owner_documents_page(core::DbSession&, core::RecordId,
                                                              std::size_t, std::size_t,
                                                              std::span<const std::string_view>);
template std::vector<core::Invoice> owner_documents_with_ids(core::DbSession&, core::RecordId,
                                                             std::span<const core::RecordId>,
                                                             std::span<const std::string_view>);
template std::vector<core::WorkOrder> owner_documents_with_ids(core::DbSession&, core::RecordId,
                                                               std::span<const core::RecordId>,
                                                               std::span<const std::string_view>);
template std::vector<core::DeliveryNote> owner_documents_with_ids(
    core::DbSession&, core::RecordId, std::span<const core::RecordId>,
    std::span<const std::string_view>);
// The type is named here because it appears in neither the parameters nor the result, so the
// compiler could not deduce it as it does above.
template std::int64_t owner_document_count<core::Invoice>(core::DbSession&, core::RecordId);
template std::int64_t owner_document_count<core::WorkOrder>(core::DbSession&, core::RecordId);
template std::int64_t owner_document_count<core::DeliveryNote>(core::DbSession&, core::RecordId);

// Gives no value when the quote has no work order. The query returns at most one record, which is
// moved out of the list.
std::optional<core::WorkOrder> work_order_for_quote(core::DbSession& session, core::RecordId owner,
                                                    core::RecordId quote_id) {
    auto found = core::find_records<core::WorkOrder>(session, WORK_ORDER_OF_QUOTE,
                                                     {{"owner_id", owner}, {"quote_id", quote_id}});
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

// The owner is part of the condition, so another owner's invoices keep their links even if they
// name the same note. The caller commits, which lets the change share a transaction with the
// deletion of the note.
std::int64_t clear_invoice_delivery_links(core::DbSession& session, core::RecordId owner,
                                          core::RecordId delivery_note_id) {
    const std::string invoices = session.engine().table(core::record_table<core::Invoice>().name);
    // Only the table name is formatted into the statement; the ids are bound as values. The result
    // is what the session reports for the update.
    return session.execute(
        fmt::format(fmt::runtime(CLEAR_DELIVERY_LINKS), fmt::arg("invoices", invoices)),
        {{"owner_id", owner}, {"note_id", delivery_note_id}});
}

}  // namespace zelmo::sales
