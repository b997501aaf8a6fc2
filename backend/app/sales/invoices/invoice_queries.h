#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"

// The reads and bulk updates of the invoice, work-order and delivery-note pages; every one
// is limited to one owner's records.
namespace zelmo::sales {

// The owner's record with this id, or no value (also for another owner's record).
template <class R>
std::optional<R> owner_document(core::DbSession& session, core::RecordId owner, core::RecordId id);

// All of the owner's records of the type, newest created_at first, with every field but of
// the details only the members `detail_members` (core::json_members).
template <class R>
std::vector<R> owner_documents_newest_first(core::DbSession& session, core::RecordId owner,
                                            std::span<const std::string_view> detail_members);

// One page of them, from `offset`, at most `limit`, with every field but of the details
// only the members `detail_members` (core::json_members), so a list reads no positions; and
// how many the owner has (the kept count, core/records/record_counts.h).
template <class R>
std::vector<R> owner_documents_page(core::DbSession& session, core::RecordId owner,
                                    std::size_t offset, std::size_t limit,
                                    std::span<const std::string_view> detail_members);
template <class R>
std::int64_t owner_document_count(core::DbSession& session, core::RecordId owner);

// The owner's documents `ids` (at most a page of them), read as owner_documents_page reads
// them, in the order of `ids`; ids of no document of the owner are left out.
template <class R>
std::vector<R> owner_documents_with_ids(core::DbSession& session, core::RecordId owner,
                                        std::span<const core::RecordId> ids,
                                        std::span<const std::string_view> detail_members);

// The owner's oldest work order made from this quote, or no value.
std::optional<core::WorkOrder> work_order_for_quote(core::DbSession& session, core::RecordId owner,
                                                    core::RecordId quote_id);

// Removes the delivery-note link from the owner's invoices made from the note; returns
// how many changed.
std::int64_t clear_invoice_delivery_links(core::DbSession& session, core::RecordId owner,
                                          core::RecordId delivery_note_id);

}  // namespace zelmo::sales
