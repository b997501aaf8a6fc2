// Every record with a distinct value in every field: saved, read back whole, and
// each column checked by name against the field it must hold, in the stored form
// existing databases and backups carry (number texts, Base64, compact JSON, flags).
#include <gtest/gtest.h>

#include "app/core/crypto/field_encryption.h"
#include "app/core/db/startup.h"
#include "app/core/records/record_store.h"
#include "core/db/db_test_support.h"

using namespace zelmo::core;
using namespace zelmo::core::testing;
using json = nlohmann::ordered_json;

namespace {

// A column's expected content: the plain text (deciphered for an "_encrypted"
// column), or no value for NULL.
struct Stored {
    // The name goes into the SQL text as it stands, and its ending decides whether expect_stored
    // deciphers the value.
    std::string_view column;
    // No value matches only NULL; an empty text would be a different content and fail the
    // comparison.
    std::optional<std::string> text;
};

// A moment in May 2024 at 07:08, told apart by day and second: at(3, 3) is stored as 2024-05-03
// 07:08:03. Using a different pair for each record shows a timestamp that came from the wrong one.
DateTime at(int day, int second) {
    using namespace std::chrono;
    return sys_days{year{2024} / May / day} + hours{7} + minutes{8} + seconds{second};
}

// Each test runs once per dialect, on a fixture of its own. A test builds a record and passes it
// through round_trip, which saves and reloads it, then hands the returned copy's id to
// expect_stored to look at the raw columns. The sessions all come from engine_, and owner_ is the
// user the records belong to.
class RecordColumns : public ::testing::TestWithParam<Dialect> {
  protected:
    void SetUp() override {
        // The key has to be in place before anything is saved, since the "_encrypted" columns are
        // ciphered on the way in and expect_stored deciphers them later.
        install_data_key(TEST_KEY_TEXT);
        auto settings = dialect_test_settings(GetParam(), dir_.path(), "columns");
        if (!settings) {
            // Without settings for this dialect the set-up must end here, because the next line
            // would read an empty optional.
            ZELMO_POSTGRES_MISSING();
            return;
        }
        settings_ = *settings;
        engine_ = Engine::create(settings_);
        StartupSettings startup;
        startup.desktop_mode = false;
        // Start-up has to run before the first save, which relies on the tables being there.
        startup_event(*engine_, settings_, startup);
        // Ids that differ across tables, so a field read from a neighbour's column shows.
        for (int i = 0; i < 3; ++i)
            save(User{.username = "filler" + std::to_string(i), .password_hash = "x"});
        // Saved after the three fillers, so its id is normally not the 1 that a first row gets in
        // another table. Otherwise an owner_id column wrongly filled with the record's own id
        // could still pass.
        owner_ = save(User{.username = "owner", .password_hash = "x"}).id;
    }

    // Works on its own copy and returns it with what save_record filled in, above all the id. The
    // caller must go on with the returned record, as the one passed in stays without an id. The
    // commit is what lets later sessions see the row.
    template <class R>
    R save(R record) {
        DbSession session = engine_->session();
        save_record(session, record);
        session.commit();
        return record;
    }

    // Saves, reads back in a new session and compares the whole record.
    template <class R>
    R round_trip(R record) {
        // The saved copy takes the place of the input before the comparison: it carries the ids,
        // also those of points and links, which the input did not have yet.
        record = save(std::move(record));
        // A second session, opened after the commit, makes this a read of what the database holds
        // and not of anything the writing session may still keep.
        DbSession reader = engine_->session();
        auto loaded = find_record<R>(reader, record.id);
        EXPECT_TRUE(loaded.has_value());
        // EXPECT_TRUE does not stop the test, and ASSERT_TRUE cannot be used in a function that
        // returns a value, so the empty case is kept from the dereference by hand.
        if (loaded) {
            EXPECT_TRUE(*loaded == record) << "record read back differs";
        }
        return record;
    }

    // Reads each column by name with its own query, turns the value into text and compares that.
    // This finds what round_trip cannot: two columns swapped in the same way when writing and when
    // reading still give back an equal record.
    void expect_stored(std::string_view table, RecordId id, std::initializer_list<Stored> columns) {
        DbSession session = engine_->session();
        for (const auto& expected : columns) {
            // Adds the table and column to any failure in this pass of the loop, as the line
            // number alone would be the same for each column.
            SCOPED_TRACE(std::string(table) + "." + std::string(expected.column));
            // Column and table names have to be joined into the text, because SQL parameters can
            // stand only for values; the id is bound.
            auto row = session.query_one("SELECT " + std::string(expected.column) + " FROM " +
                                             engine_->table(table) + " WHERE id = :id",
                                         {{"id", id}});
            // ASSERT_TRUE leaves only this function. The calling test goes on with its next
            // record.
            ASSERT_TRUE(row.has_value());
            std::optional<std::string> text;
            // A flag is turned into the words true and false so that one expectation serves both
            // dialects. NULL would read as true, but the tests here expect false, so a missing
            // flag still fails.
            if (expected.column == "is_active")
                text = row->flag(0).value_or(true) ? "true" : "false";
            else if (std::holds_alternative<DateTime>(row->values[0]))
                text = datetime_text(*row->datetime(0));
            else
                text = row->text(0);
            // NULL skips the deciphering and stays without a value, so it can be compared with
            // std::nullopt.
            if (text && expected.column.ends_with("_encrypted")) text = decrypt_text(*text, "?");
            EXPECT_EQ(text, expected.text);
        }
    }
    // Declared before engine_, so it is destroyed after it: members go in reverse order, and the
    // test's hold on the engine ends before the directory does.
    TempDir dir_;
    DatabaseSettings settings_;
    std::shared_ptr<Engine> engine_;
    // Stays 0 until SetUp has saved the owner.
    RecordId owner_ = 0;
};

}  // namespace

TEST_P(RecordColumns, User) {
    auto u = round_trip(User{.username = "müller",
                             .password_hash = "200000$salz$schluessel",
                             .full_name = "Hans Müller",
                             .email = "hans@müller.ch",
                             .keycloak_sub = "sub-42",
                             .auth_provider = "keycloak",
                             .role = "viewer",
                             .is_active = false,
                             .created_at = at(1, 1)});
    // The username and the password hash are in plain columns and are compared as stored, while
    // the full name and e-mail address are deciphered first.
    expect_stored("zavovez_users", u.id,
                  {{"username", "müller"},
                   {"password_hash", "200000$salz$schluessel"},
                   {"full_name_encrypted", "Hans Müller"},
                   {"email_encrypted", "hans@müller.ch"},
                   {"keycloak_sub", "sub-42"},
                   {"auth_provider", "keycloak"},
                   {"role", "viewer"},
                   {"is_active", "false"},
                   {"created_at", "2024-05-01 07:08:01"}});
    // A user without keycloak_sub must leave the column NULL and not store an empty text.
    auto plain = round_trip(User{.username = "ohne", .password_hash = "y"});
    expect_stored("zavovez_users", plain.id, {{"keycloak_sub", std::nullopt}});
}

TEST_P(RecordColumns, CatalogueRecords) {
    auto c = round_trip(CalculationCategory{
        .owner_id = owner_, .name = "Öl & Farbe", .is_active = false, .created_at = at(2, 2)});
    // The index column holds a folded form of the name, in small letters and with the umlaut's
    // dots removed: "Öl & Farbe" becomes "ol & farbe". It has no "_encrypted" ending, so it is
    // compared exactly as stored.
    expect_stored("zavovez_calculation_categories", c.id,
                  {{"owner_id", std::to_string(owner_)},
                   {"name_encrypted", "Öl & Farbe"},
                   {"name_index", "ol & farbe"},
                   {"is_active", "false"},
                   {"created_at", "2024-05-02 07:08:02"}});

    // A subcategory keeps its category as a text and not as an id, so there are two names to
    // cipher and two index columns to fill. Different words in the two fields show a mix-up
    // between them.
    auto s = round_trip(CalculationSubcategory{
        .owner_id = owner_, .category = "Blech", .name = "Dünn", .is_active = false});
    expect_stored("zavovez_calculation_subcategories", s.id,
                  {{"owner_id", std::to_string(owner_)},
                   {"category_encrypted", "Blech"},
                   {"name_encrypted", "Dünn"},
                   {"category_index", "blech"},
                   {"name_index", "dunn"},
                   {"is_active", "false"}});

    auto p = round_trip(CalculationSubparameterPreset{
        .owner_id = owner_, .value = {{"name", "Rahmen"}, {"width", 1.5}}, .is_active = false});
    // The JSON is compact and keeps the keys in the order they were given, so the stored text can
    // be compared letter by letter.
    expect_stored("zavovez_calculation_subparameter_presets", p.id,
                  {{"owner_id", std::to_string(owner_)},
                   {"value_encrypted", R"({"name":"Rahmen","width":1.5})"},
                   {"is_active", "false"}});

    auto d = round_trip(DescriptionParameter{.owner_id = owner_,
                                             .name = "Oberfläche",
                                             .default_value = "matt",
                                             .default_elements = {"matt", "glänzend"},
                                             .sort_order = 7,
                                             .is_active = false});
    expect_stored("zavovez_description_parameters", d.id,
                  {{"owner_id", std::to_string(owner_)},
                   {"name_encrypted", "Oberfläche"},
                   {"default_value_encrypted", "matt"},
                   {"default_elements_encrypted", R"(["matt","gl\u00e4nzend"])"},
                   {"name_index", "oberflache"},
                   {"sort_order", "7"},
                   {"is_active", "false"}});
}

TEST_P(RecordColumns, ParameterWithPoints) {
    CalculationParameter linked{.owner_id = owner_, .color = "#000000"};
    // The result has to be assigned back, or linked.id, used below for linked_parameter_id, would
    // not be the id of the saved row.
    linked = save(linked);
    CalculationParameter in{.owner_id = owner_,
                            .name = "Zuschnitt",
                            .parameter_type = "Arbeitszeit",
                            .category = "Werkstatt",
                            .unit_label = "Stunden",
                            .value_label = "Ansatz",
                            .curve_method = "power",
                            .calculation_mode = "total_price",
                            .decimal_places = 3,
                            .calculation_unit = 0.25,
                            .count_partial_unit = false,
                            .formula_type = "sheet_yield",
                            .formula_config = {{"parent_width", 100}},
                            .subparameters = json::array({{{"id", 1}, {"name", "A4"}}}),
                            .parameter_role = "information",
                            .information_value = "Hinweis",
                            .linked_parameter_id = linked.id,
                            .color = "#a1b2c3",
                            .is_active = false,
                            .created_at = at(3, 3)};
    // The two points differ in each field, so reading the second one's row below shows an exchange
    // of x and y as well as one between the points.
    in.points = {CurvePoint{.x_value = 1.5, .y_value = 10, .note = "erster"},
                 CurvePoint{.x_value = 20, .y_value = 0.125, .note = "zweiter"}};
    auto p = round_trip(in);
    // Guards the index 1 used below; a lost point ends the test here instead of reading past the
    // end.
    ASSERT_EQ(p.points.size(), 2u);
    // The expected search_index is taken from the saved record, so this checks only that the
    // column holds that field; the last line of the test looks at its content. The whole number 3
    // is stored as "3", and count_partial_unit as the ciphered word false, unlike is_active.
    expect_stored("zavovez_calculation_parameters", p.id,
                  {{"owner_id", std::to_string(owner_)},
                   {"name_encrypted", "Zuschnitt"},
                   {"type_encrypted", "Arbeitszeit"},
                   {"category_encrypted", "Werkstatt"},
                   {"name_index", "zuschnitt"},
                   {"category_index", "werkstatt"},
                   {"type_index", "arbeitszeit"},
                   {"search_index", p.search_index},
                   {"search_index_version", std::to_string(SEARCH_INDEX_VERSION)},
                   {"category_label", "Werkstatt"},
                   {"type_label", "Arbeitszeit"},
                   {"unit_label_encrypted", "Stunden"},
                   {"value_label_encrypted", "Ansatz"},
                   {"curve_method_encrypted", "power"},
                   {"calculation_mode_encrypted", "total_price"},
                   {"decimal_places_encrypted", "3"},
                   {"calculation_unit_encrypted", "0.25"},
                   {"count_partial_unit_encrypted", "false"},
                   {"formula_type_encrypted", "sheet_yield"},
                   {"formula_config_encrypted", R"({"parent_width":100})"},
                   {"subparameters_encrypted", R"([{"id":1,"name":"A4"}])"},
                   {"parameter_role", "information"},
                   {"information_value_encrypted", "Hinweis"},
                   {"linked_parameter_id", std::to_string(linked.id)},
                   {"color", "#a1b2c3"},
                   {"is_active", "false"},
                   {"created_at", "2024-05-03 07:08:03"}});
    // Coordinates are written as decimals even when whole: 20 becomes "20.0", while 0.125 stays as
    // it is. Text without the ".0" would differ from what is already stored.
    expect_stored("zavovez_curve_points", p.points[1].id,
                  {{"parameter_id", std::to_string(p.id)},
                   {"x_encrypted", "20.0"},
                   {"y_encrypted", "0.125"},
                   {"note_encrypted", "zweiter"}});
    // Position 0 means the index starts with the folded name. A missing index becomes an empty
    // text, where find returns npos, so the check fails as it should.
    EXPECT_EQ(p.search_index.value_or("").find("zuschnitt"), 0u);
}

TEST_P(RecordColumns, ArticleWithLinks) {
    // Both parameters are saved before the article, because its links need their ids.
    auto first = save(CalculationParameter{.owner_id = owner_, .color = "#111111"});
    auto second = save(CalculationParameter{.owner_id = owner_, .color = "#222222"});
    CalculationProduct in{
        .owner_id = owner_,
        .name = "Tür",
        .item_number = "T-100",
        .description = "Eiche massiv",
        .unit_label = "Paar",
        .price_source = "parameters",
        .tier_prices = json::array({{{"min_quantity", 5.0}, {"unit_price", 9.5}}}),
        .base_quantity = 2.5,
        .is_active = false,
        .created_at = at(4, 4)};
    // The links run against the order of the ids, second before first. If they came back sorted by
    // parameter id, the comparison in round_trip would fail.
    in.parameter_links = {
        CalculationProductParameter{
            .owner_id = owner_, .parameter_id = second.id, .quantity_factor = 1.75},
        CalculationProductParameter{
            .owner_id = owner_, .parameter_id = first.id, .quantity_factor = 3}};
    auto a = round_trip(in);
    // Has to hold before the first link is used below.
    ASSERT_EQ(a.parameter_links.size(), 2u);
    // The tier's quantity was given as 5.0 and must keep its decimal in the JSON; as an integer it
    // would be written as 5.
    expect_stored("zavovez_calculation_products", a.id,
                  {{"owner_id", std::to_string(owner_)},
                   {"name_encrypted", "Tür"},
                   {"item_number_encrypted", "T-100"},
                   {"description_encrypted", "Eiche massiv"},
                   {"unit_label_encrypted", "Paar"},
                   {"name_index", "tur"},
                   {"item_number_index", "t-100"},
                   {"search_index", a.search_index},
                   {"price_source_encrypted", "parameters"},
                   {"tier_prices_encrypted", R"([{"min_quantity":5.0,"unit_price":9.5}])"},
                   {"base_quantity_encrypted", "2.5"},
                   {"is_active", "false"},
                   {"created_at", "2024-05-04 07:08:04"}});
    // The links were built without a product_id, as the article had no id yet. Saving must fill it
    // in, and the stored row must name this article. The factor 1.75 belongs to the link to the
    // second parameter, so it also proves the order.
    expect_stored("zavovez_calculation_product_parameters", a.parameter_links[0].id,
                  {{"owner_id", std::to_string(owner_)},
                   {"product_id", std::to_string(a.id)},
                   {"parameter_id", std::to_string(second.id)},
                   {"quantity_factor_encrypted", "1.75"}});
}

TEST_P(RecordColumns, SettingsRecords) {
    // Comes first because the PDF settings below refer to the template by its id.
    auto t = round_trip(TextTemplate{.owner_id = owner_,
                                     .name = "AGB",
                                     .body = "[b]Zahlbar[/b] in 30 Tagen",
                                     .is_active = false});
    expect_stored("zavovez_text_templates", t.id,
                  {{"owner_id", std::to_string(owner_)},
                   {"name_encrypted", "AGB"},
                   {"body_encrypted", "[b]Zahlbar[/b] in 30 Tagen"},
                   {"is_active", "false"}});

    // The logo's length is given as 6 because its bytes include a zero; without the length the
    // string would end there and lose the last two. The custom font data has no zero byte and
    // needs no length.
    auto s = round_trip(PdfSettings{.owner_id = owner_,
                                    .logo_filename = "logo.png",
                                    .logo_mime = "image/png",
                                    .logo_data = std::string("\x89PNG\0\xff", 6),
                                    .logo_position = "top_left",
                                    .logo_width_mm = 40.5,
                                    .font_family = "Helvetica",
                                    .custom_font_filename = "hausschrift.ttf",
                                    .custom_font_data = "OTTO",
                                    .title_size = 23,
                                    .heading_size = 16.5,
                                    .body_size = 10.25,
                                    .table_size = 9,
                                    .document_options = {{"tax_rate", 8.1}, {"currency", "CHF"}},
                                    .quote_template_id = t.id,
                                    .created_at = at(5, 5)});
    // Binary data is stored as Base64 text and then ciphered. The six logo bytes make exactly
    // eight characters, while the four font bytes need "==" to fill up their last group. The sizes
    // are decimals, so 23 is stored as "23.0" and 9 as "9.0".
    expect_stored("zavovez_pdf_settings", s.id,
                  {{"owner_id", std::to_string(owner_)},
                   {"logo_filename_encrypted", "logo.png"},
                   {"logo_mime_encrypted", "image/png"},
                   {"logo_data_encrypted", "iVBORwD/"},
                   {"logo_position", "top_left"},
                   {"logo_width_mm_encrypted", "40.5"},
                   {"font_family", "Helvetica"},
                   {"custom_font_filename_encrypted", "hausschrift.ttf"},
                   {"custom_font_data_encrypted", "T1RUTw=="},
                   {"title_size_encrypted", "23.0"},
                   {"heading_size_encrypted", "16.5"},
                   {"body_size_encrypted", "10.25"},
                   {"table_size_encrypted", "9.0"},
                   {"document_options_encrypted", R"({"tax_rate":8.1,"currency":"CHF"})"},
                   {"quote_template_id", std::to_string(t.id)},
                   {"created_at", "2024-05-05 07:08:05"}});

    auto p = round_trip(DocumentPreset{.owner_id = owner_,
                                       .name = "Export",
                                       .options = {{"show_tax", false}},
                                       .is_active = false});
    // A false inside the options must be written out and not dropped as if it were unset.
    expect_stored("zavovez_document_presets", p.id,
                  {{"owner_id", std::to_string(owner_)},
                   {"name_encrypted", "Export"},
                   {"options_encrypted", R"({"show_tax":false})"},
                   {"is_active", "false"}});

    // The snapshot holds an empty list, which has to survive as [] in the stored JSON and must not
    // turn into null or vanish.
    auto h = round_trip(PricingHistory{.owner_id = owner_,
                                       .label = "Vor Löschen",
                                       .source = "restore",
                                       .snapshot = {{"format", "x"}, {"items", json::array()}},
                                       .created_at = at(6, 6)});
    expect_stored("zavovez_pricing_history", h.id,
                  {{"owner_id", std::to_string(owner_)},
                   {"label_encrypted", "Vor Löschen"},
                   {"source_encrypted", "restore"},
                   {"snapshot_encrypted", R"({"format":"x","items":[]})"},
                   {"created_at", "2024-05-06 07:08:06"}});
}

TEST_P(RecordColumns, SalesRecords) {
    // Moves the customer ids ahead. With ids counted from 1 in each table, the customer below gets
    // 3, the quote 2 after the one extra quote, and the delivery note 1, so the three links of the
    // invoice hold different numbers.
    for (int i = 0; i < 2; ++i) save(Customer{.owner_id = owner_});
    auto c = round_trip(Customer{.owner_id = owner_,
                                 .name = "Zürcher AG",
                                 .address = "Bahnhofstrasse 1\n8001 Zürich",
                                 .contact = "Frau Keller",
                                 .email = "info@zuercher.ch",
                                 .phone = "+41 44 000 00 00",
                                 .notes = "zahlt pünktlich",
                                 .is_active = false,
                                 .created_at = at(7, 7)});
    // The line break in the address has to come back unchanged from the ciphered column.
    expect_stored("zavovez_customers", c.id,
                  {{"owner_id", std::to_string(owner_)},
                   {"name_encrypted", "Zürcher AG"},
                   {"address_encrypted", "Bahnhofstrasse 1\n8001 Zürich"},
                   {"contact_encrypted", "Frau Keller"},
                   {"email_encrypted", "info@zuercher.ch"},
                   {"phone_encrypted", "+41 44 000 00 00"},
                   {"notes_encrypted", "zahlt pünktlich"},
                   {"is_active", "false"},
                   {"created_at", "2024-05-07 07:08:07"}});

    // The extra quote that sets the next quote's id apart from that of the first delivery note.
    save(Quote{.owner_id = owner_, .number = "OFF-2024-0001"});
    auto q = round_trip(Quote{.owner_id = owner_,
                              .customer_id = c.id,
                              .number = "OFF-2024-0002",
                              .customer = "Zürcher AG",
                              .title = "Fenster",
                              .quantity = 12.5,
                              .currency = "EUR",
                              .items = json::array({{{"name", "Glas"}, {"line_total", 1234.5}}}),
                              .total = 1234.56,
                              .status = "Angenommen",
                              .details = {{"valid_until", "2024-06-30"}},
                              .created_at = at(8, 8)});
    // The quote keeps the customer's name as its own text beside customer_id, so both columns have
    // to be filled. The total 1234.56 and the line total 1234.5 differ, which shows if one is
    // stored for the other.
    expect_stored("zavovez_quotes", q.id,
                  {{"owner_id", std::to_string(owner_)},
                   {"customer_id", std::to_string(c.id)},
                   {"number", "OFF-2024-0002"},
                   {"customer_encrypted", "Zürcher AG"},
                   {"title_encrypted", "Fenster"},
                   {"quantity_encrypted", "12.5"},
                   {"currency_encrypted", "EUR"},
                   {"items_encrypted", R"([{"name":"Glas","line_total":1234.5}])"},
                   {"total_encrypted", "1234.56"},
                   {"status_encrypted", "Angenommen"},
                   {"details_encrypted", R"({"valid_until":"2024-06-30"})"},
                   {"created_at", "2024-05-08 07:08:08"}});

    // The note's customer text differs from the quote's, so a value copied over from the linked
    // quote would be noticed.
    auto n = round_trip(DeliveryNote{.owner_id = owner_,
                                     .quote_id = q.id,
                                     .number = "LS-2024-0001",
                                     .customer = "Zürcher AG, Lager",
                                     .title = "Lieferung Fenster",
                                     .details = {{"delivered", true}},
                                     .created_at = at(9, 9)});
    expect_stored("zavovez_delivery_notes", n.id,
                  {{"owner_id", std::to_string(owner_)},
                   {"quote_id", std::to_string(q.id)},
                   {"number", "LS-2024-0001"},
                   {"customer_encrypted", "Zürcher AG, Lager"},
                   {"title_encrypted", "Lieferung Fenster"},
                   {"details_encrypted", R"({"delivered":true})"},
                   {"created_at", "2024-05-09 07:08:09"}});
    // These three check the test's own ground: were two of the ids equal, an invoice with its link
    // columns swapped would still pass below.
    ASSERT_NE(q.id, n.id);
    ASSERT_NE(c.id, n.id);
    ASSERT_NE(c.id, q.id);

    // The only record here with three links to other documents and customers. Its customer text,
    // status and currency differ from those of the quote it points to.
    auto i = round_trip(Invoice{.owner_id = owner_,
                                .quote_id = q.id,
                                .delivery_note_id = n.id,
                                .customer_id = c.id,
                                .number = "RE-2024-0001",
                                .customer = "Zürcher AG, Buchhaltung",
                                .title = "Rechnung Fenster",
                                .status = "Bezahlt",
                                .total = 99.9,
                                .currency = "USD",
                                .details = {{"payments", json::array({10.5})}},
                                .created_at = at(10, 10)});
    expect_stored("zavovez_invoices", i.id,
                  {{"owner_id", std::to_string(owner_)},
                   {"quote_id", std::to_string(q.id)},
                   {"delivery_note_id", std::to_string(n.id)},
                   {"customer_id", std::to_string(c.id)},
                   {"number", "RE-2024-0001"},
                   {"customer_encrypted", "Zürcher AG, Buchhaltung"},
                   {"title_encrypted", "Rechnung Fenster"},
                   {"status_encrypted", "Bezahlt"},
                   {"total_encrypted", "99.9"},
                   {"currency_encrypted", "USD"},
                   {"details_encrypted", R"({"payments":[10.5]})"},
                   {"created_at", "2024-05-10 07:08:10"}});
    // Links that were not set must be stored as NULL; a 0 would look like a reference to a row.
    auto unlinked = round_trip(Invoice{.owner_id = owner_, .number = "RE-2024-0002"});
    expect_stored("zavovez_invoices", unlinked.id,
                  {{"quote_id", std::nullopt},
                   {"delivery_note_id", std::nullopt},
                   {"customer_id", std::nullopt}});

    auto w = round_trip(WorkOrder{.owner_id = owner_,
                                  .quote_id = q.id,
                                  .customer_id = c.id,
                                  .number = "AUF-2024-0001",
                                  .customer = "Zürcher AG, Montage",
                                  .title = "Montage Fenster",
                                  .status = "In Arbeit",
                                  .details = {{"team", "B"}},
                                  .created_at = at(11, 11)});
    // The work order has a quote and a customer link but no column for a delivery note, and its
    // ids 2 and 3 keep the two apart.
    expect_stored("zavovez_work_orders", w.id,
                  {{"owner_id", std::to_string(owner_)},
                   {"quote_id", std::to_string(q.id)},
                   {"customer_id", std::to_string(c.id)},
                   {"number", "AUF-2024-0001"},
                   {"customer_encrypted", "Zürcher AG, Montage"},
                   {"title_encrypted", "Montage Fenster"},
                   {"status_encrypted", "In Arbeit"},
                   {"details_encrypted", R"({"team":"B"})"},
                   {"created_at", "2024-05-11 07:08:11"}});
}

// A list read of a few columns: those fields equal the whole record's, the rest keep the
// struct's defaults, and the clause's order and limit hold.
TEST_P(RecordColumns, ChosenColumnsReadAsTheWholeRecord) {
    // Filled from oldest to newest: created_at is 1, 2 and 3 May, so the query's descending order
    // returns these from the back.
    std::vector<Quote> saved;
    for (int i = 0; i < 3; ++i)
        saved.push_back(save(Quote{.owner_id = owner_,
                                   .number = "OFF-2024-000" + std::to_string(i),
                                   .customer = "Kunde " + std::to_string(i),
                                   .title = "Titel " + std::to_string(i),
                                   .quantity = 3.0 + i,
                                   .currency = i ? "EUR" : "USD",
                                   .items = json::array({{{"name", "Glas"}}}),
                                   .total = 10.25 + i,
                                   .status = "Status " + std::to_string(i),
                                   .details = {{"subject", "Betreff " + std::to_string(i)}},
                                   .created_at = at(1 + i, i)}));
    // The names are neither in the order of the struct's fields nor unique. Each value must still
    // land in its own field, and naming number twice must do no harm.
    const std::string_view columns[] = {"total_encrypted", "number", "details_encrypted",
                                        "customer_encrypted", "number"};
    DbSession session = engine_->session();
    // The clause carries condition, order and limit in one text, with its values bound by name.
    // The id settles the order between rows of the same created_at.
    const auto rows = find_record_columns<Quote>(
        session, columns, "owner_id = :owner_id ORDER BY created_at DESC, id DESC LIMIT :limit",
        {{"owner_id", owner_}, {"limit", std::int64_t{2}}});
    ASSERT_EQ(rows.size(), 2u);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        // Newest first: row 0 is saved[2] and row 1 is saved[1], while saved[0] is cut off by the
        // limit of 2.
        const Quote& whole = saved[2 - k];
        // The named fields as stored; every other one as a new record has it.
        Quote expected;
        // The id and created_at arrive although the list of columns does not name them. owner_id
        // does not, even though the clause filters by it, so it keeps its default here.
        expected.id = whole.id;
        expected.created_at = whole.created_at;
        expected.number = whole.number;
        expected.customer = whole.customer;
        expected.total = whole.total;
        expected.details = whole.details;
        EXPECT_TRUE(rows[k] == expected) << whole.number;
    }
    // A single name that is not a column of the record refuses the whole call, even beside a valid
    // one. The check is needed because column names become part of the SQL text and cannot be
    // bound.
    const std::string_view unknown[] = {"number", "number; DROP TABLE x"};
    EXPECT_THROW(find_record_columns<Quote>(session, unknown, "", {}), std::invalid_argument);
}

// A column read as its text beside a few fields: deciphered as stored, never parsed; an
// unreadable or empty column gives the empty text, and that column's field stays unread.
TEST_P(RecordColumns, ColumnReadAsTextBesideChosenFields) {
    // The umlaut and the 1.0 are there for the text check below: both would show if the JSON were
    // parsed and written anew.
    const Quote stored = save(Quote{.owner_id = owner_,
                                    .number = "OFF-2024-0101",
                                    .customer = "Müller AG",
                                    .details = {{"subject", "Dach ü"}, {"n", 1.0}},
                                    .created_at = at(3, 1)});
    const Quote unreadable = save(Quote{.owner_id = owner_, .number = "OFF-2024-0102"});
    const Quote empty = save(Quote{.owner_id = owner_, .number = "OFF-2024-0103"});
    {
        DbSession session = engine_->session();
        // Writes to the column directly, since saving through the record would cipher the details.
        // One row gets a text that is no token, the other an empty value.
        for (const auto& [id, value] :
             {std::pair{unreadable.id, SqlValue(std::string("kein Token"))},
              std::pair{empty.id, SqlValue()}})
            session.execute("UPDATE " + engine_->table("zavovez_quotes") +
                                " SET details_encrypted = :d WHERE id = :id",
                            {{"d", value}, {"id", id}});
        // Without the commit, the new session opened below would not see the changed rows.
        session.commit();
    }
    DbSession session = engine_->session();
    const std::string_view columns[] = {"customer_encrypted", "number"};
    // Ordering by id gives the rows in the order they were saved: the intact one, the unreadable
    // one, the empty one.
    const auto rows = find_record_columns_and_text<Quote>(session, columns, "details_encrypted",
                                                          "owner_id = :owner_id ORDER BY id",
                                                          {{"owner_id", owner_}});
    ASSERT_EQ(rows.size(), 3u);
    // The text is exactly what was stored, with ü still escaped and 1.0 still a decimal.
    EXPECT_EQ(rows[0].text, R"({"subject":"Dach \u00fc","n":1.0})");
    // An unreadable text and an empty column give the same result, so a caller cannot tell them
    // apart by the text.
    EXPECT_EQ(rows[1].text, "");
    EXPECT_EQ(rows[2].text, "");
    // The details are left at their default on purpose: the column was asked for as text only, so
    // the record's field must not be filled as well.
    Quote expected;
    expected.id = stored.id;
    expected.created_at = stored.created_at;
    expected.number = stored.number;
    expected.customer = stored.customer;
    EXPECT_TRUE(rows[0].record == expected);
    // Losing the text does not cost the row its other fields.
    EXPECT_EQ(rows[2].record.number, "OFF-2024-0103");

    // A plain column gives its own text.
    const auto numbers = find_record_columns_and_text<Quote>(
        session, {}, "number", "owner_id = :owner_id ORDER BY id", {{"owner_id", owner_}});
    ASSERT_EQ(numbers.size(), 3u);
    // The second row by id, with no fields chosen beside the text. The column has no "_encrypted"
    // ending, so its content comes back without deciphering.
    EXPECT_EQ(numbers[1].text, "OFF-2024-0102");
    // "details" is the name of the struct's field; the column is called details_encrypted, and
    // only column names are accepted.
    EXPECT_THROW(find_record_columns_and_text<Quote>(session, columns, "details", "", {}),
                 std::invalid_argument);
}

// A record made in code starts with the values a reader falls back to, so a document
// created without a status or title reads back as one whose columns could not be read.
// Each document's customer, title and status columns are overwritten with a text that
// is no token, then read back.
TEST_P(RecordColumns, DocumentDefaultsAreTheReadersFallbacks) {
    // Runs the same steps for each kind of document: save it with real values, overwrite the
    // ciphered columns, read it back and compare it with a newly made R. The template parameter
    // gives the body the type, which find_record and the default record need.
    auto expect_fallbacks = [&]<class R>(R record, std::string_view table, bool has_status) {
        SCOPED_TRACE(std::string(table));
        const std::string no_token = "kein Token";
        record.owner_id = owner_;
        record = save(std::move(record));
        {
            DbSession session = engine_->session();
            // A delivery note has no status column, so the assignment and its bound value are left
            // out together; naming the column would make the statement fail.
            session.execute(
                "UPDATE " + engine_->table(table) +
                    " SET customer_encrypted = :a, title_encrypted = :b" +
                    (has_status ? std::string(", status_encrypted = :c") : std::string()) +
                    " WHERE id = :id",
                has_status ? NamedValues{{"a", no_token},
                                         {"b", no_token},
                                         {"c", no_token},
                                         {"id", record.id}}
                           : NamedValues{{"a", no_token}, {"b", no_token}, {"id", record.id}});
            session.commit();
        }
        DbSession reader = engine_->session();
        auto loaded = find_record<R>(reader, record.id);
        // Leaves only the lambda, so the remaining kinds of document are still checked.
        ASSERT_TRUE(loaded.has_value());
        // Holds the struct's own defaults. Changing one there without changing the reader's
        // fallback, or the other way round, makes the comparisons below fail.
        const R fresh{};
        EXPECT_EQ(loaded->customer, fresh.customer);
        EXPECT_EQ(loaded->title, fresh.title);
        // Decided when compiling for each R: DeliveryNote has no status member, and with an
        // ordinary if the line inside would not compile for it.
        if constexpr (requires { fresh.status; }) {
            EXPECT_EQ(loaded->status, fresh.status);
        }
    };
    // The flag has to fit the type: true adds the status column to the update, which the table
    // must then have.
    expect_fallbacks(Quote{.number = "OFF-2024-0009", .status = "Angenommen"}, "zavovez_quotes",
                     true);
    expect_fallbacks(Invoice{.number = "RE-2024-0009", .status = "Bezahlt"}, "zavovez_invoices",
                     true);
    expect_fallbacks(WorkOrder{.number = "AUF-2024-0009", .status = "In Arbeit"},
                     "zavovez_work_orders", true);
    expect_fallbacks(DeliveryNote{.number = "LS-2024-0009"}, "zavovez_delivery_notes", false);
}

// Runs each TEST_P above once per dialect and ends the test's name with the dialect's. GoogleTest
// needs these endings to be unique and made of letters, digits and underscores, which a new
// dialect's name must respect.
INSTANTIATE_TEST_SUITE_P(Dialects, RecordColumns,
                         ::testing::Values(Dialect::sqlite, Dialect::postgresql),
                         [](const auto& info) { return std::string(dialect_name(info.param)); });
