#pragma once

#include <string_view>
#include <vector>

#include "app/core/db/engine.h"
#include "app/core/records/document_records.h"
#include "app/sales/document_link_queries.h"

namespace zelmo::sales {

// The link columns of the documents that point at a quote or a delivery note.
inline constexpr std::string_view QUOTE_LINK = "quote_id";
inline constexpr std::string_view DELIVERY_NOTE_LINK = "delivery_note_id";

// The ids of the owner's documents of class R whose link column names the target, in the
// database's order. The history writers reach them through the links registered at
// assembly (register_document_links), as the calculation layer names no sales table.
template <class R, const std::string_view& Link>
std::vector<core::RecordId> linked_document_ids(core::DbSession& session, core::RecordId owner,
                                                core::RecordId target) {
    return document_ids_linked_to<R>(session, Link, owner, target);
}

inline constexpr auto invoice_ids_with_quote = &linked_document_ids<core::Invoice, QUOTE_LINK>;
inline constexpr auto work_order_ids_with_quote = &linked_document_ids<core::WorkOrder, QUOTE_LINK>;
inline constexpr auto delivery_note_ids_with_quote =
    &linked_document_ids<core::DeliveryNote, QUOTE_LINK>;
inline constexpr auto invoice_ids_with_delivery_note =
    &linked_document_ids<core::Invoice, DELIVERY_NOTE_LINK>;

// Hands the four queries above to the history writers.
void register_document_links();

}  // namespace zelmo::sales
