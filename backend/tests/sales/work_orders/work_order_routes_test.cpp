/*
 * Runs the work order routes over HTTP and then reads the stored records to check what each
 * request did. Every test stores a quote with quote_fixture(), converts it through the quote's
 * /work-order path, and uses the location that posted_to() returns for the next steps. Rows are
 * read back with all<>() and find<>(), and history_labels() shows which changes left an entry to
 * go back to. Requests sent as `other` check that records are out of reach for anyone but their
 * owner.
 */
#include <gtest/gtest.h>

#include <future>

#include "sales/sales_test_support.h"

namespace zelmo::sales::testing {
namespace {

using WorkOrderRoutes = SalesServerTest;

// Conversion can be repeated: the second post leads to the work order of the first instead of
// making another or failing.
TEST_P(WorkOrderRoutes, ConvertingTwiceGivesTheSameWorkOrder) {
    const core::Quote quote = quote_fixture();
    const std::string path = "/quotes/" + std::to_string(quote.id) + "/work-order";
    const std::string first = posted_to(path);
    EXPECT_EQ(posted_to(path), first);
    const auto orders = all<core::WorkOrder>();
    // An ASSERT and not an EXPECT, because orders[0] is read next and an empty list would crash
    // the test.
    ASSERT_EQ(orders.size(), 1u);
    const core::WorkOrder& order = orders[0];
    EXPECT_EQ(first, "/work-orders/" + std::to_string(order.id));
    EXPECT_EQ(order.number, "AUF-" + this_year() + "-0001");
    EXPECT_EQ(order.quote_id, quote.id);
    EXPECT_EQ(order.customer, "Muster AG");
    EXPECT_EQ(order.status, "Offen");
    // The quote number is fixed by the fixture, while the work order number above takes the
    // current year, so the two years may differ.
    EXPECT_EQ(order.details["quote_number"], "OFF-2026-0001");
    EXPECT_EQ(order.details["quote_details"], quote.details);
    EXPECT_EQ(order.details["items"], quote.items);
    EXPECT_DOUBLE_EQ(order.details["total"].get<double>(), 100.0);
    EXPECT_EQ(order.details["currency"], "CHF");
    // Without a quantity line of its own the quote's quantity makes one.
    EXPECT_EQ(
        order.details["quantity_position"],
        Json({{"label", "Auflage"}, {"value", 500.0}, {"unit", "Stück"}, {"source", "Offerte"}}));
    EXPECT_EQ(order.details["subject"], "Broschüre 2026");
    EXPECT_EQ(find<core::Quote>(quote.id)->status, "Zavovez erstellt");
    // Two posts but one entry: the repeated conversion changes nothing and so must not record
    // history either.
    EXPECT_EQ(history_labels(),
              std::vector<std::string>{"Vor Zavovez aus Offerte erstellen: OFF-2026-0001"});
    EXPECT_EQ(history()[0].snapshot["history_area"], "work_orders");

    // The quote exists, yet `other` gets the same answer as for a missing one.
    auto foreign = post(path, {}, other);
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 404);
    EXPECT_NE(foreign->body.find("Offerte nicht gefunden"), std::string::npos);
}

TEST_P(WorkOrderRoutes, ParallelConversionsMakeOneWorkOrder) {
    const core::Quote quote = quote_fixture();
    const std::string path = "/quotes/" + std::to_string(quote.id) + "/work-order";
    // Open the pool's connections first, so the conversions start together instead of
    // one after the other while each new connection is made.
    std::vector<std::future<void>> warm;
    for (int i = 0; i < 20; ++i) {
        warm.push_back(std::async(std::launch::async, [&] { get("/work-orders"); }));
    }
    for (auto& done : warm) done.get();
    std::vector<std::future<std::pair<int, std::string>>> answers;
    for (int i = 0; i < 20; ++i) {
        // The lambdas hold path by reference. It is declared before the futures, whose destructors
        // wait for their threads, so it outlives them even when a check ends the test early.
        answers.push_back(std::async(std::launch::async, [&] {
            auto res = post(path);
            // A request without an answer becomes status 0, which fails the 303 check below
            // instead of dereferencing an empty result.
            if (!res) return std::make_pair(0, std::string());
            return std::make_pair(res->status, res->get_header_value("Location"));
        }));
    }
    std::set<std::string> locations;
    for (auto& answer : answers) {
        const auto [status, location] = answer.get();
        EXPECT_EQ(status, 303);
        // The set folds equal locations together: 20 answers naming the same work order leave one
        // element, and a second work order would show up as another.
        locations.insert(location);
    }
    const auto orders = all<core::WorkOrder>();
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(locations, std::set<std::string>{"/work-orders/" + std::to_string(orders[0].id)});
    // Requests that find the work order already made must not add a history entry, so 20 posts
    // leave one.
    EXPECT_EQ(history().size(), 1u);
}

TEST_P(WorkOrderRoutes, QuoteStatusFollowsTheLastConversion) {
    const core::Quote quote = quote_fixture();
    const std::string base = "/quotes/" + std::to_string(quote.id);
    // The order of the steps matters: each pair holds a path and the quote status expected right
    // after it, given all the steps before.
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"/work-order", "Zavovez erstellt"},
        {"/delivery", "Lieferschein erstellt"},
        {"/invoice", "Rechnung erstellt"},
        {"/work-order", "Rechnung erstellt"},  // the existing work order: nothing changes
        {"/delivery", "Lieferschein erstellt"},
    };
    for (const auto& [step, status] : steps) {
        posted_to(base + step);
        EXPECT_EQ(find<core::Quote>(quote.id)->status, status) << step;
    }
    // Delivery and work order are each posted twice. Every delivery post makes a new note, while
    // the second work order post finds the first one.
    EXPECT_EQ(all<core::DeliveryNote>().size(), 2u);
    EXPECT_EQ(all<core::WorkOrder>().size(), 1u);
}

TEST_P(WorkOrderRoutes, EditKeepsWhatIsNotPosted) {
    core::Quote quote = quote_fixture();
    // A quote with its own quantity line hands it over unchanged: 250 Ex. stays as it is and gains
    // no "source" entry, unlike the line built from the quote's quantity.
    quote.details["quantity_position"] = {{"label", "Auflage"}, {"value", 250}, {"unit", "Ex."}};
    quote.details["subject"] = "";
    quote = store(quote);
    const std::string location = posted_to("/quotes/" + std::to_string(quote.id) + "/work-order");
    const RecordId id = id_at_end(location);
    core::WorkOrder order = *find<core::WorkOrder>(id);
    EXPECT_EQ(order.details["quantity_position"], quote.details["quantity_position"]);
    EXPECT_EQ(order.details["subject"], "");

    // A blank status is ignored, so "Offen" stays. Notes are trimmed, and a start date that is no
    // date is kept as typed. The title, due date and quantity line are not posted and must not
    // change.
    EXPECT_EQ(posted_to(location, {{"status", " "},
                                   {"internal_notes", " Papier bestellen "},
                                   {"start_date", "kein Datum"}}),
              location);
    order = *find<core::WorkOrder>(id);
    EXPECT_EQ(order.status, "Offen");
    EXPECT_EQ(order.title, "Broschüre");
    EXPECT_EQ(order.details["internal_notes"], "Papier bestellen");
    EXPECT_EQ(order.details["start_date"], "kein Datum");
    EXPECT_EQ(order.details["due_date"], "");
    EXPECT_EQ(order.details["quantity_position"], quote.details["quantity_position"]);

    // An empty title is taken over, unlike a blank status. An empty quantity value keeps the
    // stored 250, an empty unit becomes "Stück", and the source changes to "Zavovez" because the
    // line was edited here.
    posted_to(location, {{"status", "In Arbeit"},
                         {"title", ""},
                         {"quantity_position_value", ""},
                         {"quantity_position_unit", ""}});
    order = *find<core::WorkOrder>(id);
    EXPECT_EQ(order.status, "In Arbeit");
    EXPECT_EQ(order.title, "");
    EXPECT_EQ(
        order.details["quantity_position"],
        Json({{"label", "Auflage"}, {"value", 250.0}, {"unit", "Stück"}, {"source", "Zavovez"}}));
    // A negative quantity is stored as 0, so -3 reads back as 0.0.
    posted_to(location, {{"quantity_position_value", "-3"}, {"quantity_position_unit", "Bogen"}});
    EXPECT_EQ(find<core::WorkOrder>(id)->details["quantity_position"]["value"], 0.0);
    EXPECT_EQ(history_labels().back(), "Vor Zavovez bearbeiten: AUF-" + this_year() + "-0001");

    auto page = get(location);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    // The last post carried no status, so the page still shows the one from the post before.
    EXPECT_NE(page->body.find("In Arbeit"), std::string::npos);
    EXPECT_NE(page->body.find("value=\"Bogen\""), std::string::npos);
    auto foreign = post(location, {{"status", "Fremd"}}, other);
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 404);
    EXPECT_NE(foreign->body.find("Zavovez nicht gefunden"), std::string::npos);
    auto foreign_page = get(location, other);
    ASSERT_TRUE(foreign_page);
    EXPECT_EQ(foreign_page->status, 404);
}

TEST_P(WorkOrderRoutes, ListFiltersAndDeleteRemoves) {
    const core::Quote quote = quote_fixture();
    const std::string location = posted_to("/quotes/" + std::to_string(quote.id) + "/work-order");
    // The lower-case search matches the quote number OFF-2026-0001, not the work order's own
    // number. The check looks for the AUF number, which a page merely repeating the search text
    // would not contain.
    auto list = get("/work-orders?q=off-2026");
    ASSERT_TRUE(list);
    EXPECT_NE(list->body.find("AUF-" + this_year() + "-0001"), std::string::npos);
    auto none = get("/work-orders?q=nirgends");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->body.find("AUF-" + this_year() + "-0001"), std::string::npos);

    // Deleting as `other` also answers 303, so the status alone proves nothing; the row count
    // shows that the work order is still there.
    auto foreign = post(location + "/delete", {}, other);
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 303);
    EXPECT_EQ(all<core::WorkOrder>().size(), 1u);
    EXPECT_EQ(posted_to(location + "/delete"), "/work-orders");
    EXPECT_TRUE(all<core::WorkOrder>().empty());
    // The entry outlives the deleted row and names it by its number.
    EXPECT_EQ(history_labels().back(), "Vor Zavovez löschen: AUF-" + this_year() + "-0001");
}

ZELMO_BOTH_DIALECTS(WorkOrderRoutes);

}  // namespace
}  // namespace zelmo::sales::testing
