#pragma once

// The reading of snapshot rows that every restore shares: fields with their defaults,
// the parameter fields, and the insert under a row's id. Used by the restore files only.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/calculation/history/history_areas.h"
#include "app/calculation/history/history_queries.h"
#include "app/core/db/engine.h"
#include "app/core/records/models.h"
#include "app/core/records/record_store.h"

namespace zelmo::calculation::restore_fields {

using json = nlohmann::ordered_json;
using core::DbSession;
using core::RecordId;
using core::User;

const json& field(const json& row, std::string_view key);
// The rows of a list; anything but a list holds none.
const json& list(const json& snapshot, std::string_view key);
// The first row of a list that is an object; none without one.
const json* first_row(const json& snapshot, std::string_view key);
// A missing, null or empty value gives the fallback; other values their text.
std::string text_or(const json& row, std::string_view key, std::string_view fallback);
double number_or(const json& row, std::string_view key, double fallback);
std::optional<RecordId> id_of(const json& row, std::string_view key = "id");
bool flag_or_true(const json& row, std::string_view key);
json list_or_empty(const json& row, std::string_view key);
json map_or_empty(const json& row, std::string_view key);
json options_or_default(const json& row, std::string_view key);
std::optional<core::DateTime> time_of(const json& row);
std::string scope_of(const json& snapshot);
// The type of a document entry; none when it does not read.
const DocumentHistorySpec* document_spec_of(const json& snapshot);
void parameter_index_marked(const User& user);

// The fields every parameter restore takes from a row; the colour only when valid.
void apply_parameter_row(core::CalculationParameter& p, const json& row);
std::vector<core::CurvePoint> points_of(const json& row);

// Inserts under the row's id when it has one, else under an id the database assigns.
template <class R>
void put(DbSession& session, R& record, std::optional<RecordId> id) {
    if (id && *id > 0) {
        record.id = *id;
        core::insert_record_with_id(session, record);
    } else {
        record.id = 0;
        core::save_record(session, record);
    }
}

// A restored record written with the row's creation time when it has one: a new record
// inserted (see put), a stored one saved.
template <class R>
void write_restored(DbSession& session, R& record, bool is_new, std::optional<RecordId> id,
                    const json& row) {
    const auto time = time_of(row);
    if (is_new) {
        if (time) record.created_at = time;
        put(session, record, id);
    } else {
        save_record(session, record);
        if (time) set_record_created_at<R>(session, record.id, *time);
    }
}

// f(std::type_identity<R>) for the record kind of a document type (Quote, Invoice,
// WorkOrder, DeliveryNote); nothing for another type.
template <class F>
void visit_document_type(std::string_view type, F&& f) {
    if (type == "quote") f(std::type_identity<core::Quote>{});
    if (type == "invoice") f(std::type_identity<core::Invoice>{});
    if (type == "work_order") f(std::type_identity<core::WorkOrder>{});
    if (type == "delivery_note") f(std::type_identity<core::DeliveryNote>{});
}

template <class R>
std::optional<R> owned(DbSession& session, const User& user, RecordId id) {
    return owner_record<R>(session, user.id, id);
}

// A link of other documents to a document of the entry's type: the documents' list (the
// table key of point_documents_at), the link column, and the key of the entry's
// "document_relations" (and of a reverse entry's "former_document_links") that names them.
struct DocumentRelation {
    std::string table_key;
    std::string column;
    std::string_view relation_key;
};
// The links to a quote (invoices, work orders, delivery notes) or a delivery note
// (invoices); none for the other types.
std::vector<DocumentRelation> document_relations_of(std::string_view document_type);
// The ids one relation of the entry names (anything but an id left out).
std::vector<RecordId> relation_ids(const json& relations, std::string_view key);

// Whether the owner has a record with this id in the table (of the declarations).
bool owner_has_row(DbSession& session, const User& user, std::string_view table, RecordId id);

}  // namespace zelmo::calculation::restore_fields
