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
// owner's documents of one kind are therefore kept per process and brought up to date by
// each search, as the customers' keys are (customer_search_index.h): the documents' search
// marks (core/records/document_search_marks.h), set by triggers with every write of a
// document, name the documents changed since the keys were last read, and only those are
// read again, on SQLite and PostgreSQL alike, whichever process wrote them. In a
// transaction that has written, the keys are read for the request and not kept.
//
// Where the marks are not kept (a role that could not make the triggers) each key is kept
// with its document's stamp (owner_document_stamps: on PostgreSQL the row version's
// transaction, on SQLite the number and the ends of the searched tokens, all of which every
// write makes anew): a search reads the stamps in list order and deciphers only the
// documents whose stamp is new; on SQLite keys read under the same count of writing commits
// are used without reading the stamps, on PostgreSQL keys read with the owner's document
// mark while a snapshot reads the same mark (search_queries.h: owner_document_mark).
// Then only the page's documents are read.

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
