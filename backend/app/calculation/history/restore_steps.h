#pragma once

// The steps of the whole and area restores, used by the restore files only: the rows a
// snapshot would write are read into targets, compared with the stored records, and
// written in the order of a full rewrite; an area's lists are matched into the current
// state first, or, for one business list, the records changed since the entry alone.
//
// Restores take the owner's advisory lock (`lock_owner_for_restore`), so an owner's restores
// run one after the other, and the rows they change in the order the edits lock them
// (`lock_for_restore`, history_queries.*: the owner's catalogue lock, which every edit of the
// catalogue takes before its rows, links, points and change number (core/records/row_locks.h);
// categories, subcategories, articles, parameters by id, a parameter before its points; the
// change number of the reverse entry last; a document before the documents that link to it
// or that its restore re-points, list by list and by id; the PDF settings), so a restore
// beside edits waits instead of deadlocking, and while it writes the catalogue no edit holds
// a row of it nor makes a new one. A lists restore (whole, an area's lists, one business
// list) plans first without row locks: it reads the stamps of the rows it reads, reads,
// deciphers and compares (read, check, match), and only then locks the catalogue, right
// before the reverse entry and the writes; where a stamp changed meanwhile it plans once more
// under the locks, unless only curve points (or their parameter's row, the same but for its
// points) of parameters the plan took from the current state and leaves alone changed
// (list_restores.cpp). A scoped restore (a document, the PDF settings, a parameter, its
// creation, category assignments) locks before it reads: it reads nothing but the rows it
// writes, which the reverse entry and the restore must see as they replace them, and the
// entry itself was read and deciphered before any row lock. A reverse entry holds every list
// its restore changes. A document restore never writes over a newer document that took the
// deleted one's number, nor over a record at a freed id that an older SQLite file gave out
// again (400). An area restore re-points a document to a quote or a delivery note only where
// id, number and creation time agree, else clears the link and counts it.

#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/calculation/history/history_areas.h"
#include "app/calculation/history/restores.h"
#include "app/calculation/history/snapshot_rows.h"
#include "app/core/db/engine.h"
#include "app/core/records/models.h"

namespace zelmo::calculation::restore_steps {

using core::DbSession;
using core::RecordId;
using core::User;
using json = nlohmann::ordered_json;

// A record as a snapshot row would write it, with the row's id (none: the database
// assigns one). An article's links come after it, each with its own id.
template <class R>
struct Target {
    R record;
    std::optional<RecordId> id;
    bool write = true;
    std::vector<Target<core::CalculationProductParameter>> links{};
};

// One list of a restore: the rows the snapshot would write, and the owner's stored
// records. Only the rows that differ from the stored ones are written: a stored
// record equal to its row stays untouched (and so keeps no version); every other
// stored record is deleted, and the rows written, as a full rewrite would.
template <class R>
struct TargetList {
    std::vector<Target<R>> targets;
    std::vector<R> stored;
    std::set<RecordId> replaced;

    Target<R>& add(R record, std::optional<RecordId> id) {
        targets.push_back({std::move(record), id});
        return targets.back();
    }
    bool kept(RecordId id) const { return !replaced.contains(id); }
    // A stored record that must go (its parent is replaced, and a database with
    // foreign keys would change it), together with its row.
    void replace(RecordId id) {
        if (!replaced.insert(id).second) return;
        for (auto& target : targets)
            if (target.id == id) target.write = true;
    }
    std::vector<RecordId> replaced_ids() const { return {replaced.begin(), replaced.end()}; }
};

using TargetLists = SnapshotLists<TargetList>;

// Read: the rows of the snapshot's catalogue lists, and of its business lists (customers to
// invoices) when it restores those, as the restore would write them.
void read_snapshot_lists(TargetLists& lists, const User& user, const json& snapshot, bool business);

// Check: the rows against the stored records. A stored record equal to its row is kept
// and its row not written; every other stored record is replaced.
template <class R>
void compare_with_stored(TargetList<R>& list, std::vector<R> stored_records);
// A kept record that links to a replaced one is replaced too.
void replace_dependants(TargetLists& lists);
// Both for the lists the restore takes (see for_each_restored_list).
void compare_with_stored_lists(TargetLists& lists, StoredLists stored, bool business);

inline bool in(const std::set<RecordId>& ids, const std::optional<RecordId>& id) {
    return id && ids.contains(*id);
}

// Write: links to records the restore does not leave in place cleared, then deleted
// children first, written parents first, in the order of a full rewrite.
void write_restored_lists(DbSession& session, RecordId owner, TargetLists& lists, bool business,
                          RestoreNotes* notes);

// Match: the current state as snapshot lists from the stored records, with the area's
// lists of the entry in their place and the links re-pointed by identity.
// Links cleared there count in `notes`.
json merged_area_lists(const StoredLists& stored, const json& snapshot, std::string_view area,
                       RestoreNotes* notes = nullptr);

// Whether merged_area_lists takes the list of the key from the entry (else from the current
// state): one of the area's lists or of the entry's dependent lists that the entry holds.
bool area_restore_takes_from_entry(const json& snapshot, const HistoryArea& area,
                                   std::string_view key);

// The one business list an area restores; empty for the catalogue areas.
std::string_view flat_list_of(const HistoryArea& area);
// The plan of the area restore of one business list from the records changed since the
// entry (its change number `at`): the targets, compared with the stored records, in the
// order write_restored_lists (business lists) writes them; the links it re-points and clears
// count in `notes`. Reads only. Returns false, having planned nothing, where the restore
// must take the whole lists.
bool plan_flat_area(DbSession& session, const User& user, std::string_view restored,
                    std::int64_t at, TargetLists& lists, RestoreNotes* notes);

}  // namespace zelmo::calculation::restore_steps
