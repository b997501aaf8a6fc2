/*
 * Puts stored history entries back into the database and writes the reverse entries that let a
 * restore be undone. A whole restore deletes the owner's records and inserts the rows of the
 * snapshot; an area restore lays the area's lists over the current state, repairs the links
 * between records and then runs the whole restore on the result. Entries with a scope of their own
 * (a document, the PDF settings, a parameter, its creation, category assignments) change just the
 * records they name. The small readers at the top turn loose JSON values into typed fields with
 * fallbacks, so older or incomplete rows still give usable records. A reverse entry describes the
 * state about to be replaced, so it has to be created before its restore runs.
 */
#include "app/calculation/history/restores.h"
#include "app/core/records/document_status.h"

#include <algorithm>
#include <chrono>

#include "app/calculation/catalogue/categories.h"
#include "app/calculation/catalogue/parameter_index.h"
#include "app/calculation/history/history_areas.h"
#include "app/calculation/history/history_queries.h"
#include "app/calculation/history/history_writers.h"
#include "app/calculation/history/scoped_snapshots.h"
#include "app/calculation/history/snapshot_rows.h"
#include "app/calculation/pricing/curves.h"
#include "app/calculation/pricing/formula_config.h"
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
using json = nlohmann::ordered_json;

namespace {

// Shared null and empty list that the readers below return by reference. They live as long as the
// program, so a reference to a missing value does not dangle.
const json NO_VALUE;
const json EMPTY_LIST = json::array();

// Reads one value without throwing: a row that is not an object, or lacks the key, gives the
// shared null. The result refers into the row, so the row must outlive it.
const json& field(const json& row, std::string_view key) {
    if (!row.is_object()) return NO_VALUE;
    const auto it = row.find(key);
    return it == row.end() ? NO_VALUE : *it;
}

// The rows of a list; anything but a list holds none.
const json& list(const json& snapshot, std::string_view key) {
    const json& value = field(snapshot, key);
    // Returning a reference lets callers keep pointers to rows of the snapshot, as
    // snapshot_rows_by_id does; a copy would leave those pointers dangling.
    return value.is_array() ? value : EMPTY_LIST;
}

// A missing, null or empty value gives the fallback; other values their text.
std::string text_or(const json& row, std::string_view key, std::string_view fallback) {
    const json& value = field(row, key);
    std::string text = value.is_null() ? std::string() : value_text(value);
    // Emptiness is tested on the text, so an empty string is treated like a missing key: a name
    // stored as "" comes back as the fallback, and a field that may stay empty needs "" as its
    // fallback.
    return text.empty() ? std::string(fallback) : text;
}

double number_or(const json& row, std::string_view key, double fallback) {
    return safe_number(field(row, key), fallback);
}

// Reads an integer, mostly an id. None means the value does not read as one; callers then clear a
// link, skip the row or let the database assign an id.
std::optional<RecordId> id_of(const json& row, std::string_view key = "id") {
    const json& value = field(row, key);
    // Booleans are refused before the conversion, so that true cannot pass for the id 1.
    if (value.is_boolean()) return std::nullopt;
    return safe_int(value);
}

// Used for the active flags: true is the default handed to the reader, so a row without the flag
// is restored as active.
bool flag_or_true(const json& row, std::string_view key) {
    return safe_bool(field(row, key), true);
}

// Returns a copy, because the result becomes a field of a record that outlives the snapshot. A
// value of another kind gives an empty list instead of an error.
json list_or_empty(const json& row, std::string_view key) {
    const json& value = field(row, key);
    return value.is_array() ? value : json::array();
}

// The counterpart for objects, such as a document's details: a list, a text or null gives an empty
// object, so later key lookups in the field still work.
json map_or_empty(const json& row, std::string_view key) {
    const json& value = field(row, key);
    return value.is_object() ? value : json::object();
}

// An empty object counts as missing and gives the default options; a filled one passes through
// merged_document_options instead of being taken over as it stands.
json options_or_default(const json& row, std::string_view key) {
    const json& value = field(row, key);
    if (value.is_object() && !value.empty()) return merged_document_options(value);
    return default_document_options();
}

// The creation time of a row, or none when it does not read; callers then leave the record's own
// time as it is.
std::optional<DateTime> time_of(const json& row) {
    const auto time = restore_datetime(field(row, "created_at"));
    if (!time) return std::nullopt;
    // Cut down to whole seconds, so 10:15:30.750 becomes 10:15:30. floor rounds towards the past
    // for times before 1970 too, where a plain cast would round towards zero.
    return std::chrono::floor<std::chrono::seconds>(*time);
}

// Inserts under the row's id when it has one, else under an id the database assigns.
template <class R>
void put(DbSession& session, R& record, std::optional<RecordId> id) {
    // Keeping the old id keeps the links of other rows valid, since they name the record by it.
    // Zero and negative ids are treated as no id.
    if (id && *id > 0) {
        record.id = *id;
        insert_record_with_id(session, record);
    } else {
        // The id is reset so that saving makes a new record instead of addressing an existing one.
        // The record is taken by reference, and callers read the assigned id from it afterwards,
        // as the article links do.
        record.id = 0;
        save_record(session, record);
    }
}

// Looks a record up by id and owner together, so an id held by another user's record gives none,
// just as an id that does not exist.
template <class R>
std::optional<R> owned(DbSession& session, const User& user, RecordId id) {
    auto found = find_records<R>(session, "id = :id AND owner_id = :owner", {id, user.id});
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

// An entry without a text scope gives the empty string, which matches none of the scoped restores
// and so leads to the area restore.
std::string scope_of(const json& snapshot) {
    const json& scope = field(snapshot, "history_scope");
    return scope.is_string() ? scope.get<std::string>() : std::string();
}

// ---- parameters -----------------------------------------------------------------

// The fields every parameter restore takes from a row; the colour only when valid.
void apply_parameter_row(CalculationParameter& p, const json& row) {
    p.name = text_or(row, "name", "Parameter");
    p.parameter_type = text_or(row, "type", "Material");
    // Without a category the type takes its place: a row of type "Papier" without a category lands
    // in category "Papier". The type therefore has to be read first.
    p.category = text_or(row, "category", p.parameter_type);
    p.unit_label = text_or(row, "unit_label", "Menge");
    p.value_label = text_or(row, "value_label", "Preis");
    const std::string method = text_or(row, "curve_method", "");
    // Keys for the curve method, the calculation mode and the formula are checked against the
    // known ones, since an entry can hold a key the program does not know. The mode falls back by
    // parameter type, so it too depends on the type read above.
    p.curve_method = is_curve_method_key(method) ? method : "linear";
    const std::string mode = text_or(row, "calculation_mode", "");
    p.calculation_mode =
        is_calculation_mode_key(mode) ? mode : default_calculation_mode(p.parameter_type);
    // id_of serves as a plain integer reader here. A missing value gives 2 places, 7 is cut to 4
    // and -1 is raised to 0.
    p.decimal_places =
        static_cast<int>(std::clamp<std::int64_t>(id_of(row, "decimal_places").value_or(2), 0, 4));
    p.calculation_unit = number_or(row, "calculation_unit", 1.0);
    // Written as a negated comparison so that NaN is caught along with zero and negative units; a
    // plain test for <= 0 would let NaN through.
    if (!(p.calculation_unit > 0.0)) p.calculation_unit = 1.0;
    p.count_partial_unit = flag_or_true(row, "count_partial_unit");
    std::string formula = text_or(row, "formula_type", "direct");
    if (!is_formula_type_key(formula)) formula = "direct";
    p.formula_type = formula;
    const json config = map_or_empty(row, "formula_config");
    // Gives 0 for a missing number, so clean_formula_config receives a value for each of its
    // number arguments even when the row has no configuration at all.
    auto number_field = [&](std::string_view key) {
        const json& value = field(config, key);
        return value.is_null() ? json(0) : value;
    };
    p.formula_config = clean_formula_config(
        formula, number_field("parent_width"), number_field("parent_height"),
        text_or(config, "dimension_unit", "cm"), number_field("waste_percent"));
    p.subparameters = clean_subparameters(list_or_empty(row, "subparameters"));
    const json& role = field(row, "parameter_role");
    // Just the exact text "information" makes an information parameter; a missing, unknown or
    // non-text role makes one that takes part in the calculation.
    p.parameter_role = role.is_string() && role.get<std::string>() == "information" ? "information"
                                                                                    : "calculation";
    p.information_value = text_or(row, "information_value", "");
    p.linked_parameter_id = id_of(row, "linked_parameter_id");
    // The empty fallback marks an invalid colour, and the parameter then keeps the one it has. A
    // caller with a new parameter must set a colour before this call.
    const std::string color = sanitize_hex_color(field(row, "color"), "");
    if (!color.empty()) p.color = color;
    p.is_active = flag_or_true(row, "is_active");
    // Without a readable time the record keeps its own: the stored one for an existing parameter,
    // none for a new one.
    if (auto time = time_of(row)) p.created_at = time;
}

// Builds new points without ids in the order of the row. A restored parameter thus gets a complete
// new set of points instead of having its stored ones updated.
std::vector<CurvePoint> points_of(const json& row) {
    std::vector<CurvePoint> points;
    for (const auto& point_row : list(row, "points")) {
        if (!point_row.is_object()) continue;
        CurvePoint point;
        // A coordinate that does not read becomes 0 and the point is kept; an entry that is not an
        // object is skipped altogether.
        point.x_value = number_or(point_row, "x", 0.0);
        point.y_value = number_or(point_row, "y", 0.0);
        point.note = text_or(point_row, "note", "");
        point.created_at = time_of(point_row);
        points.push_back(std::move(point));
    }
    return points;
}

// ---- the lists of a whole restore --------------------------------------------------

void restore_business_lists(DbSession& session, const User& user, const json& snapshot) {
    // The lists are written so that a link finds its target in place: customers before quotes,
    // text templates before the PDF settings that name one, quotes before delivery notes and work
    // orders, and invoices last because they link to customers, quotes and delivery notes. Moving
    // a block above one it links to would insert rows whose target does not exist yet.
    for (const auto& row : list(snapshot, "customers")) {
        if (!row.is_object()) continue;
        Customer c;
        // The owner comes from the user of the restore, here and in the other lists; an owner id
        // inside the row is not read.
        c.owner_id = user.id;
        c.name = text_or(row, "name", "Kunde");
        c.address = text_or(row, "address", "");
        c.contact = text_or(row, "contact", "");
        c.email = text_or(row, "email", "");
        c.phone = text_or(row, "phone", "");
        c.notes = text_or(row, "notes", "");
        c.is_active = flag_or_true(row, "is_active");
        c.created_at = time_of(row);
        put(session, c, id_of(row));
    }
    // Written before the PDF settings, whose quote_template_id may name one of these templates.
    for (const auto& row : list(snapshot, "text_templates")) {
        if (!row.is_object()) continue;
        TextTemplate t;
        t.owner_id = user.id;
        t.name = text_or(row, "name", "Textvorlage");
        t.body = text_or(row, "body", "");
        t.is_active = flag_or_true(row, "is_active");
        t.created_at = time_of(row);
        put(session, t, id_of(row));
    }
    for (const auto& row : list(snapshot, "pdf_settings")) {
        if (!row.is_object()) continue;
        PdfSettings s;
        s.owner_id = user.id;
        s.logo_filename = text_or(row, "logo_filename", "");
        s.logo_mime = text_or(row, "logo_mime", "");
        // Image and font bytes are decoded from their form in the JSON, unlike the file name and
        // type beside them, which are plain text.
        s.logo_data = bytes_from_snapshot(field(row, "logo_data"));
        s.logo_position = text_or(row, "logo_position", "top_right");
        s.logo_width_mm = number_or(row, "logo_width_mm", 34.0);
        s.font_family = text_or(row, "font_family", "ArialNarrow");
        s.custom_font_filename = text_or(row, "custom_font_filename", "");
        s.custom_font_data = bytes_from_snapshot(field(row, "custom_font_data"));
        s.title_size = number_or(row, "title_size", 22.0);
        s.heading_size = number_or(row, "heading_size", 15.0);
        s.body_size = number_or(row, "body_size", 11.0);
        s.table_size = number_or(row, "table_size", 11.0);
        s.document_options = options_or_default(row, "document_options");
        // Links are taken over as the row holds them, with no check here that the target exists.
        // An area restore has repaired them beforehand in normalize_snapshot_relations.
        s.quote_template_id = id_of(row, "quote_template_id");
        s.created_at = time_of(row);
        put(session, s, id_of(row));
    }
    for (const auto& row : list(snapshot, "document_presets")) {
        if (!row.is_object()) continue;
        DocumentPreset d;
        d.owner_id = user.id;
        d.name = text_or(row, "name", "Vorlage");
        d.options = options_or_default(row, "options");
        d.is_active = flag_or_true(row, "is_active");
        d.created_at = time_of(row);
        put(session, d, id_of(row));
    }
    for (const auto& row : list(snapshot, "quotes")) {
        if (!row.is_object()) continue;
        Quote q;
        q.owner_id = user.id;
        // The link to the customer and the customer's name as text are separate fields, so a quote
        // whose link is empty still shows the name it was written for.
        q.customer_id = id_of(row, "customer_id");
        q.number = text_or(row, "number", "OFF");
        q.customer = text_or(row, "customer", "Kunde");
        q.title = text_or(row, "title", "Offerte");
        q.quantity = number_or(row, "quantity", 0.0);
        q.currency = text_or(row, "currency", "CHF");
        q.items = list_or_empty(row, "items");
        q.total = number_or(row, "total", 0.0);
        // A row without a status starts at the first step: draft for a quote, open for the work
        // orders and invoices below.
        q.status = text_or(row, "status", core::status_text(core::QuoteStatus::draft));
        q.details = map_or_empty(row, "details");
        q.created_at = time_of(row);
        put(session, q, id_of(row));
    }
    for (const auto& row : list(snapshot, "delivery_notes")) {
        if (!row.is_object()) continue;
        DeliveryNote d;
        d.owner_id = user.id;
        d.quote_id = id_of(row, "quote_id");
        d.number = text_or(row, "number", "LS");
        d.customer = text_or(row, "customer", "Kunde");
        d.title = text_or(row, "title", "Lieferschein");
        d.details = map_or_empty(row, "details");
        d.created_at = time_of(row);
        put(session, d, id_of(row));
    }
    // Needs the customers and quotes written above, as both can be linked from here.
    for (const auto& row : list(snapshot, "work_orders")) {
        if (!row.is_object()) continue;
        WorkOrder w;
        w.owner_id = user.id;
        w.quote_id = id_of(row, "quote_id");
        w.customer_id = id_of(row, "customer_id");
        w.number = text_or(row, "number", "AUF");
        w.customer = text_or(row, "customer", "Kunde");
        w.title = text_or(row, "title", "Zavovez");
        w.status = text_or(row, "status", core::status_text(core::WorkOrderStatus::open));
        w.details = map_or_empty(row, "details");
        w.created_at = time_of(row);
        put(session, w, id_of(row));
    }
    // The last of the business lists, because an invoice can link to a customer, a quote and a
    // delivery note at once.
    for (const auto& row : list(snapshot, "invoices")) {
        if (!row.is_object()) continue;
        Invoice i;
        i.owner_id = user.id;
        i.quote_id = id_of(row, "quote_id");
        i.delivery_note_id = id_of(row, "delivery_note_id");
        i.customer_id = id_of(row, "customer_id");
        i.number = text_or(row, "number", "RE");
        i.customer = text_or(row, "customer", "Kunde");
        i.title = text_or(row, "title", "Rechnung");
        i.status = text_or(row, "status", core::status_text(core::InvoiceStatus::open));
        i.total = number_or(row, "total", 0.0);
        i.currency = text_or(row, "currency", "CHF");
        i.details = map_or_empty(row, "details");
        i.created_at = time_of(row);
        put(session, i, id_of(row));
    }
}

void restore_catalogue_lists(DbSession& session, const User& user, const json& snapshot) {
    // Parameters come before articles, because the links of an article name parameters by id.
    // Categories and subcategories are written ahead of the parameters that name them as text.
    for (const auto& row : list(snapshot, "categories")) {
        if (!row.is_object()) continue;
        CalculationCategory c;
        c.owner_id = user.id;
        c.name = text_or(row, "name", "Allgemein");
        c.is_active = flag_or_true(row, "is_active");
        c.created_at = time_of(row);
        put(session, c, id_of(row));
    }
    for (const auto& row : list(snapshot, "subcategories")) {
        if (!row.is_object()) continue;
        CalculationSubcategory s;
        s.owner_id = user.id;
        // A subcategory names its category by text and not by id, so it fits its category after a
        // restore even when that one received a new id.
        s.category = text_or(row, "category", "Allgemein");
        s.name = text_or(row, "name", "Allgemein");
        s.is_active = flag_or_true(row, "is_active");
        s.created_at = time_of(row);
        put(session, s, id_of(row));
    }
    for (const auto& row : list(snapshot, "parameters")) {
        if (!row.is_object()) continue;
        CalculationParameter p;
        p.owner_id = user.id;
        // Set before the row is applied, since apply_parameter_row replaces the colour just when
        // the row holds a valid one.
        p.color = std::string(PARAMETER_COLORS[0]);
        apply_parameter_row(p, row);
        // The points travel inside the parameter and are written together with it, so they must be
        // set before put.
        p.points = points_of(row);
        put(session, p, id_of(row));
    }
    for (const auto& row : list(snapshot, "products")) {
        if (!row.is_object()) continue;
        CalculationProduct a;
        a.owner_id = user.id;
        a.item_number = text_or(row, "item_number", "");
        a.name = text_or(row, "name", "Artikel");
        a.description = text_or(row, "description", "");
        a.unit_label = text_or(row, "unit_label", "Stück");
        a.price_source = text_or(row, "price_source", "tier");
        a.tier_prices = list_or_empty(row, "tier_prices");
        a.base_quantity = number_or(row, "base_quantity", 1.0);
        a.is_active = flag_or_true(row, "is_active");
        a.created_at = time_of(row);
        put(session, a, id_of(row));
        // Links keep their own ids, so they are inserted one by one after the article.
        for (const auto& link_row : list(row, "parameter_links")) {
            if (!link_row.is_object()) continue;
            const auto parameter_id = id_of(link_row, "parameter_id");
            // A link without a parameter would point nowhere, so it is left out while the article
            // itself is kept.
            if (!parameter_id || *parameter_id == 0) continue;
            CalculationProductParameter link;
            link.owner_id = user.id;
            // Taken from the saved article and not from the row: if the row had no id, a.id holds
            // the one the database assigned a moment ago.
            link.product_id = a.id;
            link.parameter_id = *parameter_id;
            link.quantity_factor = number_or(link_row, "quantity_factor", 1.0);
            link.created_at = time_of(link_row);
            put(session, link, id_of(link_row));
        }
    }
}

// ---- documents ----------------------------------------------------------------------

template <class R>
R document_for_restore(DbSession& session, const User& user, RecordId target, const json& row,
                       bool& is_new) {
    // Starts from the stored document where there is one, so that fields the restore does not set
    // keep their current values.
    if (auto current = owned<R>(session, user, target)) {
        is_new = false;
        return std::move(*current);
    }
    is_new = true;
    R document;
    document.owner_id = user.id;
    // A deleted document comes back under its old id, so links and other history entries that name
    // this id fit again.
    document.id = target;
    document.number = text_or(row, "number", "Dokument");
    return document;
}

// Sets the fields the four document types share and saves. It runs after the fields of the type
// are filled in, because this is the one place where the document is written.
template <class R>
void write_document(DbSession& session, R& document, bool is_new, const json& row) {
    // A row without a number leaves the document's own: the stored number for an existing
    // document, "Dokument" for a new one.
    document.number = text_or(row, "number", document.number);
    document.customer = text_or(row, "customer", "");
    document.title = text_or(row, "title", "");
    const auto time = time_of(row);
    if (is_new) {
        if (time) document.created_at = time;
        // put receives the id by value, so resetting record.id inside it for an id of 0 does not
        // disturb the argument.
        put(session, document, document.id);
    } else {
        save_record(session, document);
        // For an existing document the creation time is set by a call of its own after the save,
        // and just when the row gives one.
        if (time) set_record_created_at<R>(session, document.id, *time);
    }
}

// Collects the ids of one relation list, dropping values that do not read as integers. Booleans
// are refused as in id_of, which cannot be used here because these are bare values and not rows.
std::vector<RecordId> relation_ids(const json& relations, std::string_view key) {
    std::vector<RecordId> ids;
    for (const auto& value : list(relations, key))
        if (auto id = value.is_boolean() ? std::nullopt : safe_int(value)) ids.push_back(*id);
    return ids;
}

// Brings one document to the state of the entry: delete it when the entry holds no row for it,
// else update or recreate it, then restore which other documents point at it. The type R must
// match the type of the spec.
template <class R>
void restore_one_document(DbSession& session, const User& user, const json& snapshot,
                          const DocumentHistorySpec& spec, RecordId target) {
    const json* row = nullptr;
    for (const auto& candidate : list(snapshot, spec.snapshot_key))
        if (candidate.is_object()) {
            // The first object in the list counts; further rows are ignored. The pointer refers
            // into the snapshot, which stays unchanged during the restore.
            row = &candidate;
            break;
        }
    // No row means that the document did not exist in the state being restored, so the current one
    // is removed. Where it is gone already, nothing is left to do.
    if (row == nullptr) {
        if (!owned<R>(session, user, target)) return;
        // Links from other documents are cleared before the deletion, while the target still
        // exists. Work orders and invoices need no such step, as none of the document types here
        // links to them.
        if (spec.type == "quote") clear_links_to_quote(session, user.id, target);
        if (spec.type == "delivery_note") clear_links_to_delivery_note(session, user.id, target);
        delete_record<R>(session, target);
        return;
    }
    bool is_new = false;
    R document = document_for_restore<R>(session, user, target, *row, is_new);
    // The branch is chosen at compile time because the types have different fields: only a quote
    // has items and a quantity, for instance. The last branch is the delivery note.
    if constexpr (std::is_same_v<R, Quote>) {
        document.customer_id = id_of(*row, "customer_id");
        document.quantity = number_or(*row, "quantity", 0.0);
        document.currency = text_or(*row, "currency", "CHF");
        document.items = list_or_empty(*row, "items");
        document.total = number_or(*row, "total", 0.0);
        document.status = text_or(*row, "status", core::status_text(core::QuoteStatus::draft));
        document.details = map_or_empty(*row, "details");
    } else if constexpr (std::is_same_v<R, Invoice>) {
        document.quote_id = id_of(*row, "quote_id");
        document.delivery_note_id = id_of(*row, "delivery_note_id");
        document.customer_id = id_of(*row, "customer_id");
        document.status = text_or(*row, "status", core::status_text(core::InvoiceStatus::open));
        document.total = number_or(*row, "total", 0.0);
        document.currency = text_or(*row, "currency", "CHF");
        document.details = map_or_empty(*row, "details");
    } else if constexpr (std::is_same_v<R, WorkOrder>) {
        document.quote_id = id_of(*row, "quote_id");
        document.customer_id = id_of(*row, "customer_id");
        document.status = text_or(*row, "status", core::status_text(core::WorkOrderStatus::open));
        document.details = map_or_empty(*row, "details");
    } else {
        document.quote_id = id_of(*row, "quote_id");
        document.details = map_or_empty(*row, "details");
    }
    write_document(session, document, is_new, *row);

    // The relations are the ids of documents that pointed at this one when the entry was made.
    // They are applied after the document is written, so that the target of the links exists. If
    // the entry has none, the calls still run with empty lists.
    const json& relations = field(snapshot, "document_relations");
    if (spec.type == "quote") {
        point_documents_at(session, user.id, "invoices", "quote_id", target,
                           relation_ids(relations, "invoice_quote_ids"));
        point_documents_at(session, user.id, "work_orders", "quote_id", target,
                           relation_ids(relations, "work_order_quote_ids"));
        point_documents_at(session, user.id, "delivery_notes", "quote_id", target,
                           relation_ids(relations, "delivery_note_quote_ids"));
    } else if (spec.type == "delivery_note") {
        // Invoices are the only documents with a link to a delivery note; a work order or an
        // invoice as target has no relations to restore.
        point_documents_at(session, user.id, "invoices", "delivery_note_id", target,
                           relation_ids(relations, "invoice_delivery_note_ids"));
    }
}

// The type and id of a document entry; none when either does not read.
const DocumentHistorySpec* document_spec_of(const json& snapshot) {
    // A type that is not text or is unknown gives a null pointer, which callers must test before
    // they use the result.
    const json& type = field(snapshot, "document_type");
    return type.is_string() ? find_document_history_spec(type.get<std::string>()) : nullptr;
}

template <class R>
std::optional<R> current_document(DbSession& session, const User& user, RecordId id) {
    return owned<R>(session, user, id);
}

// Drops the user's cached parameter index, so that the next lookup is built from the restored
// records. The scoped restores that change parameters call it after their last write.
void parameter_index_marked(const User& user) { clear_parameter_index_cache(user.id); }

}  // namespace

// ---- whole and area restores ----------------------------------------------------------

void restore_pricing_snapshot(DbSession& session, const User& user, const json& snapshot) {
    // The format is checked before anything is deleted: an entry of another kind is refused while
    // the records are still in place.
    const json& format = field(snapshot, "format");
    if (!format.is_string() || format.get<std::string>() != SNAPSHOT_FORMAT)
        throw RestoreError("History-Snapshot passt nicht zu Zelmo Zavovez.");
    // The presence of the key decides, not its content. An entry with "customers": [] restores the
    // business lists and so empties the customers, while one without the key leaves all business
    // records as they are.
    const bool business = snapshot.contains("customers");
    // Both deletions come before the first insert, because the rows return under their old ids and
    // would collide with stored records that still hold them.
    if (business) delete_owner_business_records(session, user.id);
    delete_owner_catalogue_records(session, user.id);
    if (business) restore_business_lists(session, user, snapshot);
    restore_catalogue_lists(session, user, snapshot);
    // Rows inserted under explicit ids do not draw from an id sequence. Moving the sequences on at
    // the end keeps the next new record from being given an id that a restored row already uses.
    advance_restored_sequences(session);
}

void restore_pricing_snapshot_area(DbSession& session, const User& user, const json& snapshot,
                                   std::string_view area) {
    // The scope of the entry is looked at before the area: a scoped entry holds a few records, and
    // treating it as a full list would delete the rest of the area.
    const std::string scope = scope_of(snapshot);
    if (scope == "document") return restore_document_history_snapshot(session, user, snapshot);
    if (scope == "pdf_settings")
        return restore_pdf_settings_history_snapshot(session, user, snapshot);
    if (scope == "parameter_create")
        return restore_parameter_creation_snapshot(session, user, snapshot);
    if (scope == "parameter") return restore_parameter_snapshot(session, user, snapshot);
    if (scope == "category_assignment")
        return restore_category_assignment_snapshot(session, user, snapshot);

    const HistoryArea* found = find_history_area(area);
    if (!found) throw RestoreError("Unbekannter Verlaufsbereich.");
    // One list of the area is enough. Without this check an entry that holds none of them would
    // merge nothing and rewrite the current state onto itself, and the user would take that for a
    // restore.
    bool holds = false;
    for (const auto key : found->snapshot_keys)
        if (!key.empty() && snapshot.is_object() && snapshot.contains(key)) holds = true;
    if (!holds)
        throw RestoreError("Dieser ältere Stand enthält keine Daten für den Bereich „" +
                           std::string(found->label) + "“.");
    // The whole current state is the base, because the restore at the end deletes and rewrites
    // everything. Lists outside the area are thereby written back as they are now.
    const json current = pricing_snapshot_payload(session, user, HISTORY_AREA_ALL);
    // A copy, since the untouched current state is needed again below to look up records that the
    // merge has replaced.
    json merged = current;
    for (const auto key : found->snapshot_keys) {
        if (key.empty() || !snapshot.contains(key)) continue;
        const json& list_value = snapshot.at(key);
        // Lists of the area that the entry lacks stay at their current state, while a list stored
        // as null counts as empty and clears it.
        merged[std::string(key)] = list_value.is_null() ? json::array() : list_value;
    }
    // After the merge, links can name ids that exist on one side only, so they are matched again
    // before writing. The current state stands first and wins where both sides hold a row with the
    // same id.
    normalize_snapshot_relations(merged, {&current, &snapshot});
    restore_pricing_snapshot(session, user, merged);
}

// ---- relations ----------------------------------------------------------------------

std::vector<std::string> snapshot_identity(const json& row,
                                           const std::vector<std::string_view>& fields) {
    // Builds the key by which a record is recognised when its id has changed. The order of the
    // fields matters, as two identities are compared position by position.
    std::vector<std::string> identity;
    identity.reserve(fields.size());
    for (const auto name : fields) {
        const json& value = field(row, name);
        const std::string text = value.is_null() ? std::string() : value_text(value);
        // Case and surrounding blanks are ignored, so " Muster " and "muster" give the same
        // identity. A missing value gives an empty text and keeps its position.
        identity.push_back(case_fold(strip_whitespace(text)));
    }
    return identity;
}

// The ids present in one list. Rows without a readable id are left out, as no link could name
// them.
std::set<RecordId> snapshot_row_ids(const json& snapshot, std::string_view key) {
    std::set<RecordId> ids;
    for (const auto& row : list(snapshot, key))
        if (row.is_object())
            if (auto id = id_of(row)) ids.insert(*id);
    return ids;
}

// Finds rows by id across several snapshots. The map holds pointers into them, so they must stay
// alive and unchanged while it is used.
std::map<RecordId, const json*> snapshot_rows_by_id(const std::vector<const json*>& snapshots,
                                                    std::string_view key) {
    std::map<RecordId, const json*> rows;
    for (const json* snapshot : snapshots) {
        // A null snapshot is allowed and skipped. emplace keeps the first row found for an id, so
        // earlier snapshots in the list take precedence over later ones.
        if (snapshot == nullptr) continue;
        for (const auto& row : list(*snapshot, key))
            if (row.is_object())
                if (auto id = id_of(row)) rows.emplace(*id, &row);
    }
    return rows;
}

namespace {

using Identity = std::vector<std::string>;

// Maps an identity to the id of its row. Where two rows share an identity the later one wins,
// because the assignment overwrites the earlier id.
std::map<Identity, RecordId> identity_index(const json& snapshot, std::string_view key,
                                            const std::vector<std::string_view>& fields) {
    std::map<Identity, RecordId> index;
    for (const auto& row : list(snapshot, key))
        if (row.is_object())
            if (auto id = id_of(row)) index[snapshot_identity(row, fields)] = *id;
    return index;
}

// Repairs the parameter links of the articles: a link whose parameter exists stays, one whose
// parameter is found again under another id is re-pointed, and the rest are dropped. Say a link
// names id 12, which is gone, and its parameter now has id 31: the link is kept with parameter_id
// 31.
void normalize_article_links(json& merged, const std::vector<const json*>& references) {
    const std::vector<std::string_view> fields{"name", "category", "type"};
    const auto ids = snapshot_row_ids(merged, "parameters");
    const auto by_identity = identity_index(merged, "parameters", fields);
    const auto reference_rows = snapshot_rows_by_id(references, "parameters");
    if (!merged.contains("products") || !merged["products"].is_array()) return;
    for (auto& product : merged["products"]) {
        if (!product.is_object() || !product.contains("parameter_links") ||
            !product["parameter_links"].is_array())
            continue;
        // The links that remain are gathered in a new list, which replaces the old one at the end;
        // erasing from the list while going through it would upset the loop.
        json kept = json::array();
        for (auto& link : product["parameter_links"]) {
            if (!link.is_object()) continue;
            const auto parameter_id = id_of(link, "parameter_id");
            if (parameter_id && ids.count(*parameter_id)) {
                kept.push_back(std::move(link));
                continue;
            }
            // A link can carry the name, category and type of its parameter itself. They are read
            // in the same order as the identity fields above, else the two identities could not
            // match.
            std::optional<Identity> identity =
                snapshot_identity(link, {"parameter_name", "parameter_category", "parameter_type"});
            // If all three texts are empty the link says nothing about its parameter, and the row
            // that held the id in one of the reference snapshots is used instead. A single filled
            // text is enough to stay with the link's own data.
            if (std::all_of(identity->begin(), identity->end(),
                            [](const std::string& text) { return text.empty(); })) {
                identity.reset();
                if (parameter_id) {
                    const auto it = reference_rows.find(*parameter_id);
                    if (it != reference_rows.end())
                        identity = snapshot_identity(*it->second, fields);
                }
            }
            // Neither the link nor a reference row names the parameter, so the link is dropped. An
            // article link without a parameter has no meaning, unlike a document, which can stand
            // without its links.
            if (!identity) continue;
            const auto target = by_identity.find(*identity);
            if (target == by_identity.end()) continue;
            link["parameter_id"] = target->second;
            kept.push_back(std::move(link));
        }
        product["parameter_links"] = std::move(kept);
    }
}

// Describes one kind of link between lists, so that a single function can repair them all.
struct RelationRule {
    // The list the links point into.
    std::string_view target;
    // The fields that identify a record of the target list when its id no longer fits.
    std::vector<std::string_view> fields;
    // The lists whose rows hold the link.
    std::vector<std::string_view> linking_lists;
    // The field of those rows that holds the id.
    std::string_view column;
};

// Repairs one kind of link in the merged lists. Example: an invoice names quote 5, which is
// missing; the reference row 5 has number "OFF-1", and the merged quote with that number has id 9,
// so the invoice then points at 9. Without such a quote its link becomes null and the invoice
// stays.
void normalize_rule(json& merged, const std::vector<const json*>& references,
                    const RelationRule& rule) {
    const auto ids = snapshot_row_ids(merged, rule.target);
    const auto by_identity = identity_index(merged, rule.target, rule.fields);
    const auto reference_rows = snapshot_rows_by_id(references, rule.target);
    for (const auto list_key : rule.linking_lists) {
        const std::string key(list_key);
        if (!merged.contains(key) || !merged[key].is_array()) continue;
        for (auto& row : merged[key]) {
            if (!row.is_object()) continue;
            const json& value = field(row, rule.column);
            // An empty link is a valid state and is left alone.
            if (value.is_null()) continue;
            const auto link = id_of(row, rule.column);
            // A link whose id is present in the merged target list is kept without comparing
            // identities. A value that does not read as an id is left as it stands, and the reader
            // turns it into no link on writing.
            if (!link || ids.count(*link)) continue;
            const auto reference = reference_rows.find(*link);
            // Starts as null, so the link is cleared unless both steps succeed: the old id is
            // found in a reference snapshot, and a record with the same identity in the merged
            // target list.
            json replacement = nullptr;
            if (reference != reference_rows.end()) {
                const auto target =
                    by_identity.find(snapshot_identity(*reference->second, rule.fields));
                if (target != by_identity.end()) replacement = target->second;
            }
            row[std::string(rule.column)] = std::move(replacement);
        }
    }
}

}  // namespace

// The rules do not depend on their order: each changes a link field alone, and no link field is
// part of an identity. A new rule that identifies records by a link would have to run after the
// one that repairs this link.
void normalize_snapshot_relations(json& merged, const std::vector<const json*>& references) {
    normalize_article_links(merged, references);
    static const std::vector<RelationRule> rules{
        {"customers", {"name", "email"}, {"quotes", "work_orders", "invoices"}, "customer_id"},
        {"quotes", {"number"}, {"delivery_notes", "work_orders", "invoices"}, "quote_id"},
        {"delivery_notes", {"number"}, {"invoices"}, "delivery_note_id"},
        {"text_templates", {"name"}, {"pdf_settings"}, "quote_template_id"},
    };
    for (const auto& rule : rules) normalize_rule(merged, references, rule);
}

// ---- scoped restores ----------------------------------------------------------------

void restore_document_history_snapshot(DbSession& session, const User& user, const json& snapshot) {
    // Type and id are both checked before the first write, so an entry that does not name its
    // document is refused without changing anything.
    const DocumentHistorySpec* spec = document_spec_of(snapshot);
    if (!spec) throw RestoreError("Dieser Verlaufseintrag enthält keine gültige Dokumentart.");
    const auto target = id_of(snapshot, "target_document_id");
    if (!target) throw RestoreError("Dieser Verlaufseintrag enthält keine gültige Dokument-ID.");
    // The type is known only at run time, while the restore is a template; these tests pick the
    // matching instance, and at most one of them applies.
    if (spec->type == "quote") restore_one_document<Quote>(session, user, snapshot, *spec, *target);
    if (spec->type == "invoice")
        restore_one_document<Invoice>(session, user, snapshot, *spec, *target);
    if (spec->type == "work_order")
        restore_one_document<WorkOrder>(session, user, snapshot, *spec, *target);
    if (spec->type == "delivery_note")
        restore_one_document<DeliveryNote>(session, user, snapshot, *spec, *target);
    advance_restored_sequences(session);
}

void restore_pdf_settings_history_snapshot(DbSession& session, const User& user,
                                           const json& snapshot) {
    const json* row = nullptr;
    for (const auto& candidate : list(snapshot, "pdf_settings"))
        if (candidate.is_object()) {
            row = &candidate;
            break;
        }
    // Unlike a document entry without a row, which deletes the document, an entry without settings
    // is refused.
    if (row == nullptr)
        throw RestoreError("Dieser Verlaufseintrag enthält keine PDF-Einstellungen.");
    // If there is more than one record, the one with the lowest id is restored, because of the
    // sort order.
    auto stored = find_records<PdfSettings>(session, "owner_id = :owner ORDER BY id", {user.id});
    const bool is_new = stored.empty();
    PdfSettings settings;
    std::optional<RecordId> new_id;
    if (is_new) {
        settings.owner_id = user.id;
        new_id = id_of(*row);
        // The row's own id comes first and the target id of the entry second; with neither, put
        // lets the database assign one.
        if (!new_id) new_id = id_of(snapshot, "target_pdf_settings_id");
    } else {
        settings = std::move(stored.front());
    }
    const json& r = *row;
    // Just the fields the row holds are changed. A missing key keeps the current value, while a
    // key with an empty value sets the fallback, which is why presence is tested separately from
    // the value.
    auto has = [&](std::string_view key) { return r.contains(key); };
    if (has("logo_position")) settings.logo_position = text_or(r, "logo_position", "top_right");
    if (has("logo_width_mm")) settings.logo_width_mm = number_or(r, "logo_width_mm", 34.0);
    if (has("font_family")) settings.font_family = text_or(r, "font_family", "ArialNarrow");
    if (has("title_size")) settings.title_size = number_or(r, "title_size", 22.0);
    if (has("heading_size")) settings.heading_size = number_or(r, "heading_size", 15.0);
    if (has("body_size")) settings.body_size = number_or(r, "body_size", 11.0);
    if (has("table_size")) settings.table_size = number_or(r, "table_size", 11.0);
    if (has("document_options"))
        settings.document_options = options_or_default(r, "document_options");
    if (has("quote_template_id")) settings.quote_template_id = id_of(r, "quote_template_id");
    // The image data decides for its file name and type as well, so the three stay together. An
    // entry made without the logo keeps the current one, and one with the key but no image
    // replaces it.
    if (has("logo_data")) {
        settings.logo_filename = text_or(r, "logo_filename", "");
        settings.logo_mime = text_or(r, "logo_mime", "");
        settings.logo_data = bytes_from_snapshot(field(r, "logo_data"));
    }
    // The same rule for the custom font: file name and data change together or not at all.
    if (has("custom_font_data")) {
        settings.custom_font_filename = text_or(r, "custom_font_filename", "");
        settings.custom_font_data = bytes_from_snapshot(field(r, "custom_font_data"));
    }
    const auto time = time_of(r);
    if (is_new) {
        if (time) settings.created_at = time;
        put(session, settings, new_id);
    } else {
        save_record(session, settings);
        if (time) set_record_created_at<PdfSettings>(session, settings.id, *time);
    }
    advance_restored_sequences(session);
}

void restore_parameter_snapshot(DbSession& session, const User& user, const json& snapshot) {
    const json* row = nullptr;
    for (const auto& candidate : list(snapshot, "parameters"))
        if (candidate.is_object()) {
            row = &candidate;
            break;
        }
    if (row == nullptr) throw RestoreError("Dieser ältere Stand enthält keinen Parameter.");
    const auto id = id_of(*row);
    // An id is required here, since the restore has to find the one parameter it belongs to. Zero
    // is refused as well, because put would treat it as no id and create a second parameter.
    if (!id || *id == 0)
        throw RestoreError("Dieser ältere Stand enthält keine gültige Parameter-ID.");

    auto current = owned<CalculationParameter>(session, user, *id);
    const bool is_new = !current;
    CalculationParameter parameter;
    if (is_new) {
        parameter.owner_id = user.id;
        // A new parameter needs a colour from the start; an existing one keeps its own when the
        // row's colour is invalid.
        parameter.color = sanitize_hex_color(field(*row, "color"), PARAMETER_COLORS[0]);
    } else {
        parameter = std::move(*current);
        // The stored points are deleted before the new set is attached. points_of gives points
        // without ids, so they would otherwise be added beside the old ones.
        delete_parameter_points(session, parameter.id);
        parameter.points.clear();
    }
    apply_parameter_row(parameter, *row);
    parameter.points = points_of(*row);
    if (is_new) {
        put(session, parameter, *id);
    } else {
        // apply_parameter_row has already put the row's time into the parameter. It is remembered
        // before the save and set separately afterwards, and just when the row itself gave a time.
        const auto time = parameter.created_at;
        save_record(session, parameter);
        if (time && time_of(*row)) set_record_created_at<CalculationParameter>(session, *id, *time);
    }
    // The category or subcategory the row names may have been removed since the entry was made, so
    // both are ensured for the restored parameter.
    ensure_category_record(session, user, parameter.category);
    ensure_subcategory_record(session, user, parameter.category, parameter.parameter_type);
    advance_restored_sequences(session);
    parameter_index_marked(user);
}

void restore_parameter_creation_snapshot(DbSession& session, const User& user,
                                         const json& snapshot) {
    const auto id = id_of(snapshot, "target_parameter_id");
    if (!id) throw RestoreError("Dieser ältere Stand enthält keine gültige Parameter-ID.");
    // Undoing a creation switches the parameter off instead of deleting it, so articles that link
    // to it keep their links. A parameter that is already gone needs no change.
    if (auto parameter = owned<CalculationParameter>(session, user, *id)) {
        parameter->is_active = false;
        save_record(session, *parameter);
    }
    parameter_index_marked(user);
}

void restore_category_assignment_snapshot(DbSession& session, const User& user,
                                          const json& snapshot) {
    // Rows are matched by id: an existing category is updated, a missing one is inserted again
    // under its old id. Categories that the entry does not name are left alone, unlike in a whole
    // restore.
    for (const auto& row : list(snapshot, "categories")) {
        const auto id = id_of(row);
        if (!id) continue;
        auto current = owned<CalculationCategory>(session, user, *id);
        // Works on a copy of the stored record, so fields not set below keep their values when it
        // is saved.
        CalculationCategory category = current ? *current : CalculationCategory{};
        category.owner_id = user.id;
        category.name = text_or(row, "name", "Allgemein");
        category.is_active = flag_or_true(row, "is_active");
        if (current)
            save_record(session, category);
        else
            put(session, category, *id);
    }
    // The subcategories follow the same pattern and also take back the category text they belong
    // to.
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
        // A parameter deleted since is skipped and not recreated: this restore reads just the
        // category, the type and the active flag, which would not make a complete parameter.
        if (!parameter) continue;
        parameter->category = text_or(row, "category", "Allgemein");
        parameter->parameter_type = text_or(row, "type", "Allgemein");
        parameter->is_active = flag_or_true(row, "is_active");
        save_record(session, *parameter);
    }
    advance_restored_sequences(session);
    parameter_index_marked(user);
}

// ---- reverse entries --------------------------------------------------------------------

std::string history_target_label(const PricingHistory& entry) {
    // The label names the entry by its creation time in UTC, day first, or by its id when it has
    // no time.
    if (!entry.created_at) return std::to_string(entry.id);
    return time_text(*entry.created_at, "%d.%m.%Y %H:%M", ClockZone::utc);
}

// Writes a reverse entry of the same narrow extent as the entry to be restored. True means that it
// was written; false leaves the choice to the caller, as for a document entry whose type or id
// does not read.
bool create_focused_reverse_history_snapshot(DbSession& session, const User& user,
                                             const json& snapshot, std::string_view target_label) {
    const std::string scope = scope_of(snapshot);
    if (scope == "document") {
        const DocumentHistorySpec* spec = document_spec_of(snapshot);
        const auto target = id_of(snapshot, "target_document_id");
        if (spec && target) {
            const HistoryArea* area = find_history_area(spec->area);
            const std::string label = "Vor " + std::string(area->label) + " zurücksetzen auf " +
                                      std::string(target_label);
            const json& relations = field(snapshot, "document_relations");
            // Relations are recorded in the reverse entry only if the entry to be restored holds
            // some, so the two cover the same extent.
            const bool with_relations = relations.is_object() && !relations.empty();
            // The optionals own the documents, and HistoryDocument just points at them. They are
            // declared outside the tests so that they are still alive when the entry is created
            // below.
            std::optional<Quote> quote;
            std::optional<Invoice> invoice;
            std::optional<WorkOrder> work_order;
            std::optional<DeliveryNote> delivery_note;
            HistoryDocument document;
            // If the document no longer exists, no pointer is set; its id is handed over
            // separately, so the reverse entry still knows which document it concerns.
            if (spec->type == "quote" && (quote = current_document<Quote>(session, user, *target)))
                document.quote = &*quote;
            if (spec->type == "invoice" &&
                (invoice = current_document<Invoice>(session, user, *target)))
                document.invoice = &*invoice;
            if (spec->type == "work_order" &&
                (work_order = current_document<WorkOrder>(session, user, *target)))
                document.work_order = &*work_order;
            if (spec->type == "delivery_note" &&
                (delivery_note = current_document<DeliveryNote>(session, user, *target)))
                document.delivery_note = &*delivery_note;
            create_document_history_snapshot(session, user, label, spec->type, document, "restore",
                                             *target, with_relations);
            return true;
        }
    }
    if (scope == "pdf_settings") {
        const PdfSettings settings = pdf_settings_for(session, user);
        const json* first = nullptr;
        for (const auto& row : list(snapshot, "pdf_settings"))
            if (row.is_object()) {
                first = &row;
                break;
            }
        // Logo and font go into the reverse entry exactly when the restore will replace them. The
        // test uses the same keys and the same first row as restore_pdf_settings_history_snapshot;
        // the two must change together.
        const bool logo = first && first->contains("logo_data");
        const bool font = first && first->contains("custom_font_data");
        create_pdf_settings_history_snapshot(
            session, user, "Vor PDF-Layout zurücksetzen auf " + std::string(target_label), settings,
            "restore", logo, font);
        return true;
    }
    return false;
}

void create_reverse_history_snapshot(DbSession& session, const User& user, const json& snapshot,
                                     std::string_view area, std::string_view target_label) {
    // The narrowest fitting entry is chosen: document or PDF settings first, then a single
    // parameter, then category assignments, and the whole area when none of these applies.
    if (create_focused_reverse_history_snapshot(session, user, snapshot, target_label)) return;
    const std::string scope = scope_of(snapshot);
    const std::string label_end(target_label);
    if (area == "parameters" && (scope == "parameter" || scope == "parameter_create")) {
        // Undoing a parameter's restore or creation needs the parameter as it is now. If it is
        // gone there is nothing to record, and the function ends without an entry instead of
        // falling back to the whole area.
        const auto id = id_of(snapshot, "target_parameter_id");
        if (id)
            if (auto parameter = owned<CalculationParameter>(session, user, *id))
                create_parameter_history_snapshot(
                    session, user,
                    "Vor Parameter zurücksetzen auf " + label_end + ": " + parameter->name,
                    *parameter, "restore");
        return;
    }
    if (area == "parameters" && scope == "category_assignment") {
        // Takes over the id lists of the entry, so the reverse entry covers the same records. A
        // list that is missing gives an empty one.
        auto ids = [&](std::string_view key) -> IdList {
            const json& value = field(snapshot, key);
            return value.is_array() ? value : json::array();
        };
        create_category_assignment_history_snapshot(
            session, user, "Vor Kategoriezuordnung zurücksetzen auf " + label_end, std::nullopt,
            ids("target_parameter_ids"), ids("target_category_ids"), ids("target_subcategory_ids"),
            "restore");
        return;
    }
    // An unknown area is refused here with the same message as in the restore itself, before an
    // entry is written.
    const HistoryArea* found = find_history_area(area);
    if (!found) throw RestoreError("Unbekannter Verlaufsbereich.");
    create_pricing_history_snapshot(
        session, user, "Vor " + std::string(found->label) + " zurücksetzen auf " + label_end,
        found->key, "restore");
}

void create_full_reverse_history_snapshot(DbSession& session, const User& user,
                                          std::string_view target_label) {
    // Records the complete current state, as a whole restore may replace any of the lists.
    create_pricing_history_snapshot(session, user,
                                    "Vor Zurücksetzen auf " + std::string(target_label),
                                    HISTORY_AREA_ALL, "restore");
}

}  // namespace zelmo::calculation
