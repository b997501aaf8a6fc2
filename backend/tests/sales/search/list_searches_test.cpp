/*
 * Checks the customer and quote lists by getting the same answer in two ways. One side collects
 * record ids from the links in the HTML pages, walking through the paging. The other reads the
 * owner's records through a session and applies the match functions to each. SetUp stores the
 * data, expect_as_rule runs both sides for a fixed set of queries, and comparing vectors makes
 * order and repeats count as well as membership. The tests run that comparison more than once, so
 * that a later search meets whatever an earlier one left behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/core/records/sales_queries.h"
#include "app/core/values/text/percent_encoding.h"
#include "app/sales/search/search_queries.h"
#include "app/sales/search/search_values.h"
#include "sales/customers/sales_pages.h"

// The searches of the customer and quote lists find their rows through the kept match keys
// and read only the page shown: what they list, page by page, is what the rule finds on the
// whole records, also right after writes by another session.
namespace zelmo::sales::testing {
namespace {

using namespace std::chrono;

class ListSearches : public SalesPages {
  protected:
    void SetUp() override {
        SalesPages::SetUp();
        // The base SetUp can end without a server; everything below uses it, so the data is
        // written only when there is one.
        if (!server) return;
        // Names come in pairs that differ in spelling: ü as one code point against u plus a
        // combining mark, and ß against SS. A search must treat them as the match functions do.
        const std::vector<std::string> names = {"Müller AG",        "Mu\u0308ller GmbH",
                                                "Straßenbau Huber", "STRASSENBAU Meier",
                                                "Café Crème",       "Zoë Dupont"};
        std::vector<core::Customer> customers;
        for (int i = 0; i < 130; ++i) {
            core::Customer customer;
            customer.owner_id = owner.id;
            customer.name = names[i % names.size()] + " " + std::to_string(i);
            customer.email = "k" + std::to_string(i % 7) + "@muster.ch";
            if (i % 5 == 0) customer.notes = "Stammkunde Zürich";
            // Inactive are 3, 14, 25 and so on up to 124, so 12 of the 130 customers must stay out
            // of the list.
            customer.is_active = i % 11 != 3;
            // (i * 7) % 40 takes 40 different values, so customers 0, 40, 80 and 120 share one
            // creation time. Such ties show whether the list and the rule agree on the order of
            // equal times, also across a page break.
            customer.created_at = sys_days{2026y / January / 1} + minutes((i * 7) % 40);
            customers.push_back(customer);
        }
        core::Customer foreign;
        // Another owner's customer whose name fits several queries: if the list lost its owner
        // filter, this id would turn up as an extra one.
        foreign.owner_id = other.id;
        foreign.name = "Müller Fremd";
        customers.push_back(foreign);
        {
            auto session = server->db();
            core::insert_records(session, customers);
            session.commit();
        }
        for (int i = 0; i < 40; ++i) {
            core::Quote quote;
            quote.number = "OFF-2026-" + std::to_string(1000 + i);
            quote.customer = names[i % names.size()];
            quote.title = i % 2 ? "Flyer A5" : "Broschüre";
            quote.status = i % 3 == 0 ? "Entwurf" : "Versendet";
            // Again with ties: 40 quotes fall on 17 different minutes, for example quotes 0, 17
            // and 34 on the first one.
            quote.created_at = sys_days{2026y / March / 1} + minutes((i * 5) % 17);
            quote.details = {{"subject", "Druck " + std::to_string(i)}};
            if (i % 4 == 1) quote.details["customer_email"] = "info@muster.ch";
            quotes.push_back(save(quote));
        }
        core::Quote foreign_quote;
        foreign_quote.owner_id = other.id;
        // Repeats the number of the owner's quote 1 under another owner, so a number alone must
        // not be enough to be listed.
        foreign_quote.number = "OFF-2026-1001";
        foreign_quote.customer = "Müller AG";
        save(foreign_quote);
    }

    // The ids a list links to, in the order of the page, over every page of the search.
    std::vector<core::RecordId> listed(const std::string& path, const std::string& query) {
        std::vector<core::RecordId> ids;
        const std::regex link("href=\"" + path + "/([0-9]+)\"");
        for (int page = 1; page <= 5; ++page) {
            const auto res =
                get(path + "?q=" + core::url_encode(query) + "&page=" + std::to_string(page));
            EXPECT_TRUE(res && res->status == 200) << path << " q=" << query;
            if (!res) return ids;
            // Several links to one record within a page count once. The set starts anew on each
            // page, so a record shown on two pages is kept twice and fails the comparison.
            std::set<core::RecordId> on_page;
            for (std::sregex_iterator it(res->body.begin(), res->body.end(), link), end; it != end;
                 ++it) {
                const core::RecordId id = std::stoll((*it)[1].str());
                if (on_page.insert(id).second) ids.push_back(id);
            }
            // The closing quote belongs to the search text: without it, a link to page=20 would
            // pass for one to page=2.
            if (res->body.find("page=" + std::to_string(page + 1) + "\"") == std::string::npos)
                break;
        }
        return ids;
    }
    // The ids keep the order in which active_customers returns the records, and that is the order
    // the pages are held to.
    std::vector<core::RecordId> customers_by_rule(const std::string& query) {
        auto session = server->db();
        std::vector<core::RecordId> ids;
        for (const auto& customer : core::active_customers(session, owner.id))
            if (customer_matches(query, customer)) ids.push_back(customer.id);
        return ids;
    }
    std::vector<core::RecordId> quotes_by_rule(const std::string& query) {
        auto session = server->db();
        std::vector<core::RecordId> ids;
        for (const auto& quote : newest_owner_documents<core::Quote>(session, owner.id))
            if (quote_matches(query, quote)) ids.push_back(quote.id);
        return ids;
    }
    void expect_as_rule(const std::string& step) {
        // Besides spellings of the same word there are very short queries, one without hits and
        // "neu", which finds nothing until the second test has written its records.
        for (const std::string query : {"müller",
                                        "MUELLER",
                                        "mu\u0308ller",
                                        "strasse",
                                        "straße 1",
                                        "café",
                                        "zoë",
                                        "zürich",
                                        "@muster.ch",
                                        "k3@",
                                        "1",
                                        "12",
                                        "ü",
                                        "-",
                                        "off-2026-10",
                                        "druck 3",
                                        "entwurf",
                                        "flyer a5",
                                        "nichts passt",
                                        "neu"}) {
            EXPECT_EQ(listed("/customers", query), customers_by_rule(query))
                << step << " q=" << query;
            EXPECT_EQ(listed("/quotes", query), quotes_by_rule(query)) << step << " q=" << query;
        }
    }

    // Saved copies with their ids; the index is the i of SetUp, so quotes[7] has the number
    // OFF-2026-1007.
    std::vector<core::Quote> quotes;
};

TEST_P(ListSearches, TheListsFindWhatTheRuleFindsOnTheWholeRecords) {
    // Nothing is written between the two runs, so the second one must give the same lists from
    // whatever the first one left in place.
    expect_as_rule("read");
    expect_as_rule("kept");
}

// Writes by another session: a changed, a deleted (deactivated) and a new customer and
// quote are found, or no longer found, by the next list search.
TEST_P(ListSearches, AWriteByAnotherSessionIsSeenByTheNextListSearch) {
    // Searching before the writes matters: only then can an outdated result exist that the later
    // searches would wrongly reuse.
    expect_as_rule("read");
    std::vector<core::Customer> customers;
    {
        auto session = server->db();
        customers = core::active_customers(session, owner.id);
    }
    // Guards the fixed indexes 2 and 4 used below.
    ASSERT_GT(customers.size(), 10u);
    core::Customer renamed = customers[2];
    renamed.name = "Neu Benannt AG";
    save(renamed);
    core::Customer gone = customers[4];
    gone.is_active = false;
    save(gone);
    core::Customer added;
    added.name = "Neukunde Öberli";
    added.created_at = sys_days{2027y / January / 1};
    added = save(added);
    core::Quote changed = quotes[5];
    changed.customer = "Neu Offerte GmbH";
    save(changed);
    {
        auto session = server->db();
        core::delete_record<core::Quote>(session, quotes[7].id);
        session.commit();
    }
    core::Quote new_quote;
    new_quote.number = "OFF-2026-NEU";
    new_quote.customer = "Neukunde Öberli";
    new_quote.created_at = sys_days{2027y / January / 1};
    new_quote = save(new_quote);

    EXPECT_EQ(listed("/customers", "neu benannt"), std::vector<core::RecordId>{renamed.id});
    EXPECT_EQ(listed("/customers", "öberli"), std::vector<core::RecordId>{added.id});
    // The list need not be empty here, as a name can be part of another: "Café Crème 4" is also
    // found in "Café Crème 40". So only the id of the deactivated customer is counted.
    const auto still = listed("/customers", gone.name);
    EXPECT_EQ(std::count(still.begin(), still.end(), gone.id), 0);
    EXPECT_EQ(listed("/quotes", "neu offerte"), std::vector<core::RecordId>{changed.id});
    EXPECT_EQ(listed("/quotes", "öberli"), std::vector<core::RecordId>{new_quote.id});
    EXPECT_TRUE(listed("/quotes", quotes[7].number).empty());
    expect_as_rule("written");
}

ZELMO_SALES_PAGES_ON_BOTH_DIALECTS(ListSearches);

}  // namespace
}  // namespace zelmo::sales::testing
