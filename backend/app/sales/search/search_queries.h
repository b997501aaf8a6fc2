#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"

namespace zelmo::sales {

// All of the owner's documents of one kind, newest created_at first (ties: newest id
// first). The searched fields are enciphered, so callers filter after reading.
// R is core::Quote, core::WorkOrder, core::DeliveryNote or core::Invoice.
template <class R>
std::vector<R> newest_owner_documents(core::DbSession& db, core::RecordId owner);

// A document in its list and the stamp of its stored version, which every write changes: on
// PostgreSQL the row version's transaction (xmin), on SQLite the plain number and the ends of
// the searched columns' tokens (each write enciphers every column anew, with a fresh IV, so
// its authentication tag differs). Equal stamps mean the searched values are the same.
struct DocumentStamp {
    core::RecordId id = 0;
    std::string stamp;
};

// The owner's documents of one kind, newest created_at first (ties: newest id first), with
// their stamps only: nothing is deciphered; and, read in the same snapshot, the owner's
// document mark (owner_document_mark; none for invoices, which it does not cover). R is as
// for newest_owner_documents.
struct DocumentStamps {
    std::vector<DocumentStamp> documents;
    std::optional<std::int64_t> mark;
};
template <class R>
DocumentStamps owner_document_stamps(core::DbSession& db, core::RecordId owner);

// The owner's document mark on PostgreSQL: the transaction that last committed a change of
// the owner's quotes, work orders or delivery notes (0 before the first; marked at commit by
// triggers, core/db/shared_state_queries.h). Two snapshots that read the same mark see the
// same documents, since every writer of them sets the mark while holding its row. No value on
// SQLite, where the triggers are missing (a role that could not make them), or in a
// transaction that has changed the owner's documents itself: it sets the mark only at commit.
std::optional<std::int64_t> owner_document_mark(core::DbSession& db, core::RecordId owner);

// The owner's documents among `ids` with only the fields the search matches (the search
// texts of search_values.h), in no set order, looked up by primary key and deciphered
// outside the decipher cache (such records are never saved).
template <class R>
std::vector<R> document_search_fields_among(core::DbSession& db, core::RecordId owner,
                                            std::span<const core::RecordId> ids);

// All of the owner's documents of kind R with only the fields the search matches, newest
// created_at first (ties: newest id first), deciphered outside the decipher cache.
template <class R>
std::vector<R> owner_document_search_fields(core::DbSession& db, core::RecordId owner);

// The owner's documents `ids` (at most a page of them) with only the fields in `columns`,
// in the order of `ids`; ids of no document of the owner are left out.
template <class R>
std::vector<R> owner_documents_by_ids(core::DbSession& db, core::RecordId owner,
                                      std::span<const core::RecordId> ids,
                                      std::span<const std::string_view> columns);

// The owner's active customers with only the fields the search matches (customer_search_values),
// newest first, deciphered outside the decipher cache (such records are never saved).
std::vector<core::Customer> active_customer_search_fields(core::DbSession& db,
                                                          core::RecordId owner);
// The same for the active ones among the customers `ids`, in no set order.
std::vector<core::Customer> active_customer_search_fields_among(
    core::DbSession& db, core::RecordId owner, const std::vector<core::RecordId>& ids);

// The customers of the owner marked with a change of at least `since` by a writer other
// than those in `read` (core/records/customer_keys.h), each with its change, in no set
// order. A writer's marks become visible all at once, so a writer whose marks a search
// has read once has nothing more to show it.
struct CustomerMark {
    core::RecordId customer = 0;
    std::int64_t change = 0;
};
// With them the owner's highest change (none without marks): a restore of an older copy
// under the running process lowers it.
struct CustomerMarks {
    std::vector<CustomerMark> marks;
    std::optional<std::int64_t> highest;
};
CustomerMarks customer_marks_since_besides(core::DbSession& db, core::RecordId owner,
                                           std::int64_t since, std::span<const std::int64_t> read);
// The owner's highest change (none without marks).
std::optional<std::int64_t> highest_customer_mark(core::DbSession& db, core::RecordId owner);

}  // namespace zelmo::sales
