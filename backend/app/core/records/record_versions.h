#pragma once

// History first: before a change the handler stores the history entry in the same
// transaction, then commits once. Entries keep a change number; the rows as they stood are kept
// by triggers in `<table>_versions`: one statement template per dialect, the column list from
// the field table; a start remakes a trigger or function whose text differs.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"

namespace zelmo::core {

// The change history keeps the state before a change as row versions instead of
// copies of whole lists. Database triggers on every table that a history snapshot
// reads keep the version that an insert, update or delete replaces (the row's
// stored columns as they are, still enciphered), tagged with its owner's change
// number; an area entry takes the next change number of its owner. The state at an
// entry is then, per record, the first version kept at or after the entry's number,
// else the live row. At most one version per record and change number is kept, so
// storage grows with the records changed between two entries, never with the lists.

// Creates the version tables, the change numbers and the triggers of both dialects
// when they are missing (at start-up, after the data model's tables). Like the data
// model's tables, existing tables are left alone; on PostgreSQL a role that may not
// change what another role created (missing rights) passes over it.
void ensure_record_versions(Engine& engine);

// The tables of the version store beside the data model's, in creation order.
const std::vector<std::string>& record_version_tables();

// The owner's next change number (the first is 1); the caller's transaction holds it.
std::int64_t next_change_number(DbSession& session, RecordId owner);

// All of the owner's records of one class as they stood at `change_number`, active
// or not, by id, with their curve points or article links of that time. Defined for
// the twelve lists of the change history.
template <class R>
std::vector<R> owner_records_at(DbSession& session, RecordId owner, std::int64_t change_number);

// The owner's records of one list that were inserted, changed or deleted after
// `change_number`, and how those stood at it (a changed record missing from `at` did not
// exist then); every other record of the owner is still as it stood. Read from the
// versions only, so it costs the changes, not the list. Defined for the document,
// customer and settings lists (records without child rows).
template <class R>
struct RecordChanges {
    std::vector<RecordId> ids;  // by id
    std::vector<R> at;          // by id
};
template <class R>
RecordChanges<R> owner_changes_since(DbSession& session, RecordId owner,
                                     std::int64_t change_number);

// The change number an area entry was written at; none for an entry that holds its
// lists itself (written before versions were kept) or a scoped entry.
std::optional<std::int64_t> history_change_number(DbSession& session, RecordId owner,
                                                  RecordId history_id);
void record_history_change_number(DbSession& session, RecordId owner, RecordId history_id,
                                  std::int64_t change_number);

// Runs `change`, which alters stored values but no record's state (the one-time move of
// stored times), in the caller's transaction without keeping versions: the triggers keep
// one only for an owner with a change number, so the numbers are set aside meanwhile and
// put back after it.
void without_kept_versions(DbSession& session, const std::function<void()>& change);

// Drops the owner's versions that no remaining entry can reach (and the change
// numbers of entries that are gone). Returns the number of versions removed.
std::int64_t prune_record_versions(DbSession& session, RecordId owner);

}  // namespace zelmo::core
