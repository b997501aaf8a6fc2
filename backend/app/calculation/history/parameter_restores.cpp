// Scoped restores of one parameter, of a parameter's creation and of category assignments.
#include "app/calculation/history/restores.h"

#include <algorithm>
#include <chrono>

#include "app/calculation/catalogue/categories.h"
#include "app/calculation/history/history_areas.h"
#include "app/calculation/history/history_queries.h"
#include "app/calculation/history/history_writers.h"
#include "app/calculation/history/restore_fields.h"
#include "app/calculation/history/restore_links.h"
#include "app/calculation/history/scoped_snapshots.h"
#include "app/calculation/history/snapshot_rows.h"
#include "app/core/crypto/digest.h"
#include "app/core/records/document_options.h"
#include "app/core/records/record_store.h"
#include "app/core/records/row_locks.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/formatters.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/text/value_text.h"
#include "app/core/values/time_text.h"
#include "app/core/web/page_helpers.h"

namespace zelmo::calculation {

using namespace zelmo::core;
using namespace zelmo::calculation::restore_fields;
using json = nlohmann::ordered_json;

namespace {

// The undo of a restore that made categories or subcategories removes them, and brings back
// with their ids the ones it removed; the restore notes both for its own reverse entry.
void undo_restored_categories(DbSession& session, const User& user, const json& snapshot,
                              RestoreNotes& notes) {
    auto ids = [&](std::string_view key) {
        std::vector<RecordId> out;
        for (const auto& value : list(snapshot, key))
            if (auto id = value.is_boolean() ? std::nullopt : safe_int(value)) out.push_back(*id);
        return out;
    };
    for (const RecordId id : ids("made_subcategories"))
        if (auto subcategory = owned<CalculationSubcategory>(session, user, id)) {
            notes.removed_subcategories.push_back(snapshot_row(*subcategory));
            delete_record<CalculationSubcategory>(session, id);
        }
    for (const RecordId id : ids("made_categories"))
        if (auto category = owned<CalculationCategory>(session, user, id)) {
            notes.removed_categories.push_back(snapshot_row(*category));
            delete_record<CalculationCategory>(session, id);
        }
    for (const auto& row : list(snapshot, "removed_categories")) {
        const auto id = id_of(row);
        if (!row.is_object() || !id || record_id_taken<CalculationCategory>(session, *id)) continue;
        CalculationCategory category;
        category.owner_id = user.id;
        category.name = text_or(row, "name", "Allgemein");
        category.is_active = flag_or_true(row, "is_active");
        category.created_at = time_of(row);
        put(session, category, *id);
        notes.made_categories.push_back(*id);
    }
    for (const auto& row : list(snapshot, "removed_subcategories")) {
        const auto id = id_of(row);
        if (!row.is_object() || !id || record_id_taken<CalculationSubcategory>(session, *id))
            continue;
        CalculationSubcategory subcategory;
        subcategory.owner_id = user.id;
        subcategory.category = text_or(row, "category", "Allgemein");
        subcategory.name = text_or(row, "name", "Allgemein");
        subcategory.is_active = flag_or_true(row, "is_active");
        subcategory.created_at = time_of(row);
        put(session, subcategory, *id);
        notes.made_subcategories.push_back(*id);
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
    const json* row = nullptr;
    for (const auto& candidate : list(snapshot, "parameters"))
        if (candidate.is_object()) {
            row = &candidate;
            break;
        }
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
    if (is_new) {
        put(session, parameter, *id);
    } else {
        const auto time = parameter.created_at;
        save_record(session, parameter);
        if (time && time_of(*row)) set_record_created_at<CalculationParameter>(session, *id, *time);
    }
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
    for (const auto& row : list(snapshot, "categories")) {
        const auto id = id_of(row);
        if (!id) continue;
        auto current = owned<CalculationCategory>(session, user, *id);
        CalculationCategory category = current ? *current : CalculationCategory{};
        category.owner_id = user.id;
        category.name = text_or(row, "name", "Allgemein");
        category.is_active = flag_or_true(row, "is_active");
        if (current) {
            save_record(session, category);
        } else {
            put(session, category, *id);
            noted.made_categories.push_back(*id);
        }
    }
    for (const auto& row : list(snapshot, "subcategories")) {
        const auto id = id_of(row);
        if (!id) continue;
        auto current = owned<CalculationSubcategory>(session, user, *id);
        CalculationSubcategory subcategory = current ? *current : CalculationSubcategory{};
        subcategory.owner_id = user.id;
        subcategory.category = text_or(row, "category", "Allgemein");
        subcategory.name = text_or(row, "name", "Allgemein");
        subcategory.is_active = flag_or_true(row, "is_active");
        if (current) {
            save_record(session, subcategory);
        } else {
            put(session, subcategory, *id);
            noted.made_subcategories.push_back(*id);
        }
    }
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
