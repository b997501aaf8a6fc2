/*
 * Checks that records come back as they were saved, on SQLite and PostgreSQL, with confidential
 * columns stored as encrypted tokens and some folded index texts kept beside them. Each test
 * begins on a freshly started database holding one owner, whose id the other records carry.
 * Records go in through save_record and are mostly read back in a second session after a commit.
 * Where the stored form matters, raw SQL goes around the record layer, either to look at a token
 * or to plant an unreadable one and see which fallback the load gives. The data key is shared
 * state that must be installed before anything is saved or loaded.
 */
#include "app/core/records/record_store.h"

#include <gtest/gtest.h>

#include "app/core/db/startup.h"
#include "core/db/db_test_support.h"

using namespace zelmo::core;
using namespace zelmo::core::testing;
using json = nlohmann::ordered_json;

namespace {

// Runs every record test on a fresh SQLite file and, when a server is given,
// in a fresh PostgreSQL schema.
class Records : public ::testing::TestWithParam<Dialect> {
  protected:
    void SetUp() override {
        // Comes first because saving the owner below already encrypts its full name.
        install_data_key(TEST_KEY_TEXT);
        auto settings = dialect_test_settings(GetParam(), dir_.path(), "records");
        if (!settings) {
            ZELMO_POSTGRES_MISSING();
            return;
        }
        settings_ = *settings;
        engine_ = Engine::create(settings_);
        StartupSettings startup;
        startup.desktop_mode = false;
        // Creates the tables, so it has to run before the owner is saved.
        startup_event(*engine_, settings_, startup);
        User owner;
        owner.username = "owner";
        owner.password_hash = "x";
        owner.full_name = "Owner";
        DbSession session = engine_->session();
        save_record(session, owner);
        session.commit();
        // save_record writes the new id into the local record; it is kept here because the record
        // itself ends with SetUp.
        owner_id_ = owner.id;
    }

    // The stored text of one column, as the database holds it.
    std::optional<std::string> raw(std::string_view table, std::string_view column, RecordId id) {
        DbSession session = engine_->session();
        // Table and column become part of the statement text, so pass only fixed names; the id is
        // bound.
        auto row = session.query_one(
            "SELECT " + std::string(column) + " FROM " + engine_->table(table) + " WHERE id = :id",
            {{"id", id}});
        // A missing row and a null column both give nullopt, so a caller cannot tell them apart
        // here.
        return row ? row->text(0) : std::nullopt;
    }
    // Writes past the record layer: nothing is encrypted and no index text is brought up to date.
    // It commits on its own, so sessions opened afterwards see the change.
    void set_raw(std::string_view table, std::string_view column, RecordId id, SqlValue value) {
        DbSession session = engine_->session();
        session.execute("UPDATE " + engine_->table(table) + " SET " + std::string(column) +
                            " = :v WHERE id = :id",
                        {{"v", std::move(value)}, {"id", id}});
        session.commit();
    }
    template <class R>
    R save_and_reload(R record) {
        // The record came in by value, so the caller's own copy gets no id; go on with the
        // returned one. Loading in a second session after the commit makes sure the values come
        // from the database.
        DbSession session = engine_->session();
        save_record(session, record);
        session.commit();
        DbSession reader = engine_->session();
        auto loaded = find_record<R>(reader, record.id);
        EXPECT_TRUE(loaded.has_value());
        // If the load failed, the expectation above has noted it and the test goes on with a
        // default record.
        return loaded.value_or(R{});
    }
    // A token written under another data key.
    static std::string foreign_token(std::string_view text) {
        // Swaps the shared key for one encryption and puts the test key back before returning.
        // Left in place, the other key would make every token written so far unreadable.
        install_data_key("some other key text");
        std::string token = encrypt_text(text);
        install_data_key(TEST_KEY_TEXT);
        return token;
    }

    TempDir dir_;
    DatabaseSettings settings_;
    std::shared_ptr<Engine> engine_;
    RecordId owner_id_ = 0;
};

}  // namespace

// Follows one parameter through its life: saved with defaults filled in, looked at in raw form,
// changed in its points and finally deleted.
TEST_P(Records, ParameterRoundTripWithTokensAndPoints) {
    CalculationParameter p;
    p.owner_id = owner_id_;
    p.name = "Größe Blech";
    p.parameter_type = "Arbeitszeit";
    p.category = "";
    p.color = "#112233";
    p.calculation_unit = 34;
    p.formula_config = {{"width", 1.5}, {"unit", "m²"}};
    p.points = {CurvePoint{.x_value = 1, .y_value = 10.5, .note = "a"},
                CurvePoint{.x_value = 10, .y_value = 80}};
    auto loaded = save_and_reload(p);

    EXPECT_EQ(loaded.name, "Größe Blech");
    // The category was saved empty and took the value of parameter_type.
    EXPECT_EQ(loaded.category, "Arbeitszeit");
    // Never set above: this is the default mode.
    EXPECT_EQ(loaded.calculation_mode, "unit_price");
    EXPECT_EQ(loaded.calculation_unit, 34.0);
    EXPECT_EQ(loaded.formula_config, p.formula_config);
    // The index text is lower-cased and folded: ß becomes ss and ö becomes o, so "Größe Blech"
    // gives "grosse blech".
    EXPECT_EQ(loaded.name_index, "grosse blech");
    EXPECT_EQ(loaded.category_label, "Arbeitszeit");
    EXPECT_EQ(loaded.search_index_version, SEARCH_INDEX_VERSION);
    EXPECT_TRUE(loaded.created_at.has_value());
    ASSERT_EQ(loaded.points.size(), 2u);
    EXPECT_EQ(loaded.points[0].y_value, 10.5);
    EXPECT_EQ(loaded.points[0].note, "a");

    // The raw columns hold tokens, never the values.
    auto token = raw("zavovez_calculation_parameters", "name_encrypted", loaded.id);
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->find("Blech"), std::string::npos);
    EXPECT_EQ(decrypt_text(*token), "Größe Blech");
    // Numbers are encrypted as text with a decimal part: 34 is stored as "34.0".
    EXPECT_EQ(decrypt_text(
                  *raw("zavovez_calculation_parameters", "calculation_unit_encrypted", loaded.id)),
              "34.0");

    // A point taken out of the list is deleted on save; deleting the parameter removes the rest.
    loaded.points.erase(loaded.points.begin());
    // After the erase the list holds x = 10 and gains x = 20, so again two points.
    loaded.points.push_back(CurvePoint{.x_value = 20, .y_value = 100});
    auto again = save_and_reload(loaded);
    ASSERT_EQ(again.points.size(), 2u);
    DbSession session = engine_->session();
    // Counts the points of all parameters. Had the erased one only been cut loose from its
    // parameter, there would be three.
    EXPECT_EQ(find_records<CurvePoint>(session).size(), 2u);
    delete_record<CalculationParameter>(session, again.id);
    EXPECT_TRUE(find_records<CurvePoint>(session).empty());
    session.commit();
}

// Covers three kinds of bad content: tokens under another key, texts that are no token, and tokens
// that decrypt to something unusable. Empty and null values saved in the regular way come first.
TEST_P(Records, UnreadableTokensReadAsFallbacks) {
    Quote q;
    q.owner_id = owner_id_;
    q.number = "OFF-2024-0001";
    q.currency = "";
    auto quote = save_and_reload(q);
    EXPECT_EQ(quote.currency, "");  // an enciphered empty text stays empty

    Invoice i;
    i.owner_id = owner_id_;
    i.number = "RE-2024-0001";
    i.currency = "";
    auto invoice = save_and_reload(i);
    // Unlike the quote above, an invoice saved with an empty currency reads as CHF.
    EXPECT_EQ(invoice.currency, "CHF");

    WorkOrder w;
    w.owner_id = owner_id_;
    w.number = "AUF-2024-0001";
    w.details = nullptr;
    auto work_order = save_and_reload(w);
    // Null details come back as an empty object, so callers can look up keys without a null check.
    EXPECT_EQ(work_order.details, json::object());

    DeliveryNote d;
    d.owner_id = owner_id_;
    d.number = "LS-2024-0001";
    auto note = save_and_reload(d);

    struct Case {
        std::string_view table;
        RecordId id;
    } documents[] = {{"zavovez_quotes", quote.id},
                     {"zavovez_invoices", invoice.id},
                     {"zavovez_work_orders", work_order.id},
                     {"zavovez_delivery_notes", note.id}};
    for (const auto& c : documents) {
        // The customer gets a well-formed token that the test key cannot open, the title a text
        // that is no token at all. Both must end in a fallback and not in an error.
        set_raw(c.table, "customer_encrypted", c.id, foreign_token("Muster AG"));
        set_raw(c.table, "title_encrypted", c.id, std::string("not a token"));
    }
    DbSession session = engine_->session();
    // The customer fallback checked here is the same for quotes and delivery notes, while the
    // title fallback depends on the kind of document.
    EXPECT_EQ(find_record<Quote>(session, quote.id)->customer, "Kunde");
    EXPECT_EQ(find_record<Quote>(session, quote.id)->title, "Offerte");
    EXPECT_EQ(find_record<Invoice>(session, invoice.id)->title, "Rechnung");
    EXPECT_EQ(find_record<WorkOrder>(session, work_order.id)->title, "Zavovez");
    EXPECT_EQ(find_record<DeliveryNote>(session, note.id)->title, "Lieferschein");
    EXPECT_EQ(find_record<DeliveryNote>(session, note.id)->customer, "Kunde");

    // This token opens properly, but "abc" is no number, so the total reads as 0. The update is
    // not committed; the same session sees its own change.
    session.execute(
        "UPDATE " + engine_->table("zavovez_invoices") + " SET total_encrypted = :t WHERE id = :id",
        {{"t", encrypt_text("abc")}, {"id", invoice.id}});
    EXPECT_EQ(find_record<Invoice>(session, invoice.id)->total, 0.0);
}

TEST_P(Records, UserFullNameFallsBackToUsername) {
    DbSession session = engine_->session();
    auto owner = find_record<User>(session, owner_id_);
    ASSERT_TRUE(owner);
    // The full name "Owner" and the username "owner" differ only in the capital letter, which is
    // how this test tells the stored name from the fallback.
    EXPECT_EQ(owner->full_name, "Owner");
    EXPECT_EQ(owner->auth_provider, "local");
    session.execute("UPDATE " + engine_->table("zavovez_users") +
                        " SET full_name_encrypted = :t WHERE id = :id",
                    {{"t", foreign_token("Owner")}, {"id", owner_id_}});
    EXPECT_EQ(find_record<User>(session, owner_id_)->full_name, "owner");
}

TEST_P(Records, PdfSettingsBytesAndNumbers) {
    PdfSettings s;
    s.owner_id = owner_id_;
    // The length is given because the data contains a zero byte: built from the literal alone, the
    // string would stop after 8 of its 10 bytes.
    s.logo_data = std::string("\x89PNG\r\n\x1a\n\0\xff", 10);
    s.document_options = {{"tax_rate", 7.7}};
    auto loaded = save_and_reload(s);
    EXPECT_EQ(loaded.logo_data, s.logo_data);
    EXPECT_TRUE(loaded.custom_font_data.empty());
    // Not set above, so this is the default width, and the check on the raw column below shows
    // that defaults are stored as well.
    EXPECT_EQ(loaded.logo_width_mm, 34.0);
    EXPECT_EQ(loaded.document_options, s.document_options);
    EXPECT_EQ(decrypt_text(*raw("zavovez_pdf_settings", "logo_width_mm_encrypted", loaded.id)),
              "34.0");

    // Empties the two columns behind the record layer's back. The load then has to supply the
    // default size and an empty object.
    set_raw("zavovez_pdf_settings", "title_size_encrypted", loaded.id, SqlValue());
    set_raw("zavovez_pdf_settings", "document_options_encrypted", loaded.id, SqlValue());
    DbSession session = engine_->session();
    auto cleared = find_record<PdfSettings>(session, loaded.id);
    EXPECT_EQ(cleared->title_size, 22.0);
    EXPECT_EQ(cleared->document_options, json::object());
}

// Saves one record of each remaining kind, many with blank or out-of-range fields, and checks what
// they have become after loading. All of them go into one transaction, which is committed once
// before the second session reads.
TEST_P(Records, EveryRecordRoundTrips) {
    DbSession session = engine_->session();
    CalculationCategory category{.owner_id = owner_id_, .name = ""};
    save_record(session, category);
    CalculationSubcategory sub{.owner_id = owner_id_, .category = "Blech", .name = "Dünn"};
    save_record(session, sub);
    // An array is not accepted as a preset's value; it loads as an empty object.
    CalculationSubparameterPreset preset{.owner_id = owner_id_, .value = json::array()};
    save_record(session, preset);
    // A name of blanks counts as empty and becomes "Beschreibung"; the default value loses its
    // outer blanks, " x " giving "x".
    DescriptionParameter description{.owner_id = owner_id_, .name = "  ", .default_value = " x "};
    save_record(session, description);
    CalculationParameter parameter{.owner_id = owner_id_, .color = "#000000"};
    save_record(session, parameter);
    // A base quantity of 0 is replaced by 1.
    CalculationProduct product{.owner_id = owner_id_, .name = "Tisch", .base_quantity = 0};
    // Needs the parameter saved before it, as the link carries its id. The factor -2 is raised to
    // 0, and the link, given no owner here, loads with the product's.
    product.parameter_links = {
        CalculationProductParameter{.parameter_id = parameter.id, .quantity_factor = -2}};
    save_record(session, product);
    TextTemplate text{.owner_id = owner_id_, .name = "AGB", .body = "[b]Text[/b]"};
    save_record(session, text);
    Customer customer{.owner_id = owner_id_, .name = "Muster AG", .email = "info@muster.ch"};
    save_record(session, customer);
    DocumentPreset document_preset{
        .owner_id = owner_id_, .name = "Standard", .options = {{"currency", "EUR"}}};
    save_record(session, document_preset);
    // Everything is left blank here so that label, source and snapshot each show their
    // replacement.
    PricingHistory history{.owner_id = owner_id_, .label = "", .source = "", .snapshot = nullptr};
    save_record(session, history);
    session.commit();

    DbSession reader = engine_->session();
    auto c = find_record<CalculationCategory>(reader, category.id);
    EXPECT_EQ(c->name, "Allgemein");
    EXPECT_EQ(c->name_index, "allgemein");
    auto s = find_record<CalculationSubcategory>(reader, sub.id);
    EXPECT_EQ(s->name_index, "dunn");
    EXPECT_EQ(s->category_index, "blech");
    auto pr = find_record<CalculationSubparameterPreset>(reader, preset.id);
    EXPECT_EQ(pr->value, json::object());
    EXPECT_EQ(pr->name(), "Unterparameter");
    auto d = find_record<DescriptionParameter>(reader, description.id);
    EXPECT_EQ(d->name, "Beschreibung");
    EXPECT_EQ(d->default_value, "x");
    auto a = find_record<CalculationProduct>(reader, product.id);
    EXPECT_EQ(a->base_quantity, 1.0);
    ASSERT_EQ(a->parameter_links.size(), 1u);
    EXPECT_EQ(a->parameter_links[0].quantity_factor, 0.0);
    EXPECT_EQ(a->parameter_links[0].owner_id, owner_id_);
    // "stück" stands in the index both with its umlaut and folded to "stuck", so either spelling
    // finds the product. "tisch" is the same in both forms and stands once.
    EXPECT_EQ(a->search_index, "tisch stück stuck");
    EXPECT_EQ(find_record<TextTemplate>(reader, text.id)->body, "[b]Text[/b]");
    EXPECT_EQ(find_record<Customer>(reader, customer.id)->email, "info@muster.ch");
    EXPECT_EQ(find_record<DocumentPreset>(reader, document_preset.id)->options,
              document_preset.options);
    auto h = find_record<PricingHistory>(reader, history.id);
    EXPECT_EQ(h->label, "Änderung");
    EXPECT_EQ(h->source, "manual");
    EXPECT_EQ(h->snapshot, json::object());

    // Queries by the plain columns, values always bound.
    auto by_owner = find_records<Customer>(reader, "owner_id = :o AND is_active = :a ORDER BY id",
                                           {{"o", owner_id_}, {"a", true}});
    EXPECT_EQ(by_owner.size(), 1u);
    // The whole text is compared as one username and matches nobody. Joined into the statement,
    // its OR would match every user.
    EXPECT_TRUE(
        find_records<User>(reader, "username = :u", {{"u", std::string("x' OR '1'='1")}}).empty());
}

TEST_P(Records, UniqueDocumentNumberPerOwner) {
    // Saved and committed by save_and_reload, so the clash below is with a stored row and not with
    // work of the same session.
    Quote first{.owner_id = owner_id_, .number = "OFF-2024-0001"};
    save_and_reload(first);
    Quote second{.owner_id = owner_id_, .number = "OFF-2024-0001"};
    DbSession session = engine_->session();
    // The duplicate is refused at the save itself, before any commit.
    EXPECT_ANY_THROW(save_record(session, second));
}

TEST_P(Records, UncommittedWorkIsDiscarded) {
    {
        DbSession session = engine_->session();
        Customer customer{.owner_id = owner_id_, .name = "Weg"};
        save_record(session, customer);
        EXPECT_EQ(find_records<Customer>(session).size(), 1u);  // the session sees its own work
    }                                                           // closed without commit
    DbSession session = engine_->session();
    // A new session finds nothing: closing a session without a commit rolls its work back. Code
    // that saves records therefore has to commit explicitly.
    EXPECT_TRUE(find_records<Customer>(session).empty());
}

// Adds the dialect's name to each test name, so a failure shows which database it came from.
INSTANTIATE_TEST_SUITE_P(Dialects, Records, ::testing::Values(Dialect::sqlite, Dialect::postgresql),
                         [](const auto& info) { return std::string(dialect_name(info.param)); });
