// The quote list, the quote page, the re-calculation jump, details and delete.
#include <gtest/gtest.h>

#include "app/rendering/cache/pdf_cache.h"
#include "sales/quotes/quote_fixture.h"

namespace zelmo::sales::testing {
namespace {

// GoogleTest builds a new fixture object for each test, so each one starts with its own backend
// and two owners: the local user, whose requests the tests send, and a second owner whose records
// must stay out of reach.
class QuotePages : public ::testing::Test {
  protected:
    void SetUp() override {
        user = backend.local_user();
        other = backend.add_user("fremd");
    }
    std::string path(RecordId id, const std::string& rest = "") {
        return "/quotes/" + std::to_string(id) + rest;
    }
    // Stores a quote without items, then sets the customer text in a second save. The returned
    // object carries that text too, so a test can compare it whole with what is stored later.
    core::Quote add_quote(RecordId owner, const std::string& number, const std::string& customer,
                          json details = json::object()) {
        auto quote = backend.add_quote(owner, number, json::array(), std::move(details));
        auto session = backend.server.db();
        quote.customer = customer;
        core::save_record(session, quote);
        // The page requests read through their own sessions, so the change has to be committed
        // before a test asks for a page.
        session.commit();
        return quote;
    }

    QuoteBackend backend;
    core::User user;
    core::User other;
};

TEST_F(QuotePages, ListShowsTheOwnersQuotesNewestFirstAndFilters) {
    const std::string year = current_year();
    add_quote(user.id, "OFF-" + year + "-0001", "Muster AG",
              {{"customer_email", "info@muster.ch"}});
    add_quote(user.id, "OFF-" + year + "-0002", "Beispiel GmbH", {{"subject", "Leuchtreklame"}});
    // Inserted after the two quotes of this year although its number is older, so the list must
    // put it first: newest means last created, not highest number.
    add_quote(user.id, "OFF-2020-0009", "Alt AG");
    add_quote(other.id, "OFF-" + year + "-0003", "Fremd AG");
    struct Case {
        std::string query;
        std::vector<std::string> shown;
    };
    // The search ignores case and outer blanks: "%20%20MUSTER%20" arrives as "  MUSTER " and still
    // finds Muster AG. It also reaches into the details, where "info@muster" matches the e-mail
    // and "leuchtreklame" the subject. "entwurf" matches the status of all three own quotes, and
    // "fremd" finds nothing because only the other owner's quote holds it.
    const std::vector<Case> cases = {
        {"", {"OFF-2020-0009", "OFF-" + year + "-0002", "OFF-" + year + "-0001"}},
        {"off-" + year, {"OFF-" + year + "-0002", "OFF-" + year + "-0001"}},
        {"%20%20MUSTER%20", {"OFF-" + year + "-0001"}},
        {"info%40muster", {"OFF-" + year + "-0001"}},
        {"leuchtreklame", {"OFF-" + year + "-0002"}},
        {"entwurf", {"OFF-2020-0009", "OFF-" + year + "-0002", "OFF-" + year + "-0001"}},
        {"fremd", {}},
    };
    for (const auto& c : cases) {
        auto res = backend.get("/quotes?q=" + c.query);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << c.query;
        std::vector<std::string> shown;
        // The candidates include the other owner's 0003, so a leak into the list would show up as
        // an extra number.
        for (const std::string& number :
             std::vector<std::string>{"OFF-2020-0009", "OFF-" + year + "-0002",
                                      "OFF-" + year + "-0001", "OFF-" + year + "-0003"}) {
            const auto at = res->body.find(">" + number + "</a>");
            if (at != std::string::npos) shown.push_back(number);
        }
        // Newest first: the order on the page.
        std::sort(shown.begin(), shown.end(), [&](const std::string& a, const std::string& b) {
            return res->body.find(">" + a + "<") < res->body.find(">" + b + "<");
        });
        EXPECT_EQ(shown, c.shown) << c.query;
    }
    EXPECT_NE(backend.get("/quotes?q=nichts")->body.find("Keine Offerte passt"), std::string::npos);
}

// A list row shows the stored quote's own values, with and without a search.
TEST_F(QuotePages, ListRowsShowTheStoredFields) {
    core::Quote quote;
    quote.owner_id = user.id;
    quote.number = "OFF-2026-0042";
    quote.customer = "Zürcher & Co";
    quote.title = "Fenster <Nord>";
    quote.status = "Rechnung erstellt";
    quote.total = 1234.5;
    quote.currency = "EUR";
    quote.items = json::array({{{"name", "Glas"}, {"line_total", 99}}});
    quote.details = {{"payment_terms", "30 Tage"}, {"subject", "Umbau 2. Stock"}};
    // A fixed creation time makes the printed date predictable: 9 March 2026 appears as
    // 09.03.2026.
    quote.created_at = std::chrono::sys_days{std::chrono::year{2026} / 3 / 9};
    {
        auto session = backend.server.db();
        core::save_record(session, quote);
        core::Quote bare;
        bare.owner_id = user.id;
        bare.number = "OFF-2026-0041";
        // Details that are an array instead of an object must still give a row, with an empty
        // subject line.
        bare.details = json::array({"kein Objekt"});
        // One day earlier than the full quote, so this row has to stand below it even though it is
        // saved second.
        bare.created_at = std::chrono::sys_days{std::chrono::year{2026} / 3 / 8};
        core::save_record(session, bare);
        session.commit();
    }
    // The row is compared character for character, line breaks and indentation included, so a
    // change to the list's markup has to be repeated here. It also fixes the escaping and the
    // amount format: 1234.5 in EUR becomes "EUR 1&apos;234.50".
    const std::string row =
        "<td data-label=\"Nummer\"><a href=\"/quotes/" + std::to_string(quote.id) +
        "\">OFF-2026-0042</a></td>\n        <td data-label=\"Kunde\">Zürcher &amp; Co</td>\n"
        "        <td data-label=\"Titel\">Fenster &lt;Nord&gt;<div class=\"muted\">Umbau 2. "
        "Stock</div></td>\n        <td data-label=\"Status\"><span class=\"badge\">Rechnung "
        "erstellt</span></td>\n        <td data-label=\"Total exkl. MWST\" class=\"number\">EUR "
        "1&apos;234.50</td>\n        <td data-label=\"Erstellt\">09.03.2026</td>";
    // A quote saved without customer, title or status shows Kunde, Offerte and Entwurf in their
    // places, and the muted subject line is present but empty.
    const std::string bare_row =
        ">OFF-2026-0041</a></td>\n        <td data-label=\"Kunde\">Kunde</td>\n        "
        "<td data-label=\"Titel\">Offerte<div class=\"muted\"></div></td>\n        <td "
        "data-label=\"Status\"><span class=\"badge\">Entwurf</span></td>";
    // The plain list, a search that matches both numbers and an explicit first page must give
    // identical rows.
    for (const std::string query : {"", "?q=2026", "?page=1"}) {
        auto res = backend.get("/quotes" + query);
        ASSERT_EQ(res->status, 200) << query;
        EXPECT_NE(res->body.find(row), std::string::npos) << query;
        EXPECT_NE(res->body.find(bare_row), std::string::npos) << query;
        EXPECT_LT(res->body.find(row), res->body.find(bare_row)) << query;
        // "Glas" is stored only as an item name, and items have no place in the list.
        EXPECT_EQ(res->body.find("Glas"), std::string::npos) << query;
    }
}

// The list reads only the subject of each quote's details: it shows what the search, which
// reads the quotes whole, shows, whatever text the column holds.
TEST_F(QuotePages, ListShowsTheSubjectTheWholeQuoteHolds) {
    // Each case pairs a raw details text with the subject the list must print. Only a top-level
    // subject counts, so "innen" inside position is passed over. A repeated key takes its last
    // value, "zweit". Numbers, booleans and objects are printed as JSON, so 12.50 becomes 12.5.
    // Text that cannot be parsed as a whole gives an empty subject even where one was already
    // readable: the missing brace and 1e999, which is too large for a double, both end that way.
    const struct {
        std::optional<std::string> details;
        std::string shown;
    } cases[] = {
        {R"({"subject":"Umbau \"Nord\" M\u00fcller \ud83d\ude00 <b>","x":[1.5,{}]})",
         "Umbau &quot;Nord&quot; Müller 😀 &lt;b&gt;"},
        {"{\"subject\":\"Z\xc3\xbcrich\"}", "Zürich"},
        {R"({"position":{"subject":"innen"},"subject":"aussen"})", "aussen"},
        {R"({"position":{"subject":"innen"}})", ""},
        {R"({"subject":"erst","subject":"zweit"})", "zweit"},
        {R"({"subject":12.50})", "12.5"},
        {R"({"subject":true})", "true"},
        {R"({"subject":null})", ""},
        {R"({"subject":{"a":[1,"\u00fc"]}})", "{&quot;a&quot;:[1,&quot;ü&quot;]}"},
        {R"(["kein Objekt"])", ""},
        {R"({"subject":"offen")", ""},
        {R"({"subject":"a","n":1e999})", ""},
        {"", ""},
        {std::nullopt, ""},
    };
    // Runs parallel to the cases: numbers[i] belongs to cases[i], which the checks below rely on.
    std::vector<std::string> numbers;
    {
        auto session = backend.server.db();
        for (const auto& c : cases) {
            core::Quote quote;
            quote.owner_id = user.id;
            // The fourteen cases get the numbers 1000 to 1013, so the search "off-2026-1" matches
            // every one of them and both requests cover the same rows.
            quote.number = "OFF-2026-" + std::to_string(1000 + numbers.size());
            // The save comes first because the UPDATE needs the new id. The column is then
            // overwritten directly, since a quote object holds parsed JSON and could not carry
            // broken text or a repeated key.
            core::save_record(session, quote);
            core::NamedValues values{{"id", quote.id}};
            // An absent text becomes an SQL NULL, while a present one is encrypted first, because
            // the column holds encrypted text.
            if (c.details)
                values.add("details", core::encrypt_text(*c.details));
            else
                values.add("details", core::SqlValue());
            session.execute("UPDATE " + session.engine().table("zavovez_quotes") +
                                " SET details_encrypted = :details WHERE id = :id",
                            values);
            numbers.push_back(quote.number);
        }
        session.commit();
    }
    for (const std::string query : {"", "?q=off-2026-1"}) {
        const auto res = backend.get("/quotes" + query);
        ASSERT_EQ(res->status, 200) << query;
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            const auto row = res->body.find(">" + numbers[i] + "</a>");
            ASSERT_NE(row, std::string::npos) << numbers[i] << query;
            const std::string open = "<div class=\"muted\">";
            // Starts at this quote's own link and takes the first muted block after it. An empty
            // subject still has its block, so the search does not slip into the next row.
            const auto start = res->body.find(open, row) + open.size();
            EXPECT_EQ(res->body.substr(start, res->body.find("</div>", start) - start),
                      cases[i].shown)
                << cases[i].details.value_or("(null)") << query;
        }
    }
}

TEST_F(QuotePages, ListIsPagedWithAndWithoutSearch) {
    {
        auto session = backend.server.db();
        // Of 105 quotes 53 have an odd number and 52 an even one, which gives the customer search
        // two groups of known size.
        for (int i = 1; i <= 105; ++i) {
            core::Quote quote;
            quote.owner_id = user.id;
            char number[32];
            std::snprintf(number, sizeof number, "OFF-2026-%04d", i);
            quote.number = number;
            quote.customer = i % 2 ? "Ungerade AG" : "Gerade AG";
            core::save_record(session, quote);
        }
        session.commit();
    }
    auto count_rows = [](const std::string& page) {
        std::size_t rows = 0;
        // The leading ">" limits the count to link texts. Continuing one character after each hit
        // moves past it, so the loop ends.
        for (auto at = page.find(">OFF-2026-"); at != std::string::npos;
             at = page.find(">OFF-2026-", at + 1))
            ++rows;
        return rows;
    };
    struct Case {
        std::string query;
        std::size_t rows;
        bool paging;
        std::string first;
    };
    // A page holds 100 rows, so 105 quotes leave five for page 2, beginning with 0005 because the
    // newest come first. Page 99 falls back to the last page. "ungerade" finds 53 rows and needs
    // no paging, but "gerade" is also part of "Ungerade", so it matches all 105 and again leaves
    // five for page 2.
    const std::vector<Case> cases = {
        {"", 100, true, "OFF-2026-0105"},
        {"?page=2", 5, true, "OFF-2026-0005"},
        {"?page=99", 5, true, "OFF-2026-0005"},
        {"?q=ungerade", 53, false, "OFF-2026-0105"},
        {"?q=gerade&page=2", 5, true, "OFF-2026-0005"},
    };
    for (const auto& c : cases) {
        auto res = backend.get("/quotes" + c.query);
        ASSERT_EQ(res->status, 200) << c.query;
        EXPECT_EQ(count_rows(res->body), c.rows) << c.query;
        EXPECT_EQ(res->body.find("class=\"pagination\"") != std::string::npos, c.paging) << c.query;
        const auto first = res->body.find(">OFF-2026-");
        ASSERT_NE(first, std::string::npos) << c.query;
        // Skips the ">" and takes 13 characters, the length of "OFF-2026-0105".
        EXPECT_EQ(res->body.substr(first + 1, 13), c.first) << c.query;
    }
}

TEST_F(QuotePages, ForeignOrMissingQuotesAnswer404AndStoreNothing) {
    const auto foreign = add_quote(other.id, "OFF-2026-0001", "Fremd AG");
    const auto history_before = backend.history().size();
    // Another owner's quote and an id that does not exist must get the same answers, so the
    // response does not tell whether the quote exists.
    for (const RecordId id : {foreign.id, RecordId{999999}}) {
        for (const auto& [method, suffix] :
             std::vector<std::pair<std::string, std::string>>{{"GET", ""},
                                                              {"GET", "/recalculate"},
                                                              {"POST", "/item-quantities"},
                                                              {"POST", "/details"}}) {
            // The posted customer is a new name, so a route that stored the customer before
            // checking the owner would leave a record behind and fail the customer check at the
            // end.
            auto res = method == "GET" ? backend.get(path(id, suffix))
                                       : backend.post(path(id, suffix), {{"customer", "Übernahme"},
                                                                         {"item_quantity_0", "5"}});
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 404) << method << " " << suffix;
            EXPECT_NE(res->body.find("Offerte nicht gefunden"), std::string::npos) << suffix;
        }
        // Delete changes nothing and redirects as usual.
        auto res = backend.post(path(id, "/delete"), {});
        EXPECT_EQ(res->status, 303);
        EXPECT_EQ(res->get_header_value("Location"), "/quotes");
    }
    // The whole record is compared, so a change to any compared field would be noticed, not just
    // one to the fields posted above.
    EXPECT_EQ(backend.quote(foreign.id), foreign);
    EXPECT_EQ(backend.history().size(), history_before);
    EXPECT_TRUE(backend.customers().empty());
    // An id with trailing letters is a bad request; it must not be read as 12.
    EXPECT_EQ(backend.get("/quotes/12abc")->status, 400);
}

TEST_F(QuotePages, DetailPageShowsPositionsFormsAndDocumentLinks) {
    const auto article = backend.add_article(user.id, "Schild", 12.5);
    const RecordId id = QuoteBackend::created_id(backend.post(
        "/quotes",
        {{"customer", "Muster <AG>"}, {"product_quantity_" + std::to_string(article.id), "4"}}));
    ASSERT_NE(id, 0);
    auto res = backend.get(path(id));
    ASSERT_EQ(res->status, 200);
    const std::string& page = res->body;
    const std::string number = backend.quote(id)->number;
    // The links are searched with their closing quote, so "/pdf/download" cannot stand in for
    // "/pdf". The first entries are built as std::string because the list needs one element type.
    for (const std::string& piece :
         {"Offerte " + number, std::string("name=\"item_quantity_0\""), std::string("value=\"4\""),
          std::string("CHF 50.00"), std::string("id=\"pdf-preview\""), path(id, "/pdf\""),
          path(id, "/pdf/download\""), path(id, "/word\""), path(id, "/item-quantities\""),
          path(id, "/details\""), path(id, "/delete\""), path(id, "/recalculate\""),
          std::string("Muster &lt;AG&gt;"), std::string("data-document-type=\"quote\"")})
        EXPECT_NE(page.find(piece), std::string::npos) << piece;
    // The escaped name was found above; the raw one must be absent everywhere, form values
    // included.
    EXPECT_EQ(page.find("Muster <AG>"), std::string::npos);

    auto jump = backend.get(path(id, "/recalculate"));
    EXPECT_EQ(jump->status, 303);
    EXPECT_EQ(jump->get_header_value("Location"),
              "/calculate?recalculate_quote_id=" + std::to_string(id) + "&reset_selection=1");
}

TEST_F(QuotePages, DetailsUpdateTextsCustomerAndQuantityLine) {
    const RecordId id = QuoteBackend::created_id(backend.post(
        "/quotes", {{"customer", "Muster AG"}, {"valid_until", "2030-01-31"}, {"title", "Alt"}}));
    auto before = backend.quote(id);
    {
        // These values are written directly because the details form does not post them. The
        // checks after the request then show that intro text, items, total and status pass through
        // an edit unchanged.
        auto session = backend.server.db();
        before->details["pdf_intro_text"] = "Guten Tag";
        before->items = json::array({{{"item_kind", "article"}, {"name", "X"}, {"line_total", 5}}});
        before->total = 5;
        before->status = "Rechnung erstellt";
        core::save_record(session, *before);
        session.commit();
    }
    // An empty customer field empties the text and keeps the link; a missing valid_until
    // takes the default validity again.
    auto res = backend.post(path(id, "/details"), {{"customer", ""}, {"payment_terms", "sofort"}});
    ASSERT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), path(id));
    // Absent fields do not all behave alike: the title stays "Alt", whereas valid_until gets a
    // fresh default and delivery_terms holds its standard text.
    auto quote = backend.quote(id);
    EXPECT_EQ(quote->customer, "");
    EXPECT_EQ(quote->customer_id, before->customer_id);
    EXPECT_EQ(quote->title, "Alt");
    EXPECT_NE(quote->details["valid_until"], "2030-01-31");
    EXPECT_EQ(quote->details["payment_terms"], "sofort");
    EXPECT_EQ(quote->details["delivery_terms"], "Nach Freigabe nach Vereinbarung");
    EXPECT_EQ(quote->details["pdf_intro_text"], "Guten Tag");
    EXPECT_EQ(quote->details["calculation_source"], before->details["calculation_source"]);
    EXPECT_EQ(quote->items, before->items);
    EXPECT_EQ(quote->total, 5);
    EXPECT_EQ(quote->status, "Rechnung erstellt");
    EXPECT_EQ(backend.history().back().label, "Vor Offerte bearbeiten: " + quote->number);
    // The empty customer field must not have created a second, nameless customer.
    EXPECT_EQ(backend.customers().size(), 1u);

    // A new customer is made and linked; the quantity line follows the posted value.
    struct Case {
        std::string value;
        std::string unit;
        double quantity;
        std::string stored_unit;
    };
    // "1'500" is read with its thousands mark as 1500, and an empty unit becomes Stück. A negative
    // quantity is raised to 0, and " m2 " loses its blanks.
    const std::vector<Case> cases = {
        {"12", "Set", 12.0, "Set"}, {"1'500", "", 1500.0, "Stück"}, {"-3", " m2 ", 0.0, "m2"}};
    for (const auto& c : cases) {
        backend.post(path(id, "/details"), {{"customer", "Neu GmbH"},
                                            {"title", "  Neu  "},
                                            {"quantity_position_value", c.value},
                                            {"quantity_position_unit", c.unit}});
        quote = backend.quote(id);
        EXPECT_DOUBLE_EQ(quote->quantity, c.quantity) << c.value;
        EXPECT_EQ(quote->details["quantity_position"], json({{"label", "Auflage"},
                                                             {"value", c.quantity},
                                                             {"unit", c.stored_unit},
                                                             {"source", "Offerte"}}))
            << c.value;
    }
    const auto customers = backend.customers();
    // Three posts named Neu GmbH, yet only one customer was added to Muster AG: the second and
    // third post found the existing one.
    ASSERT_EQ(customers.size(), 2u);
    EXPECT_EQ(quote->customer_id, customers[1].id);
    EXPECT_EQ(quote->customer, "Neu GmbH");
    EXPECT_EQ(quote->title, "Neu");

    // An existing customer by id, and a preset from the same form.
    backend.post(path(id, "/details"), {{"customer", "Muster AG"},
                                        {"customer_id", std::to_string(customers[0].id)},
                                        {"save_preset", "on"},
                                        {"preset_name", "Standard"}});
    EXPECT_EQ(backend.quote(id)->customer_id, customers[0].id);
    auto session = backend.server.db();
    const auto presets = core::find_records<core::DocumentPreset>(session, "", {});
    ASSERT_EQ(presets.size(), 1u);
    EXPECT_EQ(presets[0].name, "Standard");
}

TEST_F(QuotePages, DetailsHoldTheQuoteFormsTextCaps) {
    const RecordId id =
        QuoteBackend::created_id(backend.post("/quotes", {{"customer", "Muster AG"}}));
    const auto before = backend.quote(id);
    // Each case sends a single overlong text together with save_preset, so a refusal has to stop
    // both the quote update and the preset.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"preset_name", std::string(241, 'P')},
        {"title", std::string(20001, 'T')},
        {"payment_terms", std::string(20001, 'Z')}};
    for (const auto& [field, value] : cases) {
        auto res = backend.post(path(id, "/details"), {{"save_preset", "on"}, {field, value}});
        ASSERT_EQ(res->status, 400) << field;
        EXPECT_NE(res->body.find("zu lang"), std::string::npos) << field;
    }
    // One text that is too long rejects the whole form: details and title stay as they were, and
    // no preset is left behind.
    EXPECT_EQ(backend.quote(id)->details, before->details);
    EXPECT_EQ(backend.quote(id)->title, before->title);
    auto session = backend.server.db();
    EXPECT_TRUE(core::find_records<core::DocumentPreset>(session, "", {}).empty());
}

TEST_F(QuotePages, DeleteUnlinksFollowUpDocumentsThatKeepTheirCopies) {
    const auto quote = add_quote(user.id, "OFF-2026-0004", "Muster AG");
    // A second quote of the same owner and customer shows that the delete takes only the quote
    // named in the path.
    const auto kept = add_quote(user.id, "OFF-2026-0005", "Muster AG");
    core::Invoice invoice;
    core::WorkOrder order;
    core::DeliveryNote note;
    core::Invoice foreign_invoice;
    {
        auto session = backend.server.db();
        invoice.owner_id = order.owner_id = note.owner_id = user.id;
        invoice.quote_id = order.quote_id = note.quote_id = quote.id;
        invoice.number = "RE-2026-0001";
        order.number = "AUF-2026-0001";
        note.number = "LS-2026-0001";
        // The invoice carries the quote's number as its own copy, separate from the quote_id link,
        // so it can still name the quote after the link is gone.
        invoice.details = {{"quote_number", quote.number}};
        core::save_record(session, invoice);
        core::save_record(session, order);
        core::save_record(session, note);
        // Another owner's invoice that names the same id is not ours to change.
        foreign_invoice.owner_id = other.id;
        foreign_invoice.number = "RE-2026-0001";
        foreign_invoice.quote_id = quote.id;
        core::save_record(session, foreign_invoice);
        session.commit();
    }
    auto res = backend.post(path(quote.id, "/delete"), {});
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/quotes");
    EXPECT_FALSE(backend.quote(quote.id));
    EXPECT_TRUE(backend.quote(kept.id));
    auto session = backend.server.db();
    const auto stored_invoice = core::find_record<core::Invoice>(session, invoice.id);
    // The invoice itself survives; only its optional link is emptied, and the copied number stays
    // readable.
    EXPECT_FALSE(stored_invoice->quote_id);
    EXPECT_EQ(stored_invoice->details["quote_number"], quote.number);
    EXPECT_FALSE(core::find_record<core::WorkOrder>(session, order.id)->quote_id);
    EXPECT_FALSE(core::find_record<core::DeliveryNote>(session, note.id)->quote_id);
    // A link to the deleted quote cannot outlive it, whoever holds it: the schema's rule
    // clears it on SQLite as on PostgreSQL (such a link never arises through the pages).
    EXPECT_FALSE(core::find_record<core::Invoice>(session, foreign_invoice.id)->quote_id);
    EXPECT_EQ(core::find_record<core::Invoice>(session, foreign_invoice.id)->number,
              "RE-2026-0001");
    const auto history = backend.history();
    ASSERT_FALSE(history.empty());
    // The entry is labelled as the state before the delete and has to be the newest one in the
    // history.
    EXPECT_EQ(history.back().label, "Vor Offerte löschen: OFF-2026-0004");
    EXPECT_EQ(history.back().snapshot["history_area"], "quotes");
    // The dependent documents are named in the entry, so a restore can link them again.
    EXPECT_FALSE(history.back().snapshot["document_relations"].empty());
}

}  // namespace
}  // namespace zelmo::sales::testing
