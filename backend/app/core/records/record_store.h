#pragma once

// The owner is in every query: every statement that reads or changes a user's records names
// `owner_id`, so an id of another user's record is a missing record (404 on show and edit, an
// unchanged redirect on delete). `owner_records.h` gives every record of one owner and class.

#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/db/engine.h"
#include "app/core/db/query_batch.h"
#include "app/core/db/schema.h"
#include "app/core/records/models.h"

namespace zelmo::core {

// Records <-> rows. Every enciphered field is written through the field cipher
// after its writer's normalisation and read back with its fallback; a reader
// never fails for an empty column or an unreadable token.
//
// R is one of the record structs of app/core/models/. Statements run at once
// inside the session's transaction; the holder commits.

template <class R>
const TableDef& record_table();

// The record with this id, or no value. No owner check: callers add it.
template <class R>
std::optional<R> find_record(DbSession& session, RecordId id);

// Records matching a WHERE clause (without the word WHERE; may end in ORDER BY
// or LIMIT), its values bound by placeholder name (named_values.h):
// `find_records<Quote>(session, "owner_id = :owner_id", {{"owner_id", owner}})`.
// Empty: every record.
template <class R>
std::vector<R> find_records(DbSession& session, std::string_view where = {},
                            const NamedValues& values = {});
template <class R>
std::vector<R> find_records(DbSession& session, std::string_view where,
                            std::initializer_list<NamedValue> values) {
    return find_records<R>(session, where, NamedValues(values));
}

// As find_records, reading only the fields stored in the named columns (plus id and
// created_at), for lists that show a few fields of many records: every other field keeps
// the struct's default and no child rows are loaded. A record read so must never be saved.
// A name that is no column of the record throws std::invalid_argument.
template <class R>
std::vector<R> find_record_columns(DbSession& session, std::span<const std::string_view> columns,
                                   std::string_view where, const NamedValues& values);
template <class R>
std::vector<R> find_record_columns(DbSession& session, std::span<const std::string_view> columns,
                                   std::string_view where,
                                   std::initializer_list<NamedValue> values) {
    return find_record_columns<R>(session, columns, where, NamedValues(values));
}

// As find_record_columns, read together with the other reads of the batch when the session
// runs it (DbSession::run_batch: one round trip on PostgreSQL); `out` holds the records then
// and must live until then.
template <class R>
void add_record_columns_read(QueryBatch& batch, DbSession& session,
                             std::span<const std::string_view> columns, std::string_view where,
                             NamedValues values, std::vector<R>& out);

// As find_record_columns, and beside each record the stored text of one more column,
// deciphered but not read as its field would read it (empty when empty or unreadable):
// for a list that shows one member of a JSON column without building the whole value.
// The field of that column keeps the struct's default unless it is among `columns`.
template <class R>
struct RecordAndText {
    R record;
    std::string text;
};
template <class R>
std::vector<RecordAndText<R>> find_record_columns_and_text(
    DbSession& session, std::span<const std::string_view> columns, std::string_view text_column,
    std::string_view where, const NamedValues& values);
template <class R>
std::vector<RecordAndText<R>> find_record_columns_and_text(
    DbSession& session, std::span<const std::string_view> columns, std::string_view text_column,
    std::string_view where, std::initializer_list<NamedValue> values) {
    return find_record_columns_and_text<R>(session, columns, text_column, where,
                                           NamedValues(values));
}

// Inserts (id 0) or updates the record; sets id and created_at of a new one.
// A parameter saves its curve points and an article its parameter links:
// new ones are inserted, changed ones updated, the ones taken out deleted.
template <class R>
void save_record(DbSession& session, R& record);

// The same without the children (curve points, article links), for callers that read
// or write those themselves: a record saved this way leaves its stored children alone.
template <class R>
std::vector<R> find_records_without_children(DbSession& session, std::string_view where = {},
                                             const NamedValues& values = {});
template <class R>
std::vector<R> find_records_without_children(DbSession& session, std::string_view where,
                                             std::initializer_list<NamedValue> values) {
    return find_records_without_children<R>(session, where, NamedValues(values));
}
template <class R>
void save_record_without_children(DbSession& session, R& record);

// Inserts new records (id 0) with a few multi-row statements instead of one each; their
// ids are not read back and their children are not saved. For child rows written in bulk.
template <class R>
void insert_records(DbSession& session, std::vector<R>& records);

// Updates stored records (id set) with a few multi-row statements instead of one each;
// created_at and the children stay as stored.
template <class R>
void update_records(DbSession& session, std::vector<R>& records);

// Inserts the record under the id it carries (a restore brings records back with their
// ids), with its created_at when set, else the database's current time. Children are
// saved as save_record saves them. On PostgreSQL call advance_id_sequence afterwards.
template <class R>
void insert_record_with_id(DbSession& session, R& record);

// PostgreSQL: moves the table's id sequence past its highest id, so that a later insert
// never draws an id that a restore has put back. Nothing on SQLite.
template <class R>
void advance_id_sequence(DbSession& session);

// Deletes the row (a parameter with its points, an article with its links).
template <class R>
void delete_record(DbSession& session, RecordId id);

// A record's fields outside the database (history snapshots, the catalogue file), in
// field-table order: the column, the deciphered value as JSON (numbers as numbers, bytes
// as Base64) and its reading from a loose JSON value with the field's own fallback (null,
// missing, empty or unreadable: the fallback; a plain text without one keeps what the
// record holds). Take them in order: a fallback may use the fields before it.
template <class R>
struct PlainField {
    std::string_view column;
    std::function<nlohmann::ordered_json(const R&)> value;
    std::function<void(R&, const nlohmann::ordered_json&)> take;
};
template <class R>
const std::vector<PlainField<R>>& plain_fields();

// The writers' normalisation in field order, then the search-column refresh;
// save_record applies it, callers may apply it to see the stored values.
void apply_field_writers(User& record);
void apply_field_writers(CalculationCategory& record);
void apply_field_writers(CalculationSubcategory& record);
void apply_field_writers(CalculationSubparameterPreset& record);
void apply_field_writers(DescriptionParameter& record);
void apply_field_writers(CalculationParameter& record);
void apply_field_writers(CurvePoint& record);
void apply_field_writers(CalculationProduct& record);
void apply_field_writers(CalculationProductParameter& record);
void apply_field_writers(PdfSettings& record);
void apply_field_writers(TextTemplate& record);
void apply_field_writers(Customer& record);
void apply_field_writers(DocumentPreset& record);
void apply_field_writers(PricingHistory& record);
void apply_field_writers(Quote& record);
void apply_field_writers(Invoice& record);
void apply_field_writers(WorkOrder& record);
void apply_field_writers(DeliveryNote& record);

}  // namespace zelmo::core
