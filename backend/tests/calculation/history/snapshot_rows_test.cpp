// The rows made from the records' field tables: the keys and order that stored entries and
// catalogue files hold, and a reading that gives back what was written.
#include "app/calculation/history/snapshot_rows.h"

#include <gtest/gtest.h>

#include <set>

#include "app/calculation/history/history_writers.h"
#include "app/calculation/history/restore_fields.h"
#include "app/calculation/pricing/formula_config.h"
#include "app/core/records/document_options.h"
#include "app/core/records/record_store.h"

using namespace zelmo;
using namespace zelmo::calculation;
using namespace zelmo::core;
using json = nlohmann::ordered_json;
using Keys = std::vector<std::string>;

namespace {

// Whole seconds, since the text form has no fraction: midnight UTC of that day is 1740787200, and
// 36930 seconds more make 10:15:30. The expected strings below depend on this value.
const DateTime WRITTEN{std::chrono::seconds(1740824130)};  // 2025-03-01T10:15:30

// The order of the result is the order in which the row was filled, as ordered_json does not sort
// its keys. With a sorting JSON type the order checks below would prove nothing.
Keys keys_of(const json& row) {
    Keys keys;
    for (const auto& item : row.items()) keys.push_back(item.key());
    return keys;
}

// Every field unlike its default, so a field under the wrong key shows.
CalculationParameter parameter() {
    CalculationParameter p;
    p.id = 7;
    p.owner_id = 3;
    p.name = "Blech";
    p.parameter_type = "Arbeitszeit";
    p.category = "Metall";
    p.unit_label = "kg";
    p.value_label = "Betrag";
    p.curve_method = "step_previous";
    p.calculation_mode = "unit_price";
    p.decimal_places = 3;
    p.calculation_unit = 0.25;
    p.count_partial_unit = false;
    p.formula_type = "area";
    // The config and the subparameters go through the cleaning helpers, so the record starts out
    // with cleaned values before the round trip compares them with ==.
    p.formula_config = clean_formula_config("area", 100, 70, "mm", 5);
    p.subparameters = clean_subparameters(json::array({{{"name", "Dicke"}, {"value", "2"}}}));
    p.parameter_role = "information";
    p.information_value = "Hinweis";
    p.linked_parameter_id = 5;
    p.color = "#b94a48";
    p.is_active = false;
    p.created_at = WRITTEN;
    // Stored in another order than by quantity.
    p.points = {CurvePoint{.id = 12, .x_value = 10.0, .y_value = 200.5, .created_at = WRITTEN},
                CurvePoint{.id = 11, .x_value = 1.0, .y_value = 34.0, .note = "erster"}};
    // Point 11 comes second in the list but first by id and first by quantity (1.0 before 10.0),
    // so a row that merely copied the list would fail. It has no created_at, which lets the tests
    // see how an empty time is written.
    return p;
}

PdfSettings pdf_settings() {
    PdfSettings s;
    s.id = 4;
    s.owner_id = 3;
    s.logo_filename = "logo.png";
    s.logo_mime = "image/png";
    // The length is given because the data contains a zero byte: built from the literal alone, the
    // string would end after four bytes instead of holding all six.
    s.logo_data = std::string("\x89PNG\0\x01", 6);
    s.logo_position = "top_left";
    s.logo_width_mm = 40.5;
    s.font_family = "Helvetica";
    s.custom_font_filename = "eigen.ttf";
    s.custom_font_data = "font";
    s.title_size = 20.0;
    s.heading_size = 14.0;
    s.body_size = 10.0;
    s.table_size = 9.0;
    // One option is set on purpose, so that the options differ from the defaults an unread field
    // would show.
    s.document_options = merged_document_options({{"payment_terms", "10 Tage"}});
    s.quote_template_id = 9;
    s.created_at = WRITTEN;
    return s;
}

TEST(SnapshotRows, TheParameterRowKeepsItsKeysOrderAndForms) {
    json row = snapshot_row(parameter());
    // owner_id has no key here, so whoever reads the row must supply the owner. The parameter_type
    // field is written under the shorter key "type".
    EXPECT_EQ(keys_of(row), (Keys{"id",
                                  "name",
                                  "type",
                                  "category",
                                  "unit_label",
                                  "value_label",
                                  "curve_method",
                                  "calculation_mode",
                                  "decimal_places",
                                  "calculation_unit",
                                  "count_partial_unit",
                                  "formula_type",
                                  "formula_config",
                                  "subparameters",
                                  "parameter_role",
                                  "information_value",
                                  "linked_parameter_id",
                                  "color",
                                  "is_active",
                                  "created_at",
                                  "points"}));
    EXPECT_EQ(row["type"], "Arbeitszeit");
    // dump() compares the JSON text, so an integer written as 3.0 would fail even though it equals
    // 3 as a number.
    EXPECT_EQ(row["decimal_places"].dump(), "3");
    EXPECT_EQ(row["calculation_unit"].dump(), "0.25");
    EXPECT_EQ(row["count_partial_unit"], false);
    EXPECT_EQ(row["created_at"], "2025-03-01T10:15:30");
    // By point id, without ids.
    EXPECT_EQ(row["points"].dump(),
              R"([{"x":1.0,"y":34.0,"note":"erster","created_at":""},)"
              R"({"x":10.0,"y":200.5,"note":"","created_at":"2025-03-01T10:15:30"}])");
}

TEST(SnapshotRows, TheCatalogueFileHoldsTheParameterWithoutIdStateOrTimes) {
    // The file describes the linked parameter by name, category and type, as an id from one
    // catalogue means nothing in another. The caller passes this object in; the
    // linked_parameter_id of 5 in the record does not appear in the row.
    const json linked = {{"name", "Kabel"}, {"category", "Elektro"}, {"type", "Draht"}};
    json row = parameter_exchange_row(parameter(), linked);
    // Against the snapshot row, id, is_active and created_at are gone, and linked_parameter stands
    // where linked_parameter_id was. The remaining keys keep their relative order.
    EXPECT_EQ(keys_of(row),
              (Keys{"name", "type", "category", "unit_label", "value_label", "curve_method",
                    "calculation_mode", "decimal_places", "calculation_unit", "count_partial_unit",
                    "formula_type", "formula_config", "subparameters", "parameter_role",
                    "information_value", "linked_parameter", "color", "points"}));
    EXPECT_EQ(row["information_value"], "Hinweis");
    EXPECT_EQ(row["linked_parameter"], linked);
    // By quantity, without times.
    EXPECT_EQ(row["points"].dump(),
              R"([{"x":1.0,"y":34.0,"note":"erster"},{"x":10.0,"y":200.5,"note":""}])");
}

TEST(SnapshotRows, ThePdfSettingsEntryPutsLogoAndFontLastAndOnlyWhenAsked) {
    // The position and width of the logo and the font family belong to the part that is always
    // written. An entry without the file data therefore still tells how the logo was placed and
    // which family was set.
    const Keys head{
        "id",           "logo_position", "logo_width_mm", "font_family",      "title_size",
        "heading_size", "body_size",     "table_size",    "document_options", "quote_template_id",
        "created_at"};
    const Keys logo{"logo_filename", "logo_mime", "logo_data"};
    const Keys font{"custom_font_filename", "custom_font_data"};
    // The two flags are independent, so the four combinations are tried one by one.
    struct Case {
        bool logo, font;
    };
    for (const auto c :
         {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
        // Labels a failure with both flags as digits: "10" is the case with the logo and without
        // the font.
        SCOPED_TRACE(std::to_string(c.logo) + std::to_string(c.font));
        Keys expected = head;
        // Logo keys go in before font keys, so with both flags set the font comes last of all.
        if (c.logo) expected.insert(expected.end(), logo.begin(), logo.end());
        if (c.font) expected.insert(expected.end(), font.begin(), font.end());
        json row = pdf_settings_history_item(pdf_settings(), c.logo, c.font);
        EXPECT_EQ(keys_of(row), expected);
        if (c.logo) {
            // Binary data is held as base64 text, since JSON strings cannot carry arbitrary bytes.
            // Six bytes make two groups of three, hence eight characters without padding; a logo
            // cut off at its zero byte would give a different text.
            EXPECT_EQ(row["logo_data"], "iVBORwAB");
        }
    }
    // The list row holds every field in the table's order.
    EXPECT_EQ(keys_of(snapshot_row(pdf_settings())),
              (Keys{"id", "logo_filename", "logo_mime", "logo_data", "logo_position",
                    "logo_width_mm", "font_family", "custom_font_filename", "custom_font_data",
                    "title_size", "heading_size", "body_size", "table_size", "document_options",
                    "quote_template_id", "created_at"}));
}

// Id, owner and child rows are the caller's; everything else comes back from the row.
template <class R>
void expect_round_trip(const R& record) {
    // The checks below are shared by all record types, so a failure would show the same line for
    // each; the type name in the trace tells them apart.
    SCOPED_TRACE(typeid(R).name());
    R read;
    read.id = record.id;
    // The requires expression asks whether the record type has the field at all. For a type
    // without it the branch is discarded at compile time, which lets one template serve records
    // with and without an owner.
    if constexpr (requires { record.owner_id; }) read.owner_id = record.owner_id;
    // Points are copied over because the row holds them sorted and without ids, so they could not
    // come back equal to the record's own list.
    if constexpr (requires { record.points; }) read.points = record.points;
    read_snapshot_row(read, snapshot_row(record));
    // Compares whole records. A field that was not written or not read keeps its default in the
    // fresh record, and that is noticed only if the sample holds another value, so give new fields
    // a non-default value in the samples.
    EXPECT_EQ(read, record);
}

TEST(SnapshotRows, ARowReadsBackIntoTheRecordItWasMadeFrom) {
    // Despite the shorter key "type", the parameter type must find its way back into
    // parameter_type.
    expect_round_trip(parameter());
    // Logo and font data make the full trip here: bytes to base64 text and back to the same bytes,
    // the zero byte included.
    expect_round_trip(pdf_settings());
    // The y value is negative, so a reader that limited quantities or prices to zero and above
    // would fail here.
    expect_round_trip(
        CurvePoint{.x_value = 2.5, .y_value = -1.0, .note = "n", .created_at = WRITTEN});
    expect_round_trip(CalculationCategory{
        .id = 2, .owner_id = 3, .name = "Druck", .is_active = false, .created_at = WRITTEN});
    expect_round_trip(CalculationSubcategory{.id = 2,
                                             .owner_id = 3,
                                             .category = "Druck",
                                             .name = "Bogen",
                                             .is_active = false,
                                             .created_at = WRITTEN});
    // tier_prices is a JSON list inside the record and has to come back with the same structure
    // and numbers, not as text.
    expect_round_trip(CalculationProduct{
        .id = 5,
        .owner_id = 3,
        .name = "Tisch",
        .item_number = "T-1",
        .description = "Eiche",
        .unit_label = "Stk",
        .price_source = "parameters",
        .tier_prices = json::array({{{"min_quantity", 1.0}, {"unit_price", 12.5}}}),
        .base_quantity = 2.5,
        .is_active = false,
        .created_at = WRITTEN});
    // The helper copies just the id and the owner, so parameter_id has to come from the row.
    expect_round_trip(CalculationProductParameter{
        .id = 6, .owner_id = 3, .parameter_id = 7, .quantity_factor = 2.5, .created_at = WRITTEN});
    expect_round_trip(Customer{.id = 6,
                               .owner_id = 3,
                               .name = "Muster AG",
                               .address = "Weg 1",
                               .contact = "Frau Muster",
                               .email = "a@b.ch",
                               .phone = "044",
                               .notes = "gut",
                               .is_active = false,
                               .created_at = WRITTEN});
    // customer_id is the link and customer is the text shown on the document. They are separate
    // fields, and both must survive the trip.
    expect_round_trip(Quote{.id = 8,
                            .owner_id = 3,
                            .customer_id = 6,
                            .number = "OFF-2025-0001",
                            .customer = "Muster AG",
                            .title = "Dach",
                            .quantity = 3.0,
                            .currency = "EUR",
                            .items = json::array({{{"name", "Blech"}}}),
                            .total = 68.5,
                            .status = "Angenommen",
                            .details = {{"subject", "Dach"}},
                            .created_at = WRITTEN});
    expect_round_trip(DeliveryNote{.id = 9,
                                   .owner_id = 3,
                                   .quote_id = 8,
                                   .number = "LS-2025-0001",
                                   .customer = "Muster AG",
                                   .title = "Dach",
                                   .details = {{"subject", "Dach"}},
                                   .created_at = WRITTEN});
    // An invoice carries three links, to a quote, a delivery note and a customer. They have the
    // different values 8, 9 and 6, so links swapped between keys would be noticed.
    expect_round_trip(Invoice{.id = 10,
                              .owner_id = 3,
                              .quote_id = 8,
                              .delivery_note_id = 9,
                              .customer_id = 6,
                              .number = "RE-2025-0001",
                              .customer = "Muster AG",
                              .title = "Dach",
                              .status = "Bezahlt",
                              .total = 68.5,
                              .currency = "EUR",
                              .details = {{"subject", "Dach"}},
                              .created_at = WRITTEN});
    expect_round_trip(WorkOrder{.id = 11,
                                .owner_id = 3,
                                .quote_id = 8,
                                .customer_id = 6,
                                .number = "AUF-2025-0001",
                                .customer = "Muster AG",
                                .title = "Dach",
                                .status = "Erledigt",
                                .details = {{"subject", "Dach"}},
                                .created_at = WRITTEN});
    // The options are merged before they are saved in the record, so the preset holds a complete
    // set with show_vat switched off, and the same set must come back.
    expect_round_trip(DocumentPreset{.id = 12,
                                     .owner_id = 3,
                                     .name = "Standard",
                                     .options = merged_document_options({{"show_vat", false}}),
                                     .is_active = false,
                                     .created_at = WRITTEN});
    expect_round_trip(TextTemplate{.id = 13,
                                   .owner_id = 3,
                                   .name = "Gruss",
                                   .body = "Freundliche Grüsse",
                                   .is_active = false,
                                   .created_at = WRITTEN});
}

// A row of an older entry reads with the fallbacks the restores have always used.
TEST(SnapshotRows, MissingAndUnreadableValuesReadAsTheFallbacks) {
    CalculationParameter p;
    // Set beforehand because an unreadable colour leaves the record's own value in place: "rot" is
    // no hex colour, so this one must still be there after the reading.
    p.color = "#285f8f";
    restore_fields::apply_parameter_row(p, {{"type", "Betriebsmittel"},
                                            {"curve_method", "unbekannt"},
                                            {"decimal_places", 9},
                                            {"calculation_unit", -1},
                                            {"formula_type", "kein"},
                                            {"parameter_role", "Information"},
                                            {"color", "rot"},
                                            {"is_active", "off"}});
    // The row has no name, and the record must not end up with an empty one.
    EXPECT_EQ(p.name, "Parameter");
    // A missing category takes the value of the type, here "Betriebsmittel".
    EXPECT_EQ(p.category, "Betriebsmittel");
    EXPECT_EQ(p.curve_method, "linear");
    EXPECT_EQ(p.calculation_mode, "unit_price");
    // Too many decimal places are limited to the maximum rather than replaced by a default, so 9
    // becomes 4.
    EXPECT_EQ(p.decimal_places, 4);
    // A unit of -1 is not limited to a small positive number but replaced by 1.0.
    EXPECT_EQ(p.calculation_unit, 1.0);
    // Missing from the row, and a missing flag reads as true here, whereas is_active below is
    // given and read from its text.
    EXPECT_TRUE(p.count_partial_unit);
    EXPECT_EQ(p.formula_type, "direct");
    // Role names are matched with their case: "Information" differs from the known "information"
    // and falls back to "calculation".
    EXPECT_EQ(p.parameter_role, "calculation");
    EXPECT_EQ(p.color, "#285f8f");
    // The text "off" counts as false, so flags need not be JSON booleans.
    EXPECT_FALSE(p.is_active);
    // Without a time in the row the field stays empty; the current time is not filled in.
    EXPECT_FALSE(p.created_at);
}

// The document entry's row is made from the document's field table: it names every column
// but the owner (a field added to the table shows up in it), the fields every document has
// come first, and it reads back into the document.
template <class D>
void expect_document_row(const D& document, const Keys& expected) {
    // Names the document type in failures, as the same checks run for four types.
    SCOPED_TRACE(typeid(D).name());
    const json row = document_history_item(document);
    // Checks the order as well as the names, against a list written out by hand.
    EXPECT_EQ(keys_of(row), expected);
    // These two are put in by hand so that they are expected whether or not the field table lists
    // them; a set ignores a second insertion.
    std::set<std::string> columns{"id", "created_at"};
    for (const auto& field : plain_fields<D>()) {
        std::string key(field.column);
        // Row keys leave out the storage suffix: a column called title_encrypted would be expected
        // under the key "title". The suffix has ten characters, and the check before it ensures
        // that the name is long enough to shorten.
        if (key.ends_with("_encrypted")) key.resize(key.size() - std::string("_encrypted").size());
        // The owner is skipped, so a row that did contain owner_id would fail the comparison
        // below.
        if (key != "owner_id") columns.insert(key);
    }
    const Keys keys = keys_of(row);
    // The order was checked above, so sets are enough here. This side comes from the field table
    // itself, which ties the row to the table and not just to the handwritten list.
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), columns);
    D read;
    read.id = document.id;
    // The row holds no owner, so without this line the final comparison would fail for every
    // document with an owner set.
    read.owner_id = document.owner_id;
    read_snapshot_row(read, row);
    EXPECT_EQ(read, document);
}

TEST(SnapshotRows, ADocumentEntryRowHoldsEveryFieldOfItsTable) {
    // The common part ends with created_at, so the time stands before the fields of the single
    // document type and not at the end of the row.
    const Keys head{"id", "number", "customer", "title", "created_at"};
    // Builds a new list from a copy of head on each call, so one document's fields do not carry
    // over to the next.
    auto with_head = [&](Keys rest) {
        Keys keys = head;
        keys.insert(keys.end(), rest.begin(), rest.end());
        return keys;
    };
    expect_document_row(
        Quote{.id = 8,
              .owner_id = 3,
              .customer_id = 6,
              .number = "OFF-2025-0001",
              .customer = "Muster AG",
              .title = "Dach",
              .quantity = 3.0,
              .currency = "EUR",
              .items = json::array({{{"name", "Blech"}}}),
              .total = 68.5,
              .status = "Angenommen",
              .details = {{"subject", "Dach"}},
              .created_at = WRITTEN},
        with_head({"customer_id", "quantity", "currency", "items", "total", "status", "details"}));
    // customer_id is empty here: its key must still appear in the row, and reading the row must
    // give an empty link again, not 0.
    expect_document_row(Invoice{.id = 10,
                                .owner_id = 3,
                                .quote_id = 8,
                                .delivery_note_id = 9,
                                .customer_id = std::nullopt,
                                .number = "RE-2025-0001",
                                .customer = "Muster AG",
                                .title = "Dach",
                                .status = "Bezahlt",
                                .total = 68.5,
                                .currency = "EUR",
                                .details = {{"subject", "Dach"}},
                                .created_at = WRITTEN},
                        with_head({"quote_id", "delivery_note_id", "customer_id", "status", "total",
                                   "currency", "details"}));
    // The type's own keys follow the order of its fields, with both links before status and
    // details.
    expect_document_row(WorkOrder{.id = 11,
                                  .owner_id = 3,
                                  .quote_id = 8,
                                  .customer_id = 6,
                                  .number = "AUF-2025-0001",
                                  .customer = "Muster AG",
                                  .title = "Dach",
                                  .status = "Erledigt",
                                  .details = {{"subject", "Dach"}},
                                  .created_at = WRITTEN},
                        with_head({"quote_id", "customer_id", "status", "details"}));
    // The single link is empty, so this document too is written and read back without a quote.
    expect_document_row(DeliveryNote{.id = 9,
                                     .owner_id = 3,
                                     .quote_id = std::nullopt,
                                     .number = "LS-2025-0001",
                                     .customer = "Muster AG",
                                     .title = "Dach",
                                     .details = {{"subject", "Dach"}},
                                     .created_at = WRITTEN},
                        with_head({"quote_id", "details"}));
    // Links and times in the forms stored entries hold.
    const json row = document_history_item(Invoice{.id = 10, .quote_id = 8, .created_at = WRITTEN});
    EXPECT_EQ(row["quote_id"], 8);
    // An unset link is written as null and not left out, so the set of keys is the same for every
    // invoice.
    EXPECT_TRUE(row["customer_id"].is_null());
    EXPECT_EQ(row["created_at"], "2025-03-01T10:15:30");
    // An unset time is written as an empty string, unlike an unset link, which is null. Code that
    // reads entries has to handle both forms.
    EXPECT_EQ(document_history_item(Quote{})["created_at"], "");
}

// Returns the number a document ends up with after reading a row that has no keys at all.
template <class D>
std::string number_of_empty_row() {
    D document;
    read_snapshot_row(document, json::object());
    return document.number;
}

TEST(SnapshotRows, ADocumentRowWithoutNumberReadsAsItsPrefix) {
    // Each type has its own fallback, the same letters that begin the full numbers above, such as
    // "OFF-2025-0001".
    EXPECT_EQ(number_of_empty_row<Quote>(), "OFF");
    EXPECT_EQ(number_of_empty_row<DeliveryNote>(), "LS");
    EXPECT_EQ(number_of_empty_row<Invoice>(), "RE");
    EXPECT_EQ(number_of_empty_row<WorkOrder>(), "AUF");
    // Left to the article writer, which raises it to 0.01.
    CalculationProduct product;
    // The row reader passes a negative quantity on unchanged, unlike the parameter reading above,
    // where a calculation unit of -1 becomes 1.0. Code that uses the product straight after
    // reading has to expect such values.
    read_snapshot_row(product, {{"base_quantity", -3}});
    EXPECT_EQ(product.base_quantity, -3.0);
    DocumentPreset preset;
    read_snapshot_row(preset, json::object());
    // Missing options become the full default set, not an empty object, so an old preset row still
    // yields usable options.
    EXPECT_EQ(preset.options, default_document_options());
}

}  // namespace
