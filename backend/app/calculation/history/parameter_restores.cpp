// Scoped restores of one parameter, of a parameter's creation and of category assignments.
#include "app/calculation/history/restores.h"

#include <algorithm>
#include <chrono>

#include "app/calculation/catalogue/categories.h"
#include "app/calculation/history/history_areas.h"
#include "app/calculation/history/history_queries.h"
#include "app/calculation/history/history_writers.h"
#include "app/calculation/history/restore_fields.h"
#include "app/calculation/history/scoped_snapshots.h"
#include "app/calculation/history/snapshot_rows.h"
#include "app/core/crypto/digest.h"
#include "app/core/records/document_options.h"
#include "app/core/records/record_store.h"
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

void restore_parameter_snapshot(DbSession& session, const User& user, const json& snapshot) {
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

    auto current = owned<CalculationParameter>(session, user, *id);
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
    parameter.points = points_of(*row);
    if (is_new) {
        put(session, parameter, *id);
    } else {
        const auto time = parameter.created_at;
        save_record(session, parameter);
        if (time && time_of(*row)) set_record_created_at<CalculationParameter>(session, *id, *time);
    }
    ensure_category_record(session, user, parameter.category);
    ensure_subcategory_record(session, user, parameter.category, parameter.parameter_type);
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
                                          const json& snapshot) {
    for (const auto& row : list(snapshot, "categories")) {
        const auto id = id_of(row);
        if (!id) continue;
        auto current = owned<CalculationCategory>(session, user, *id);
        CalculationCategory category = current ? *current : CalculationCategory{};
        category.owner_id = user.id;
        category.name = text_or(row, "name", "Allgemein");
        category.is_active = flag_or_true(row, "is_active");
        if (current)
            save_record(session, category);
        else
            put(session, category, *id);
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
        if (current)
            save_record(session, subcategory);
        else
            put(session, subcategory, *id);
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
