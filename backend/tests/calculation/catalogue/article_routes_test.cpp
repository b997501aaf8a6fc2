/*
 * Checks the article pages by sending form posts and then comparing three things: the answer, the
 * stored article and the owner's history labels. A typical test makes an article with create,
 * posts to a path built from its id, and reads the result back with product. Changes that succeed
 * answer 303 and leave a history entry, while refused input answers 400 or 404 and must leave
 * neither a change nor an entry. The last test needs no server: it calls filter_products on
 * records built in memory.
 */
#include <nlohmann/json.hpp>

#include "app/calculation/catalogue/article_queries.h"
#include "app/calculation/history/history_writers.h"
#include "calculation/catalogue/article_pages_fixture.h"

namespace zelmo::calculation::testing {
namespace {

using core::CalculationProduct;
using core::CalculationProductParameter;
using json = nlohmann::ordered_json;

// Offers two ways to an article. create goes through the page as owner_, so the input is cleaned,
// a tier row is added and a history entry is written. add_product stores the record as given, for
// either user and without history, which matters wherever a test counts labels.
class ArticlePages : public CataloguePages {
  protected:
    // Creates an article through the page and returns its id.
    core::RecordId create(const std::string& name, const Fields& more = {}) {
        Fields fields{{"name", name}};
        fields.insert(fields.end(), more.begin(), more.end());
        auto res = post("/settings/products", fields, owner_);
        EXPECT_TRUE(res);
        EXPECT_EQ(res->status, 303);
        const std::string location = res->get_header_value("Location");
        EXPECT_TRUE(location.starts_with("/settings/products/")) << location;
        // Cuts the id out of the redirect: "/settings/products/42" without its 19 leading
        // characters gives 42. A target without a number there makes stoll throw, which fails the
        // test.
        return std::stoll(location.substr(std::string("/settings/products/").size()));
    }

    // The id must exist, because the empty optional of a missing record is dereferenced here.
    // Deactivated articles are still found, which the delete tests rely on.
    CalculationProduct product(core::RecordId id) { return *reload<CalculationProduct>(id); }

    CalculationProduct add_product(const core::User& user, const std::string& name,
                                   const std::string& item_number = {}) {
        CalculationProduct product;
        product.name = name;
        product.item_number = item_number;
        return save(product, user);
    }

    // Stores the link directly, so the checks the route makes on article and parameter do not
    // apply: a test can link an inactive parameter this way. It leaves no history entry either.
    CalculationProductParameter link(const core::User& user, core::RecordId product_id,
                                     core::RecordId parameter_id, double factor = 1.0) {
        CalculationProductParameter link;
        link.product_id = product_id;
        link.parameter_id = parameter_id;
        link.quantity_factor = factor;
        return save(link, user);
    }
};

TEST_P(ArticlePages, CreateStoresTheCleanedFieldsAndOneTierRow) {
    const auto id = create("  Visitenkarten  ", {{"item_number", " VK-100 "},
                                                 {"description", " Beidseitig "},
                                                 {"unit_label", "  "},
                                                 {"price_source", "irgendwas"},
                                                 {"base_quantity", "0"}});
    const CalculationProduct stored = product(id);
    EXPECT_EQ(stored.owner_id, owner_.id);
    EXPECT_EQ(stored.name, "Visitenkarten");
    EXPECT_EQ(stored.item_number, "VK-100");
    EXPECT_EQ(stored.description, "Beidseitig");
    // Blank or unknown values fall back instead of being refused: a unit of two spaces becomes
    // "Stück" and the source "irgendwas" becomes "tier".
    EXPECT_EQ(stored.unit_label, "Stück");
    EXPECT_EQ(stored.price_source, "tier");
    // Zero and negative quantities end differently: 0 becomes 1, while the -5 posted further down
    // is raised to 0.01.
    EXPECT_EQ(stored.base_quantity, 1.0);
    EXPECT_TRUE(stored.is_active);
    // No tier was posted, yet the new article gets one row, from quantity 1 at price 0.
    EXPECT_EQ(stored.tier_prices, json::parse(R"([{"min_quantity":1.0,"unit_price":0.0}])"));
    // "Vor" is German for "before": the entry keeps the state ahead of the change that its label
    // names.
    EXPECT_EQ(history_labels(owner_),
              std::vector<std::string>{"Vor Artikel erstellen: Visitenkarten"});

    auto page = get("/settings/products/" + std::to_string(id), owner_);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<h1>Visitenkarten</h1>"), std::string::npos);
    // The form reaches row 10 although one tier is stored. The tier test below posts a row 11 and
    // expects it to be left out.
    EXPECT_NE(page->body.find("name=\"tier_min_quantity_10\""), std::string::npos);

    // A name of blanks is accepted and replaced by "Artikel"; the next test shows that a form
    // without a name field is refused.
    const auto blank = create("   ", {{"base_quantity", "-5"}, {"price_source", "parameters"}});
    EXPECT_EQ(product(blank).name, "Artikel");
    EXPECT_EQ(product(blank).base_quantity, 0.01);
    EXPECT_EQ(product(blank).price_source, "parameters");
}

TEST_P(ArticlePages, RefusedInputStoresNothing) {
    struct Case {
        Fields fields;
        std::string message;
    };
    // "2e12" is refused as not being a number rather than as too large, so exponents are not read.
    // 1000000000001 is one above the limit and gets the message that names it.
    const std::vector<Case> cases = {
        {{{"item_number", "1"}}, "Angabe fehlt: Name"},
        {{{"name", "Flyer"}, {"base_quantity", "1,2,3"}}, "Die Basismenge ist keine Zahl."},
        {{{"name", "Flyer"}, {"base_quantity", "nan"}}, "Die Basismenge ist keine Zahl."},
        {{{"name", "Flyer"}, {"base_quantity", "2e12"}}, "Die Basismenge ist keine Zahl."},
        {{{"name", "Flyer"}, {"base_quantity", "1000000000001"}},
         "Die Basismenge ist zu gross: höchstens 1'000'000'000'000 sind möglich."},
    };
    for (const auto& c : cases) {
        auto res = post("/settings/products", c.fields, owner_);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_EQ(res->body, c.message);
    }
    // Checked once after the loop, as no case may leave anything behind. A history entry without
    // its article would also count as a failure.
    EXPECT_TRUE(records_of<CalculationProduct>(owner_).empty());
    EXPECT_TRUE(history_labels(owner_).empty());
}

// On an update blank means "leave as it is": the name stays "Flyer" and the unit "Blatt", whereas
// create would put in its fallback values.
TEST_P(ArticlePages, UpdateKeepsNameAndUnitWhenBlankAndLeavesTiersAndLinks) {
    const auto id = create("Flyer", {{"unit_label", "Blatt"}});
    const auto parameter = add_parameter(owner_, "Papier", "Material", "Druck");
    link(owner_, id, parameter.id, 2.0);
    auto res = post("/settings/products/" + std::to_string(id),
                    {{"name", "   "},
                     {"unit_label", ""},
                     {"item_number", " F-1 "},
                     {"price_source", "parameters"},
                     {"base_quantity", "250"}},
                    owner_);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/settings/products/" + std::to_string(id));
    const auto stored = product(id);
    EXPECT_EQ(stored.name, "Flyer");
    EXPECT_EQ(stored.unit_label, "Blatt");
    EXPECT_EQ(stored.item_number, "F-1");
    EXPECT_EQ(stored.price_source, "parameters");
    EXPECT_EQ(stored.base_quantity, 250.0);
    // The posted form names neither tiers nor links, so the row from create and the link with
    // factor 2 must both survive the update.
    EXPECT_EQ(stored.tier_prices.size(), 1u);
    ASSERT_EQ(stored.parameter_links.size(), 1u);
    EXPECT_EQ(stored.parameter_links[0].quantity_factor, 2.0);
    EXPECT_EQ(history_labels(owner_), (std::vector<std::string>{"Vor Artikel erstellen: Flyer",
                                                                "Vor Artikel bearbeiten: Flyer"}));
}

TEST_P(ArticlePages, TierPricesAreReadSortedAndTakenOnlyWhenAboveZero) {
    const auto id = create("Plakat");
    // The rows arrive unordered and come out by quantity. Row 2 (quantity 0, price 5) stays
    // because one value above zero is enough. Row 4 (0 and 0) and row 5 (-4 and -1000) have none
    // and drop out, and row 11 lies beyond the form's ten rows. Left are the quantities 0, 1 and
    // 10.
    auto res = post("/settings/products/" + std::to_string(id) + "/tier-prices",
                    {{"tier_min_quantity_3", "10"},
                     {"tier_unit_price_3", "2.5"},
                     {"tier_min_quantity_1", "1"},
                     {"tier_unit_price_1", "3"},
                     {"tier_min_quantity_2", "0"},
                     {"tier_unit_price_2", "5"},
                     {"tier_min_quantity_4", "0"},
                     {"tier_unit_price_4", "0"},
                     {"tier_min_quantity_5", "-4"},
                     {"tier_unit_price_5", "-1000"},
                     {"tier_min_quantity_11", "50"},
                     {"tier_unit_price_11", "1"}},
                    owner_);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/settings/products/" + std::to_string(id));
    EXPECT_EQ(product(id).tier_prices, json::parse(R"([{"min_quantity":0.0,"unit_price":5.0},)"
                                                   R"({"min_quantity":1.0,"unit_price":3.0},)"
                                                   R"({"min_quantity":10.0,"unit_price":2.5}])"));
    EXPECT_EQ(history_labels(owner_).back(), "Vor Mengenstaffeln bearbeiten: Plakat");

    // A deactivated article has no page, but its tiers can still be posted.
    ASSERT_EQ(post("/settings/products/" + std::to_string(id) + "/delete", {}, owner_)->status,
              303);
    auto page = get("/settings/products/" + std::to_string(id), owner_);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 404);
    EXPECT_EQ(page->body, "Artikel nicht gefunden");
    auto tiers = post("/settings/products/" + std::to_string(id) + "/tier-prices",
                      {{"tier_min_quantity_1", "5"}, {"tier_unit_price_1", "1"}}, owner_);
    ASSERT_TRUE(tiers);
    EXPECT_EQ(tiers->status, 303);
    // A post replaces the whole list: the three rows from before are gone and the single new one
    // remains.
    EXPECT_EQ(product(id).tier_prices, json::parse(R"([{"min_quantity":5.0,"unit_price":1.0}])"));
}

// The article's page and the list show the unit price with the places it carries, so that
// it agrees with the totals a quote works out from it.
TEST_P(ArticlePages, UnitPricesShowThePlacesTheyCarry) {
    // At least two and at most four decimal places are shown: 0.1 is filled up to 0.10, 0.185
    // keeps its three, and 0.12345 is rounded to 0.1235. The apostrophe that groups thousands
    // appears escaped in the HTML.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"0,185", "CHF 0.185"},
        {"0.1", "CHF 0.10"},
        {"0.12345", "CHF 0.1235"},
        {"1'234.5", "CHF 1&apos;234.50"}};
    for (const auto& [typed, shown] : cases) {
        const auto id = create("Preis " + typed);
        ASSERT_EQ(post("/settings/products/" + std::to_string(id) + "/tier-prices",
                       {{"tier_min_quantity_1", "1"}, {"tier_unit_price_1", typed}}, owner_)
                      ->status,
                  303)
            << typed;
        auto page = get("/settings/products/" + std::to_string(id), owner_);
        ASSERT_TRUE(page);
        EXPECT_NE(page->body.find("<dd class=\"price-preview\">" + shown + "</dd>"),
                  std::string::npos)
            << typed;
        // The list also holds the articles of earlier rounds, so the shown prices must differ
        // between cases. Matching from ">" to the closing tag compares the whole cell, not just
        // the beginning of a longer number.
        auto list = get("/products", owner_);
        ASSERT_TRUE(list);
        EXPECT_NE(list->body.find(">" + shown + "</td>"), std::string::npos) << typed;
    }
}

TEST_P(ArticlePages, TierPricesReadSwissMoneyAndRefuseWhatStillDoesNotRead) {
    const auto id = create("Etikette");
    const std::string path = "/settings/products/" + std::to_string(id) + "/tier-prices";
    // Names row 2 because every case puts its price there; row 1 holds a valid price of 9.
    const std::string refusal = "Der Einzelpreis in Zeile 2 der Mengenstaffel ist keine Zahl.";
    struct Case {
        std::string price;
        std::optional<double> stored;  // none: refused with 400
    };
    // Comma and point both work as decimal sign and either apostrophe groups thousands, so
    // "1'234,05" reads as 1234.05. "1,000.50" has a comma and a point and is refused rather than
    // guessed at. Currency text and the ".-" ending are refused too, while blanks around the
    // number do no harm.
    const std::vector<Case> cases = {
        {"0,45", 0.45},
        {"1'000", 1000.0},
        {"1’000.50", 1000.5},
        {" 12,5 ", 12.5},
        {"7", 7.0},
        {"1'234,05", 1234.05},
        {"abc", std::nullopt},
        {"1,000.50", std::nullopt},
        {"nan", std::nullopt},
        {"CHF 4", std::nullopt},
        {"4.-", std::nullopt},
    };
    for (const auto& c : cases) {
        // Taken anew in each round, since every accepted case changes the tiers and adds an entry.
        const auto before = product(id).tier_prices;
        const auto entries = history_labels(owner_).size();
        auto res = post(path,
                        {{"tier_min_quantity_1", "1"},
                         {"tier_unit_price_1", "9"},
                         {"tier_min_quantity_2", "100"},
                         {"tier_unit_price_2", c.price}},
                        owner_);
        ASSERT_TRUE(res) << c.price;
        if (c.stored) {
            EXPECT_EQ(res->status, 303) << c.price;
            const auto tiers = product(id).tier_prices;
            ASSERT_EQ(tiers.size(), 2u) << c.price;
            // Index 1 is the row under test: the tiers are sorted by quantity, and 100 comes after
            // 1.
            EXPECT_DOUBLE_EQ(tiers[1]["unit_price"].get<double>(), *c.stored) << c.price;
            EXPECT_EQ(history_labels(owner_).size(), entries + 1) << c.price;
        } else {
            EXPECT_EQ(res->status, 400) << c.price;
            EXPECT_EQ(res->body, refusal) << c.price;
            // One unreadable price refuses the whole form, so the valid row 1 must not be stored
            // either.
            EXPECT_EQ(product(id).tier_prices, before) << c.price;
            EXPECT_EQ(history_labels(owner_).size(), entries) << c.price;
        }
    }
    // An empty price is no price: the row counts by its quantity alone.
    ASSERT_EQ(
        post(path, {{"tier_min_quantity_1", "5"}, {"tier_unit_price_1", " "}}, owner_)->status,
        303);
    EXPECT_EQ(product(id).tier_prices, json::parse(R"([{"min_quantity":5.0,"unit_price":0.0}])"));
}

TEST_P(ArticlePages, LinkingTwiceChangesTheOneLinkAndFactorAndRemovalWriteHistory) {
    const auto id = create("Broschüre");
    const auto paper = add_parameter(owner_, "Papier", "Material", "Druck");
    const std::string base = "/settings/products/" + std::to_string(id);
    // The first round creates the link with factor 2, the second finds it and sets 3. Both
    // redirect alike and write the same label.
    for (const auto& factor : {"2", "3"}) {
        auto res =
            post(base + "/parameters",
                 {{"parameter_id", std::to_string(paper.id)}, {"quantity_factor", factor}}, owner_);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 303);
        EXPECT_EQ(res->get_header_value("Location"), base);
    }
    auto links = product(id).parameter_links;
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].quantity_factor, 3.0);
    // The path carries the id of the link, not that of the parameter.
    const std::string link_url = base + "/parameters/" + std::to_string(links[0].id);

    // A negative factor is not refused but raised to 0.
    ASSERT_EQ(post(link_url, {{"quantity_factor", "-2"}}, owner_)->status, 303);
    EXPECT_EQ(product(id).parameter_links.at(0).quantity_factor, 0.0);

    auto page = get(base, owner_);
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("Papier"), std::string::npos);
    EXPECT_NE(page->body.find(link_url + "/delete"), std::string::npos);

    auto removed = post(link_url + "/delete", {}, owner_);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->status, 303);
    EXPECT_EQ(removed->get_header_value("Location"), base);
    EXPECT_TRUE(product(id).parameter_links.empty());
    // A second removal finds nothing: same redirect, no entry.
    EXPECT_EQ(post(link_url + "/delete", {}, owner_)->status, 303);
    // Five entries for six posts after the article's creation would be wrong to expect here, so
    // count by action: one for creating, two for linking, one for the factor and one for the first
    // removal. Its label names no article.
    EXPECT_EQ(
        history_labels(owner_),
        (std::vector<std::string>{
            "Vor Artikel erstellen: Broschüre", "Vor Artikel-Parameter ändern: Broschüre",
            "Vor Artikel-Parameter ändern: Broschüre",
            "Vor Artikel-Parameter bearbeiten: Broschüre", "Vor Artikel-Parameter entfernen"}));
}

TEST_P(ArticlePages, MissingRecordsAnswerTheirMessagesAndStoreNothing) {
    const auto id = create("Mappe");
    const auto other = create("Ordner");
    const auto inactive = add_parameter(owner_, "Alt", "Material", "Druck", false);
    const auto paper = add_parameter(owner_, "Papier", "Material", "Druck");
    // This link hangs on the other article, so its id is real but does not fit the path under
    // base.
    const auto own_link = link(owner_, other, paper.id);
    // Counted after both articles are created, so that any difference at the end comes from the
    // requests below.
    const auto before = history_labels(owner_).size();
    const std::string base = "/settings/products/" + std::to_string(id);
    struct Case {
        std::string path;
        Fields fields;
        std::string message;
    };
    // Each case has one part that does not fit: the article, the parameter or the link. An
    // inactive parameter gets the same answer as one that does not exist.
    const std::vector<Case> cases = {
        {"/settings/products/999999", {{"name", "X"}}, "Artikel nicht gefunden"},
        {"/settings/products/999999/tier-prices", {}, "Artikel nicht gefunden"},
        {"/settings/products/999999/parameters",
         {{"parameter_id", std::to_string(paper.id)}},
         "Artikel oder Parameter nicht gefunden"},
        {base + "/parameters",
         {{"parameter_id", std::to_string(inactive.id)}},
         "Artikel oder Parameter nicht gefunden"},
        {base + "/parameters",
         {{"parameter_id", "999999"}},
         "Artikel oder Parameter nicht gefunden"},
        // The link exists, but belongs to another article.
        {base + "/parameters/" + std::to_string(own_link.id),
         {{"quantity_factor", "5"}},
         "Artikel-Parameter nicht gefunden"},
        {base + "/parameters/999999",
         {{"quantity_factor", "5"}},
         "Artikel-Parameter nicht gefunden"},
    };
    for (const auto& c : cases) {
        auto res = post(c.path, c.fields, owner_);
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, 404) << c.path;
        EXPECT_EQ(res->body, c.message) << c.path;
    }
    auto page = get("/settings/products/999999", owner_);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 404);
    EXPECT_EQ(page->body, "Artikel nicht gefunden");

    // A link of another article is not removed through this one's path.
    EXPECT_EQ(post(base + "/parameters/" + std::to_string(own_link.id) + "/delete", {}, owner_)
                  ->get_header_value("Location"),
              base);
    // The link still has its factor of 1, so neither the refused 5 nor the removal through the
    // wrong article reached it.
    EXPECT_EQ(product(other).parameter_links.size(), 1u);
    EXPECT_EQ(product(other).parameter_links[0].quantity_factor, 1.0);
    EXPECT_TRUE(product(id).parameter_links.empty());
    // Deleting a missing article redirects and stores nothing.
    EXPECT_EQ(post("/settings/products/999999/delete", {}, owner_)->get_header_value("Location"),
              "/products");
    EXPECT_EQ(history_labels(owner_).size(), before);
}

TEST_P(ArticlePages, AnotherUsersRecordsAreNeverShownOrChanged) {
    const auto id = create("Kalender");
    const auto paper = add_parameter(owner_, "Papier", "Material", "Druck");
    const auto own_link = link(owner_, id, paper.id, 2.0);
    const auto foreign_parameter = add_parameter(stranger_, "Fremd", "Material", "Druck");
    // Read after the link was stored, so it is the exact state that the requests below have to
    // leave in place.
    const auto before = product(id);
    const auto owner_history = history_labels(owner_).size();
    const std::string base = "/settings/products/" + std::to_string(id);
    const std::string link_url = base + "/parameters/" + std::to_string(own_link.id);

    struct Case {
        std::string path;
        Fields fields;
        int status;
        std::string message;
    };
    // A foreign record gets the same answer as a missing one, so the reply does not reveal that it
    // exists. The delete routes redirect as they do on success, so the status proves nothing
    // there; the comparison with the earlier state at the end does. In the third case the
    // parameter belongs to the sender and the article is what makes it fail.
    const std::vector<Case> cases = {
        {base, {{"name", "Gekapert"}}, 404, "Artikel nicht gefunden"},
        {base + "/tier-prices", {{"tier_min_quantity_1", "9"}}, 404, "Artikel nicht gefunden"},
        {base + "/parameters",
         {{"parameter_id", std::to_string(foreign_parameter.id)}},
         404,
         "Artikel oder Parameter nicht gefunden"},
        {link_url, {{"quantity_factor", "9"}}, 404, "Artikel-Parameter nicht gefunden"},
        {link_url + "/delete", {}, 303, ""},
        {base + "/delete", {}, 303, ""},
        {"/settings/products/delete-all", {}, 303, ""},
    };
    for (const auto& c : cases) {
        auto res = post(c.path, c.fields, stranger_);
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.path;
        // An empty message means that the body is not compared, as in the cases that redirect.
        if (!c.message.empty()) {
            EXPECT_EQ(res->body, c.message) << c.path;
        }
    }
    auto page = get(base, stranger_);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 404);
    auto list = get("/products", stranger_);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->body.find("Kalender"), std::string::npos);

    // The owner cannot link the stranger's parameter either.
    auto foreign = post(base + "/parameters",
                        {{"parameter_id", std::to_string(foreign_parameter.id)}}, owner_);
    // The reverse of the third case above: here the article belongs to the sender and the
    // parameter does not.
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 404);

    EXPECT_EQ(product(id), before);
    EXPECT_TRUE(history_labels(stranger_).empty());
    // Covers the owner's own refused link as well, which must not add an entry.
    EXPECT_EQ(history_labels(owner_).size(), owner_history);
}

TEST_P(ArticlePages, DeleteAndDeleteAllDeactivateOnlyTheUsersArticles) {
    const auto first = create("Erster");
    const auto second = create("Zweiter");
    const auto paper = add_parameter(owner_, "Papier", "Material", "Druck");
    link(owner_, first, paper.id);
    // Stored directly because create always posts as owner_.
    const auto foreign = add_product(stranger_, "Fremder");

    auto res = post("/settings/products/" + std::to_string(first) + "/delete", {}, owner_);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Location"), "/products");
    EXPECT_FALSE(product(first).is_active);
    // Deactivating keeps the record and its links; nothing is removed from the database.
    EXPECT_EQ(product(first).parameter_links.size(), 1u);

    auto all = post("/settings/products/delete-all", {}, owner_);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->status, 303);
    EXPECT_EQ(all->get_header_value("Location"), "/products");
    // The second article was the owner's last active one, which is why the label checked below
    // counts 1 and not 2.
    EXPECT_FALSE(product(second).is_active);
    EXPECT_TRUE(product(foreign.id).is_active);
    // Nothing active is left: no further entry.
    EXPECT_EQ(post("/settings/products/delete-all", {}, owner_)->status, 303);
    const auto labels = history_labels(owner_);
    // Two entries for creating, one for the single delete and one for delete-all. The parameter,
    // the link and the stranger's article were stored without the pages and add none.
    ASSERT_EQ(labels.size(), 4u);
    EXPECT_EQ(labels[2], "Vor Artikel deaktivieren: Erster");
    EXPECT_EQ(labels[3], "Vor alle Artikel löschen (1)");
    // The entry holds the articles as they were before.
    const auto entries = records_of<core::PricingHistory>(owner_);
    EXPECT_EQ(entries.back().snapshot["history_area"], "products");
    core::DbSession session = server_->db();
    // Both articles of the owner are in the snapshot, including the one that was already inactive
    // when the entry was written. The stranger's article would make it three.
    EXPECT_EQ(
        calculation::history_entry_snapshot(session, owner_, entries.back())["products"].size(),
        2u);
}

TEST_P(ArticlePages, ProductsPageSearchesItemNumbersAndActiveLinkedParameters) {
    const auto card = add_product(owner_, "Visitenkarte", "VK-2024-77");
    const auto flyer = add_product(owner_, "Flyer");
    const auto poster = add_product(owner_, "Poster");
    link(owner_, flyer.id, add_parameter(owner_, "Laminierung", "Veredelung", "Druck").id);
    // The parameter is inactive, so searching for its name must not lead to "Poster".
    link(owner_, poster.id, add_parameter(owner_, "Goldfolie", "Veredelung", "Druck", false).id);
    add_product(stranger_, "Fremde Visitenkarte", "VK-2024-99");

    struct Case {
        std::string query;
        std::vector<std::string> found;
        std::vector<std::string> missing;
    };
    // "2024-7" is found inside the item number VK-2024-77, and "laminierung" finds "Flyer" through
    // its linked parameter regardless of case. An empty query lists every article of the owner but
    // not the stranger's. "100%" has to be encoded for the query string, or its percent sign would
    // start an escape.
    const std::vector<Case> cases = {
        {"2024-7", {"Visitenkarte"}, {"Flyer", "Poster", "Fremde"}},
        {"laminierung", {"Flyer"}, {"Visitenkarte", "Poster"}},
        {"goldfolie", {}, {"Poster", "Flyer"}},
        {"", {"Visitenkarte", "Flyer", "Poster"}, {"Fremde"}},
        {"100%", {}, {"Visitenkarte", "Flyer", "Poster"}},
    };
    for (const auto& c : cases) {
        auto res = get("/products?q=" + core::url_encode(c.query, true), owner_);
        ASSERT_TRUE(res) << c.query;
        EXPECT_EQ(res->status, 200) << c.query;
        // The ">" in front requires the full link text, so "Fremde Visitenkarte" would not pass
        // for "Visitenkarte".
        for (const auto& name : c.found)
            EXPECT_NE(res->body.find(">" + name + "</a>"), std::string::npos) << c.query << name;
        for (const auto& name : c.missing)
            EXPECT_EQ(res->body.find(name + "</a>"), std::string::npos) << c.query << name;
    }
    // Ordered by name.
    auto all = get("/products", owner_);
    ASSERT_TRUE(all);
    // Compares positions in the page. The articles were stored as Visitenkarte, Flyer, Poster, so
    // a list in order of id would fail here.
    EXPECT_LT(all->body.find(">Flyer</a>"), all->body.find(">Poster</a>"));
    EXPECT_LT(all->body.find(">Poster</a>"), all->body.find(">Visitenkarte</a>"));
    EXPECT_NE(card.id, 0);
}

TEST_P(ArticlePages, APageBeyondTheLastShowsTheLastPage) {
    {
        // The block ends the session after its commit, before the request below reads the same
        // table.
        core::DbSession session = server_->db();
        for (int i = 0; i < 101; ++i) {
            CalculationProduct product;
            product.owner_id = owner_.id;
            // Zeros bring each number to three digits, 7 becoming 007. The list is ordered by
            // name, and without them "Artikel 100" would come before "Artikel 2" and not be the
            // last.
            product.name = "Artikel " +
                           std::string(i < 10    ? "00"
                                       : i < 100 ? "0"
                                                 : "") +
                           std::to_string(i);
            core::save_record(session, product);
        }
        session.commit();
    }
    auto res = get("/products?page=99", owner_);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // Of the 101 articles, 100 fill the first page and one is left for the second. Page 99 is
    // therefore answered with page 2, which shows number 101 alone and links back to page 1.
    EXPECT_NE(res->body.find("101–101 von 101"), std::string::npos);
    EXPECT_NE(res->body.find(">Artikel 100</a>"), std::string::npos);
    EXPECT_EQ(res->body.find(">Artikel 099</a>"), std::string::npos);
    EXPECT_NE(res->body.find("href=\"/products?page=1\""), std::string::npos);
}

TEST_P(ArticlePages, ArticlePageOffersOnlyUnlinkedActiveCalculationParameters) {
    const auto id = create("Set");
    const auto linked = add_parameter(owner_, "Karton", "Material", "Verpackung");
    add_parameter(owner_, "Folie", "Material", "Verpackung");
    add_parameter(owner_, "Klebeband", "Material", "Verpackung");
    add_parameter(owner_, "Ausser Betrieb", "Material", "Verpackung", false);
    add_parameter(stranger_, "Fremdkarton", "Material", "Verpackung");
    auto info = add_parameter(owner_, "Hinweis", "Information", "Verpackung");
    // Saving the stored parameter again with another role makes one that is active, unlinked and
    // the owner's, and still must not be offered.
    info.parameter_role = "information";
    save(info, owner_);
    link(owner_, id, linked.id);

    const std::string base = "/settings/products/" + std::to_string(id);
    auto res = get(base, owner_);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    // Reads the names offered in the parameter select, each from the end of the option tag up to
    // the " (" after it. A page without the select gives an empty list.
    const auto options = [](const std::string& body) {
        std::vector<std::string> names;
        const auto start = body.find("<select id=\"parameter_id\"");
        if (start == std::string::npos) return names;
        const auto end = body.find("</select>", start);
        // The closing tag bounds the search, so options of a later select are not counted. When no
        // option is left, find returns npos, which is not below end, and the loop stops.
        for (auto at = body.find("<option value=", start); at < end;
             at = body.find("<option value=", at + 1)) {
            const auto name = body.find("\">", at) + 2;
            names.push_back(body.substr(name, body.find(" (", name) - name));
        }
        return names;
    };
    auto names = options(res->body);
    // Sorted because this test is about which parameters are offered, not about their order.
    std::sort(names.begin(), names.end());
    // Four are left out: "Karton" is linked already, "Ausser Betrieb" is inactive, "Fremdkarton"
    // belongs to the stranger and "Hinweis" has the information role.
    EXPECT_EQ(names, (std::vector<std::string>{"Folie", "Klebeband"}));
    auto filtered = get(base + "?parameter_q=kleb", owner_);
    ASSERT_TRUE(filtered);
    EXPECT_EQ(options(filtered->body), std::vector<std::string>{"Klebeband"});
}

// Supplies the dialects that SetUp reads with GetParam(). Without an instantiation GoogleTest
// would run none of the TEST_P cases above.
ZELMO_BOTH_DIALECTS(ArticlePages);

TEST(FilterProducts, CategoryAndTypeNeedAFittingActiveLinkedParameter) {
    const auto parameter = [](core::RecordId id, const std::string& name, const std::string& type,
                              const std::string& category, bool active) {
        core::CalculationParameter p;
        p.id = id;
        p.name = name;
        p.parameter_type = type;
        p.category = category;
        p.is_active = active;
        p.color = "#176b4d";
        core::apply_field_writers(p);
        return p;
    };
    // A link needs nothing but its parameter_id here, as that is the key under which the parameter
    // stands in the map.
    const auto article = [](core::RecordId id, const std::string& name,
                            std::vector<core::RecordId> linked) {
        CalculationProduct a;
        a.id = id;
        a.name = name;
        for (const auto parameter_id : linked)
            a.parameter_links.push_back({.parameter_id = parameter_id});
        core::apply_field_writers(a);
        return a;
    };
    ParameterMap parameters;
    for (auto p : {parameter(1, "Papier", "Material", "Druck", true),
                   parameter(2, "Folie", "Veredelung", "Druck", false),
                   parameter(3, "Arbeitszeit", "Arbeit", "Montage", true)})
        parameters.emplace(p.id, p);
    // Article 11 is linked only to the inactive parameter 2 and article 13 to none, so neither may
    // pass a category or type filter.
    const std::vector<CalculationProduct> articles = {
        article(10, "Druckbogen", {1}), article(11, "Druckveredelung", {2}),
        article(12, "Montage", {3}), article(13, "Druckkarte", {})};

    struct Case {
        std::string query, category, type;
        std::vector<core::RecordId> ids;
    };
    // Query, category and type must all fit. "papier" reaches article 10 through its parameter,
    // while "folie" finds nothing because that parameter is inactive. " DRUCK " shows that blanks
    // and case do not count. Category "druck" with type "arbeit" is empty: parameter 1 has the
    // category and parameter 3 the type, but none has both. "manueller preis" is in no name and
    // still finds all four, so the search covers more than names and parameters.
    const std::vector<Case> cases = {
        {"", "", "", {10, 11, 12, 13}},
        {"druck", "", "", {10, 11, 13}},
        {"papier", "", "", {10}},
        {"folie", "", "", {}},
        // The article's own text matches, but no active linked parameter is in the category.
        {"druck", "druck", "", {10}},
        {"", " DRUCK ", "", {10}},
        {"", "", "arbeit", {12}},
        {"", "druck", "arbeit", {}},
        {"manueller preis", "", "", {10, 11, 12, 13}},
    };
    for (const auto& c : cases) {
        std::vector<core::RecordId> ids;
        // The ids are compared as a list, so the filter also has to keep the order of the articles
        // it was given.
        for (const auto& a : filter_products(articles, parameters, c.query, c.category, c.type))
            ids.push_back(a.id);
        EXPECT_EQ(ids, c.ids) << c.query << "|" << c.category << "|" << c.type;
    }
}

}  // namespace
}  // namespace zelmo::calculation::testing
