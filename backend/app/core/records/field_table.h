#pragma once

// The one declaration of each record: a table of fields (column, member, kind,
// enciphered or not, fallback). The DDL of both dialects, the select, insert and
// update statements, the write and the read all come from it. Used by the record
// family files (*_store.cpp) only.

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/crypto/digest.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/db/bound_list.h"
#include "app/core/db/engine.h"
#include "app/core/db/request_cancel.h"
#include "app/core/db/schema.h"
#include "app/core/records/record_store.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/formatters.h"
#include "app/core/values/text/text_key.h"
#include "app/core/values/text/value_text.h"

namespace zelmo::core::fields {

using json = nlohmann::ordered_json;

// The DDL side of a plain column.
struct Column {
    ColumnType type = ColumnType::text;
    int length = 0;  // varchar only
    bool not_null = false;
    bool unique = false;
    bool indexed = false;
    std::string_view references{};  // a table; always its id
    std::string_view on_delete{};
};

inline Column varchar(int length, bool not_null = true) {
    return Column{.type = ColumnType::varchar, .length = length, .not_null = not_null};
}

template <class R>
struct Field {
    ColumnDef column;
    std::function<SqlValue(const R&)> write;
    // Reads the field from cell `i` of a row; earlier fields are already read.
    std::function<void(R&, const SqlRow&, std::size_t)> read;
    // The deciphered value as JSON, and its reading from a loose JSON value (see PlainField).
    std::function<json(const R&)> value;
    std::function<void(R&, const json&)> take;
};

// A loose value's text: null, missing and the empty text give the fallback.
inline std::string loose_text(const json& value, std::string_view fallback) {
    std::string text = value.is_null() ? std::string() : value_text(value);
    return text.empty() ? std::string(fallback) : text;
}

inline std::optional<RecordId> loose_id(const json& value) {
    if (value.is_boolean()) return std::nullopt;
    return safe_int(value);
}

// A fallback that may depend on the fields read before it.
template <class R, class T>
using Fallback = std::function<T(const R&)>;

template <class R, class T>
Fallback<R, T> always(T value) {
    return [value](const R&) { return value; };
}

inline ColumnDef column_def(std::string_view name, const Column& c, bool enciphered = false) {
    ColumnDef d;
    d.name = name;
    d.type = c.type;
    d.length = c.length;
    d.not_null = c.not_null;
    d.unique = c.unique;
    d.indexed = c.indexed;
    d.enciphered = enciphered;
    d.references = c.references;
    d.on_delete = c.on_delete;
    return d;
}

// The stored token as a view into the row; only a value of another kind is copied.
inline std::optional<std::string_view> token_of(const SqlRow& row, std::size_t i,
                                                std::string& holder) {
    if (const auto* stored = std::get_if<std::string>(&row.values.at(i)))
        return std::string_view(*stored);
    auto text = row.text(i);
    if (!text) return std::nullopt;
    holder = std::move(*text);
    return std::string_view(holder);
}

inline std::string deciphered(const SqlRow& row, std::size_t i, std::string_view fallback) {
    std::string holder;
    return decrypt_text(token_of(row, i, holder), fallback);
}

// ---- plain columns ----------------------------------------------------------

// A loose value without text keeps what the record holds (a new record: its default).
template <class R>
Field<R> text(std::string_view name, std::string R::*member, Column c = {}) {
    return {
        column_def(name, c), [member](const R& r) { return SqlValue(to_nfc(r.*member)); },
        [member](R& r, const SqlRow& row, std::size_t i) { r.*member = row.text(i).value_or(""); },
        [member](const R& r) { return json(r.*member); },
        [member](R& r, const json& v) { r.*member = loose_text(v, r.*member); }};
}

template <class R>
Field<R> optional_text(std::string_view name, std::optional<std::string> R::*member,
                       Column c = {}) {
    return {
        column_def(name, c),
        [member](const R& r) { return r.*member ? SqlValue(to_nfc(*(r.*member))) : SqlValue(); },
        [member](R& r, const SqlRow& row, std::size_t i) { r.*member = row.text(i); },
        [member](const R& r) { return r.*member ? json(*(r.*member)) : json(nullptr); },
        [member](R& r, const json& v) {
            if (v.is_null()) {
                r.*member = std::nullopt;
            } else {
                r.*member = value_text(v);
            }
        }};
}

template <class R>
Field<R> integer(std::string_view name, std::int64_t R::*member, Column c = {}) {
    c.type = ColumnType::integer;
    return {column_def(name, c), [member](const R& r) { return SqlValue(r.*member); },
            [member](R& r, const SqlRow& row, std::size_t i) {
                r.*member = row.integer(i).value_or(0);
            },
            [member](const R& r) { return json(r.*member); },
            [member](R& r, const json& v) { r.*member = loose_id(v).value_or(0); }};
}

// A required link to another table's id.
template <class R>
Field<R> link(std::string_view name, RecordId R::*member, std::string_view table,
              std::string_view on_delete, Column c = {}) {
    c.type = ColumnType::integer;
    c.not_null = true;
    c.references = table;
    c.on_delete = on_delete;
    return integer<R>(name, member, c);
}

// The owner rule: owner_id refers to its user, ON DELETE CASCADE.
template <class R>
Field<R> owner(Column c = {}) {
    return link<R>("owner_id", &R::owner_id, "zavovez_users", "CASCADE", c);
}

// A link that may be null; no table: a plain id column without a reference.
template <class R>
Field<R> optional_link(std::string_view name, std::optional<RecordId> R::*member,
                       std::string_view table = {}, std::string_view on_delete = {}) {
    Column c{.type = ColumnType::integer, .references = table, .on_delete = on_delete};
    return {column_def(name, c),
            [member](const R& r) { return r.*member ? SqlValue(*(r.*member)) : SqlValue(); },
            [member](R& r, const SqlRow& row, std::size_t i) { r.*member = row.integer(i); },
            [member](const R& r) { return r.*member ? json(*(r.*member)) : json(nullptr); },
            [member](R& r, const json& v) { r.*member = loose_id(v); }};
}

// A plain column made from other fields on every write (a searchable key). Reading it
// sets nothing: the fields it is made from are read themselves.
template <class R>
Field<R> computed_text(std::string_view name, std::function<std::string(const R&)> compute,
                       Column c = {}) {
    return {column_def(name, c), [compute](const R& r) { return SqlValue(to_nfc(compute(r))); },
            [](R&, const SqlRow&, std::size_t) {},
            [compute](const R& r) { return json(compute(r)); }, [](R&, const json&) {}};
}

// is_active: a missing value reads as active.
template <class R>
Field<R> active_flag() {
    Column c{.type = ColumnType::boolean, .not_null = true};
    return {
        column_def("is_active", c), [](const R& r) { return SqlValue(r.is_active); },
        [](R& r, const SqlRow& row, std::size_t i) { r.is_active = row.flag(i).value_or(true); },
        [](const R& r) { return json(r.is_active); },
        [](R& r, const json& v) { r.is_active = safe_bool(v, true); }};
}

// ---- enciphered columns -----------------------------------------------------

inline Column enciphered_column(bool not_null) {
    return Column{.type = ColumnType::text, .not_null = not_null};
}

// Text; an empty or unreadable column reads as the fallback. `accept`, when given,
// turns any other value into the fallback.
template <class R>
Field<R> enc_text(std::string_view name, std::string R::*member, Fallback<R, std::string> fallback,
                  bool not_null = false, std::function<bool(std::string_view)> accept = {}) {
    return {column_def(name, enciphered_column(not_null), true),
            [member](const R& r) { return SqlValue(encrypt_text(to_nfc(r.*member))); },
            [member, fallback, accept](R& r, const SqlRow& row, std::size_t i) {
                const std::string fallback_text = fallback(r);
                r.*member = deciphered(row, i, fallback_text);
                if (accept && !accept(r.*member)) r.*member = fallback_text;
            },
            [member](const R& r) { return json(r.*member); },
            [member, fallback, accept](R& r, const json& v) {
                const std::string fallback_text = fallback(r);
                r.*member = loose_text(v, fallback_text);
                if (accept && !accept(r.*member)) r.*member = fallback_text;
            }};
}

template <class R>
Field<R> enc_text(std::string_view name, std::string R::*member, std::string_view fallback = "",
                  bool not_null = false, std::function<bool(std::string_view)> accept = {}) {
    return enc_text<R>(name, member, always<R>(std::string(fallback)), not_null, std::move(accept));
}

// A number as its shortest decimal text ("34.0"); empty, unreadable or not a number
// reads as the fallback, and so does a value not above 0 when `positive`.
template <class R>
Field<R> enc_number(std::string_view name, double R::*member, double fallback,
                    bool not_null = false, bool positive = false) {
    return {column_def(name, enciphered_column(not_null), true),
            [member](const R& r) { return SqlValue(encrypt_text(number_text(r.*member))); },
            [member, fallback, positive](R& r, const SqlRow& row, std::size_t i) {
                const std::string plain = deciphered(row, i, "");
                double value = plain.empty() ? fallback : parse_number(plain).value_or(fallback);
                if (positive && !(value > 0.0)) value = fallback;
                r.*member = value;
            },
            [member](const R& r) { return json(r.*member); },
            [member, fallback, positive](R& r, const json& v) {
                double value = safe_number(v, fallback);
                if (positive && !(value > 0.0)) value = fallback;
                r.*member = value;
            }};
}

enum class Shape { any, object, array };

// Compact JSON; empty or unreadable reads as the fallback, and so does a value of
// another shape than asked for.
template <class R>
Field<R> enc_json(std::string_view name, json R::*member, Shape shape, bool not_null = false) {
    const json fallback = shape == Shape::array ? json::array() : json::object();
    return {column_def(name, enciphered_column(not_null), true),
            [member](const R& r) { return SqlValue(encrypt_json(to_nfc_json(r.*member))); },
            [member, shape, fallback](R& r, const SqlRow& row, std::size_t i) {
                std::string holder;
                json value = decrypt_json(token_of(row, i, holder), fallback);
                if ((shape == Shape::object && !value.is_object()) ||
                    (shape == Shape::array && !value.is_array()))
                    value = fallback;
                r.*member = std::move(value);
            },
            [member](const R& r) { return r.*member; },
            [member, shape, fallback](R& r, const json& v) {
                const bool fits = shape == Shape::object  ? v.is_object()
                                  : shape == Shape::array ? v.is_array()
                                                          : !v.is_null();
                r.*member = fits ? v : fallback;
            }};
}

// A JSON value read as stored (any shape), the fallback only when empty or unreadable.
// A loose value counts only in the fallback's shape.
template <class R>
Field<R> enc_json_as_stored(std::string_view name, json R::*member, json fallback,
                            bool not_null = false) {
    return {column_def(name, enciphered_column(not_null), true),
            [member](const R& r) { return SqlValue(encrypt_json(to_nfc_json(r.*member))); },
            [member, fallback](R& r, const SqlRow& row, std::size_t i) {
                std::string holder;
                r.*member = decrypt_json(token_of(row, i, holder), fallback);
            },
            [member](const R& r) { return r.*member; },
            [member, fallback](R& r, const json& v) {
                r.*member = v.type() == fallback.type() ? v : fallback;
            }};
}

// Bytes as Base64 text; unreadable reads as no bytes.
template <class R>
Field<R> enc_bytes(std::string_view name, Bytes R::*member) {
    return {column_def(name, enciphered_column(false), true),
            [member](const R& r) { return SqlValue(encrypt_text(base64_encode(r.*member))); },
            [member](R& r, const SqlRow& row, std::size_t i) {
                r.*member = base64_decode_strict(deciphered(row, i, "")).value_or(Bytes());
            },
            [member](const R& r) { return json(base64_encode(r.*member)); },
            [member](R& r, const json& v) { r.*member = bytes_from_snapshot(v); }};
}

// ---- the table --------------------------------------------------------------

template <class R>
class FieldTable {
  public:
    // Adds the id in front and created_at at the end, as every record has them.
    FieldTable(std::string_view table, std::vector<Field<R>> fields) : fields_(std::move(fields)) {
        def_.name = table;
        ColumnDef id;
        id.name = "id";
        id.type = ColumnType::integer;
        id.not_null = id.primary_key = id.indexed = true;
        def_.columns.push_back(id);
        for (const auto& field : fields_) def_.columns.push_back(field.column);
        ColumnDef created;
        created.name = "created_at";
        created.type = ColumnType::datetime;
        created.not_null = true;
        def_.columns.push_back(created);
    }

    const TableDef& def() const { return def_; }

    // The fields' values, each under its column's name led by the row's mark (see
    // placeholder()).
    void add_values(const R& record, NamedValues& out, std::string_view mark = {}) const {
        for (const auto& field : fields_)
            out.add(std::string(mark) + std::string(field.column.name), field.write(record));
    }

    R read(const SqlRow& row) const {
        R record;
        record.id = row.integer(0).value_or(0);
        for (std::size_t i = 0; i < fields_.size(); ++i) fields_[i].read(record, row, i + 1);
        record.created_at = row.datetime(fields_.size() + 1);
        return record;
    }

    // The positions of the fields stored in these columns, in declaration order (a field's
    // fallback may use the fields before it); a name that is no field's column throws.
    std::vector<std::size_t> field_positions(std::span<const std::string_view> columns) const {
        std::vector<std::size_t> out;
        for (const std::string_view column : columns) {
            std::size_t i = 0;
            while (i < fields_.size() && fields_[i].column.name != column) ++i;
            if (i == fields_.size())
                throw std::invalid_argument("Keine Spalte von " + std::string(def_.name) + ": " +
                                            std::string(column));
            out.push_back(i);
        }
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }

    // The id, the fields at `positions` from the cells after it, then created_at.
    R read_fields(const SqlRow& row, const std::vector<std::size_t>& positions) const {
        R record;
        record.id = row.integer(0).value_or(0);
        for (std::size_t k = 0; k < positions.size(); ++k)
            fields_[positions[k]].read(record, row, k + 1);
        record.created_at = row.datetime(positions.size() + 1);
        return record;
    }

    std::string_view column_name(std::size_t position) const {
        return fields_.at(position).column.name;
    }

    const std::vector<Field<R>>& fields() const { return fields_; }

    // Child rows saved, loaded and deleted with the record (curve points, article links).
    std::function<void(DbSession&, std::vector<R>&)> load_children{};
    std::function<void(DbSession&, R&)> save_children{};
    std::function<void(DbSession&, RecordId)> delete_children{};

  private:
    TableDef def_;
    std::vector<Field<R>> fields_;
};

// Defined once per record in its family file.
template <class R>
const FieldTable<R>& field_table();

// ---- storage ------------------------------------------------------------------

// The placeholders of the record statements: each field's value stands under its column's
// name, the id under :id and a given created_at under :created_at, all led by the row's mark
// in a statement of many rows (":r3_owner_id").
inline std::string placeholder(std::string_view mark, std::string_view column) {
    std::string out = ":";
    out += mark;
    out += column;
    return out;
}
// Reading many rows gives way to the request's stop every so many rows
// (core/db/request_cancel.h): the deciphering of a large read runs between statements.
inline constexpr std::size_t ROWS_BETWEEN_STOP_CHECKS = 256;

inline std::string row_mark(std::size_t row) { return "r" + std::to_string(row) + "_"; }

template <class R>
std::vector<R> plain_find(DbSession& session, std::string_view where, const NamedValues& values) {
    const FieldTable<R>& table = field_table<R>();
    std::string sql = "SELECT " + select_columns_sql(table.def()) + " FROM " +
                      session.engine().table(table.def().name);
    if (!where.empty()) sql += " WHERE " + std::string(where);
    std::vector<R> out;
    std::size_t read = 0;
    for (const auto& row : session.query(sql, values)) {
        if (++read % ROWS_BETWEEN_STOP_CHECKS == 0) check_request_cancel();
        out.push_back(table.read(row));
    }
    return out;
}

// SELECT id, the columns of the fields at `positions`, created_at, then `after` (a column).
template <class R>
std::string select_fields_sql(DbSession& session, const FieldTable<R>& table,
                              const std::vector<std::size_t>& positions, std::string_view where,
                              std::string_view after = {}) {
    std::string sql = "SELECT id";
    for (const std::size_t position : positions) {
        sql += ", ";
        sql += table.column_name(position);
    }
    sql += ", created_at";
    if (!after.empty()) {
        sql += ", ";
        sql += after;
    }
    sql += " FROM " + session.engine().table(table.def().name);
    if (!where.empty()) sql += " WHERE " + std::string(where);
    return sql;
}

template <class R>
std::vector<R> plain_find_columns(DbSession& session, std::span<const std::string_view> columns,
                                  std::string_view where, const NamedValues& values) {
    const FieldTable<R>& table = field_table<R>();
    const std::vector<std::size_t> positions = table.field_positions(columns);
    std::vector<R> out;
    std::size_t read = 0;
    for (const auto& row :
         session.query(select_fields_sql(session, table, positions, where), values)) {
        if (++read % ROWS_BETWEEN_STOP_CHECKS == 0) check_request_cancel();
        out.push_back(table.read_fields(row, positions));
    }
    return out;
}

template <class R>
std::vector<RecordAndText<R>> plain_find_columns_and_text(DbSession& session,
                                                          std::span<const std::string_view> columns,
                                                          std::string_view text_column,
                                                          std::string_view where,
                                                          const NamedValues& values) {
    const FieldTable<R>& table = field_table<R>();
    const std::vector<std::size_t> positions = table.field_positions(columns);
    const std::string_view text_columns[] = {text_column};
    const ColumnDef& text = table.fields()[table.field_positions(text_columns).front()].column;
    const std::size_t text_cell = positions.size() + 2;
    std::vector<RecordAndText<R>> out;
    std::size_t read = 0;
    for (const auto& row :
         session.query(select_fields_sql(session, table, positions, where, text.name), values)) {
        if (++read % ROWS_BETWEEN_STOP_CHECKS == 0) check_request_cancel();
        out.push_back({table.read_fields(row, positions), text.enciphered
                                                              ? deciphered(row, text_cell, "")
                                                              : row.text(text_cell).value_or("")});
    }
    return out;
}

// "INSERT INTO <table> (<id, >the fields' columns, created_at) VALUES ".
template <class R>
std::string insert_head_sql(DbSession& session, const FieldTable<R>& table, bool with_id) {
    std::string columns = with_id ? "id" : "";
    for (auto name : table.def().data_columns()) {
        if (!columns.empty()) columns += ", ";
        columns += name;
    }
    return "INSERT INTO " + session.engine().table(table.def().name) + " (" + columns + ") VALUES ";
}

// One new row of insert_head_sql: the placeholders of the row marked `mark`, and for
// created_at the bound time or, without one, the database's current time (UTC on SQLite).
template <class R>
std::string new_row_sql(const FieldTable<R>& table, std::string_view mark, bool with_id,
                        bool with_created_at, Dialect dialect) {
    std::string sql = "(";
    if (with_id) sql += placeholder(mark, "id") + ", ";
    for (const auto& field : table.fields()) sql += placeholder(mark, field.column.name) + ", ";
    if (with_created_at)
        sql += placeholder(mark, "created_at");
    else
        sql += dialect == Dialect::postgresql ? "LOCALTIMESTAMP" : "CURRENT_TIMESTAMP";
    return sql + ")";
}

// The values of one new row of new_row_sql.
template <class R>
void add_new_row_values(const FieldTable<R>& table, const R& record, std::string_view mark,
                        bool with_id, NamedValues& values) {
    if (with_id) values.add(std::string(mark) + "id", SqlValue(record.id));
    table.add_values(record, values, mark);
    if (record.created_at) values.add(std::string(mark) + "created_at", *record.created_at);
}

// "UPDATE <table> SET <column> = :<column>, ... WHERE id = :id"; created_at stays as stored.
template <class R>
std::string update_sql(DbSession& session, const FieldTable<R>& table) {
    std::string sets;
    for (const auto& field : table.fields()) {
        if (!sets.empty()) sets += ", ";
        sets += std::string(field.column.name) + " = " + placeholder({}, field.column.name);
    }
    return "UPDATE " + session.engine().table(table.def().name) + " SET " + sets +
           " WHERE id = :id";
}

// Inserts a new record (id 0) and reads its id and created_at back.
template <class R>
void insert_new(DbSession& session, const FieldTable<R>& table, R& record, bool with_id) {
    NamedValues values;
    add_new_row_values(table, record, {}, with_id, values);
    auto row = session.query_one(
        insert_head_sql(session, table, with_id) +
            new_row_sql(table, {}, with_id, record.created_at.has_value(), session.dialect()) +
            " RETURNING id, created_at",
        values);
    if (!row) throw std::runtime_error("Der Datensatz wurde nicht gespeichert.");
    if (!with_id) record.id = row->integer(0).value_or(0);
    record.created_at = row->datetime(1);
}

template <class R>
void plain_save(DbSession& session, R& record) {
    apply_field_writers(record);
    const FieldTable<R>& table = field_table<R>();
    if (record.id == 0) {
        insert_new(session, table, record, false);
    } else {
        NamedValues values;
        table.add_values(record, values);
        values.add("id", SqlValue(record.id));
        session.execute(update_sql(session, table), values);
    }
}

// The values one statement of many rows binds at most: matching a statement's values to its
// placeholders by name costs more per value the more values it has.
inline constexpr std::size_t VALUES_PER_STATEMENT = 500;

// Runs head + the records' rows (", " between them) + tail, as many rows to a statement as
// stay under VALUES_PER_STATEMENT; add_row writes one record's row and binds its values
// under the row's mark.
template <class R, class AddRow>
void run_in_row_batches(DbSession& session, std::vector<R>& records, std::size_t values_per_row,
                        const std::string& head, std::string_view tail, AddRow&& add_row) {
    const std::size_t rows_per_statement =
        std::max<std::size_t>(1, VALUES_PER_STATEMENT / values_per_row);
    for (std::size_t start = 0; start < records.size(); start += rows_per_statement) {
        std::string sql = head;
        NamedValues values;
        const std::size_t end = std::min(records.size(), start + rows_per_statement);
        for (std::size_t i = start; i < end; ++i) {
            if (i != start) sql += ", ";
            add_row(records[i], row_mark(i - start), sql, values);
        }
        sql += tail;
        session.execute(sql, values);
    }
}

// Rows of new records, as many to a statement as stay under VALUES_PER_STATEMENT.
template <class R>
void plain_insert_many(DbSession& session, std::vector<R>& records) {
    if (records.empty()) return;
    const FieldTable<R>& table = field_table<R>();
    const Dialect dialect = session.dialect();
    run_in_row_batches(
        session, records, table.def().data_columns().size(), insert_head_sql(session, table, false),
        "", [&](R& record, const std::string& mark, std::string& sql, NamedValues& values) {
            apply_field_writers(record);
            sql += new_row_sql(table, mark, false, record.created_at.has_value(), dialect);
            add_new_row_values(table, record, mark, false, values);
        });
}

// Rows of stored records (id set), as many to a statement as stay under VALUES_PER_STATEMENT:
// UPDATE ... FROM a VALUES list joined on the id. created_at stays as stored. PostgreSQL
// reads unmarked values as text, so each one names its column's type there.
template <class R>
void plain_update_many(DbSession& session, std::vector<R>& records) {
    if (records.empty()) return;
    const FieldTable<R>& table = field_table<R>();
    const Dialect dialect = session.dialect();
    const auto& fields = table.fields();
    std::string sets;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        sets += (i == 0 ? "" : ", ") + std::string(fields[i].column.name) + " = v.column" +
                std::to_string(i + 2);
    }
    auto cell = [dialect](const std::string& placeholder, const std::string& type) {
        return dialect == Dialect::postgresql ? "CAST(" + placeholder + " AS " + type + ")"
                                              : placeholder;
    };
    const std::string head = "UPDATE " + session.engine().table(table.def().name) + " AS t SET " +
                             sets + " FROM (VALUES ";
    run_in_row_batches(
        session, records, fields.size() + 1, head, ") AS v WHERE t.id = v.column1",
        [&](R& record, const std::string& mark, std::string& sql, NamedValues& values) {
            if (record.id <= 0) throw std::invalid_argument("Ein Datensatz braucht eine ID.");
            apply_field_writers(record);
            sql += "(" + cell(placeholder(mark, "id"), "INTEGER");
            for (const auto& field : fields)
                sql += ", " + cell(placeholder(mark, field.column.name),
                                   column_type_sql(field.column, dialect));
            sql += ")";
            values.add(mark + "id", SqlValue(record.id));
            table.add_values(record, values, mark);
        });
}

template <class R>
void plain_insert_with_id(DbSession& session, R& record) {
    if (record.id <= 0) throw std::invalid_argument("Ein Datensatz braucht eine ID.");
    apply_field_writers(record);
    insert_new(session, field_table<R>(), record, true);
}

// Saves the child rows of a parent: inserts and updates the listed ones and deletes
// the stored ones that are no longer listed.
template <class Child>
void sync_children(DbSession& session, std::string_view parent_column, RecordId parent_id,
                   std::vector<Child>& children, RecordId Child::*parent_member) {
    std::set<RecordId> kept;
    for (auto& child : children) {
        child.*parent_member = parent_id;
        plain_save(session, child);
        kept.insert(child.id);
    }
    const std::string name = session.engine().table(field_table<Child>().def().name);
    auto stored = session.query(
        "SELECT id FROM " + name + " WHERE " + std::string(parent_column) + " = :parent",
        {{"parent", parent_id}});
    for (const auto& row : stored) {
        RecordId id = row.integer(0).value_or(0);
        if (!kept.count(id))
            session.execute("DELETE FROM " + name + " WHERE id = :id", {{"id", id}});
    }
}

// Loads the children of many parents with one query per batch of ids.
template <class Parent, class Child>
void load_children(DbSession& session, std::vector<Parent>& parents, std::string_view parent_column,
                   std::vector<Child> Parent::*list, RecordId Child::*parent_member) {
    if (parents.empty()) return;
    std::map<RecordId, Parent*> by_id;
    std::vector<RecordId> ids;
    ids.reserve(parents.size());
    for (auto& parent : parents) {
        by_id[parent.id] = &parent;
        ids.push_back(parent.id);
    }
    for (std::size_t start = 0; start < ids.size(); start += BOUND_LIST_BATCH) {
        NamedValues values;
        const std::string where = std::string(parent_column) + " IN (" +
                                  bound_list("p", bound_batch(ids, start), values) +
                                  ") ORDER BY id";
        for (auto& child : plain_find<Child>(session, where, values)) {
            auto it = by_id.find(child.*parent_member);
            if (it != by_id.end()) (it->second->*list).push_back(std::move(child));
        }
    }
}

template <class Child>
void delete_children_of(DbSession& session, std::string_view parent_column, RecordId parent_id) {
    session.execute("DELETE FROM " + session.engine().table(field_table<Child>().def().name) +
                        " WHERE " + std::string(parent_column) + " = :parent",
                    {{"parent", parent_id}});
}

}  // namespace zelmo::core::fields

namespace zelmo::core {

template <class R>
const TableDef& record_table() {
    return fields::field_table<R>().def();
}

template <class R>
std::vector<R> find_records(DbSession& session, std::string_view where, const NamedValues& values) {
    auto records = fields::plain_find<R>(session, where, values);
    const auto& table = fields::field_table<R>();
    if (table.load_children) table.load_children(session, records);
    return records;
}

template <class R>
std::vector<R> find_record_columns(DbSession& session, std::span<const std::string_view> columns,
                                   std::string_view where, const NamedValues& values) {
    return fields::plain_find_columns<R>(session, columns, where, values);
}

template <class R>
std::vector<RecordAndText<R>> find_record_columns_and_text(
    DbSession& session, std::span<const std::string_view> columns, std::string_view text_column,
    std::string_view where, const NamedValues& values) {
    return fields::plain_find_columns_and_text<R>(session, columns, text_column, where, values);
}

template <class R>
std::vector<R> find_records_without_children(DbSession& session, std::string_view where,
                                             const NamedValues& values) {
    return fields::plain_find<R>(session, where, values);
}

template <class R>
void add_record_columns_read(QueryBatch& batch, DbSession& session,
                             std::span<const std::string_view> columns, std::string_view where,
                             NamedValues values, std::vector<R>& out) {
    const fields::FieldTable<R>& table = fields::field_table<R>();
    std::vector<std::size_t> positions = table.field_positions(columns);
    std::string sql = fields::select_fields_sql(session, table, positions, where);
    batch.add(std::move(sql), std::move(values),
              [&table, &out, positions = std::move(positions)](std::vector<SqlRow>& rows) {
                  out.clear();
                  for (const auto& row : rows) out.push_back(table.read_fields(row, positions));
              });
}

template <class R>
std::optional<R> find_record(DbSession& session, RecordId id) {
    auto records = find_records<R>(session, "id = :id", {{"id", id}});
    if (records.empty()) return std::nullopt;
    return std::move(records.front());
}

template <class R>
void save_record(DbSession& session, R& record) {
    fields::plain_save(session, record);
    const auto& table = fields::field_table<R>();
    if (table.save_children) table.save_children(session, record);
}

template <class R>
void save_record_without_children(DbSession& session, R& record) {
    fields::plain_save(session, record);
}

template <class R>
void insert_records(DbSession& session, std::vector<R>& records) {
    fields::plain_insert_many(session, records);
}

template <class R>
void update_records(DbSession& session, std::vector<R>& records) {
    fields::plain_update_many(session, records);
}

template <class R>
void insert_record_with_id(DbSession& session, R& record) {
    fields::plain_insert_with_id(session, record);
    const auto& table = fields::field_table<R>();
    if (table.save_children) table.save_children(session, record);
}

// PostgreSQL: the sequence of {table} set to its highest id when that is past the sequence's
// last value. The table's name is ours, never outside input; where it names the sequence it
// is bound as a value all the same.
inline constexpr std::string_view ADVANCE_ID_SEQUENCE =
    "SELECT setval(pg_get_serial_sequence(:table, 'id'), m) FROM (SELECT MAX(id) AS m FROM "
    "{table}) AS highest WHERE m > COALESCE(pg_sequence_last_value(pg_get_serial_sequence(:table, "
    "'id')::regclass), 0)";

template <class R>
void advance_id_sequence(DbSession& session) {
    if (session.dialect() != Dialect::postgresql) return;
    const std::string name = session.engine().table(fields::field_table<R>().def().name);
    std::string sql(ADVANCE_ID_SEQUENCE);
    const std::string_view marker = "{table}";
    sql.replace(sql.find(marker), marker.size(), name);
    session.query_one(sql, {{"table", name}});
}

template <class R>
const std::vector<PlainField<R>>& plain_fields() {
    static const std::vector<PlainField<R>> plain = [] {
        std::vector<PlainField<R>> out;
        for (const auto& field : fields::field_table<R>().fields()) {
            if (!field.value || !field.take)
                throw std::logic_error("Feld ohne JSON-Form: " + std::string(field.column.name));
            out.push_back({field.column.name, field.value, field.take});
        }
        return out;
    }();
    return plain;
}

template <class R>
void delete_record(DbSession& session, RecordId id) {
    const auto& table = fields::field_table<R>();
    if (table.delete_children) table.delete_children(session, id);
    session.execute("DELETE FROM " + session.engine().table(table.def().name) + " WHERE id = :id",
                    {{"id", id}});
}

}  // namespace zelmo::core

// Instantiates the public record functions for one record, in its family file.
#define ZELMO_RECORD(R)                                                                           \
    template const TableDef& record_table<R>();                                                   \
    template std::optional<R> find_record<R>(DbSession&, RecordId);                               \
    template std::vector<R> find_records<R>(DbSession&, std::string_view, const NamedValues&);    \
    template std::vector<R> find_record_columns<R>(DbSession&, std::span<const std::string_view>, \
                                                   std::string_view, const NamedValues&);         \
    template std::vector<RecordAndText<R>> find_record_columns_and_text<R>(                       \
        DbSession&, std::span<const std::string_view>, std::string_view, std::string_view,        \
        const NamedValues&);                                                                      \
    template std::vector<R> find_records_without_children<R>(DbSession&, std::string_view,        \
                                                             const NamedValues&);                 \
    template void add_record_columns_read<R>(QueryBatch&, DbSession&,                             \
                                             std::span<const std::string_view>, std::string_view, \
                                             NamedValues, std::vector<R>&);                       \
    template void save_record<R>(DbSession&, R&);                                                 \
    template void save_record_without_children<R>(DbSession&, R&);                                \
    template void insert_records<R>(DbSession&, std::vector<R>&);                                 \
    template void update_records<R>(DbSession&, std::vector<R>&);                                 \
    template void insert_record_with_id<R>(DbSession&, R&);                                       \
    template void advance_id_sequence<R>(DbSession&);                                             \
    template void delete_record<R>(DbSession&, RecordId);                                         \
    template const std::vector<PlainField<R>>& plain_fields<R>();
