/*
 * Seeds customers straight into the database, then checks over HTTP what the customer field offers
 * and which customer a submitted form links. Names come from two places: the datalist in a page's
 * HTML, read by offered(), and the JSON answer, read by suggestions() and names(). Posted forms
 * are judged by the stored quote, which quote_of() finds through the redirect. Expected names
 * follow from the numbering of add_customers(), where a higher number means a newer customer.
 */
#include <gtest/gtest.h>

#include <string>

#include "sales/customers/sales_pages.h"

namespace zelmo::sales::testing {
namespace {

using core::Customer;

// The customer field of the calculate page and the quote page: a bounded list of the
// newest customers, the server's suggestions for what is typed, and the link a pick sends.
class CustomerPicker : public SalesPages {
  protected:
    // `q` goes into the URL as it stands, so callers percent-encode spaces and umlauts themselves.
    // Without `who` the request is made as the owner.
    json suggestions(const std::string& q, const core::User* who = nullptr) {
        auto res = server->same_origin_client().Get(
            "/customers?q=" + q,
            {{"Cookie", server->session_cookie({{"user_id", (who ? *who : owner).id}})},
             {"Accept", "application/json"}});
        EXPECT_EQ(res->status, 200) << res->body;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
        return json::parse(res->body)["customers"];
    }
    static std::vector<std::string> names(const json& list) {
        std::vector<std::string> out;
        for (const auto& entry : list) out.push_back(entry["name"]);
        return out;
    }
    // The names the page's list of newest customers offers.
    static std::vector<std::string> offered(const std::string& page) {
        const auto start = page.find("<datalist id=\"customer-picker-recent\">");
        const auto end = page.find("</datalist>", start);
        EXPECT_NE(start, std::string::npos);
        std::vector<std::string> out;
        const std::string tag = "<option value=\"";
        // The bound also ends the loop when no option is left: find() then returns npos, the
        // largest value, which is not below `end` even if `end` is npos itself. Options after the
        // closing tag belong to other fields and are left out.
        for (auto at = page.find(tag, start); at < end; at = page.find(tag, at + 1)) {
            const auto from = at + tag.size();
            out.push_back(page.substr(from, page.find('"', from) - from));
        }
        return out;
    }
    // Reads the customers of both owners in order of id, so of two with the same name the one
    // saved first is returned. An unknown name fails the test and yields a default record.
    Customer customer_named(const std::string& name) {
        for (auto& customer : all<Customer>())
            if (customer.name == name) return customer;
        ADD_FAILURE() << name;
        return {};
    }
    core::Quote quote_of(const httplib::Result& res) {
        EXPECT_EQ(res->status, 303) << res->body;
        const std::string location = res->get_header_value("Location");
        auto session = server->db();
        // "/quotes/" is 8 characters long, so "/quotes/12" leaves "12". A redirect without a
        // number there makes std::stoll throw.
        return *core::find_record<core::Quote>(session, std::stoll(location.substr(8)));
    }
};

TEST_P(CustomerPicker, TheQuoteFormsOfferTheNewestFiftyCustomersOnly) {
    add_customers("Kunde", 120);
    const std::vector<std::string> calculate = offered(get("/calculate")->body);
    // Stops the test on a wrong size, because front() and back() need a list that is not empty. Of
    // 120 customers the newest fifty are 120 down to 71.
    ASSERT_EQ(calculate.size(), 50u);
    EXPECT_EQ(calculate.front(), "Kunde 120");
    EXPECT_EQ(calculate.back(), "Kunde 71");

    // "Kunde 3" lies outside the newest fifty: its quote page must offer the same list as before
    // and still carry the customer's id.
    const core::Quote quote = quote_of(post("/quotes", {{"customer", "Kunde 3"}}));
    const std::string page = get("/quotes/" + std::to_string(quote.id))->body;
    EXPECT_EQ(offered(page), calculate);
    EXPECT_NE(page.find("name=\"customer_id\" value=\"" +
                        std::to_string(customer_named("Kunde 3").id) + "\""),
              std::string::npos)
        << "the quote's customer stays linked";
}

TEST_P(CustomerPicker, SuggestionsMatchTheTypedTextOverAllCustomers) {
    add_customers("Kunde", 220);
    Customer resting;
    resting.name = "Kunde 1 alt";
    resting.is_active = false;
    save(resting);
    Customer foreign;
    foreign.owner_id = other.id;
    foreign.name = "Kunde 1";
    save(foreign);

    // The name itself first (through its key), then names that hold the text, newest first.
    json found = suggestions("%20KUNDE%201");
    // The text fits 111 active customers of the owner (1, 10 to 19 and 100 to 199), so the answer
    // is cut at fifty: the exact name, then 199 down to 151.
    ASSERT_EQ(found.size(), 50u);
    EXPECT_EQ(found[0]["name"], "Kunde 1");
    EXPECT_EQ(found[0]["email"], "k1@x.ch");
    EXPECT_EQ(found[0]["id"], customer_named("Kunde 1").id);
    EXPECT_EQ(found[1]["name"], "Kunde 199");
    EXPECT_EQ(found[49]["name"], "Kunde 151");
    EXPECT_EQ(names(suggestions("kunde%207")),
              (std::vector<std::string>{"Kunde 7", "Kunde 79", "Kunde 78", "Kunde 77", "Kunde 76",
                                        "Kunde 75", "Kunde 74", "Kunde 73", "Kunde 72", "Kunde 71",
                                        "Kunde 70"}))
        << "an old customer far below the newest fifty";
    // The text may start inside a name. No name equals it, so only age decides and 220 comes
    // before 22.
    EXPECT_EQ(names(suggestions("de%2022")), (std::vector<std::string>{"Kunde 220", "Kunde 22"}));
    EXPECT_TRUE(suggestions("alt").empty()) << "inactive customers are not offered";
    EXPECT_TRUE(suggestions("").empty());
    EXPECT_TRUE(suggestions("nirgends").empty());
    EXPECT_EQ(names(suggestions("kunde%201", &other)), std::vector<std::string>{"Kunde 1"});
}

// The suggestions hold a name by any spelling of a part of it, as the list search does.
TEST_P(CustomerPicker, SuggestionsFindEverySpellingOfAPartOfTheName) {
    Customer strasse;
    strasse.name = "Bahnhofstraße Müller AG";
    save(strasse);
    Customer zuercher;
    // Saved as u plus a combining diaeresis (CC 88 in UTF-8) and with two spaces. The queries
    // below spell the umlaut composed and decomposed and use one space, and each must find it.
    zuercher.name = "Zu\xCC\x88rcher  Bau";
    save(zuercher);
    const std::vector<std::string> strasse_only{"Bahnhofstraße Müller AG"};
    const std::vector<std::string> zuercher_only{"Zürcher  Bau"};
    for (const auto& [query, expected] :
         std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"STRASSE", strasse_only},
             {"mu%CC%88ller%20ag", strasse_only},
             {"M%C3%9CLLER", strasse_only},
             {"Z%C3%BCrcher%20bau", zuercher_only},
             {"rcher%20bau", zuercher_only},
             {"ZU%CC%88RCHER", zuercher_only},
             {"muller", {}}})
        EXPECT_EQ(names(suggestions(query)), expected) << query;
}

TEST_P(CustomerPicker, APickedCustomerIsLinkedAndATypedNameStillMatchesByName) {
    add_customers("Kunde", 80);
    const Customer picked = customer_named("Kunde 7");
    const core::Quote by_pick = quote_of(
        post("/quotes", {{"customer", "Kunde 7"}, {"customer_id", std::to_string(picked.id)}}));
    EXPECT_EQ(by_pick.customer_id, picked.id);
    EXPECT_EQ(by_pick.customer, "Kunde 7");

    // Sent without a customer_id, in lower case and with spaces around it, so only the name can
    // lead to the existing customer.
    const Customer eight = customer_named("Kunde 8");
    const core::Quote typed = quote_of(post("/quotes", {{"customer", " kunde 8 "}}));
    EXPECT_EQ(typed.customer_id, eight.id);
    EXPECT_EQ(all<Customer>().size(), 80u) << "no customer added";
}

ZELMO_SALES_PAGES_ON_BOTH_DIALECTS(CustomerPicker);

}  // namespace
}  // namespace zelmo::sales::testing
