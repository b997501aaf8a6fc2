#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"

namespace zelmo::sales {

// The searched documents (quotes, work orders, delivery notes, invoices). Their searched
// fields are enciphered, so a match has to look at every document's deciphered values;
// deciphering a year of documents for each request is far too slow. The match keys of an
// owner's documents of one kind are therefore kept per process, with each document's
// stamp (owner_document_stamps: on PostgreSQL the row version's transaction, on SQLite
// the number and the ends of the searched tokens, all of which every write makes anew).
// A search reads the stamps of the owner's documents in list order and deciphers only the
// documents whose stamp is new, so the keys always hold exactly the values its own
// snapshot sees, whichever process or transaction wrote them. On SQLite, where one process
// writes, keys read under the same count of writing commits are used without reading the
// stamps at all; on PostgreSQL, keys read with the owner's document mark are used while a
// snapshot reads the same mark (search_queries.h: owner_document_mark). Then only the
// page's documents are read.

// The ids of the owner's documents of kind R whose search texts match the query as
// text_matches matches them (an empty query: all of them), newest first. R is core::Quote,
// core::WorkOrder, core::DeliveryNote or core::Invoice; of an invoice the texts are those of
// invoice_key_text (its status, worked out for the day, is matched by the caller).
template <class R>
std::vector<core::RecordId> matching_document_ids(core::DbSession& session, core::RecordId owner,
                                                  const std::optional<std::string>& query);

// The ids of the owner's documents of kind R whose customer's match key is `key` exactly,
// newest first: the customer's page finds its delivery notes (they carry no link) so. R is
// core::DeliveryNote.
template <class R>
std::vector<core::RecordId> document_ids_of_customer_key(core::DbSession& session,
                                                         core::RecordId owner,
                                                         const std::string& key);

// How many owners' keys are kept at most per kind (the least recently used go first).
inline constexpr std::size_t DOCUMENT_SEARCH_KEPT_OWNERS = 4;

}  // namespace zelmo::sales
