// POST /quotes: a posted calculation becomes a stored quote.
#include <gtest/gtest.h>

#include "sales/quotes/quote_fixture.h"

namespace zelmo::sales::testing {
namespace {

// Checks what a POST to /quotes leaves in the database, by sending real forms to a backend and
// reading the records back. Before each test the fixture makes the local user, one parameter at a
// flat 80 per unit and one article at 12.5 per piece, and the expected totals are worked out from
// these two prices. A successful post answers with a redirect; created_id takes the quote's id
// from it, and the test loads that quote. Exact counts of quotes, customers and articles assume
// that a test starts with no such records except those it makes through the fixture.
class QuoteCreation : public ::testing::Test {
  protected:
    // The user has to come first: local_user sends the request that makes the record, and both
    // catalogue entries need its id as their owner.
    void SetUp() override {
        user = backend.local_user();
        hours = backend.add_parameter(user.id, "Montage", 80.0);
        article = backend.add_article(user.id, "Schild", 12.5);
    }
    // Form fields carry record ids as decimal text, either as the end of a field name such as
    // quantity_<id> or as a value such as recalculate_quote_id.
    std::string id_text(RecordId id) { return std::to_string(id); }

    QuoteBackend backend;
    core::User user;
    // Copies taken when the records were saved. The tests use their ids to build field names; a
    // later change to the database row does not show up here.
    core::CalculationParameter hours;
    core::CalculationProduct article;
};

// Compared as a whole vector, so order and number count as well as the names: a detail that is
// added, dropped or moved fails the first test until this list follows.
const std::vector<std::string> DETAIL_KEYS = {"customer_address",
                                              "customer_contact",
                                              "customer_email",
                                              "customer_phone",
                                              "subject",
                                              "valid_until",
                                              "payment_terms",
                                              "delivery_terms",
                                              "included_text",
                                              "excluded_text",
                                              "customer_requirements",
                                              "terms_text",
                                              "acceptance_text",
                                              "tax_mode",
                                              "tax_rate",
                                              "calculation_source",
                                              "quantity_position",
                                              "calculation_subtotal",
                                              "global_adjustment_kind",
                                              "global_adjustment_mode",
                                              "global_adjustment_value",
                                              "global_adjustment_amount",
                                              "global_adjustment_label",
                                              "description_parameters"};

// The cases run one after another on the same backend, so their records pile up. The customer
// count after the loop relies on that: four posts with the same name must end in one customer.
TEST_F(QuoteCreation, StoresItemsTotalDetailsStatusAndCustomerLink) {
    struct Case {
        std::string name;
        httplib::Params form;
        // In the order of the stored rows: articles come before the position that gathers the
        // direct parameters.
        std::vector<std::string> item_names;
        // The base quantity of the parameter position does not multiply the price: 1.5 units at 80
        // give 120 although the form posts a base quantity of 2.
        double total;
        // The sum of the article quantities and the base quantity of the parameter position, which
        // counts 1 when none is posted. Two articles plus one such position give 3; an article at
        // 0 plus the position gives 1.
        double quantity;
        // Empty when the form asks for no global adjustment; the key is still present in the
        // details.
        std::string adjustment_label;
    };
    const std::string a = "product_quantity_" + id_text(article.id);
    const std::string p = "quantity_" + id_text(hours.id);
    // Traced with the fixture's prices: 4 x 12.5 = 50; 1.5 x 80 = 120; (2 x 12.5 + 1 x 80) x 0.9 =
    // 94.5; 2 x 80 = 160. A parameter position without a posted name is stored as "Individuelle
    // Position".
    const std::vector<Case> cases = {
        {"an article alone", {{"customer", "Muster AG"}, {a, "4"}}, {"Schild"}, 50.0, 4.0, ""},
        {"direct parameters as one position",
         {{"customer", "Muster AG"},
          {p, "1.5"},
          {"calculation_product_name", "Montagepaket"},
          {"calculation_product_base_quantity", "2"}},
         {"Montagepaket"},
         120.0,
         2.0,
         ""},
        {"article, parameters and a discount of 10 %",
         {{"customer", "Muster AG"},
          {a, "2"},
          {p, "1"},
          {"global_adjustment_kind", "discount"},
          {"global_adjustment_mode", "percent"},
          {"global_adjustment_value", "10"}},
         {"Schild", "Individuelle Position"},
         (25.0 + 80.0) * 0.9,
         3.0,
         "Rabatt 10.00 %"},
        {"an article at quantity 0 is left out",
         {{"customer", "Muster AG"}, {a, "0"}, {p, "2"}},
         {"Individuelle Position"},
         160.0,
         1.0,
         ""},
    };
    for (const auto& c : cases) {
        auto res = backend.post("/quotes", c.form);
        const RecordId id = QuoteBackend::created_id(res);
        // On a refusal the body holds the reason, so it is printed. The result can also be empty
        // when no answer came, hence the test before reading the body.
        ASSERT_NE(id, 0) << c.name << (res ? res->body : "");
        const auto quote = backend.quote(id);
        // Must stop the test here, since the lines below dereference the optional.
        ASSERT_TRUE(quote) << c.name;
        EXPECT_EQ(quote->owner_id, user.id);
        EXPECT_EQ(quote->status, "Entwurf") << c.name;
        EXPECT_EQ(quote->currency, "CHF");
        // None of these forms posts a title, so this is the default one.
        EXPECT_EQ(quote->title, "Zavovez");
        // A tolerance is needed because the discount case multiplies by 0.9, which has no exact
        // binary form.
        EXPECT_NEAR(quote->total, c.total, 1e-9) << c.name;
        EXPECT_DOUBLE_EQ(quote->quantity, c.quantity) << c.name;
        // Stops the test on a different count, because the loop below indexes the stored rows by
        // the expected ones.
        ASSERT_EQ(quote->items.size(), c.item_names.size()) << c.name;
        for (std::size_t i = 0; i < c.item_names.size(); ++i)
            EXPECT_EQ(quote->items[i]["name"], c.item_names[i]) << c.name;
        std::vector<std::string> keys;
        for (const auto& [key, value] : quote->details.items()) keys.push_back(key);
        EXPECT_EQ(keys, DETAIL_KEYS) << c.name;
        EXPECT_EQ(quote->details["global_adjustment_label"], c.adjustment_label) << c.name;
        EXPECT_EQ(quote->details["quantity_position"], json({{"label", "Auflage"},
                                                             {"value", c.quantity},
                                                             {"unit", "Stück"},
                                                             {"source", "Kalkulation"}}));
        const auto& source = quote->details["calculation_source"];
        // The quantities are kept as the text that was posted, "1.5" and not 1.5, and a quantity
        // of "0" is kept too although its article gets no row. A field that is missing reads as ""
        // here and fails, as none of the posted quantities is empty.
        for (const auto& [name, value] : c.form) {
            if (name.starts_with("quantity_") || name.starts_with("product_quantity_")) {
                EXPECT_EQ(source.value(name, ""), value) << c.name << " " << name;
            }
        }
        // The source holds the inputs of the calculation; the customer is stored on the quote
        // itself.
        EXPECT_FALSE(source.contains("customer")) << c.name;
        ASSERT_TRUE(quote->customer_id) << c.name;
        EXPECT_EQ(quote->customer, "Muster AG");
    }
    // One customer for all four: found again by its name.
    const auto customers = backend.customers();
    ASSERT_EQ(customers.size(), 1u);
    // The quote's link is optional, so a quote without a customer would fail this comparison as
    // well.
    for (const auto& quote : backend.quotes()) EXPECT_EQ(quote.customer_id, customers[0].id);
}

// Separates a missing field from an empty one and from one of blanks, since the three are stored
// differently, and not in the same way for title and subject.
TEST_F(QuoteCreation, TitleSubjectAndValidity) {
    struct Case {
        std::string name;
        httplib::Params form;
        std::string title;
        std::string subject;
    };
    // The default title stands in for a missing or empty title, but a title of blanks is stripped
    // to "" and stays that way. The subject follows the posted title when it has no field of its
    // own: "  Schilder  " gives "Schilder" for both, while an empty title gives the default title
    // and an empty subject.
    const std::vector<Case> cases = {
        {"no title", {}, "Zavovez", "Zavovez"},
        {"empty title", {{"title", ""}}, "Zavovez", ""},
        {"title of blanks", {{"title", "   "}}, "", ""},
        {"title stripped", {{"title", "  Schilder  "}}, "Schilder", "Schilder"},
        {"empty subject stays empty", {{"title", "Schilder"}, {"subject", ""}}, "Schilder", ""},
        {"subject of its own", {{"title", "T"}, {"subject", "Beschriftung"}}, "T", "Beschriftung"},
    };
    for (const auto& c : cases) {
        httplib::Params form = c.form;
        // Without a customer the post would be refused with 400 before a title could be stored.
        // The parameters are a multimap, so emplace adds an entry and would not replace an
        // existing one.
        form.emplace("customer", "Muster AG");
        const RecordId id = QuoteBackend::created_id(backend.post("/quotes", form));
        ASSERT_NE(id, 0) << c.name;
        const auto quote = backend.quote(id);
        EXPECT_EQ(quote->title, c.title) << c.name;
        EXPECT_EQ(quote->details["subject"], c.subject) << c.name;
    }
    // A posted date is kept as typed; a missing one is today plus 30 days.
    auto typed = backend.quote(QuoteBackend::created_id(
        backend.post("/quotes", {{"customer", "X"}, {"valid_until", "Ende Monat"}})));
    EXPECT_EQ(typed->details["valid_until"], "Ende Monat");
    auto defaulted =
        backend.quote(QuoteBackend::created_id(backend.post("/quotes", {{"customer", "X"}})));
    // Worked out with the same core helpers and the backend's business zone, as the default moves
    // with the day of the run.
    EXPECT_EQ(defaulted->details["valid_until"],
              core::iso_day_text(core::days_after(core::local_today(), 30)));
    EXPECT_EQ(defaulted->details["payment_terms"], "30 Tage netto");
    EXPECT_EQ(defaulted->details["delivery_terms"], "Nach Freigabe nach Vereinbarung");
}

// Bad values in these fields do not refuse the quote; they are brought into range or replaced by
// the default. Text that is no number at all is different: RefusalsStoreNothing expects 400 for
// it.
TEST_F(QuoteCreation, TaxModeRateAndCurrency) {
    struct Case {
        httplib::Params form;
        double rate;
        std::string mode;
        std::string currency;
    };
    // The rate is held between 0 and 100, so 150 becomes 100 and -5 becomes 0, and a decimal comma
    // is read like a point. An unknown mode falls back to vat_registered. The mode not_vat leaves
    // the rate at 8.1 instead of setting it to 0. A currency is stripped, and one of blanks counts
    // as missing.
    const std::vector<Case> cases = {
        {{}, 8.1, "vat_registered", "CHF"},
        {{{"tax_rate", "150"}}, 100.0, "vat_registered", "CHF"},
        {{{"tax_rate", "-5"}}, 0.0, "vat_registered", "CHF"},
        {{{"tax_rate", "7,7"}}, 7.7, "vat_registered", "CHF"},
        {{{"tax_rate", "7,7"}}, 7.7, "vat_registered", "CHF"},
        {{{"tax_mode", "not_vat"}}, 8.1, "not_vat", "CHF"},
        {{{"tax_mode", "irgendwas"}}, 8.1, "vat_registered", "CHF"},
        {{{"currency", " EUR "}}, 8.1, "vat_registered", "EUR"},
        {{{"currency", "  "}}, 8.1, "vat_registered", "CHF"},
    };
    for (const auto& c : cases) {
        httplib::Params form = c.form;
        form.emplace("customer", "Muster AG");
        const auto quote = backend.quote(QuoteBackend::created_id(backend.post("/quotes", form)));
        ASSERT_TRUE(quote);
        EXPECT_DOUBLE_EQ(quote->details["tax_rate"].get<double>(), c.rate);
        EXPECT_EQ(quote->details["tax_mode"], c.mode);
        EXPECT_EQ(quote->currency, c.currency);
    }
}

// Posts forms that must be refused and then checks that no quote, customer or history entry was
// left behind by them.
TEST_F(QuoteCreation, RefusalsStoreNothing) {
    const RecordId foreign_owner = backend.add_user("fremd").id;
    // Belongs to another user, so the local user must get the same 404 for it as for an id that
    // does not exist. It is also the one quote that the count at the end expects.
    const RecordId foreign = backend.add_quote(foreign_owner, "OFF-2026-0001").id;
    struct Case {
        std::string name;
        httplib::Params form;
        int status;
        // Looked for as a part of the body, so the text around it may change.
        std::string message;
    };
    // The cases named "before" are wrong in more than one place and expect the message of the
    // earlier check. With quantity "abc" and tax rate "acht", the message about the quantity must
    // win. Moving a check in the route therefore changes which message comes back. The last case
    // shows that exponent notation such as "1e3" is not taken as a number.
    const std::vector<Case> cases = {
        {"no customer", {{"title", "T"}}, 400, "Kunde fehlt."},
        {"customer of blanks", {{"customer", "   "}}, 400, "Kunde fehlt."},
        {"article to be saved without a name",
         {{"customer", "Muster AG"},
          {"quantity_" + id_text(hours.id), "2"},
          {"save_calculation_product", "on"}},
         400,
         "Für einen wiederverwendbaren Artikel fehlt der Name."},
        {"re-calculation of a foreign quote",
         {{"customer", "Muster AG"}, {"recalculate_quote_id", id_text(foreign)}},
         404,
         "Offerte nicht gefunden"},
        {"re-calculation of a missing quote",
         {{"customer", "Muster AG"}, {"recalculate_quote_id", "999999"}},
         404,
         "Offerte nicht gefunden"},
        // The checks come in one order: the quote re-calculated, the customer, the
        // calculation's numbers, the tax rate, the article's name.
        {"missing quote before the customer",
         {{"recalculate_quote_id", "999999"}, {"tax_rate", "acht"}},
         404,
         "Offerte nicht gefunden"},
        {"customer before the numbers",
         {{"quantity_" + id_text(hours.id), "abc"}, {"tax_rate", "acht"}},
         400,
         "Kunde fehlt."},
        {"numbers of the calculation before the tax rate",
         {{"customer", "Muster AG"},
          {"quantity_" + id_text(hours.id), "abc"},
          {"tax_rate", "acht"}},
         400,
         "Die Menge für «Montage» ist keine Zahl."},
        {"tax rate before the article's name",
         {{"customer", "Muster AG"},
          {"quantity_" + id_text(hours.id), "2"},
          {"save_calculation_product", "on"},
          {"tax_rate", "acht"}},
         400,
         "Der MWST-Satz ist keine Zahl."},
        {"tax rate of a preset",
         {{"customer", "Muster AG"}, {"save_preset", "ja"}, {"tax_rate", "1e3"}},
         400,
         "Der MWST-Satz ist keine Zahl."},
    };
    // Counted after the fixture's records are made and before the first post, so that a difference
    // can only come from the refused posts.
    const auto history_before = backend.history().size();
    for (const auto& c : cases) {
        auto res = backend.post("/quotes", c.form);
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, c.status) << c.name;
        EXPECT_NE(res->body.find(c.message), std::string::npos) << c.name << ": " << res->body;
    }
    // Checked once after the loop, which is enough: a record left by any one case would still be
    // there. Several refused forms name "Muster AG", so an empty customer list shows that the
    // customer is not saved ahead of the later checks.
    EXPECT_EQ(backend.quotes().size(), 1u);
    EXPECT_TRUE(backend.customers().empty());
    EXPECT_EQ(backend.history().size(), history_before);
}

// Covers the three ways a quote gets its customer: by name alone, by name with an e-mail, and by
// making a new record.
TEST_F(QuoteCreation, CustomerFoundByNameOrCreated) {
    {
        // The inner block ends this session before the first post, so that it holds no lock while
        // the backend writes.
        auto session = backend.server.db();
        // Two customers that differ only in their e-mail. The one with an address is saved first
        // and is the older, so before[0] has the e-mail and before[1] has none.
        for (const char* email : {"alt@muster.ch", ""}) {
            core::Customer customer;
            customer.owner_id = user.id;
            customer.name = "Muster AG";
            customer.email = email;
            customer.address = "Alte Strasse 1";
            core::save_record(session, customer);
        }
        session.commit();
    }
    const auto before = backend.customers();
    // Case and blanks do not matter; without an e-mail the newest such customer is taken
    // and every posted field overwrites it, empty ones too.
    const auto quote = backend.quote(
        QuoteBackend::created_id(backend.post("/quotes", {{"customer", "  muster ag "},
                                                          {"customer_phone", "044 000 00 00"},
                                                          {"customer_notes", "Nur vormittags"}})));
    ASSERT_TRUE(quote);
    EXPECT_EQ(quote->customer_id, before[1].id);
    auto customers = backend.customers();
    ASSERT_EQ(customers.size(), 2u);
    // The form had no customer_address at all, yet the old address is gone: a missing field
    // empties the record just as an empty one does.
    EXPECT_EQ(customers[1].address, "");
    EXPECT_EQ(customers[1].phone, "044 000 00 00");
    EXPECT_EQ(customers[1].notes, "Nur vormittags");
    // The older customer of the same name must stay as it was; only the chosen one is written.
    EXPECT_EQ(customers[0].address, "Alte Strasse 1");
    // The notes go to the customer only.
    EXPECT_FALSE(quote->details.contains("customer_notes"));

    // With an e-mail only the customer with that e-mail counts.
    const auto by_mail = backend.quote(QuoteBackend::created_id(backend.post(
        "/quotes", {{"customer", "Muster AG"}, {"customer_email", "ALT@muster.ch "}})));
    // The e-mail, too, is compared without regard to case and outer blanks. It outweighs the rule
    // of the newest: before[1] has the same name and is newer, but its e-mail is empty.
    EXPECT_EQ(by_mail->customer_id, before[0].id);

    // A new name makes a new customer, linked to the quote.
    const auto fresh = backend.quote(
        QuoteBackend::created_id(backend.post("/quotes", {{"customer", "Neu GmbH"}})));
    customers = backend.customers();
    ASSERT_EQ(customers.size(), 3u);
    EXPECT_EQ(customers[2].name, "Neu GmbH");
    EXPECT_EQ(fresh->customer_id, customers[2].id);
}

// A post with recalculate_quote_id writes into the existing quote instead of making one. The test
// first changes the stored quote, so that what is reset and what is kept can be told apart.
TEST_F(QuoteCreation, RecalculationKeepsNumberOtherDetailsAndCustomerLink) {
    const RecordId id = QuoteBackend::created_id(backend.post(
        "/quotes", {{"customer", "Muster AG"}, {"product_quantity_" + id_text(article.id), "2"}}));
    ASSERT_NE(id, 0);
    auto stored = backend.quote(id);
    const auto first_customer = stored->customer_id;
    {
        auto session = backend.server.db();
        // Any status other than the initial one would do; the re-calculation has to set it back to
        // "Entwurf".
        stored->status = "Rechnung erstellt";
        // This key is not among DETAIL_KEYS, so a creation does not write it. It can only survive
        // if the new details are merged into the old ones.
        stored->details["pdf_intro_text"] = "Guten Tag";
        core::save_record(session, *stored);
        session.commit();
    }
    // The fraction in the id is cut off: for quote 1 the form posts "1.7" and the redirect must
    // still lead to quote 1.
    auto res = backend.post("/quotes", {{"recalculate_quote_id", id_text(id) + ".7"},
                                        {"customer", "Andere AG"},
                                        {"product_quantity_" + id_text(article.id), "6"}});
    ASSERT_EQ(QuoteBackend::created_id(res), id);
    const auto quote = backend.quote(id);
    EXPECT_EQ(quote->number, stored->number);
    EXPECT_EQ(quote->status, "Entwurf");
    EXPECT_EQ(quote->details["pdf_intro_text"], "Guten Tag");
    // 6 x 12.5; the earlier quantity of 2 is replaced and not added to.
    EXPECT_DOUBLE_EQ(quote->total, 75.0);
    EXPECT_EQ(quote->customer, "Andere AG");
    // No customer_id posted: the link stays, though the customer was made.
    EXPECT_EQ(quote->customer_id, first_customer);
    EXPECT_EQ(backend.customers().size(), 2u);
    EXPECT_EQ(backend.quotes().size(), 1u);
    const auto history = backend.history();
    // The history is read by rising id, so back() is the newest entry. It is labelled as the state
    // before the re-calculation and names the quote's number.
    EXPECT_EQ(history.back().label, "Vor Offerte nachkalkulieren: " + stored->number);

    // With a customer_id the link follows the customer record.
    const RecordId other = backend.customers()[1].id;
    backend.post("/quotes", {{"recalculate_quote_id", id_text(id)},
                             {"customer", "Andere AG"},
                             {"customer_id", id_text(other)}});
    EXPECT_EQ(backend.quote(id)->customer_id, other);
}

// The two save flags are read differently: "ja" is enough for a preset, while an article needs a
// value such as "yes", "on" or "1".
TEST_F(QuoteCreation, SavesAPresetAndAnArticleWhenAsked) {
    auto res = backend.post("/quotes", {{"customer", "Muster AG"},
                                        {"title", "Schilder"},
                                        {"payment_terms", "10 Tage 2 % Skonto"},
                                        {"tax_rate", "2,6"},
                                        {"save_preset", "ja"},
                                        {"quantity_" + id_text(hours.id), "2"},
                                        {"calculation_product_name", "Montage-Set"},
                                        {"save_calculation_product", "yes"}});
    const RecordId id = QuoteBackend::created_id(res);
    ASSERT_NE(id, 0) << (res ? res->body : "");
    auto session = backend.server.db();
    const auto presets = core::find_records<core::DocumentPreset>(session, "", {});
    ASSERT_EQ(presets.size(), 1u);
    // The preset has no name field of its own in this form; it takes the quote's title.
    EXPECT_EQ(presets[0].name, "Schilder");
    EXPECT_EQ(presets[0].options["payment_terms"], "10 Tage 2 % Skonto");
    // Stored as a number, with the comma of "2,6" already read as a decimal point.
    EXPECT_DOUBLE_EQ(presets[0].options["tax_rate"].get<double>(), 2.6);
    const auto articles =
        core::find_records<core::CalculationProduct>(session, "name_index IS NOT NULL", {});
    // The fixture's "Schild" and the article just saved.
    ASSERT_EQ(articles.size(), 2u);
    const auto quote = backend.quote(id);
    // The position made from the parameters points to the new article, so the quote and the
    // catalogue stay connected.
    EXPECT_EQ(quote->items.back()["product_id"], articles[1].id);
    EXPECT_EQ(quote->items.back()["name"], "Montage-Set");

    // "ja" saves a preset but not an article. The reading session ends first: on SQLite
    // an open read keeps the writer from committing.
    session.close();
    // This form has no calculation_product_name. With an accepted flag it would be refused with
    // 400 for the missing name, so the 303 below also shows that "ja" is ignored here.
    auto again = backend.post("/quotes", {{"customer", "Muster AG"},
                                          {"quantity_" + id_text(hours.id), "2"},
                                          {"save_calculation_product", "ja"}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 303);
    auto after = backend.server.db();
    EXPECT_EQ(core::find_records<core::CalculationProduct>(after, "", {}).size(), 2u);
}

// The form posts group rows together with an article, a parameter and the wish to save an article.
// Only the groups may count.
TEST_F(QuoteCreation, GroupRowsReplaceArticlesAndDirectParameters) {
    // One group: base quantity 3, two of the article and two units of the parameter. It is dumped
    // to text because the form carries it in a single field.
    const std::string groups =
        json::array({{{"name", "Beschriftung"},
                      {"base_quantity", 3},
                      {"product_fields", {{"product_quantity_" + id_text(article.id), "2"}}},
                      {"items", json::array({{{"parameter_id", hours.id}, {"quantity", "2"}}})}}})
            .dump();
    auto res = backend.post("/quotes", {{"customer", "Muster AG"},
                                        {"currency", "EUR"},
                                        {"calculation_duplicates_json", groups},
                                        {"product_quantity_" + id_text(article.id), "4"},
                                        {"quantity_" + id_text(hours.id), "1"},
                                        {"calculation_product_name", "Montage-Set"},
                                        {"save_calculation_product", "1"}});
    const RecordId id = QuoteBackend::created_id(res);
    ASSERT_NE(id, 0) << (res ? res->body : "");
    const auto quote = backend.quote(id);
    ASSERT_EQ(quote->items.size(), 1u) << quote->items.dump();
    const json& row = quote->items[0];
    EXPECT_EQ(row["name"], "Beschriftung");
    EXPECT_EQ(row["is_calculation_group"], true);
    ASSERT_EQ(row["components"].size(), 2u);
    // Inside a group the articles again come before the parameters.
    EXPECT_EQ(row["components"][0]["name"], "Schild");
    EXPECT_EQ(row["components"][1]["name"], "Montage");
    // 25 + 160 = 185. The base quantity of 3 does not multiply it, and the form's own 4 articles
    // and 1 unit, worth 50 + 80, are not added.
    EXPECT_NEAR(quote->total, 2 * 12.5 + 2 * 80.0, 1e-9);
    EXPECT_EQ(quote->currency, "EUR");
    // The group's base quantity alone: the form's article quantity counts 0.
    EXPECT_DOUBLE_EQ(quote->quantity, 3.0);
    EXPECT_EQ(quote->details["quantity_position"]["value"], 3.0);
    // With group rows no reusable article is made.
    auto session = backend.server.db();
    // Just the fixture's article, although the form posts a name and an accepted save flag.
    EXPECT_EQ(core::find_records<core::CalculationProduct>(session, "", {}).size(), 1u);
}

// Parameters of formula type "time" are priced from posted hours and minutes, and the time is
// written out as text on the row and in the saved article.
TEST_F(QuoteCreation, FormulaSummariesOnRowsAndInTheSavedArticle) {
    auto session = backend.server.db();
    // add_parameter stores the row through a session of its own, and the second save updates that
    // row with the formula type. The commit has to come before the next call, as on SQLite an open
    // write here would block the other session's write.
    auto timed = [&](const std::string& name, double price) {
        auto parameter = backend.add_parameter(user.id, name, price);
        parameter.formula_type = "time";
        core::save_record(session, parameter);
        session.commit();
        return parameter;
    };
    const auto fitting = timed("Einbau", 60.0);
    const auto planning = timed("Planung", 100.0);
    const std::string f = "formula_" + id_text(fitting.id) + "_";
    const std::string p = "formula_" + id_text(planning.id) + "_";
    auto res = backend.post("/quotes", {{"customer", "Muster AG"},
                                        {"quantity_" + id_text(hours.id), "1"},
                                        {"quantity_" + id_text(fitting.id), "1"},
                                        {f + "hours", "2"},
                                        {f + "minutes", "30"},
                                        {"quantity_" + id_text(planning.id), "1"},
                                        {p + "hours", "1"},
                                        {p + "minutes", "15"},
                                        {"calculation_product_name", "Montage-Set"},
                                        {"save_calculation_product", "1"}});
    const RecordId id = QuoteBackend::created_id(res);
    ASSERT_NE(id, 0) << (res ? res->body : "");
    const auto quote = backend.quote(id);
    ASSERT_EQ(quote->items.size(), 1u);
    // The rows follow the order in which the parameters were made: Montage, Einbau, Planung.
    const json& components = quote->items[0]["components"];
    ASSERT_EQ(components.size(), 3u) << components.dump();
    // Without formula inputs a row stays as it was.
    EXPECT_EQ(components[0]["name"], "Montage");
    EXPECT_FALSE(components[0].contains("formula_summary"));
    EXPECT_EQ(components[0]["type"], "Arbeitszeit");
    EXPECT_EQ(components[1]["formula_summary"], "2 Stunden 30 Minuten");
    // The summary is appended to the parameter's type after a middle dot. The row without formula
    // inputs above keeps the plain type.
    EXPECT_EQ(components[1]["type"], "Arbeitszeit \u00B7 2 Stunden 30 Minuten");
    EXPECT_EQ(components[2]["formula_summary"], "1 Stunden 15 Minuten");
    // The time replaces the posted quantity of 1: 2 h 30 min is 2.5 x 60 = 150, 1 h 15 min is 1.25
    // x 100 = 125, and with 80 for Montage the total is 355.
    EXPECT_NEAR(quote->total, 80.0 + 2.5 * 60.0 + 1.25 * 100.0, 1e-9);

    // Only parameters with a formula summary are listed, parted by semicolons, so Montage does not
    // appear. The same text must stand in the saved article and on the quote's row.
    const std::string description =
        "Aus Kalkulationsparametern erstellt. Einbau: 2 Stunden 30 Minuten; "
        "Planung: 1 Stunden 15 Minuten";
    const auto saved = core::find_record<core::CalculationProduct>(
        session, quote->items[0]["product_id"].get<RecordId>());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->description, description);
    EXPECT_EQ(quote->items[0]["description"], description);
}

// Four parameters, each for one rule: a posted value, a default value, no value, and an inactive
// one.
TEST_F(QuoteCreation, DescriptionValuesStoredInTheDetails) {
    auto session = backend.server.db();
    // Commits after each row so that the backend, which reads through its own session, can see it.
    // The returned copy carries the id needed for the field names.
    auto description = [&](const std::string& name, const std::string& default_value, bool active,
                           std::int64_t sort_order) {
        core::DescriptionParameter row;
        row.owner_id = user.id;
        row.name = name;
        row.default_value = default_value;
        row.is_active = active;
        row.sort_order = sort_order;
        core::save_record(session, row);
        session.commit();
        return row;
    };
    // Made before the finish but sorted after it, so the expected order can't come from the ids.
    const auto material = description("Material", "Stahl", true, 2);
    const auto finish = description("Oberfläche", "eloxiert", true, 1);
    // Active, but with an empty default and no posted value, so it has nothing to show and must be
    // missing from the details.
    description("Hinweis", "", true, 3);
    // Sort order 0 would put it first, and the form even posts a value for it; being inactive has
    // to outweigh both.
    const auto old = description("Alt", "nicht mehr", false, 0);
    auto res = backend.post("/quotes",
                            {{"customer", "Muster AG"},
                             {"product_quantity_" + id_text(article.id), "1"},
                             {"description_parameter_" + id_text(material.id), "  Aluminium 3 mm "},
                             {"description_parameter_" + id_text(old.id), "Alt"}});
    const RecordId id = QuoteBackend::created_id(res);
    ASSERT_NE(id, 0) << (res ? res->body : "");
    // "  Aluminium 3 mm " is posted with outer blanks and expected without them, in place of the
    // default "Stahl".
    const auto quote = backend.quote(id);
    // By sort order; a posted value wins over the default; empty and inactive ones are left out.
    EXPECT_EQ(
        quote->details["description_parameters"],
        json::array({{{"id", finish.id}, {"name", "Oberfläche"}, {"value", "eloxiert"}},
                     {{"id", material.id}, {"name", "Material"}, {"value", "Aluminium 3 mm"}}}));
}

}  // namespace
}  // namespace zelmo::sales::testing
