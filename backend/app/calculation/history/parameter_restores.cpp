// Scoped restores of one parameter, of a parameter's creation and of category assignments.
#include "app/calculation/history/restores.h"

#include <array>

#include "app/calculation/catalogue/categories.h"
#include "app/calculation/history/history_queries.h"
#include "app/calculation/history/restore_fields.h"
#include "app/calculation/history/restore_links.h"
#include "app/calculation/history/snapshot_rows.h"
#include "app/core/records/record_store.h"
#include "app/core/records/row_locks.h"
#include "app/core/values/form_readers.h"

namespace zelmo::calculation {

using namespace zelmo::core;
using namespace zelmo::calculation::restore_fields;
using json = nlohmann::ordered_json;

namespace {

// The records of the kind that a restore made, removed and noted as removed.
template <class R>
void remove_made(DbSession& session, const User& user, const json& snapshot, std::string_view key,
                 json& removed) {
    for (const RecordId id : relation_ids(snapshot, key))
        if (auto record = owned<R>(session, user, id)) {
            removed.push_back(snapshot_row(*record));
            delete_record<R>(session, id);
        }
}

// The records of the kind that a restore removed, made again under their ids while those
// are free, and noted as made.
template <class R>
void make_again(DbSession& session, const User& user, const json& snapshot, std::string_view key,
                std::vector<RecordId>& made) {
    for (const auto& row : list(snapshot, key)) {
        const auto id = id_of(row);
        if (!row.is_object() || !id || record_id_taken<R>(session, *id)) continue;
        R record;
        record.owner_id = user.id;
        read_snapshot_row(record, row);
        put(session, record, *id);
        made.push_back(*id);
    }
}

// The undo of a restore that made categories or subcategories removes them, and brings back
// with their ids the ones it removed; the restore notes both for its own reverse entry.
void undo_restored_categories(DbSession& session, const User& user, const json& snapshot,
                              RestoreNotes& notes) {
    remove_made<CalculationSubcategory>(session, user, snapshot, "made_subcategories",
                                        notes.removed_subcategories);
    remove_made<CalculationCategory>(session, user, snapshot, "made_categories",
                                     notes.removed_categories);
    make_again<CalculationCategory>(session, user, snapshot, "removed_categories",
                                    notes.made_categories);
    make_again<CalculationSubcategory>(session, user, snapshot, "removed_subcategories",
                                       notes.made_subcategories);
}

// The categories or subcategories of an assignment entry: a stored one takes the row's
// names and state, a missing one is made under the row's id (and noted).
template <class R>
void restore_assigned(DbSession& session, const User& user, const json& snapshot,
                      std::string_view key, std::vector<RecordId>& made) {
    static constexpr std::array<std::string_view, 1> KEPT{"created_at"};
    for (const auto& row : list(snapshot, key)) {
        const auto id = id_of(row);
        if (!id) continue;
        auto current = owned<R>(session, user, *id);
        R record = current ? *current : R{};
        record.owner_id = user.id;
        read_snapshot_row_without(record, row, KEPT);
        if (current) {
            save_record(session, record);
        } else {
            put(session, record, *id);
            made.push_back(*id);
        }
    }
}

// ensure_category_record and ensure_subcategory_record, noting what they make.
void ensure_categories(DbSession& session, const User& user, const std::string& category,
                       const std::string& type, RestoreNotes& notes) {
    const bool had_category = find_category_record(session, user, category).has_value();
    const bool had_subcategory = find_subcategory_record(session, user, category, type).has_value();
    const auto made_category = ensure_category_record(session, user, category);
    if (!had_category && made_category) notes.made_categories.push_back(made_category->id);
    const auto made_subcategory = ensure_subcategory_record(session, user, category, type);
    if (!had_subcategory && made_subcategory)
        notes.made_subcategories.push_back(made_subcategory->id);
}

}  // namespace

void restore_parameter_snapshot(DbSession& session, const User& user, const json& snapshot,
                                RestoreNotes* notes) {
    const json* row = first_row(snapshot, "parameters");
    if (row == nullptr) throw RestoreError("Dieser ältere Stand enthält keinen Parameter.");
    const auto id = id_of(*row);
    if (!id || *id == 0)
        throw RestoreError("Dieser ältere Stand enthält keine gültige Parameter-ID.");

    RestoreNotes own;
    RestoreNotes& noted = notes ? *notes : own;
    undo_restored_categories(session, user, snapshot, noted);
    // The parameter before its points, as its edits lock them.
    auto current = load_owned_for_update<CalculationParameter>(session, user.id, *id);
    const bool is_new = !current;
    CalculationParameter parameter;
    if (is_new) {
        parameter.owner_id = user.id;
        parameter.color = sanitize_hex_color(field(*row, "color"), PARAMETER_COLORS[0]);
    } else {
        parameter = std::move(*current);
        delete_parameter_points(session, parameter.id);
        parameter.points.clear();
    }
    apply_parameter_row(parameter, *row);
    const std::int64_t cleared = clear_unsound_links(parameter, owner_records_found(session, user));
    noted.cleared_links += cleared;
    parameter.points = points_of(*row);
    write_restored(session, parameter, is_new, *id, *row);
    // The undo of a restore (its reverse entry notes what that made) gives back the
    // categories as they were instead.
    if (!snapshot.contains("made_categories"))
        ensure_categories(session, user, parameter.category, parameter.parameter_type, noted);
    advance_restored_sequences(session);
    parameter_index_marked(user);
}

void restore_parameter_creation_snapshot(DbSession& session, const User& user,
                                         const json& snapshot) {
    const auto id = id_of(snapshot, "target_parameter_id");
    if (!id) throw RestoreError("Dieser ältere Stand enthält keine gültige Parameter-ID.");
    if (auto parameter = owned<CalculationParameter>(session, user, *id)) {
        parameter->is_active = false;
        save_record(session, *parameter);
    }
    parameter_index_marked(user);
}

void restore_category_assignment_snapshot(DbSession& session, const User& user,
                                          const json& snapshot, RestoreNotes* notes) {
    RestoreNotes own;
    RestoreNotes& noted = notes ? *notes : own;
    undo_restored_categories(session, user, snapshot, noted);
    restore_assigned<CalculationCategory>(session, user, snapshot, "categories",
                                          noted.made_categories);
    restore_assigned<CalculationSubcategory>(session, user, snapshot, "subcategories",
                                             noted.made_subcategories);
    for (const auto& row : list(snapshot, "parameters")) {
        const auto id = id_of(row);
        if (!row.is_object() || !id) continue;
        auto parameter = owned<CalculationParameter>(session, user, *id);
        if (!parameter) continue;
        parameter->category = text_or(row, "category", "Allgemein");
        parameter->parameter_type = text_or(row, "type", "Allgemein");
        parameter->is_active = flag_or_true(row, "is_active");
        save_record(session, *parameter);
    }
    advance_restored_sequences(session);
    parameter_index_marked(user);
}

}  // namespace zelmo::calculation
