/*
 * Turns records into the JSON rows of the history lists and reads such rows back into records.
 * Each record kind has one row format, built once from its field table and a few exceptions, and
 * the same format drives both writing and reading, so the two directions share keys and order.
 * Whole lists are built from the database, from an earlier state of it, or from records already in
 * memory; all of these end in the same row code. Articles take a path of their own, because their
 * rows also carry links with the names of the linked parameters. The formats are shared constants,
 * filled on first use and not changed afterwards.
 */
#include "app/calculation/history/snapshot_rows.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "app/calculation/catalogue/calculation_queries.h"
#include "app/calculation/history/restore_fields.h"
#include "app/calculation/pricing/curves.h"
#include "app/calculation/pricing/formula_config.h"
#include "app/calculation/pricing/pricing.h"
#include "app/core/crypto/digest.h"
#include "app/core/records/document_options.h"
#include "app/core/records/record_versions.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/time_text.h"

namespace zelmo::calculation {

using namespace zelmo::core;
using namespace zelmo::calculation::restore_fields;
using json = nlohmann::ordered_json;

namespace {

// The test asks whether a change number is given, not what it is, so a change number of 0 still
// reads a past state and only an absent one reads the current records.
template <class R>
std::vector<R> records_of(DbSession& session, const User& user, StateAt at) {
    return at ? owner_records_at<R>(session, user.id, *at) : owner_records<R>(session, user.id);
}

// ---- the row formats -----------------------------------------------------------------
//
// A row is the record's id, its fields in field-table order under their column's name
// without "_encrypted", then created_at and the child rows. Each kind names only where its
// row differs: columns it leaves out (owner, parent, search columns), keys that come first,
// and keys with a value or reading of their own. Stored entries hold these rows, so their
// keys, order and forms never change.

template <class R>
struct RowEntry {
    // The key in the row, which is also how RowRules and the lookups address the entry.
    std::string key;
    // Writes the key's value. An entry must end up with one, since writing a row calls it
    // unchecked and an empty std::function throws.
    std::function<json(const R&)> value{};
    // Reads the key from the row; none: not read back.
    std::function<void(R&, const json& row)> read{};
};

// What a kind changes against its field table. The formats below fill it with designated
// initialisers, which C++ accepts only in declaration order, so members must not be reordered
// without changing those as well.
template <class R>
struct RowRules {
    bool with_id = true;
    // Full column names as in the field table, including "_encrypted" where the column has it.
    std::vector<std::string_view> left_out{};
    // Row keys, not column names: they are compared after "_encrypted" has been taken off.
    std::vector<std::string_view> leading{};
    // Replaces what a key's field gives (value, reading or both); a new key comes last.
    std::vector<RowEntry<R>> own{};
};

// "name_encrypted" becomes "name"; a column without the ending, such as "color", keeps its name.
std::string row_key(std::string_view column) {
    constexpr std::string_view enciphered = "_encrypted";
    if (column.ends_with(enciphered)) column.remove_suffix(enciphered.size());
    return std::string(column);
}

// The ordered entries of one record kind. The constructor settles order and exceptions once;
// afterwards writing walks the entries and calls their value, reading walks them and calls their
// read where there is one.
template <class R>
class RowFormat {
  public:
    // Builds the order in steps: id, leading keys, the other fields in table order, created_at,
    // then new keys from the own rules. An article with item_number leading therefore starts id,
    // item_number, and a parameter's points follow created_at. The steps must stay in this order,
    // because stored entries already hold rows in it.
    explicit RowFormat(RowRules<R> rules) {
        if (rules.with_id) entries_.push_back({"id", [](const R& r) { return json(r.id); }});
        std::vector<RowEntry<R>> fields;
        for (const auto& field : plain_fields<R>())
            if (std::find(rules.left_out.begin(), rules.left_out.end(), field.column) ==
                rules.left_out.end()) {
                std::string key = row_key(field.column);
                // The reading keeps its own copy of the key, as the local string is gone long
                // before the format is used.
                fields.push_back(
                    {key, field.value, [key, take = field.take](R& r, const json& row) {
                         // The helper is named with its namespace because the loop variable
                         // `field` hides it here.
                         take(r, restore_fields::field(row, key));
                     }});
            }
        for (const auto key : rules.leading) {
            const auto it = std::find_if(fields.begin(), fields.end(),
                                         [&](const auto& entry) { return entry.key == key; });
            // Catches a leading key that is misspelt, left out or listed twice: the first use
            // takes the entry out of `fields`, so a second search finds nothing.
            if (it == fields.end()) throw std::logic_error("Kein Feld " + std::string(key));
            entries_.push_back(std::move(*it));
            // The entry has just been moved from, so it must leave the list or the loop below
            // would add an empty entry.
            fields.erase(it);
        }
        for (auto& entry : fields) entries_.push_back(std::move(entry));
        entries_.push_back({"created_at",
                            [](const R& r) { return json(snapshot_record_time(r.created_at)); },
                            [](R& r, const json& row) {
                                // Without a time in the row the record keeps the created_at it
                                // already has.
                                if (auto time = restore_fields::time_of(row)) r.created_at = time;
                            }});
        // Runs last so that it can also find id and created_at. Value and reading are replaced
        // separately: curve_method gives only a reading and still writes through its field,
        // whereas points matches no field and is appended with a value alone.
        for (auto& own : rules.own) {
            auto it = std::find_if(entries_.begin(), entries_.end(),
                                   [&](const auto& entry) { return entry.key == own.key; });
            if (it == entries_.end()) {
                entries_.push_back(std::move(own));
                continue;
            }
            if (own.value) it->value = std::move(own.value);
            if (own.read) it->read = std::move(own.read);
        }
    }

    // ordered_json keeps keys in the order of insertion, so the order of the entries is the order
    // in the stored row.
    json row(const R& record) const {
        json out = json::object();
        for (const auto& entry : entries_) out[entry.key] = entry.value(record);
        return out;
    }

    // The order is that of `keys`, not of the format, and an unknown key throws through entry().
    json row(const R& record, std::span<const std::string_view> keys) const {
        json out = json::object();
        for (const auto key : keys) out[std::string(key)] = entry(key).value(record);
        return out;
    }

    // Keeps the format's order. Unlike the selection by keys, a key the format does not have is
    // ignored without an error.
    json row_without(const R& record, std::span<const std::string_view> keys) const {
        json out = json::object();
        for (const auto& entry : entries_)
            if (std::find(keys.begin(), keys.end(), entry.key) == keys.end())
                out[entry.key] = entry.value(record);
        return out;
    }

    // Entries are read in row order. A reading that looks at another field of the record, as
    // read_calculation_mode does with parameter_type, sees the row's value only if that field was
    // read earlier and not skipped; otherwise it sees what the record held before.
    void read(R& record, const json& row, std::span<const std::string_view> skipped = {}) const {
        for (const auto& entry : entries_)
            if (entry.read && std::find(skipped.begin(), skipped.end(), entry.key) == skipped.end())
                entry.read(record, row);
    }

    // The reference points into the format and stays valid as long as the format does. A missing
    // key is a programming error, hence logic_error.
    const RowEntry<R>& entry(std::string_view key) const {
        for (const auto& entry : entries_)
            if (entry.key == key) return entry;
        throw std::logic_error("Kein Schlüssel " + std::string(key));
    }

  private:
    // In row order, and untouched after the constructor, so one format can serve all callers.
    std::vector<RowEntry<R>> entries_;
};

// Declared without a general body, so a kind that has no ZELMO_ROW_FORMAT line breaks the build
// instead of getting a default row.
template <class R>
const RowFormat<R>& row_format();

// Each format is a function-local static: built on the first call, with initialisation that C++
// makes safe between threads. A wrong leading key therefore throws at first use and not at program
// start. The rules pass through __VA_ARGS__ because the commas inside their braces would otherwise
// split them into several macro arguments.
#define ZELMO_ROW_FORMAT(R, ...)                                   \
    template <>                                                    \
    const RowFormat<R>& row_format<R>() {                          \
        static const RowFormat<R> format{RowRules<R> __VA_ARGS__}; \
        return format;                                             \
    }

// The left-out columns do not appear in the row and are not touched by a read either, so a restore
// has to set them some other way.
ZELMO_ROW_FORMAT(CalculationCategory, {.left_out = {"owner_id", "name_index"}})
ZELMO_ROW_FORMAT(CalculationSubcategory, {.left_out = {"owner_id", "category_index", "name_index"}})
ZELMO_ROW_FORMAT(CurvePoint, {.with_id = false, .left_out = {"parameter_id"}})
// A restore takes only what today's parameter pages could store.
void read_curve_method(CalculationParameter& p, const json& row) {
    // A text that is_curve_method_key does not know is replaced by "linear", so an old or foreign
    // row still gives a usable parameter.
    const std::string method = text_or(row, "curve_method", "");
    p.curve_method = is_curve_method_key(method) ? method : "linear";
}

// The fallback depends on the parameter type held by the record at this moment, so parameter_type
// has to be set before this reading runs.
void read_calculation_mode(CalculationParameter& p, const json& row) {
    const std::string mode = text_or(row, "calculation_mode", "");
    p.calculation_mode =
        is_calculation_mode_key(mode) ? mode : default_calculation_mode(p.parameter_type);
}

// Cleans the stored sizes for the record's formula_type, which must therefore already be set. A
// null number counts as 0; other values go on unchanged, and clean_formula_config decides what to
// make of them.
void read_formula_config(CalculationParameter& p, const json& row) {
    const json config = map_or_empty(row, "formula_config");
    auto number_field = [&](std::string_view key) {
        const json& value = field(config, key);
        return value.is_null() ? json(0) : value;
    };
    p.formula_config = clean_formula_config(
        p.formula_type, number_field("parent_width"), number_field("parent_height"),
        text_or(config, "dimension_unit", "cm"), number_field("waste_percent"));
}

void read_subparameters(CalculationParameter& p, const json& row) {
    p.subparameters = clean_subparameters(list_or_empty(row, "subparameters"));
}

void read_parameter_role(CalculationParameter& p, const json& row) {
    const json& role = field(row, "parameter_role");
    // The string check comes first because get<std::string> throws on a number or null. Whatever
    // is not exactly "information" becomes "calculation".
    p.parameter_role = role.is_string() && role.get<std::string>() == "information" ? "information"
                                                                                    : "calculation";
}

// An unreadable colour leaves the parameter's own.
void read_color(CalculationParameter& p, const json& row) {
    // The empty fallback marks a value that gives no colour, so the next line can tell it from a
    // real one.
    const std::string color = sanitize_hex_color(field(row, "color"), "");
    if (!color.empty()) p.color = color;
}

// With its points (no ids), in the order of the point ids.
json points_value(const CalculationParameter& p) {
    // Sorts a copy, since the record is const and its points may stand in another order. Points
    // with the ids 7 and 3 are written as 3, 7, which keeps the row the same however they were
    // loaded.
    auto sorted = p.points;
    std::sort(sorted.begin(), sorted.end(),
              [](const CurvePoint& a, const CurvePoint& b) { return a.id < b.id; });
    json points = json::array();
    for (const auto& point : sorted) points.push_back(snapshot_row(point));
    return points;
}

ZELMO_ROW_FORMAT(CalculationParameter,
                 {.left_out = {"owner_id", "name_index", "category_index", "type_index",
                               "search_index", "search_index_version", "category_label",
                               "type_label"},
                  .own = {
                      {.key = "curve_method", .read = read_curve_method},
                      {.key = "calculation_mode", .read = read_calculation_mode},
                      {.key = "formula_config", .read = read_formula_config},
                      {.key = "subparameters", .read = read_subparameters},
                      {.key = "parameter_role", .read = read_parameter_role},
                      {.key = "color", .read = read_color},
                      {.key = "points", .value = points_value},
                  }})
// The writer normalises price source and base quantity; a restore leaves them to it.
ZELMO_ROW_FORMAT(CalculationProduct,
                 {.left_out = {"owner_id", "name_index", "item_number_index", "search_index"},
                  .leading = {"item_number"},
                  .own = {
                      {.key = "price_source",
                       .read =
                           [](CalculationProduct& a, const json& row) {
                               a.price_source = text_or(row, "price_source", "tier");
                           }},
                      {.key = "base_quantity", .read = [](CalculationProduct& a, const json& row) {
                           a.base_quantity = number_or(row, "base_quantity", 1.0);
                       }}}})
ZELMO_ROW_FORMAT(CalculationProductParameter, {.left_out = {"owner_id", "product_id"}})
ZELMO_ROW_FORMAT(Customer, {.left_out = {"owner_id", "name_key"}})

// A document row without a number reads as the kind's prefix.
template <class D>
RowEntry<D> number_read(std::string_view prefix) {
    // The prefix is captured as a view and lives on in a static format, so it must point to text
    // that lasts as long as the program, like the literals passed below. A prefix built at run
    // time would dangle.
    return {.key = "number",
            .read = [prefix](D& d, const json& row) { d.number = text_or(row, "number", prefix); }};
}

ZELMO_ROW_FORMAT(Quote, {.left_out = {"owner_id"}, .own = {number_read<Quote>("OFF")}})
ZELMO_ROW_FORMAT(DeliveryNote, {.left_out = {"owner_id"}, .own = {number_read<DeliveryNote>("LS")}})
ZELMO_ROW_FORMAT(Invoice, {.left_out = {"owner_id"}, .own = {number_read<Invoice>("RE")}})
ZELMO_ROW_FORMAT(WorkOrder, {.left_out = {"owner_id"}, .own = {number_read<WorkOrder>("AUF")}})
// Stored as they are, read over the defaults.
ZELMO_ROW_FORMAT(DocumentPreset,
                 {.left_out = {"owner_id"},
                  .own = {{.key = "options", .read = [](DocumentPreset& d, const json& row) {
                               d.options = options_or_default(row, "options");
                           }}}})
ZELMO_ROW_FORMAT(TextTemplate, {.left_out = {"owner_id"}})
ZELMO_ROW_FORMAT(PdfSettings, {.left_out = {"owner_id"},
                               .own = {{.key = "document_options",
                                        .value =
                                            [](const PdfSettings& s) {
                                                // Merged when written, unlike a preset's options,
                                                // which are written as stored.
                                                return merged_document_options(s.document_options);
                                            },
                                        .read =
                                            [](PdfSettings& s, const json& row) {
                                                s.document_options =
                                                    options_or_default(row, "document_options");
                                            }}}})

#undef ZELMO_ROW_FORMAT

json product_item(const CalculationProduct& product,
                  const std::map<RecordId, const CalculationParameter*>& parameters) {
    // Builds an article's row with its links in the order of their ids, then appends them under
    // parameter_links, which snapshot_row leaves out. The parameters come in as a map from the
    // caller, so no link causes a query of its own.
    json links = json::array();
    auto sorted = product.parameter_links;
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.id < b.id; });
    for (const auto& link : sorted) {
        const auto it = parameters.find(link.parameter_id);
        // A link whose parameter is not in the map keeps its row and its parameter_id; the three
        // identity texts below are then empty.
        const CalculationParameter* parameter = it == parameters.end() ? nullptr : it->second;
        // The parameter's identity beside its id, after the id.
        json row = json::object();
        // The link's row is copied key by key into a new object because keys are appended in
        // ordered_json; this is how the three names land directly after parameter_id and before
        // the remaining keys.
        json own = snapshot_row(link);
        for (auto& [key, value] : own.items()) {
            row[key] = std::move(value);
            if (key != "parameter_id") continue;
            row["parameter_name"] = parameter ? parameter->name : "";
            row["parameter_category"] = parameter ? parameter->category : "";
            row["parameter_type"] = parameter ? parameter->parameter_type : "";
        }
        links.push_back(std::move(row));
    }
    json row = snapshot_row(product);
    row["parameter_links"] = std::move(links);
    return row;
}

template <class R>
json rows_from(const std::vector<R>& records) {
    json rows = json::array();
    for (const auto& record : records) rows.push_back(snapshot_row(record));
    return rows;
}

}  // namespace

template <class R>
json snapshot_row(const R& record) {
    return row_format<R>().row(record);
}

template <class R>
json snapshot_row(const R& record, std::span<const std::string_view> keys) {
    return row_format<R>().row(record, keys);
}

template <class R>
json snapshot_row_without(const R& record, std::span<const std::string_view> keys) {
    return row_format<R>().row_without(record, keys);
}

template <class R>
void read_snapshot_row(R& record, const json& row) {
    row_format<R>().read(record, row);
}

template <class R>
void read_snapshot_row_without(R& record, const json& row, std::span<const std::string_view> keys) {
    row_format<R>().read(record, row, keys);
}

// The templates have their bodies in this file, so other files can link only against the kinds
// instantiated here. A new kind needs a ZELMO_ROW_FORMAT line above and a line below.
#define ZELMO_SNAPSHOT_ROW(R)                                                           \
    template json snapshot_row<R>(const R&);                                            \
    template json snapshot_row<R>(const R&, std::span<const std::string_view>);         \
    template json snapshot_row_without<R>(const R&, std::span<const std::string_view>); \
    template void read_snapshot_row<R>(R&, const json&);                                \
    template void read_snapshot_row_without<R>(R&, const json&, std::span<const std::string_view>);

ZELMO_SNAPSHOT_ROW(CalculationCategory)
ZELMO_SNAPSHOT_ROW(CalculationSubcategory)
ZELMO_SNAPSHOT_ROW(CurvePoint)
ZELMO_SNAPSHOT_ROW(CalculationParameter)
ZELMO_SNAPSHOT_ROW(CalculationProduct)
ZELMO_SNAPSHOT_ROW(CalculationProductParameter)
ZELMO_SNAPSHOT_ROW(Customer)
ZELMO_SNAPSHOT_ROW(Quote)
ZELMO_SNAPSHOT_ROW(DeliveryNote)
ZELMO_SNAPSHOT_ROW(Invoice)
ZELMO_SNAPSHOT_ROW(WorkOrder)
ZELMO_SNAPSHOT_ROW(DocumentPreset)
ZELMO_SNAPSHOT_ROW(TextTemplate)
ZELMO_SNAPSHOT_ROW(PdfSettings)

#undef ZELMO_SNAPSHOT_ROW

std::string snapshot_created_at() {
    return time_text(std::chrono::system_clock::now(), "%Y-%m-%dT%H:%M:%SZ", ClockZone::utc);
}

std::string snapshot_record_time(const std::optional<DateTime>& time) {
    // The key stays in the row with an empty text, so rows with and without a time have the same
    // keys.
    if (!time) return "";
    return time_text(*time, "%Y-%m-%dT%H:%M:%S", ClockZone::utc);
}

// Starts from the snapshot row and filters it, so a new parameter field reaches the catalogue file
// by itself unless it is excluded here. The order of the keys stays that of the row.
json parameter_exchange_row(const CalculationParameter& p, json linked_parameter) {
    json row = json::object();
    json own = snapshot_row(p);
    for (auto& [key, value] : own.items()) {
        if (key == "id" || key == "is_active" || key == "created_at") continue;
        if (key == "linked_parameter_id") {
            // The reference takes the place of the id at the same position. Moving is fine inside
            // the loop because a key occurs once in the row.
            row["linked_parameter"] = std::move(linked_parameter);
        } else if (key == "points") {
            // The file's points: by quantity, without their times.
            json points = json::array();
            // The points of the snapshot row are dropped and built anew, because that row has them
            // by id and with created_at.
            for (const auto& point : sorted_points(p))
                points.push_back({{"x", point.x}, {"y", point.y}, {"note", point.note}});
            row["points"] = std::move(points);
        } else {
            row[key] = std::move(value);
        }
    }
    return row;
}

namespace {

json product_rows(const std::vector<CalculationProduct>& products,
                  const std::vector<CalculationParameter>& parameters) {
    // Holds pointers into `parameters`, so that vector must not change while the rows are built;
    // the map does not outlive this call.
    std::map<RecordId, const CalculationParameter*> by_id;
    for (const auto& parameter : parameters) by_id[parameter.id] = &parameter;
    json rows = json::array();
    for (const auto& product : products) rows.push_back(product_item(product, by_id));
    return rows;
}

// The articles with the parameters they link to (the names beside each link's id).
json product_rows_of(DbSession& session, const User& user, StateAt at) {
    const auto products = records_of<CalculationProduct>(session, user, at);
    // Collects the ids of the linked parameters, each once and in ascending order: links to 7, 3
    // and 7 give 3, 7. Articles without links skip the parameter query altogether.
    std::vector<RecordId> linked;
    for (const auto& product : products)
        for (const auto& link : product.parameter_links) linked.push_back(link.parameter_id);
    std::sort(linked.begin(), linked.end());
    linked.erase(std::unique(linked.begin(), linked.end()), linked.end());
    std::vector<CalculationParameter> parameters;
    // For the current state only the linked parameters are loaded.
    if (!linked.empty() && !at) parameters = parameters_with_ids(session, user.id, linked);
    // For a past state the owner's parameters of that state are loaded and filtered. binary_search
    // relies on the sorting above. Taking them from the same state gives the links the names of
    // that time, not today's.
    if (!linked.empty() && at)
        for (auto& parameter : owner_records_at<CalculationParameter>(session, user.id, *at))
            if (std::binary_search(linked.begin(), linked.end(), parameter.id))
                parameters.push_back(std::move(parameter));
    return product_rows(products, parameters);
}

// The rows `rows(kind)` gives for the list of the key; an unknown key throws.
template <class Rows>
json list_rows(std::string_view key, const Rows& rows) {
    // An optional, so that a known list without records, an empty array, is not mistaken for an
    // unknown key.
    std::optional<json> found;
    // `rows` is compiled for each kind in LIST_KINDS but called only for the one whose name
    // matches, so the other lists are not loaded.
    for_each_list(
        [&](std::string_view list, auto kind) {
            if (list == key) found = rows(kind);
        },
        LIST_KINDS);
    if (!found) throw std::invalid_argument("Unbekannte Liste des Verlaufs.");
    return std::move(*found);
}

}  // namespace

json snapshot_list(DbSession& session, const User& user, std::string_view key, StateAt at) {
    // Products branch off because their links need names from a second record kind; the other
    // kinds need only their own records.
    return list_rows(key, [&](auto kind) {
        using R = RecordOf<decltype(kind)>;
        if constexpr (std::is_same_v<R, CalculationProduct>)
            return product_rows_of(session, user, at);
        else
            return rows_from(records_of<R>(session, user, at));
    });
}

StoredLists read_stored_lists(DbSession& session, RecordId owner, bool business) {
    StoredLists stored;
    // The record type is taken from the vector being filled, so a list added to the stored lists
    // is loaded without a change here. Lists not visited when `business` is false stay as
    // StoredLists creates them.
    for_each_restored_list(
        business,
        [&](std::string_view, auto& records) {
            using R = typename std::remove_cvref_t<decltype(records)>::value_type;
            records = owner_records<R>(session, owner);
        },
        stored);
    return stored;
}

// Makes the same choice as the database version but runs no query: the names beside the links come
// from stored.parameters, which must belong to the same reading as stored.products.
json snapshot_list(const StoredLists& stored, std::string_view key) {
    return list_rows(key, [&](auto kind) {
        using R = RecordOf<decltype(kind)>;
        if constexpr (std::is_same_v<R, CalculationProduct>)
            return product_rows(stored.products, stored.parameters);
        else
            return rows_from(list_of<R>(stored));
    });
}

}  // namespace zelmo::calculation
