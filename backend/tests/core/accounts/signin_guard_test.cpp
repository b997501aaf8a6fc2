// Tests of the sign-in limits, their stored counts, the client address and the password checks.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "app/core/accounts/account_startup.h"
#include "app/core/accounts/device_token.h"
#include "app/core/accounts/signin_guard.h"
#include "app/core/crypto/digest.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/db/startup.h"
#include "app/core/platform/logging.h"
#include "app/core/records/models.h"
#include "app/core/records/record_store.h"
#include "app/core/security/passwords.h"
#include "support/backend_server.h"

namespace zelmo::core::testing {
namespace {

using namespace std::chrono_literals;
using Clock = AttemptLimiter::Clock;

// The limiter gets its time from a lambda that holds a reference to this struct, so a change of
// now is seen at its next call and no test has to sleep. The start of 100 hours leaves a 900 s
// window before now still above zero.
struct FakeClock {
    Clock::time_point now = Clock::time_point(100h);
};

// ---- the limits, on a fixed clock ------------------------------------------------

struct Step {
    // no_verdict is an attempt that is admitted and then dropped with neither failed() nor
    // succeeded() called.
    enum class What { fails, succeeds, no_verdict, refused };
    What what;
    std::string name;
    std::string address;
    int retry_after;   // refused: the wait it tells
    std::string rule;  // refused: which rule
    // Counted from the step before, not from the start of the scenario: advances of 1, 2 and 4 put
    // the last step at 7 s.
    int advance;       // seconds the clock moves before the step
};
using W = Step::What;
constexpr const char* HOME = "192.0.2.1";

// advance comes before address, so a failure from another address has to give the 0 as well.
Step fails(const std::string& name, int advance = 0, const std::string& address = HOME) {
    return {W::fails, name, address, 0, "", advance};
}
Step succeeds(const std::string& name) { return {W::succeeds, name, HOME, 0, "", 0}; }
Step no_verdict(const std::string& name) { return {W::no_verdict, name, HOME, 0, "", 0}; }
// A refusal is tried from HOME only; the fields retry_after and rule are compared in this kind of
// step and ignored in the others.
Step refused(const std::string& name, int retry_after, const std::string& rule, int advance = 0) {
    return {W::refused, name, HOME, retry_after, rule, advance};
}

// The steps of one scenario share a limiter and a clock, so their order matters; nothing carries
// over to the next scenario.
struct Scenario {
    std::string title;
    AttemptRule name_rule;
    AttemptRule address_rule;
    std::vector<Step> steps;
};

// The copies include the advance: five copies of a step with advance 2 would move the clock by 10
// s in all.
std::vector<Step> times(int count, const Step& step) { return std::vector<Step>(count, step); }

// Joins the groups in the order given; a single step goes in as a group of its own, in braces.
std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(AttemptLimits, FailuresOfANameOrAnAddressLeadToGrowingWaits) {
    // The four values are the failures allowed, the window, the first wait and the longest wait.
    // With 5 allowed, the fifth failure starts the wait and the sixth attempt meets it.
    const AttemptRule name{5, 900s, 1s, 900s};
    // Eight is reached by 5 + 3 failures of two names, or by 4 + 4 of one name with a success
    // between, while no name is at its own limit at the moment the address is refused.
    const AttemptRule address{8, 900s, 1s, 900s};
    // High enough that no scenario reaches it, so a refusal there can come from the other rule
    // only.
    const AttemptRule loose{50, 900s, 1s, 900s};
    // In the first scenario five failures at 0 s give a wait of 1 s; failing at 1 s gives 2 s,
    // failing at 3 s gives 4 s, and one second later 3 s are left. Refused steps add no failure,
    // or the waits would grow faster. In the fourth, the failure 901 s later lies beyond the wait
    // of 1 s and the window of 900 s, so it counts as the first of five and the wait is 1 s again,
    // not 2 s. In the sixth the waits run 1, 2, 4, 4, 4.
    const std::vector<Scenario> scenarios = {
        {"the sixth attempt of a name waits, each further failure doubles the wait", name, loose,
         join({times(5, fails("chef")),
               {refused("chef", 1, "name"), fails("chef", 1), refused("chef", 2, "name"),
                fails("chef", 2), refused("chef", 4, "name"), refused("chef", 3, "name", 1)}})},
        {"another name from the same address meets the address rule only", name, address,
         join({times(5, fails("chef")),
               {refused("chef", 1, "name")},
               times(3, fails("anna")),
               {refused("anna", 1, "address"), fails("anna", 0, "198.51.100.4")}})},
        {"a success clears the name's count, not the address's", name, address,
         join({times(4, fails("chef")),
               {succeeds("chef")},
               times(4, fails("chef")),
               {refused("chef", 1, "address")}})},
        {"a name quiet for a whole window after its wait is forgotten", name, loose,
         join({times(5, fails("chef")),
               {refused("chef", 1, "name"), fails("chef", 901)},
               times(3, fails("chef")),
               {fails("chef"), refused("chef", 1, "name")}})},
        {"attempts without a verdict count nothing", name, address,
         join({times(12, no_verdict("chef")), times(4, fails("chef")), {succeeds("chef")}})},
        {"the wait stops growing at the longest wait",
         {1, 900s, 1s, 4s},
         loose,
         {fails("chef"), refused("chef", 1, "name"), fails("chef", 1), refused("chef", 2, "name"),
          fails("chef", 2), fails("chef", 4), refused("chef", 4, "name"), fails("chef", 4),
          refused("chef", 4, "name")}},
        {"the callback's failures have no name and meet the address rule",
         name,
         {3, 900s, 1s, 900s},
         {fails(""), fails(""), fails(""), refused("", 1, "address")}},
    };
    for (const auto& scenario : scenarios) {
        // Declared before the limiter, whose lambda refers to it, so that it is destroyed after
        // it.
        FakeClock clock;
        // The 100 is the number of keys a rule may keep; the scenarios use two names at most, so
        // no count is pushed out.
        AttemptLimiter limiter(scenario.name_rule, scenario.address_rule, 100,
                               [&clock] { return clock.now; });
        int index = 0;
        for (const auto& step : scenario.steps) {
            ++index;
            // Must come before begin(), which judges the attempt by the time it reads then.
            clock.now += std::chrono::seconds(step.advance);
            // A step without a name passes no name at all rather than an empty one, so that only
            // the address rule applies.
            const auto name =
                step.name.empty() ? std::optional<std::string>() : std::optional(step.name);
            // The outcome owns the attempt until the end of this turn of the loop. A no_verdict
            // step does nothing more with it, and its destruction ends the attempt.
            auto outcome = limiter.begin(name, step.address);
            const std::string where = scenario.title + ", step " + std::to_string(index);
            if (step.what == W::refused) {
                const auto* refused = std::get_if<AttemptLimiter::Refusal>(&outcome);
                // ASSERT leaves the whole test here, so the pointer is not null below; later
                // scenarios are then not run.
                ASSERT_NE(refused, nullptr) << where;
                EXPECT_EQ(refused->retry_after, std::chrono::seconds(step.retry_after)) << where;
                EXPECT_EQ(refused->rule, step.rule) << where;
                continue;
            }
            auto* attempt = std::get_if<AttemptLimiter::Attempt>(&outcome);
            ASSERT_NE(attempt, nullptr) << where << ": refused";
            if (step.what == W::fails) attempt->failed();
            if (step.what == W::succeeds) attempt->succeeded();
        }
    }
}

// Five checks are held open with no verdict, so the sixth is refused although not one failure has
// been counted.
TEST(AttemptLimits, ChecksInProgressCountSoParallelAttemptsCannotPassTheLimitTogether) {
    FakeClock clock;
    AttemptLimiter limiter({5, 900s, 1s, 900s}, {50, 900s, 1s, 900s}, 100,
                           [&clock] { return clock.now; });
    std::vector<AttemptLimiter::Attempt> running;
    for (int i = 0; i < 5; ++i) {
        auto outcome = limiter.begin("chef", "192.0.2.1");
        ASSERT_TRUE(std::holds_alternative<AttemptLimiter::Attempt>(outcome)) << i;
        // Without the move the attempt would end with outcome at each turn, and there would never
        // be five in progress. The emptied outcome must not give the place back when it is
        // destroyed.
        running.push_back(std::move(std::get<AttemptLimiter::Attempt>(outcome)));
    }
    auto sixth = limiter.begin("chef", "192.0.2.1");
    ASSERT_TRUE(std::holds_alternative<AttemptLimiter::Refusal>(sixth));
    // A refusal caused by checks in progress alone is not marked as the start of a burst.
    EXPECT_FALSE(std::get<AttemptLimiter::Refusal>(sixth).first_of_burst);
    running.clear();  // ended without a verdict
    EXPECT_TRUE(
        std::holds_alternative<AttemptLimiter::Attempt>(limiter.begin("chef", "192.0.2.1")));
    // The attempt admitted just above was a temporary and has already ended, so it is not counted
    // here either.
    EXPECT_EQ(limiter.size(), 0u);  // nothing is kept of attempts that ended without a failure
}

TEST(AttemptLimits, OnlyTheFirstRefusalOfABurstIsToldAndTheOldestKeysGoFirst) {
    FakeClock clock;
    // One failure is enough for a wait, the first wait is 10 s, and a rule keeps three keys.
    AttemptLimiter limiter({1, 900s, 10s, 900s}, {50, 900s, 1s, 900s}, 3,
                           [&clock] { return clock.now; });
    // ASSERT inside a lambda returns from the lambda only; the test itself goes on after a failure
    // here.
    auto fail = [&](const std::string& name, const std::string& address) {
        auto outcome = limiter.begin(name, address);
        ASSERT_TRUE(std::holds_alternative<AttemptLimiter::Attempt>(outcome)) << name;
        std::get<AttemptLimiter::Attempt>(outcome).failed();
    };
    // Returns a value, so it must use EXPECT: ASSERT needs a function returning void. The second
    // check keeps std::get from throwing when the attempt was admitted.
    auto told = [&](const std::string& name, const std::string& address) {
        auto outcome = limiter.begin(name, address);
        EXPECT_TRUE(std::holds_alternative<AttemptLimiter::Refusal>(outcome)) << name;
        return std::holds_alternative<AttemptLimiter::Refusal>(outcome) &&
               std::get<AttemptLimiter::Refusal>(outcome).first_of_burst;
    };
    fail("n1", "192.0.2.1");
    EXPECT_TRUE(told("n1", "192.0.2.1"));
    EXPECT_FALSE(told("n1", "192.0.2.1"));
    // Exactly the first wait, after which the name is admitted again. Its second failure starts a
    // wait of 20 s.
    clock.now += 10s;
    fail("n1", "192.0.2.1");
    EXPECT_TRUE(told("n1", "192.0.2.1"));  // a new wait is a new burst

    // At most three keys per rule: a fourth name pushes the least recently used out.
    fail("n2", "192.0.2.2");
    fail("n3", "192.0.2.3");
    // The names in order of use are n1, n2, n3, n4. With room for three, n1 goes, and so does its
    // address under the address rule.
    fail("n4", "192.0.2.4");
    auto refused = [&](const std::string& name, const std::string& address) {
        return std::holds_alternative<AttemptLimiter::Refusal>(limiter.begin(name, address));
    };
    EXPECT_TRUE(refused("n4", "192.0.2.4"));
    EXPECT_TRUE(refused("n3", "192.0.2.3"));
    // The clock has not moved since the 20 s wait of n1 began, so being admitted shows that its
    // count is gone and not that the wait is over.
    EXPECT_TRUE(std::holds_alternative<AttemptLimiter::Attempt>(limiter.begin("n1", "192.0.2.1")));
    // Three keys for each of the two rules.
    EXPECT_LE(limiter.size(), 6u);
}

// ---- the counts in the database ---------------------------------------------------

// A fresh folder in memory where there is one (removed with its contents): the flood
// below commits 20,000 times, and on a shared disk each SQLite commit waits for the disk.
class MemoryDir {
  public:
    MemoryDir() {
        const std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                               ? std::filesystem::path("/dev/shm")
                                               : std::filesystem::temp_directory_path();
        // mkdtemp writes the final name over the six X in place, so it needs a writable string and
        // not a constant.
        std::string pattern = (base / "zelmo-counts-XXXXXX").string();
        // When the constructor throws, the destructor does not run, so no attempt is made to
        // remove a folder that was not created.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~MemoryDir() {
        // With an error code remove_all reports a failure instead of throwing, which in a
        // destructor would end the program.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would remove the folder while the other object still uses it.
    MemoryDir(const MemoryDir&) = delete;
    MemoryDir& operator=(const MemoryDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Each test runs once per database. Every limiter a test makes reads the one clock_ and counts in
// the one database, so several limiters behave like several processes at the same moment.
class SignInCounts : public ::testing::TestWithParam<Dialect> {
  protected:
    void SetUp() override {
        // The stored name keys depend on the data key, so it has to be installed before any count
        // is written.
        install_data_key(TEST_KEY_TEXT);
        auto settings = dialect_test_settings(GetParam(), dir_.path(), "signin_counts");
        if (!settings) {
            ZELMO_POSTGRES_MISSING();
            return;
        }
        settings_ = *settings;
        engine_ = Engine::create(settings_);
        // Runs before each test, so the once-only steps of the account start are already done when
        // a test body begins.
        startup_event(*engine_, settings_, web_startup(), account_steps());
    }
    static StartupHooks account_steps() {
        StartupHooks hooks;
        add_account_startup_steps(hooks);
        return hooks;
    }
    static StartupSettings web_startup() {
        StartupSettings startup;
        startup.desktop_mode = false;
        return startup;
    }
    // One process's limiter on the test's clock.
    std::unique_ptr<AttemptLimiter> limiter(int name_limit = 5) {
        return std::make_unique<AttemptLimiter>(AttemptRule{name_limit, 900s, 1s, 900s},
                                                AttemptRule{50, 900s, 1s, 900s}, 100,
                                                [this] { return clock_.now; });
    }
    // Passing an engine is what sends the counts to the database. A null engine means the
    // fixture's own; a test of a second process passes another.
    std::variant<AttemptLimiter::Attempt, AttemptLimiter::Refusal> begin(
        AttemptLimiter& limiter, const std::string& name, const std::string& address = HOME,
        Engine* engine = nullptr) {
        return limiter.begin(name, address, std::nullopt, engine ? engine : engine_.get());
    }
    // One wrong password; false when the attempt was refused.
    bool fail(AttemptLimiter& limiter, const std::string& name, const std::string& address = HOME,
              Engine* engine = nullptr) {
        // The outcome must stay alive until failed() has been called on the attempt inside it.
        auto outcome = begin(limiter, name, address, engine);
        auto* attempt = std::get_if<AttemptLimiter::Attempt>(&outcome);
        if (attempt == nullptr) return false;
        attempt->failed();
        return true;
    }
    // Opens a session of its own, so it sees what was committed. The column order is fixed for the
    // tests: text(1) is the key. The condition goes into the SQL as it stands.
    std::vector<SqlRow> rows(const std::string& condition = "1 = 1") {
        DbSession session = engine_->session();
        return session.query("SELECT rule, key, failures FROM " +
                             engine_->table("zavovez_signin_attempts") + " WHERE " + condition);
    }

    // Declared first and therefore destroyed last: the engine lets go of its files before the
    // folder is removed.
    MemoryDir dir_;
    DatabaseSettings settings_;
    std::shared_ptr<Engine> engine_;
    FakeClock clock_;
};

TEST_P(SignInCounts, ASuccessClearsTheNamesFailuresAndNotTheAddresses) {
    auto counts = limiter();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(fail(*counts, "chef")) << i;
    {
        // The block ends the attempt before the next failures are counted.
        auto outcome = begin(*counts, "chef");
        ASSERT_TRUE(std::holds_alternative<AttemptLimiter::Attempt>(outcome));
        std::get<AttemptLimiter::Attempt>(outcome).succeeded();
    }
    // Four more failures are admitted: the count began again at the success.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(fail(*counts, "chef", "192.0.2.2")) << i;
    EXPECT_EQ(rows("rule = 'address' AND key = '192.0.2.1' AND failures = 4").size(), 1u)
        << "the address keeps its four";
    // The fifth failure since the success is still admitted; only the attempt after it waits. The
    // new address shows that the count follows the name.
    ASSERT_TRUE(fail(*counts, "chef", "192.0.2.3"));
    auto refused = begin(*counts, "chef", "192.0.2.4");
    ASSERT_TRUE(std::holds_alternative<AttemptLimiter::Refusal>(refused));
    // Five and not nine: the four failures before the success are gone.
    EXPECT_EQ(std::get<AttemptLimiter::Refusal>(refused).failures, 5);
}

// A check whose process never came back (it ended in the middle) holds the name for two
// minutes at most.
TEST_P(SignInCounts, AChecksInProgressStopCountingAfterTwoMinutes) {
    auto counts = limiter();
    // The attempts stay alive to the end of the test, so only the passing of time can free their
    // places.
    std::vector<AttemptLimiter::Attempt> running;
    for (int i = 0; i < 5; ++i) {
        auto outcome = begin(*counts, "chef");
        ASSERT_TRUE(std::holds_alternative<AttemptLimiter::Attempt>(outcome)) << i;
        running.push_back(std::move(std::get<AttemptLimiter::Attempt>(outcome)));
    }
    // The steps add up: after 120 s the five still count, and the one second added below, 121 s in
    // all, frees them.
    for (const auto advance : {0s, 120s}) {
        clock_.now += advance;
        EXPECT_TRUE(std::holds_alternative<AttemptLimiter::Refusal>(begin(*counts, "chef")))
            << advance.count() << " s";
    }
    clock_.now += 1s;
    EXPECT_TRUE(std::holds_alternative<AttemptLimiter::Attempt>(begin(*counts, "chef")));
}

// The counts are rows of the database: another process (engine and limiter of its own)
// and a restart find them, and they name the user only by the keyed digest.
TEST_P(SignInCounts, TheCountsSurviveARestartAndNameTheUserByAKeyedDigest) {
    {
        auto first = limiter();
        // The first limiter is destroyed at the end of this block, so nothing it held in memory
        // can help the next one.
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(fail(*first, "chef")) << i;
    }
    auto restarted_engine = Engine::create(settings_);
    auto restarted = limiter();
    // An address not used before, so only the name's stored count can refuse the attempt.
    auto outcome = begin(*restarted, "chef", "198.51.100.1", restarted_engine.get());
    ASSERT_TRUE(std::holds_alternative<AttemptLimiter::Refusal>(outcome));
    EXPECT_EQ(std::get<AttemptLimiter::Refusal>(outcome).rule, "name");

    const auto stored = rows("rule = 'name'");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].text(1), signin_name_key("chef"));
    // The length of a 256-bit digest written in hexadecimal.
    EXPECT_EQ(stored[0].text(1)->size(), 64u);
    // Goes over the rows of both rules, so an address row may not contain the name either.
    for (const auto& row : rows()) {
        EXPECT_NE(row.text(1), sha256_hex("chef"));
        EXPECT_EQ(row.text(1)->find("chef"), std::string::npos);
    }
    // Another data key gives another key (as it gives other name keys of customers).
    install_data_key("another test data key");
    EXPECT_NE(signin_name_key("chef"), stored[0].text(1));
    // The data key holds for the whole process, so it must be put back for the tests that follow.
    // The check above is an EXPECT, so this line is reached even when it fails.
    install_data_key(TEST_KEY_TEXT);
}

// A flood of new names, each failing once from an address of its own, pushes no name's
// count out: the owner's name still has its five failures after 10,100 others (580 s),
// and the next failure makes a longer wait. A whole window later the rows are gone.
TEST_P(SignInCounts, AFloodOfOtherNamesLeavesTheOwnersCountAndItsRowsExpire) {
    auto counts = limiter();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(fail(*counts, "chef")) << i;
    ASSERT_TRUE(std::holds_alternative<AttemptLimiter::Refusal>(begin(*counts, "chef")));

    // A fixed seed gives the same names in every run. Should a number come twice, that name has
    // two failures, still below its limit of five.
    std::mt19937 random(54);
    int refused = 0;
    for (int i = 0; i < 10100; ++i) {
        // 10,100 steps of 57 ms are 575.7 s, inside the window of 900 s, so none of the counts
        // expires during the flood.
        clock_.now += 57ms;
        // Writes i into the last three parts of the address: 300 is 256 + 44 and gives 127.0.1.44.
        const std::string address = "127." + std::to_string((i >> 16) & 255) + "." +
                                    std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
        if (!fail(*counts, "zufall-" + std::to_string(random()), address)) ++refused;
    }
    EXPECT_EQ(refused, 0) << "every name of the flood passes both limits";
    // Each failure leaves a row for its name and one for its address, about 20,200 in all. The
    // limiter's 100 keys do not bound the rows in the database.
    EXPECT_GT(rows().size(), 10000u) << "the flood's counts are kept for their window";

    ASSERT_TRUE(fail(*counts, "chef", "198.51.100.1")) << "the first wait is over";
    auto outcome = begin(*counts, "chef", "198.51.100.2");
    ASSERT_TRUE(std::holds_alternative<AttemptLimiter::Refusal>(outcome));
    EXPECT_EQ(std::get<AttemptLimiter::Refusal>(outcome).failures, 6);
    // The sixth failure doubles the first wait of 1 s; had the count been lost, the attempt would
    // have been admitted.
    EXPECT_EQ(std::get<AttemptLimiter::Refusal>(outcome).retry_after, 2s);

    // Longer than the 2 s wait and the 900 s window together. Expired rows go when an attempt
    // begins, hence the one of anna; it ends without a verdict and leaves no row itself.
    clock_.now += 1000s;
    { auto quiet = begin(*counts, "anna", "198.51.100.3"); }
    EXPECT_TRUE(rows().empty()) << rows().size() << " rows left";
}

// Rows of an older version, which kept the plain SHA-256 of the name, go at the next
// start; a known browser's row stays.
TEST_P(SignInCounts, TheStartDropsCountsOfUnkeyedNamesOnce) {
    {
        DbSession session = engine_->session(Intent::write);
        const std::string table = engine_->table("zavovez_signin_attempts");
        // last_failure is kept in seconds since the clock's epoch. It is taken from the test's
        // clock, so the rows are fresh and cannot vanish merely by age.
        const double now = std::chrono::duration<double>(clock_.now.time_since_epoch()).count();
        for (const std::string& key : {sha256_hex("chef"), std::string("device ") + "0f0f"})
            session.execute("INSERT INTO " + table +
                                " (rule, key, failures, last_failure) VALUES ('name', :key, 9, "
                                ":now)",
                            {{"key", key}, {"now", now}});
        // The start in SetUp has set this mark already; with the mark in place the next start
        // would skip the clean-up.
        session.execute("DELETE FROM " + engine_->table("zavovez_upkeep_marks") +
                        " WHERE name = 'signin_name_keys'");
        // Committed, and the session closed with the block, before the start opens its own.
        session.commit();
    }
    startup_event(*engine_, settings_, web_startup(), account_steps());
    const auto left = rows();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].text(1), "device 0f0f");
    // Once: a second start keeps what the new version stored.
    auto counts = limiter();
    ASSERT_TRUE(fail(*counts, "chef"));
    startup_event(*engine_, settings_, web_startup(), account_steps());
    // The device row, and the name row and address row of chef's one failure.
    EXPECT_EQ(rows().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Databases, SignInCounts,
                         ::testing::Values(Dialect::sqlite, Dialect::postgresql),
                         [](const auto& info) {
                             // The names become part of the test names, where GoogleTest allows
                             // letters, digits and underscores.
                             return std::string(info.param == Dialect::sqlite ? "SQLite"
                                                                              : "PostgreSQL");
                         });

// ---- the client address -----------------------------------------------------------

TEST(ClientAddress, TheForwardedAddressCountsOnlyFromATrustedProxy) {
    struct Case {
        std::string title, peer;
        std::vector<std::string> trusted;
        std::vector<std::string> forwarded;  // X-Forwarded-For headers in order
        std::string expected;
    };
    const std::vector<std::string> local = {"127.0.0.1"};
    const std::vector<Case> cases = {
        {"no trusted proxies: the peer", "203.0.113.5", {}, {"198.51.100.7"}, "203.0.113.5"},
        {"from the proxy", "127.0.0.1", local, {"198.51.100.7"}, "198.51.100.7"},
        {"from the proxy, nothing forwarded", "127.0.0.1", local, {}, "127.0.0.1"},
        {"a peer that is no proxy", "192.0.2.9", local, {"198.51.100.7"}, "192.0.2.9"},
        {"a client's own item before the proxies' is not believed",
         "127.0.0.1",
         {"127.0.0.1", "10.0.0.2"},
         {"6.6.6.6, 198.51.100.7, 10.0.0.2"},
         "198.51.100.7"},
        {"two headers read as one list",
         "127.0.0.1",
         local,
         {"6.6.6.6", " 198.51.100.7 "},
         "198.51.100.7"},
        {"an empty last item: the proxy itself",
         "127.0.0.1",
         local,
         {"198.51.100.7, "},
         "127.0.0.1"},
        {"only proxies", "127.0.0.1", local, {"127.0.0.1"}, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        Request request;
        request.remote_address = c.peer;
        for (const auto& value : c.forwarded)
            request.headers.emplace_back("X-Forwarded-For", value);
        EXPECT_EQ(client_address(request, c.trusted), c.expected) << c.title;
    }
}

// ---- the password threads ---------------------------------------------------------

TEST(PasswordChecks, RunOnAtMostTheirThreadsAndRefuseWhenTooManyWait) {
    {
        // The first two jobs hold their threads until the other ten wait in line, so a
        // pool that ran a third job beside them would show it at once.
        PasswordCheckPool pool(2, 100, 60s);
        // running counts the jobs inside the pool now, most keeps the highest value seen, started
        // numbers them in the order they begin.
        std::atomic<int> running{0}, most{0}, started{0};
        std::atomic<bool> lined_up{false};
        std::vector<std::thread> callers;
        std::atomic<int> answered{0};
        for (int i = 0; i < 12; ++i) {
            // run() blocks its caller until the job is answered or refused, so twelve jobs in line
            // need twelve threads.
            callers.emplace_back([&] {
                auto result = pool.run<bool>([&] {
                    const int now = ++running;
                    int seen = most.load();
                    // A failed exchange loads the current value into seen, so the loop ends once
                    // most is at least now, whichever thread wrote it.
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                    if (++started <= 2) {
                        // Whichever of the two sees the line full first lets both go.
                        const auto until = std::chrono::steady_clock::now() + 30s;
                        // A third job running beside the two also ends the hold, so a wrong pool
                        // fails the check of most below instead of using up the 30 s.
                        while (!lined_up && running <= 2 &&
                               std::chrono::steady_clock::now() < until) {
                            // Twelve callers less two running leaves ten. A call without a lane
                            // waits in the unknown one.
                            if (started >= 2 &&
                                pool.waiting(PasswordCheckPool::Lane::unknown) == 10)
                                lined_up = true;
                            std::this_thread::yield();
                        }
                    }
                    --running;
                    return true;
                });
                // A refused call returns no value, which does not compare equal to true.
                if (result == true) ++answered;
            });
        }
        for (auto& caller : callers) caller.join();
        EXPECT_EQ(answered, 12);
        EXPECT_EQ(most, 2);
    }
    {
        // One thread, two may wait: a fourth caller is refused at once; a job that has not
        // started within the wait is refused and never runs.
        PasswordCheckPool pool(1, 2, 300ms);
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
        std::atomic<bool> started{false};
        std::thread blocker([&] {
            pool.run<bool>([&] {
                // Set from inside the job, so the test goes on only when the pool's single thread
                // is really taken.
                started = true;
                std::unique_lock lock(mutex);
                opened.wait(lock, [&] { return open; });
                return true;
            });
        });
        while (!started) std::this_thread::yield();
        std::atomic<int> late_runs{0};
        std::optional<bool> second, third;
        std::thread b([&] { second = pool.run<bool>([&] { return ++late_runs, true; }); });
        std::thread c([&] { third = pool.run<bool>([&] { return ++late_runs, true; }); });
        // Both wait in the line (each for at most its 300 ms): the line is full.
        const auto waited_from = std::chrono::steady_clock::now();
        // The limit of 10 s keeps the test from hanging if the two never stand in line together.
        while (pool.waiting(PasswordCheckPool::Lane::unknown) < 2 &&
               std::chrono::steady_clock::now() - waited_from < 10s)
            std::this_thread::yield();
        EXPECT_TRUE(pool.full(PasswordCheckPool::Lane::unknown));
        const auto before = std::chrono::steady_clock::now();
        EXPECT_FALSE(pool.run<bool>([] { return true; }).has_value());
        // Far below the 300 ms a waiting caller would take, so the refusal came from the full line
        // and not from the end of a wait.
        EXPECT_LT(std::chrono::steady_clock::now() - before, 50ms);
        // Both calls return while the blocker still holds the thread, so they can only have run
        // out of time.
        b.join();
        c.join();
        EXPECT_FALSE(second.has_value());
        EXPECT_FALSE(third.has_value());
        {
            // Changed under the mutex, so the blocker cannot miss it between testing open and
            // going to sleep.
            std::lock_guard lock(mutex);
            open = true;
        }
        opened.notify_all();
        blocker.join();
        EXPECT_EQ(late_runs, 0);
        // An exception thrown in a job reaches the caller of run(), and the pool still takes work
        // after the refusals above.
        EXPECT_THROW(pool.run<bool>([]() -> bool { throw std::runtime_error("kaputt"); }),
                     std::runtime_error);
    }
    // The number may differ from machine to machine, so only its bounds are checked.
    EXPECT_GE(PasswordCheckPool::default_threads(), 1u);
    EXPECT_LE(PasswordCheckPool::default_threads(), 2u);
}

// A known browser's check goes before every waiting check of unknown names, and a full
// line of those never refuses it.
TEST(PasswordChecks, AKnownBrowsersCheckGoesBeforeTheWaitingChecksOfUnknownNames) {
    using Lane = PasswordCheckPool::Lane;
    PasswordCheckPool pool(1, 2, 60s);
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::atomic<bool> started{false};
    std::vector<std::string> order;  // under mutex
    std::thread blocker([&] {
        pool.run<bool>([&] {
            started = true;
            std::unique_lock lock(mutex);
            opened.wait(lock, [&] { return open; });
            return true;
        });
    });
    while (!started) std::this_thread::yield();
    // The name is copied into the job, while mutex and order are used by reference and must
    // outlive it. The blocker gives the mutex up while it waits.
    auto job = [&](std::string what) {
        return std::function<bool()>([&, what] {
            std::lock_guard lock(mutex);
            order.push_back(what);
            return true;
        });
    };
    std::vector<std::thread> callers;
    std::atomic<int> unknown_answered{0};
    for (int i = 0; i < 2; ++i) {
        callers.emplace_back([&] {
            // The empty second argument gives no arrival time; in the guard's test below it is the
            // moment the request came in.
            if (pool.run<bool>(job("unbekannt"), {}, Lane::unknown) == true) ++unknown_answered;
        });
    }
    while (pool.waiting(Lane::unknown) < 2) std::this_thread::yield();
    // The line of two is full, so this job is refused and must not show up in order.
    EXPECT_FALSE(pool.run<bool>(job("zu viel"), {}, Lane::unknown).has_value());
    std::optional<bool> known;
    callers.emplace_back([&] { known = pool.run<bool>(job("bekannt"), {}, Lane::known); });
    while (pool.waiting(Lane::known) < 1) std::this_thread::yield();
    {
        std::lock_guard lock(mutex);
        open = true;
    }
    opened.notify_all();
    blocker.join();
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(known, true);
    EXPECT_EQ(unknown_answered, 2);
    // The known browser's job came last and ran first. The list is read without the mutex because
    // all threads have been joined.
    EXPECT_EQ(order, (std::vector<std::string>{"bekannt", "unbekannt", "unbekannt"}));
}

TEST(SignInGuardDefaults, APasswordCheckWaitsAtMostThreeSecondsFromTheRequestsArrival) {
    SignInGuard guard(Settings{}, "guard test secret");
    struct Age {
        std::chrono::milliseconds age;
        bool checked;
    };
    for (const Age& c :
         {Age{0ms, true}, Age{2500ms, true}, Age{3100ms, false}, Age{10000ms, false}}) {
        // An arrival in the past takes the place of a real wait. The pool is idle, so nothing but
        // the age can refuse the check: 2500 ms is under the three seconds, 3100 ms over.
        const auto arrived = std::chrono::steady_clock::now() - c.age;
        const auto result = guard.checks.run<bool>([] { return true; }, arrived);
        EXPECT_EQ(result.has_value(), c.checked) << c.age.count() << " ms";
    }
}

TEST(SignInGuardDefaults, TheLogNamesAUserByAKeyedDigest) {
    // The first argument is the secret of the digest: the same name under two secrets gives two
    // values, and neither is the start of the plain SHA-256.
    EXPECT_EQ(hashed_user_name("eins", "chef").size(), 16u);
    EXPECT_NE(hashed_user_name("eins", "chef"), hashed_user_name("zwei", "chef"));
    EXPECT_NE(hashed_user_name("eins", "chef"), sha256_hex("chef").substr(0, 16));
}

}  // namespace
}  // namespace zelmo::core::testing
