// Quote numbers as the creating route draws them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "core/db/db_test_support.h"
#include "sales/quotes/quote_fixture.h"

namespace zelmo::sales::testing {
namespace {

// Turns a create response into the number that was stored: the id is read from the response, then
// the quote is loaded from the backend. A quote that cannot be found gives a readable placeholder,
// so the comparison fails with a clear text instead of dereferencing an empty optional.
std::string number_of(QuoteBackend& backend, const httplib::Result& res) {
    const auto quote = backend.quote(QuoteBackend::created_id(res));
    return quote ? quote->number : std::string("(keine Offerte)");
}

TEST(QuoteNumbering, NextNumberFromTheOwnersQuotesOfThisYear) {
    const std::string year = current_year();
    const std::string prefix = "OFF-" + year + "-";
    struct Case {
        std::string name;
        std::vector<std::string> own;
        std::vector<std::string> foreign;
        std::string expected;
    };
    // The highest number counts by value, not as text: "9999" sorts after "10000" as a string, yet
    // 10000 must follow 9999. In the last case 0007b, 12-1, the AUF number and the lower-case off
    // number all fail the pattern, so 0004 is the highest left and 0005 comes next.
    const std::vector<Case> cases = {
        {"first of the year", {}, {}, prefix + "0001"},
        {"last year's numbers do not count",
         {"OFF-" + std::to_string(std::stoi(year) - 1) + "-0042"},
         {},
         prefix + "0001"},
        {"a gap is never filled", {prefix + "0001", prefix + "0005"}, {}, prefix + "0006"},
        {"after 9999 comes 10000", {prefix + "9999"}, {}, prefix + "10000"},
        {"the highest, not the latest", {prefix + "0010", prefix + "0003"}, {}, prefix + "0011"},
        {"other owners never count", {prefix + "0002"}, {prefix + "0100"}, prefix + "0003"},
        {"foreign patterns are ignored",
         {prefix + "0004", prefix + "0007b", prefix + "12-1", "AUF-" + year + "-0050",
          "off-" + year + "-0060"},
         {},
         prefix + "0005"},
    };
    for (const auto& c : cases) {
        // A new backend for each case keeps the quotes of one case from raising the next number of
        // another.
        QuoteBackend backend;
        const auto user = backend.local_user();
        const auto other = backend.add_user("andere");
        for (const auto& number : c.own) backend.add_quote(user.id, number);
        for (const auto& number : c.foreign) backend.add_quote(other.id, number);
        auto res = backend.post("/quotes", {{"customer", "Muster AG"}});
        ASSERT_TRUE(res) << c.name;
        ASSERT_EQ(res->status, 303) << c.name << ": " << res->body;
        EXPECT_EQ(number_of(backend, res), c.expected) << c.name;
    }
}

TEST(QuoteNumbering, DeletingTheHighestGivesItsNumberAgain) {
    QuoteBackend backend;
    backend.local_user();
    const auto first = backend.post("/quotes", {{"customer", "A"}});
    const auto second = backend.post("/quotes", {{"customer", "B"}});
    const std::string number = number_of(backend, second);
    backend.post("/quotes/" + std::to_string(QuoteBackend::created_id(second)) + "/delete", {});
    // The number is derived from the quotes that still exist, so with 0002 deleted 0001 is the
    // highest and 0002 is drawn again.
    EXPECT_EQ(number_of(backend, backend.post("/quotes", {{"customer", "C"}})), number);
    EXPECT_NE(number_of(backend, first), number);
}

// Fifty creations of one owner at once: fifty consecutive numbers, never a server error.
void fifty_parallel_creations(QuoteBackend& backend, std::optional<RecordId> user_id) {
    constexpr int COUNT = 50;
    // Sized before the threads start and never resized, so each thread can write its own element
    // without a lock.
    std::vector<int> statuses(COUNT, 0);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < COUNT; ++i) {
        threads.emplace_back([&, i] {
            // Each thread reports in and then spins until all fifty have done so, which makes the
            // requests overlap instead of following the thread starts.
            ++ready;
            while (ready.load() < COUNT) std::this_thread::yield();
            auto res =
                backend.post("/quotes", {{"customer", "Parallel " + std::to_string(i)}}, user_id);
            statuses[i] = res ? res->status : -1;
        });
    }
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < COUNT; ++i) EXPECT_EQ(statuses[i], 303) << "request " << i;
    // The set drops duplicates, so a size of fifty proves the numbers distinct. It also sorts
    // them, and with four padded digits text order equals numeric order, so the loop below can
    // count up from 0001.
    std::set<std::string> numbers;
    for (const auto& quote : backend.quotes()) numbers.insert(quote.number);
    ASSERT_EQ(numbers.size(), static_cast<std::size_t>(COUNT));
    const std::string prefix = "OFF-" + current_year() + "-";
    int expected = 1;
    for (const auto& number : numbers) {
        char text[16];
        std::snprintf(text, sizeof text, "%04d", expected++);
        EXPECT_EQ(number, prefix + text);
    }
}

TEST(QuoteNumbering, FiftyParallelCreationsOnSqlite) {
    QuoteBackend backend;
    backend.local_user();
    fifty_parallel_creations(backend, std::nullopt);
}

TEST(QuoteNumbering, FiftyParallelCreationsOnPostgres) {
    ZELMO_REQUIRE_POSTGRES(url);
    // The unique schema name keeps this run's numbers apart from other data in the same database,
    // so counting can start at 0001.
    QuoteBackend backend({{"DATABASE_URL", url},
                          {"DB_SCHEMA", core::testing::unique_name("quote_numbers")},
                          {"DB_CREATE_SCHEMA", "1"},
                          {"SECRET_KEY", "quote numbering test secret"},
                          {"DATA_ENCRYPTION_KEY", "quote numbering data key"}});
    const auto user = backend.add_user("anna");
    fifty_parallel_creations(backend, user.id);
}

}  // namespace
}  // namespace zelmo::sales::testing
