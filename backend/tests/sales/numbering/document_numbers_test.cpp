#include "app/sales/numbering/document_numbers.h"
#include "app/core/values/time_text.h"

#include <atomic>
#include <ctime>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/core/records/record_store.h"
#include "calculation/catalogue/calculation_db.h"

using namespace zelmo;
using namespace zelmo::core;
using namespace zelmo::sales;
using zelmo::calculation::testing::CalculationDb;

namespace {

std::string this_year() {
    // The year of new numbers: today in the business zone the backend installed.
    return std::to_string(static_cast<int>(core::local_today().year()));
}

TEST(NextNumberFrom, HighestSequencePlusOne) {
    struct Case {
        std::vector<std::string> numbers;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{}, "OFF-2026-0001"},
        {{"OFF-2026-0001", "OFF-2026-0002"}, "OFF-2026-0003"},
        // A gap is never filled; the highest counts, not the count.
        {{"OFF-2026-0001", "OFF-2026-0007"}, "OFF-2026-0008"},
        // Leading zeros are decimal, not octal.
        {{"OFF-2026-0500", "OFF-2026-0019"}, "OFF-2026-0501"},
        {{"OFF-2026-0000"}, "OFF-2026-0001"},
        // By value, not by text or length: leading zeros never make a number larger.
        {{"OFF-2026-00090", "OFF-2026-0100", "OFF-2026-099", "OFF-2026-000000"}, "OFF-2026-0101"},
        {{"OFF-2026-9999"}, "OFF-2026-10000"},
        {{"OFF-2026-10000", "OFF-2026-9999"}, "OFF-2026-10001"},
        // Foreign patterns do not count.
        {{"OFF-2026-0007b", "OFF-2026-12-1", "OFF-2026-", "OFF-2026- 12", "OFF-2026-0003"},
         "OFF-2026-0004"},
        // LIKE on SQLite ignores ASCII case; only the exact prefix counts.
        {{"off-2026-0050", "OFF-2026-0002"}, "OFF-2026-0003"},
        // A sequence beyond 64 bits still counts.
        {{"OFF-2026-99999999999999999999"}, "OFF-2026-100000000000000000000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(next_number_from(c.numbers, "OFF-2026-"), c.expected) << c.expected;
}

TEST(NextNumberFrom, LockKeysPerTable) {
    EXPECT_EQ(number_lock_type_key("zavovez_quotes"), 1);
    EXPECT_EQ(number_lock_type_key("zavovez_invoices"), 2);
    EXPECT_EQ(number_lock_type_key("zavovez_delivery_notes"), 3);
    EXPECT_EQ(number_lock_type_key("zavovez_work_orders"), 4);
    EXPECT_EQ(number_lock_type_key("zavovez_customers"), 0);
}

class Numbering : public CalculationDb {
  protected:
    template <class R>
    std::string next(const User& user, std::string_view prefix) {
        auto session = engine_->session(Intent::write);
        return next_number<R>(session, user, prefix);
    }
};

TEST_P(Numbering, PerOwnerTableAndYear) {
    const std::string year = this_year();
    const User other = add_user("other");
    save(Quote{.number = "OFF-" + year + "-0041"});
    save(Quote{.number = "OFF-2001-0900"});  // an earlier year does not count
    save(Quote{.owner_id = other.id, .number = "OFF-" + year + "-0500"});
    save(Invoice{.number = "RE-" + year + "-0003"});
    save(Invoice{.number = "RE-" + year + "-0003x"});

    EXPECT_EQ(next<Quote>(user_, "OFF"), "OFF-" + year + "-0042");
    EXPECT_EQ(next<Quote>(other, "OFF"), "OFF-" + year + "-0501");
    EXPECT_EQ(next<Invoice>(user_, "RE"), "RE-" + year + "-0004");
    EXPECT_EQ(next<WorkOrder>(user_, "AUF"), "AUF-" + year + "-0001");
    EXPECT_EQ(next<DeliveryNote>(user_, "LS"), "LS-" + year + "-0001");
    // A "%" or "_" in a prefix is no wildcard.
    save(Quote{.number = "OFFX" + year + "-0077"});
    EXPECT_EQ(next<Quote>(user_, "OF_"), "OF_-" + year + "-0001");
}

// The database hands over the largest numbers first; the highest sequence is found among
// them, or among all when none of them counts.
TEST_P(Numbering, TheHighestSequenceAmongManyNumbers) {
    const std::string year = this_year();
    struct Case {
        std::string name;
        std::vector<std::string> rests;  // after "OFF-<year>-"
        std::string expected;
    };
    std::vector<std::string> many;
    for (int i = 0; i < 150; ++i) many.push_back(fmt::format("{:04d}", i * 7));
    std::vector<std::string> foreign{"0005", "00000000000000000031"};
    for (int i = 0; i < 70; ++i) foreign.push_back(fmt::format("99999999{}x", i));
    const std::vector<Case> cases{
        {"by value, leading zeros and all", many, fmt::format("{:04d}", 149 * 7 + 1)},
        {"more longer foreign rests than are read first", foreign, "0032"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto session = engine_->session(Intent::write);
            session.execute("DELETE FROM " + engine_->table(record_table<Quote>().name) +
                                " WHERE owner_id = :o",
                            {{"o", user_.id}});
            for (const auto& rest : c.rests) {
                Quote quote{.owner_id = user_.id, .number = "OFF-" + year + "-" + rest};
                save_record(session, quote);
            }
            session.commit();
        }
        EXPECT_EQ(next<Quote>(user_, "OFF"), "OFF-" + year + "-" + c.expected);
    }
}

// On SQLite the numbers of parallel creations are kept apart by the write lock that a
// writing session holds from its first statement; a reading session holds none, so it may
// draw no number there.
TEST_P(Numbering, OnSqliteOnlyAWritingSessionDrawsANumber) {
    auto session = engine_->session(Intent::read);
    if (GetParam() == Dialect::sqlite) {
        EXPECT_THROW(next_number<Quote>(session, user_, "OFF"), std::logic_error);
    } else {
        EXPECT_EQ(next_number<Quote>(session, user_, "OFF"), "OFF-" + this_year() + "-0001");
    }
}

// Creations of one owner that run at the same time get distinct, consecutive numbers
// and none fails. On SQLite this rests on BEGIN IMMEDIATE alone: without it the writers
// meet as busy errors or draw the same number.
TEST_P(Numbering, ParallelCreationsNeverClash) {
    constexpr int COUNT = 50;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < COUNT; ++i) {
        threads.emplace_back([&, i] {
            try {
                auto session = engine_->session(Intent::write);
                with_number_retry(session, [&] {
                    Quote quote{.owner_id = user_.id, .title = fmt::format("Offerte {}", i)};
                    quote.number = next_number<Quote>(session, user_, "OFF");
                    save_record(session, quote);
                    session.commit();
                    return quote.id;
                });
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
                ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);

    auto session = engine_->session();
    std::set<std::string> numbers;
    for (const auto& quote :
         find_records<Quote>(session, "owner_id = :owner_id", {{"owner_id", user_.id}}))
        numbers.insert(quote.number);
    ASSERT_EQ(numbers.size(), static_cast<std::size_t>(COUNT));
    EXPECT_EQ(*numbers.begin(), "OFF-" + this_year() + "-0001");
    EXPECT_EQ(*numbers.rbegin(), fmt::format("OFF-{}-{:04d}", this_year(), COUNT));
}

// A clash that still reaches the unique index is retried once with a fresh number.
TEST_P(Numbering, RetryDrawsAFreshNumber) {
    const std::string year = this_year();
    auto session = engine_->session(Intent::write);
    int runs = 0;
    const std::string stored = with_number_retry(session, [&] {
        ++runs;
        Quote quote{.owner_id = user_.id};
        quote.number = next_number<Quote>(session, user_, "OFF");
        if (runs == 1) {
            // Another request took the number meanwhile.
            auto other = engine_->session(Intent::write);
            Quote winner{.owner_id = user_.id, .number = quote.number};
            // The drawing transaction ends first (on SQLite it holds the write lock),
            // then the winner stores the same number; the stale number is saved below.
            session.rollback();
            save_record(other, winner);
            other.commit();
        }
        save_record(session, quote);
        session.commit();
        return quote.number;
    });
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(stored, "OFF-" + year + "-0002");
}

ZELMO_BOTH_DIALECTS(Numbering);

}  // namespace
