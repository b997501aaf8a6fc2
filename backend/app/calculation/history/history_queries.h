#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/db/bound_list.h"
#include "app/core/db/engine.h"
#include "app/core/db/named_values.h"
#include "app/core/records/models.h"
#include "app/core/records/record_store.h"

namespace zelmo::calculation {

// The statements of the history page and the restores, in one place. Every one is
// limited to the owner it is given; table names come from the record declarations.

// An entry as the history page lists it: everything but the snapshot.
struct HistoryListRow {
    core::RecordId id = 0;
    std::string label;
    std::string source;
    std::optional<core::DateTime> created_at;
};

// The owner's newest entries (created_at, then id, both descending), without snapshots.
std::vector<HistoryListRow> pricing_history_rows(core::DbSession& session, core::RecordId owner,
                                                 std::int64_t limit);
// The stored area of each of the owner's entries with these ids (the snapshot's top-level
// "history_area", empty when it has none), read without building the snapshots.
std::map<core::RecordId, std::string> history_stored_areas(core::DbSession& session,
                                                           core::RecordId owner,
                                                           const std::vector<core::RecordId>& ids);
// The owner's entry with its snapshot, or none.
std::optional<core::PricingHistory> owner_history_entry(core::DbSession& session,
                                                        core::RecordId owner, core::RecordId id);
std::int64_t count_history_older_than(core::DbSession& session, core::RecordId owner,
                                      core::DateTime cutoff);
std::int64_t delete_history_older_than(core::DbSession& session, core::RecordId owner,
                                       core::DateTime cutoff);

// Deletions of a restore, without loading records.
void delete_parameter_points(core::DbSession& session, core::RecordId parameter_id);
// The owner's rows of R with the ids, 500 ids to a statement; a parameter's points and
// an article's links go in the same way before their parent.
template <class R>
void delete_owner_records_with_ids(core::DbSession& session, core::RecordId owner,
                                   const std::vector<core::RecordId>& ids);
void delete_points_of_parameters(core::DbSession& session, core::RecordId owner,
                                 const std::vector<core::RecordId>& parameter_ids);
void delete_links_of_products(core::DbSession& session, core::RecordId owner,
                              const std::vector<core::RecordId>& product_ids);

// The links that point at a document: cleared before it is deleted, re-pointed when
// it comes back. The ids are the owner's documents.
void clear_links_to_quote(core::DbSession& session, core::RecordId owner, core::RecordId quote);
void clear_links_to_delivery_note(core::DbSession& session, core::RecordId owner,
                                  core::RecordId delivery_note);
// table_key: "invoices", "work_orders" or "delivery_notes"; column: "quote_id" or
// "delivery_note_id".
void point_documents_at(core::DbSession& session, core::RecordId owner,
                        const std::string& table_key, const std::string& column,
                        core::RecordId target, const std::vector<core::RecordId>& ids);
// The link in `column` of each of the owner's documents with these ids (none: empty), by id;
// a document that is not there is left out. The same pairs as point_documents_at.
std::map<core::RecordId, std::optional<core::RecordId>> document_links_of(
    core::DbSession& session, core::RecordId owner, const std::string& table_key,
    const std::string& column, const std::vector<core::RecordId>& ids);
// Sets (or, with none, clears) the link in `column` of one of the owner's documents.
void set_document_link(core::DbSession& session, core::RecordId owner, const std::string& table_key,
                       const std::string& column, core::RecordId id,
                       std::optional<core::RecordId> target);

// Whether another document of the owner than `except_id` holds this number (numbers are
// unique per owner).
template <class R>
bool number_held_by_other(core::DbSession& session, core::RecordId owner, const std::string& number,
                          core::RecordId except_id);
// Whether a row of R with this id exists, whoever owns it.
template <class R>
bool record_id_taken(core::DbSession& session, core::RecordId id);

// Whether another owner holds a row of R with one of these ids (an SQLite file before
// AUTOINCREMENT gave a deleted row's id out again, to any owner), 500 ids to a statement.
template <class R>
bool other_owner_holds_ids(core::DbSession& session, core::RecordId owner,
                           const std::vector<core::RecordId>& ids);

// The owner's record of R with this id, or none.
inline constexpr std::string_view OWNED_RECORD = "id = :id AND owner_id = :owner_id";
template <class R>
std::optional<R> owner_record(core::DbSession& session, core::RecordId owner, core::RecordId id) {
    auto found = core::find_records<R>(session, OWNED_RECORD, {{"id", id}, {"owner_id", owner}});
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}
// Whether the owner has a row with this id in the table (a record's declared name).
bool owner_has_record(core::DbSession& session, core::RecordId owner, std::string_view table,
                      core::RecordId id);
// The ids of the owner's rows of R.
template <class R>
std::vector<core::RecordId> owner_record_ids(core::DbSession& session, core::RecordId owner) {
    std::vector<core::RecordId> ids;
    for (const auto& row :
         session.query("SELECT id FROM " + session.engine().table(core::record_table<R>().name) +
                           " WHERE owner_id = :owner_id",
                       {{"owner_id", owner}}))
        if (const auto id = row.integer(0)) ids.push_back(*id);
    return ids;
}
// The owner's records of R with these ids, by id, a batch of ids to a statement.
template <class R>
std::vector<R> owner_records_with_ids(core::DbSession& session, core::RecordId owner,
                                      const std::set<core::RecordId>& ids) {
    std::vector<R> out;
    const std::vector<core::RecordId> all(ids.begin(), ids.end());
    for (std::size_t start = 0; start < all.size(); start += core::BOUND_LIST_BATCH) {
        core::NamedValues values{{"owner_id", owner}};
        const std::string list = core::bound_list("i", core::bound_batch(all, start), values);
        for (auto& record : core::find_records<R>(
                 session, "owner_id = :owner_id AND id IN (" + list + ") ORDER BY id", values))
            out.push_back(std::move(record));
    }
    return out;
}
// The owner's records of R by id, only the named columns read (see find_record_columns).
inline constexpr std::string_view OWNER_RECORDS_BY_ID = "owner_id = :owner_id ORDER BY id";
template <class R>
std::vector<R> owner_record_columns(core::DbSession& session, core::RecordId owner,
                                    std::span<const std::string_view> columns) {
    return core::find_record_columns<R>(session, columns, OWNER_RECORDS_BY_ID,
                                        {{"owner_id", owner}});
}
// The owner's PDF settings, by id.
std::vector<core::PdfSettings> owner_pdf_settings(core::DbSession& session, core::RecordId owner);
// Whether an article link of the owner names a parameter that is not the owner's, or a
// parameter of the owner links to one that is not (that link has no foreign key).
bool owner_has_dangling_catalogue_links(core::DbSession& session, core::RecordId owner);
// Entries of every owner after the id, by id, a page of 100.
std::vector<core::PricingHistory> history_entries_after(core::DbSession& session,
                                                        core::RecordId after);

// created_at of a stored record (an update never writes it).
template <class R>
void set_record_created_at(core::DbSession& session, core::RecordId id, core::DateTime time) {
    session.execute("UPDATE " + session.engine().table(core::record_table<R>().name) +
                        " SET created_at = :time WHERE id = :id",
                    {{"time", time}, {"id", id}});
}

// The row locks of a restore, taken after the owner's restore lock (a scoped restore's
// before it reads, a lists restore's once it has planned), in the order the edits of the
// same rows take theirs: the owner's catalogue lock (core/records/row_locks.h), then
// categories, subcategories, articles (an article's edit locks the article, then its new
// links wait for their parameters), parameters, each by id; a parameter's curve points only
// ever after it; the owner's change number (the reverse entry) last. An edit of the catalogue
// takes the catalogue lock before any row, link, point or change number, so while a restore
// holds it no edit holds what the restore writes, and no row appears that it did not lock.
// So a restore beside edits of the same records waits for them, or they for it, and never
// in a circle. Nothing on SQLite, whose writing transaction holds the whole database.
void lock_catalogue_for_restore(core::DbSession& session, core::RecordId owner);

// The rows a lists restore reads, each with a stamp of its current version (PostgreSQL's
// xmin), so that a restore planned before its locks sees whether what it read is still
// there: the catalogue (with `lock` locked as lock_catalogue_for_restore locks it), its
// article links and curve points (which change only under their parent's lock) and the
// business lists (which no restore locks). RowStamps differ where a row was changed, added
// or removed in between (one both added and removed leaves no trace). Empty on SQLite.
// A curve point names its parameter as `parent`.
struct RowStamps {
    // The catalogue's tables first, the business lists from `customers` on.
    enum class Table {
        categories,
        subcategories,
        products,
        parameters,
        product_links,
        curve_points,
        customers,
        text_templates,
        pdf_settings,
        document_presets,
        quotes,
        delivery_notes,
        work_orders,
        invoices
    };
    struct Stamp {
        Table table = Table::categories;
        core::RecordId id = 0;
        std::int64_t version = 0;
        core::RecordId parent = 0;
        bool operator==(const Stamp&) const = default;
    };
    std::vector<Stamp> rows;
    bool operator==(const RowStamps&) const = default;
};
RowStamps lists_restore_stamps(core::DbSession& session, core::RecordId owner, bool lock);
// The owner's catalogue lock, then the parameter.
void lock_parameter_for_restore(core::DbSession& session, core::RecordId owner,
                                core::RecordId parameter);

// The owner's documents of one list that link to a restored document through `column`
// (the pairs of point_documents_at), and the ids of that list the restore re-points.
struct LinkingDocuments {
    std::string table_key;
    std::string column;
    std::vector<core::RecordId> ids;
};
// The row locks of a document restore, in the order of the document's own edits (its
// deletion locks it, then clears the links to it list by list): the document (`table`, a
// record's declared name), then for each list its documents that link to it or that the
// restore re-points, by id. Nothing on SQLite.
void lock_document_for_restore(core::DbSession& session, core::RecordId owner,
                               std::string_view table, core::RecordId document,
                               const std::vector<LinkingDocuments>& linking);
// The owner's PDF settings, as their edit locks them. Nothing on SQLite.
void lock_pdf_settings_for_restore(core::DbSession& session, core::RecordId owner);

// On PostgreSQL the id sequences of every restored table move past the restored ids.
void advance_restored_sequences(core::DbSession& session);

}  // namespace zelmo::calculation
