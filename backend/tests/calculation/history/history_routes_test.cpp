/*
 * Drives the history pages over HTTP against a database, once per SQL dialect: restoring,
 * refusing, listing, searching and clearing out old entries. The tests put entries in place
 * through the snapshot writers, send requests with post and get, and then read the stored rows
 * back through the fixture's helpers as well as checking the response. What they share is an
 * owner's customers and history rows, and a restore changes both: it replaces the customers and
 * adds an entry holding what was there before. Setup has to be committed before the request that
 * should see it.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "app/calculation/history/history_areas.h"
#include "app/calculation/history/history_writers.h"
#include "app/core/values/text/percent_encoding.h"
#include "app/core/values/time_text.h"
#include "calculation/catalogue/exchange_web_backend.h"

using namespace zelmo;
using namespace zelmo::calculation;
using namespace zelmo::calculation::testing;
using namespace zelmo::core;
using json = nlohmann::ordered_json;

namespace {

class HistoryPage : public WebBackend {
  protected:
    // Commits here because the writer leaves that to its caller; without it the entry would be
    // gone once the session ends. With no owner given the entry belongs to user_; pass other_ for
    // entries that user_ must not reach.
    PricingHistory entry(const std::string& label, std::string_view area,
                         const User* owner = nullptr) {
        auto session = db();
        auto written =
            create_pricing_history_snapshot(session, owner ? *owner : user_, label, area);
        session.commit();
        return written;
    }

    // Sorted by id so that back() is the entry written last, which is how the tests pick up the
    // reverse entry a restore has just added.
    std::vector<PricingHistory> entries(const User& owner) {
        auto session = db();
        return find_records<PricingHistory>(session, "owner_id = :o ORDER BY id",
                                            {{"o", owner.id}});
    }

    // The id order keeps the exact vector comparisons stable, as SQL promises no row order without
    // ORDER BY.
    std::vector<std::string> customer_names(const User& owner) {
        auto session = db();
        std::vector<std::string> names;
        for (const auto& c :
             find_records<Customer>(session, "owner_id = :o ORDER BY id", {{"o", owner.id}}))
            names.push_back(c.name);
        return names;
    }

    // Moves an entry into the past by updating its row directly, as the writer calls used here
    // take no date. The PricingHistory passed in keeps its old created_at; only the stored row
    // changes.
    void age(const PricingHistory& written, int days) {
        auto session = db();
        const auto when =
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) -
            std::chrono::days(days);
        session.execute("UPDATE " + session.engine().table("zavovez_pricing_history") +
                            " SET created_at = :t WHERE id = :id",
                        {{"t", when}, {"id", written.id}});
        session.commit();
    }

    // A request without a response gives false instead of dereferencing an empty Result.
    static bool shows(const httplib::Result& res, const std::string& text) {
        return res && res->body.find(text) != std::string::npos;
    }
};

TEST_P(HistoryPage, RestoreWholeAndByAreaWithTheirReverseEntries) {
    if (IsSkipped() || HasFatalFailure()) return;
    save(Customer{.name = "Alt AG"});
    // Both entries are taken while Alt AG is the only customer. Neu GmbH is saved afterwards, so
    // its disappearance proves that a restore replaces the list and does not merely add to it.
    const auto all = entry("Vor Sammeländerung", HISTORY_AREA_ALL);
    const auto customers = entry("Vor Kunde bearbeiten: Alt AG", "customers");
    save(Customer{.name = "Neu GmbH"});

    auto res = post("/settings/history/" + std::to_string(customers.id) + "/restore", user_);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/settings/history?restored_area=customers");
    EXPECT_EQ(customer_names(user_), std::vector<std::string>{"Alt AG"});
    auto stored = entries(user_);
    // Two entries written above plus the reverse entry of this restore make three. The reverse
    // entry covers the restored area only, not the whole state.
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored.back().snapshot["history_area"], "customers");
    EXPECT_EQ(stored.back().source, "restore");

    // The reverse entry brings back exactly what the restore replaced.
    res = post("/settings/history/" + std::to_string(stored.back().id) + "/restore", user_);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(customer_names(user_), (std::vector<std::string>{"Alt AG", "Neu GmbH"}));

    // The entry of the whole state predates Neu GmbH, so that customer goes away again, and this
    // time the reverse entry has to cover "all" too.
    res = post("/settings/history/" + std::to_string(all.id) + "/restore", user_);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Location"), "/settings/history?restored_area=all");
    EXPECT_EQ(customer_names(user_), std::vector<std::string>{"Alt AG"});
    EXPECT_EQ(entries(user_).back().snapshot["history_area"], "all");

    // An entry of the whole state can also be restored for one area named in the path; the
    // redirect then reports that area, not "all".
    res = post("/settings/history/" + std::to_string(all.id) + "/restore/customers", user_);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Location"), "/settings/history?restored_area=customers");
    // rfind with position 0 tests for a prefix; what follows it in the label is left open.
    EXPECT_EQ(entries(user_).back().label.rfind("Vor Kunden zurücksetzen auf ", 0), 0u);

    auto page = get("/settings/history?restored_area=customers", user_);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_TRUE(shows(page, "Wiederhergestellt: Kunden."));
    EXPECT_TRUE(shows(page, "Wiederherstellung"));
}

TEST_P(HistoryPage, RefusalsLeaveEverythingAsItWas) {
    if (IsSkipped() || HasFatalFailure()) return;
    save(Customer{.name = "Bleibt AG"});
    // The quote is saved before the snapshot that points to it, and both are committed together.
    // The lambda ends the session before the first request is sent.
    const auto quote_entry = [&] {
        auto session = db();
        Quote quote;
        quote.owner_id = user_.id;
        quote.number = "OFF-2026-0001";
        save_record(session, quote);
        auto written = create_document_history_snapshot(session, user_, "Vor Offerte bearbeiten",
                                                        "quote", {.quote = &quote});
        session.commit();
        return written;
    }();
    const auto foreign = entry("Vor Kunde erstellen: X", "customers", &other_);
    const auto quotes_area = entry("Vor Offerte erstellen", "quotes");
    struct Case {
        std::string path;
        int status;
        std::string message;
    };
    // Entries of another owner get the same 404 and text as an id that does not exist, so the
    // answer does not reveal them. An unknown area is 404 as well, while a known area that the
    // entry holds no data for is 400. An empty message means that only the status is checked.
    const std::vector<Case> cases{
        {"/settings/history/99999/restore", 404, "History-Eintrag nicht gefunden"},
        {"/settings/history/" + std::to_string(foreign.id) + "/restore", 404,
         "History-Eintrag nicht gefunden"},
        {"/settings/history/" + std::to_string(foreign.id) + "/restore/customers", 404,
         "History-Eintrag nicht gefunden"},
        {"/settings/history/" + std::to_string(quote_entry.id) + "/restore/foo", 404,
         "Verlaufsbereich nicht gefunden"},
        {"/settings/history/" + std::to_string(quote_entry.id) + "/restore/customers", 400,
         "Dieser Stand enthält keine Daten für den Bereich „Kunden“."},
        {"/settings/history/" + std::to_string(quotes_area.id) + "/restore/customers", 400,
         "Dieser Stand enthält keine Daten für den Bereich „Kunden“."},
        {"/settings/history/abc/restore", 400, ""},
    };
    // Counted for both owners, because a refused restore must not leave a reverse entry behind
    // with either of them.
    const auto before = entries(user_).size();
    const auto other_before = entries(other_).size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto res = post(c.path, user_);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        if (!c.message.empty()) {
            EXPECT_NE(res->body.find(c.message), std::string::npos) << res->body;
        }
    }
    EXPECT_EQ(entries(user_).size(), before);
    EXPECT_EQ(entries(other_).size(), other_before);
    EXPECT_EQ(customer_names(user_), std::vector<std::string>{"Bleibt AG"});

    // A snapshot this system did not write is refused with its message; nothing stays.
    {
        auto session = db();
        PricingHistory broken;
        broken.owner_id = user_.id;
        broken.label = "Fremd";
        broken.snapshot = {{"format", "anders"}};
        save_record(session, broken);
        session.commit();
        auto res = post("/settings/history/" + std::to_string(broken.id) + "/restore", user_);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_NE(res->body.find("History-Snapshot passt nicht zu Zelmo Zavovez."),
                  std::string::npos);
    }
    // The one extra row is the broken entry itself; the refused restore added none.
    EXPECT_EQ(entries(user_).size(), before + 1);
    EXPECT_EQ(customer_names(user_), std::vector<std::string>{"Bleibt AG"});
}

TEST_P(HistoryPage, ListSearchAndDeletionOfOldEntries) {
    if (IsSkipped() || HasFatalFailure()) return;
    const auto old = entry("Vor Kunde bearbeiten: Uralt AG", "customers");
    // 400 days lies beyond the 365 days the page counts as old, so exactly one of user_'s four
    // entries is due for deletion.
    age(old, 400);
    const auto recent = entry("Vor Artikel bearbeiten: Tisch", "products");
    entry("Vor Produktauflagen ändern: OFF-1", "quotes");
    entry("Vor Kunde erstellen: Fremd", "customers", &other_);
    {
        auto session = db();
        create_pricing_history_snapshot(session, user_, "Vor Katalog zurücksetzen auf 01.01.2026",
                                        "catalog", "restore");
        session.commit();
    }

    auto page = get("/settings/history", user_);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_TRUE(shows(page, "Vor Artikel bearbeiten: Tisch"));
    EXPECT_FALSE(shows(page, "Fremd"));
    EXPECT_TRUE(shows(page, "1 Einträge sind älter als 365 Tage."));
    EXPECT_TRUE(
        shows(page, "/settings/history/" + std::to_string(recent.id) + "/restore/products"));

    struct Search {
        std::string query;
        std::vector<std::string> shown, hidden;
    };
    std::string today;
    {
        auto session = db();
        const auto stored = find_records<PricingHistory>(session, "id = :id", {{"id", recent.id}});
        // Taken from the stored row and formatted in UTC, so the search text matches the entry's
        // own date even if the test runs around midnight.
        today = time_text(*stored.front().created_at, "%d.%m.%Y", ClockZone::utc);
    }
    // The first search finds the catalogue entry by its displayed source, since its label lacks
    // that word; it also shows that case is ignored. The second shows that outer blanks are
    // dropped. The last one searches by date, which the entry moved back 400 days cannot match.
    for (const Search& s :
         {Search{"WIEDERHERSTELLUNG", {"Vor Katalog zurücksetzen"}, {"Tisch", "Uralt"}},
          Search{"  tisch ", {"Tisch"}, {"Uralt", "Vor Katalog"}},
          Search{"artikel", {"Tisch"}, {"Uralt"}}, Search{today, {"Tisch"}, {"Uralt"}}}) {
        SCOPED_TRACE(s.query);
        auto res = get("/settings/history?q=" + url_encode(s.query), user_);
        ASSERT_TRUE(res);
        for (const auto& text : s.shown) EXPECT_TRUE(shows(res, text)) << text;
        for (const auto& text : s.hidden) EXPECT_FALSE(shows(res, text)) << text;
    }
    EXPECT_TRUE(shows(get("/settings/history?restored_area=all", user_), "Gesamter Stand."));
    // An unknown area in the address must not produce a success message.
    EXPECT_FALSE(shows(get("/settings/history?restored_area=foo", user_), "Wiederhergestellt:"));

    auto res = post("/settings/history/delete-old", user_);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/settings/history");
    const auto left = entries(user_);
    // Four entries less the old one leaves three; the other owner's single entry stays.
    EXPECT_EQ(left.size(), 3u);
    for (const auto& e : left) EXPECT_NE(e.id, old.id);
    EXPECT_EQ(entries(other_).size(), 1u);
    // A second run finds nothing old and must still redirect as usual.
    res = post("/settings/history/delete-old", user_);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(entries(user_).size(), 3u);
}

// Names each run after its dialect, so a failure tells which database it came from.
INSTANTIATE_TEST_SUITE_P(Dialects, HistoryPage,
                         ::testing::Values(Dialect::sqlite, Dialect::postgresql),
                         [](const auto& info) { return std::string(dialect_name(info.param)); });

}  // namespace
