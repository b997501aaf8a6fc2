#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/calculation/catalogue/standard_parameters.h"
#include "app/calculation/history/history_areas.h"
#include "app/core/db/engine.h"
#include "app/core/records/models.h"

namespace zelmo::calculation {

// Restores from the change history. Each works in the caller's session and
// transaction and never commits; the route commits the reverse entry and the restore
// together. Every check runs before the first change.

// The parameter colours; the first is the fallback of a restored parameter.
inline constexpr const auto& PARAMETER_COLORS = COLORS;

// A snapshot that cannot be restored; the message is German and meant for the user.
class RestoreError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// What a restore tells the user besides its success.
struct RestoreNotes {
    // Links of restored records to records that are gone, cleared as the link's own
    // deletion rule clears them (a document keeps its place, an article loses the link).
    std::int64_t cleared_links = 0;
    // The categories and subcategories a parameter or category-assignment restore made and
    // removed: its reverse entry keeps them, so that its undo removes and makes them again.
    std::vector<core::RecordId> made_categories{}, made_subcategories{};
    nlohmann::ordered_json removed_categories = nlohmann::ordered_json::array();
    nlohmann::ordered_json removed_subcategories = nlohmann::ordered_json::array();
};

// Whole: every list the snapshot holds replaces the current state (the business
// records only when it has "customers", even an empty list). Only what differs is
// written: a stored record equal to what its row would write stays as it is. Every
// written link is checked against the state the restore leaves: one to a record that
// is gone is cleared before the row is written.
void restore_pricing_snapshot(core::DbSession& session, const core::User& user,
                              const nlohmann::ordered_json& snapshot,
                              RestoreNotes* notes = nullptr);
// By the entry's scope when it has one, else the area's lists (and the dependent lists
// a reverse entry holds) merged into the current state, which is then restored whole.
void restore_pricing_snapshot_area(core::DbSession& session, const core::User& user,
                                   const nlohmann::ordered_json& snapshot, std::string_view area,
                                   RestoreNotes* notes = nullptr);
// Whether a stored entry (as read, lists not yet rebuilt) holds a list of the area.
bool history_entry_holds_area(core::DbSession& session, const core::User& user,
                              const core::PricingHistory& entry, const HistoryArea& area);
// The row locks a restore of the entry takes (after the owner's restore lock): the one
// parameter of a parameter scope, the document and the documents its restore re-points for
// a document, the PDF settings, and the catalogue for the lists and the category
// assignments. A scoped restore takes them before it reads; a lists restore plans first and
// locks right before it writes (restore_steps.h).
void lock_for_restore(core::DbSession& session, const core::User& user,
                      const nlohmann::ordered_json& snapshot);
// The area restore of a stored entry as the routes run it, its reverse entry first, with
// the outcome of restore_pricing_snapshot_area on the entry's lists. An entry kept as
// row versions under the one business list it restores is compared with the current
// state by the records changed since it (and the ones whose links that touches); the
// others are rebuilt whole (history_entry_snapshot) first.
void restore_history_entry_area(core::DbSession& session, const core::User& user,
                                core::PricingHistory entry, const HistoryArea& area,
                                std::string_view target_label, RestoreNotes* notes = nullptr);
// The whole restore of a stored entry as the route runs it (every list of the entry's state,
// the full reverse entry first), planned before the catalogue's row locks as the area
// restore of lists is.
void restore_history_entry_whole(core::DbSession& session, const core::User& user,
                                 const core::PricingHistory& entry, std::string_view target_label,
                                 RestoreNotes* notes = nullptr);
// Called by every lists restore between its plan and its row locks, with the owner (tests
// hold a restore there); empty by default.
void set_restore_lock_pause(std::function<void(core::RecordId owner)> pause);
// The lists an area restore restores whole: the current state with the area's lists of
// the entry, links re-pointed. Throws RestoreError as the area restore does.
nlohmann::ordered_json area_restore_lists(core::DbSession& session, const core::User& user,
                                          const nlohmann::ordered_json& snapshot,
                                          std::string_view area);

// Every field of the document's field table comes back from the entry's row; its own links
// (customer, quote, delivery note) and the template of the PDF settings as stored while their
// records exist, else empty. A newer document that holds the entry's number, or its id
// (another number or creation time than the entry's row, or another owner's), stays as it
// is: RestoreError. So does, for the undo of a restore that brought a document back (the
// entry's "restored_document"), any other document than that one at its id.
void restore_document_history_snapshot(core::DbSession& session, const core::User& user,
                                       const nlohmann::ordered_json& snapshot,
                                       RestoreNotes* notes = nullptr);
void restore_pdf_settings_history_snapshot(core::DbSession& session, const core::User& user,
                                           const nlohmann::ordered_json& snapshot,
                                           RestoreNotes* notes = nullptr);
// Its link to another parameter stays only while that one is there (else cleared, counted).
void restore_parameter_snapshot(core::DbSession& session, const core::User& user,
                                const nlohmann::ordered_json& snapshot,
                                RestoreNotes* notes = nullptr);
void restore_parameter_creation_snapshot(core::DbSession& session, const core::User& user,
                                         const nlohmann::ordered_json& snapshot);
void restore_category_assignment_snapshot(core::DbSession& session, const core::User& user,
                                          const nlohmann::ordered_json& snapshot,
                                          RestoreNotes* notes = nullptr);
// The categories and subcategories noted by a parameter or category-assignment restore,
// written into its reverse entry (the keys "made_categories", "made_subcategories",
// "removed_categories" and "removed_subcategories"). Restoring that entry (the undo)
// removes what the restore made, makes again what it removed, and makes no others.
void note_restored_categories(core::DbSession& session, core::PricingHistory& reverse,
                              const RestoreNotes& notes);

// The end of a reverse entry's label: the entry's time as 01.03.2025 10:15, else its id.
std::string history_target_label(const core::PricingHistory& entry);

// The reverse entry of a restore under `area` (an area key), with source "restore":
// the current document, PDF settings, parameter or category assignments for a scoped
// entry, else the area's lists, filed under that area, so that restoring the reverse
// entry brings back exactly what the restore replaces.
// Returns the entry written for a parameter or category-assignment scope.
std::optional<core::PricingHistory> create_reverse_history_snapshot(
    core::DbSession& session, const core::User& user, const nlohmann::ordered_json& snapshot,
    std::string_view area, std::string_view target_label);
// The reverse entry of a whole restore: every list, filed under "all".
void create_full_reverse_history_snapshot(core::DbSession& session, const core::User& user,
                                          std::string_view target_label);
// Writes the reverse entry of a document or PDF-settings scope; false (nothing
// written) for any other entry.
bool create_focused_reverse_history_snapshot(core::DbSession& session, const core::User& user,
                                             const nlohmann::ordered_json& snapshot,
                                             std::string_view target_label);

// Re-points the links of a merged snapshot at the records of the same identity.
// References are looked up in order (the current state first, then the entry). A quote or a
// delivery note is told apart by its id, number and creation time together: a link to one
// that cannot be told apart is cleared. Returns the number of document links cleared.
std::int64_t normalize_snapshot_relations(
    nlohmann::ordered_json& merged, const std::vector<const nlohmann::ordered_json*>& references);
std::set<core::RecordId> snapshot_row_ids(const nlohmann::ordered_json& snapshot,
                                          std::string_view key);
// The first snapshot that has an id wins.
std::map<core::RecordId, const nlohmann::ordered_json*> snapshot_rows_by_id(
    const std::vector<const nlohmann::ordered_json*>& snapshots, std::string_view key);
// The fields as text (missing or null: empty), stripped and case-folded.
std::vector<std::string> snapshot_identity(const nlohmann::ordered_json& row,
                                           const std::vector<std::string_view>& fields);

}  // namespace zelmo::calculation
