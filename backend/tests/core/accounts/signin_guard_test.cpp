#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/core/accounts/signin_guard.h"
#include "app/core/crypto/digest.h"
#include "app/core/platform/logging.h"
#include "app/core/records/models.h"
#include "app/core/records/record_store.h"
#include "app/core/security/passwords.h"
#include "support/backend_server.h"

namespace zelmo::core::testing {
namespace {

using namespace std::chrono_literals;
using Clock = AttemptLimiter::Clock;

struct FakeClock {
    Clock::time_point now = Clock::time_point(100h);
};

// ---- the limits, on a fixed clock ------------------------------------------------

struct Step {
    enum class What { fails, succeeds, no_verdict, refused };
    What what;
    std::string name;
    std::string address;
    int retry_after;   // refused: the wait it tells
    std::string rule;  // refused: which rule
    int advance;       // seconds the clock moves before the step
};
using W = Step::What;
constexpr const char* HOME = "192.0.2.1";

Step fails(const std::string& name, int advance = 0, const std::string& address = HOME) {
    return {W::fails, name, address, 0, "", advance};
}
Step succeeds(const std::string& name) { return {W::succeeds, name, HOME, 0, "", 0}; }
Step no_verdict(const std::string& name) { return {W::no_verdict, name, HOME, 0, "", 0}; }
Step refused(const std::string& name, int retry_after, const std::string& rule, int advance = 0) {
    return {W::refused, name, HOME, retry_after, rule, advance};
}

struct Scenario {
    std::string title;
    AttemptRule name_rule;
    AttemptRule address_rule;
    std::vector<Step> steps;
};

std::vector<Step> times(int count, const Step& step) { return std::vector<Step>(count, step); }

std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(AttemptLimits, FailuresOfANameOrAnAddressLeadToGrowingWaits) {
    const AttemptRule name{5, 900s, 1s, 900s};
    const AttemptRule address{8, 900s, 1s, 900s};
    const AttemptRule loose{50, 900s, 1s, 900s};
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
        FakeClock clock;
        AttemptLimiter limiter(scenario.name_rule, scenario.address_rule, 100,
                               [&clock] { return clock.now; });
        int index = 0;
        for (const auto& step : scenario.steps) {
            ++index;
            clock.now += std::chrono::seconds(step.advance);
            const auto name =
                step.name.empty() ? std::optional<std::string>() : std::optional(step.name);
            auto outcome = limiter.begin(name, step.address);
            const std::string where = scenario.title + ", step " + std::to_string(index);
            if (step.what == W::refused) {
                const auto* refused = std::get_if<AttemptLimiter::Refusal>(&outcome);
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

TEST(AttemptLimits, ChecksInProgressCountSoParallelAttemptsCannotPassTheLimitTogether) {
    FakeClock clock;
    AttemptLimiter limiter({5, 900s, 1s, 900s}, {50, 900s, 1s, 900s}, 100,
                           [&clock] { return clock.now; });
    std::vector<AttemptLimiter::Attempt> running;
    for (int i = 0; i < 5; ++i) {
        auto outcome = limiter.begin("chef", "192.0.2.1");
        ASSERT_TRUE(std::holds_alternative<AttemptLimiter::Attempt>(outcome)) << i;
        running.push_back(std::move(std::get<AttemptLimiter::Attempt>(outcome)));
    }
    auto sixth = limiter.begin("chef", "192.0.2.1");
    ASSERT_TRUE(std::holds_alternative<AttemptLimiter::Refusal>(sixth));
    EXPECT_FALSE(std::get<AttemptLimiter::Refusal>(sixth).first_of_burst);
    running.clear();  // ended without a verdict
    EXPECT_TRUE(
        std::holds_alternative<AttemptLimiter::Attempt>(limiter.begin("chef", "192.0.2.1")));
    EXPECT_EQ(limiter.size(), 0u);  // nothing is kept of attempts that ended without a failure
}

TEST(AttemptLimits, OnlyTheFirstRefusalOfABurstIsToldAndTheOldestKeysGoFirst) {
    FakeClock clock;
    AttemptLimiter limiter({1, 900s, 10s, 900s}, {50, 900s, 1s, 900s}, 3,
                           [&clock] { return clock.now; });
    auto fail = [&](const std::string& name, const std::string& address) {
        auto outcome = limiter.begin(name, address);
        ASSERT_TRUE(std::holds_alternative<AttemptLimiter::Attempt>(outcome)) << name;
        std::get<AttemptLimiter::Attempt>(outcome).failed();
    };
    auto told = [&](const std::string& name, const std::string& address) {
        auto outcome = limiter.begin(name, address);
        EXPECT_TRUE(std::holds_alternative<AttemptLimiter::Refusal>(outcome)) << name;
        return std::holds_alternative<AttemptLimiter::Refusal>(outcome) &&
               std::get<AttemptLimiter::Refusal>(outcome).first_of_burst;
    };
    fail("n1", "192.0.2.1");
    EXPECT_TRUE(told("n1", "192.0.2.1"));
    EXPECT_FALSE(told("n1", "192.0.2.1"));
    clock.now += 10s;
    fail("n1", "192.0.2.1");
    EXPECT_TRUE(told("n1", "192.0.2.1"));  // a new wait is a new burst

    // At most three keys per rule: a fourth name pushes the least recently used out.
    fail("n2", "192.0.2.2");
    fail("n3", "192.0.2.3");
    fail("n4", "192.0.2.4");
    auto refused = [&](const std::string& name, const std::string& address) {
        return std::holds_alternative<AttemptLimiter::Refusal>(limiter.begin(name, address));
    };
    EXPECT_TRUE(refused("n4", "192.0.2.4"));
    EXPECT_TRUE(refused("n3", "192.0.2.3"));
    EXPECT_TRUE(std::holds_alternative<AttemptLimiter::Attempt>(limiter.begin("n1", "192.0.2.1")));
    EXPECT_LE(limiter.size(), 6u);
}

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
        PasswordCheckPool pool(2, 100, 10s);
        std::atomic<int> running{0}, most{0};
        std::vector<std::thread> callers;
        std::atomic<int> answered{0};
        for (int i = 0; i < 12; ++i) {
            callers.emplace_back([&] {
                auto result = pool.run<bool>([&] {
                    const int now = ++running;
                    int seen = most.load();
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                    std::this_thread::sleep_for(15ms);
                    --running;
                    return true;
                });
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
        std::this_thread::sleep_for(50ms);
        const auto before = std::chrono::steady_clock::now();
        EXPECT_FALSE(pool.run<bool>([] { return true; }).has_value());
        EXPECT_LT(std::chrono::steady_clock::now() - before, 50ms);
        b.join();
        c.join();
        EXPECT_FALSE(second.has_value());
        EXPECT_FALSE(third.has_value());
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        opened.notify_all();
        blocker.join();
        EXPECT_EQ(late_runs, 0);
        EXPECT_THROW(pool.run<bool>([]() -> bool { throw std::runtime_error("kaputt"); }),
                     std::runtime_error);
    }
    EXPECT_GE(PasswordCheckPool::default_threads(), 1u);
    EXPECT_LE(PasswordCheckPool::default_threads(), 2u);
}

TEST(SignInGuardDefaults, APasswordCheckWaitsAtMostThreeSecondsFromTheRequestsArrival) {
    SignInGuard guard(Settings{}, "guard test secret");
    struct Age {
        std::chrono::milliseconds age;
        bool checked;
    };
    for (const Age& c :
         {Age{0ms, true}, Age{2500ms, true}, Age{3100ms, false}, Age{10000ms, false}}) {
        const auto arrived = std::chrono::steady_clock::now() - c.age;
        const auto result = guard.checks.run<bool>([] { return true; }, arrived);
        EXPECT_EQ(result.has_value(), c.checked) << c.age.count() << " ms";
    }
}

TEST(SignInGuardDefaults, TheLogNamesAUserByAKeyedDigest) {
    EXPECT_EQ(hashed_user_name("eins", "chef").size(), 16u);
    EXPECT_NE(hashed_user_name("eins", "chef"), hashed_user_name("zwei", "chef"));
    EXPECT_NE(hashed_user_name("eins", "chef"), sha256_hex("chef").substr(0, 16));
}

// ---- the web edition under attack -------------------------------------------------

using Settings_ = std::map<std::string, std::string>;

std::string test_name(const ::testing::TestParamInfo<Dialect>& info) {
    return info.param == Dialect::sqlite ? "SQLite" : "PostgreSQL";
}

class SignInUnderAttack : public ::testing::TestWithParam<Dialect> {
  protected:
    void start(Settings_ extra) {
        Settings_ settings = {{"ZELMO_MODE", "web"},
                              {"SECRET_KEY", "attack test secret"},
                              {"DATA_ENCRYPTION_KEY", "attack test data key"},
                              {"PUBLIC_BASE_URL", "https://zavovez.example"}};
        if (GetParam() == Dialect::sqlite) {
            settings["DATABASE_URL"] = "sqlite:///" + (dir.path() / "attack.db").string();
        } else {
            auto url = postgres_test_url();
            if (!url) ZELMO_POSTGRES_MISSING();
            settings["DATABASE_URL"] = *url;
            settings["DB_SCHEMA"] = unique_name("signin_attack");
            settings["DB_CREATE_SCHEMA"] = "1";
        }
        for (auto& [name, value] : extra) settings[name] = value;
        server = std::make_unique<BackendServer>(settings);
    }
    RecordId add_user(const std::string& name, const std::string& password) {
        DbSession session = server->db();
        User user;
        user.username = name;
        user.password_hash = hash_password(password);
        save_record(session, user);
        session.commit();
        return user.id;
    }
    httplib::Result login(httplib::Client& client, const std::string& name,
                          const std::string& password) {
        return client.Post(
            "/login",
            httplib::Params{{"username", name}, {"password", password}, {"next", "/dashboard"}});
    }

    TempDir dir;
    std::unique_ptr<BackendServer> server;
};

double median_ms(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST_P(SignInUnderAttack, TheNameLimitAnswersWithoutHashingAndTheAddressLimitCoversOtherNames) {
    const auto log_path = dir.path() / "signin.log";
    open_log_file(log_path);
    start({{"LOGIN_NAME_ATTEMPT_LIMIT", "5"},
           {"LOGIN_ADDRESS_ATTEMPT_LIMIT", "9"},
           {"LOGIN_WAIT_SECONDS", "1"}});
    if (!server) return;
    add_user("chef", "Richtig-Zürich-1");
    add_user("anna", "Anna-Richtig-2");
    auto client = server->same_origin_client();

    std::vector<double> checked_ms;
    for (int i = 1; i <= 5; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        auto res = login(client, "chef", "falsch-" + std::to_string(i));
        checked_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
                .count());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << "attempt " << i;
        EXPECT_NE(res->body.find("Login stimmt nicht."), std::string::npos);
    }
    // The sixth and later attempts within the wait: 429 at once, without a password check.
    std::vector<double> refused_ms;
    for (int i = 0; i < 3; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        auto res = login(client, "chef", "Richtig-Zürich-1");
        refused_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
                .count());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 429);
        EXPECT_EQ(res->get_header_value("Retry-After"), "1");
        EXPECT_NE(res->body.find("Zu viele Anmeldeversuche. Bitte später erneut versuchen."),
                  std::string::npos);
        EXPECT_FALSE(res->has_header("Set-Cookie"));
    }
    // Quiet, a refusal takes well under 5 ms; on a loaded machine it is still far below a
    // single password check, which a refusal must never run.
    const double fastest_check = *std::min_element(checked_ms.begin(), checked_ms.end());
    EXPECT_LT(*std::min_element(refused_ms.begin(), refused_ms.end()),
              std::max(5.0, fastest_check / 4));

    // Another name from the same address is not held by chef's wait.
    auto other = login(client, "anna", "falsch");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 400);

    std::this_thread::sleep_for(1100ms);
    auto right = login(client, "chef", "Richtig-Zürich-1");
    ASSERT_TRUE(right);
    EXPECT_EQ(right->status, 303);
    EXPECT_EQ(right->get_header_value("Location"), "/dashboard");

    // Three more failures of anna make nine from this address: then the address waits.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(login(client, "anna", "falsch")->status, 400) << i;
    auto held = login(client, "anna", "Anna-Richtig-2");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->status, 429);
    EXPECT_FALSE(held->get_header_value("Retry-After").empty());

    close_log_file();
    const std::string log = read_text(log_path);
    EXPECT_EQ(count_of(log, "refused by the name rule: user " +
                                hashed_user_name("attack test secret", "chef") +
                                ", address 127.0.0.1, 5 failures"),
              1u)
        << log;
    // Not the plain digest of the name, which a word list reverses.
    EXPECT_EQ(log.find(sha256_hex("chef").substr(0, 12)), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "refused by the address rule"), 1u) << log;
    for (const char* secret : {"Richtig-Zürich-1", "falsch", "Anna-Richtig-2", "chef,"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

TEST_P(SignInUnderAttack, BehindATrustedProxyEachForwardedAddressCountsOnItsOwn) {
    start({{"LOGIN_ADDRESS_ATTEMPT_LIMIT", "2"}, {"TRUSTED_PROXIES", "127.0.0.1"}});
    if (!server) return;
    add_user("chef", "Richtig-Zürich-1");
    auto from = [&](const std::string& address, const std::string& name) {
        auto client = server->same_origin_client();
        client.set_default_headers({{"Origin", server->origin()}, {"X-Forwarded-For", address}});
        return login(client, name, "falsch")->status;
    };
    EXPECT_EQ(from("198.51.100.7", "a"), 400);
    EXPECT_EQ(from("198.51.100.7", "b"), 400);
    EXPECT_EQ(from("198.51.100.7", "c"), 429);
    EXPECT_EQ(from("198.51.100.8", "c"), 400);
}

TEST_P(SignInUnderAttack, WrongSignInsOfManyClientsDoNotStallTheSignedInUser) {
    // A high name limit: every wrong password costs a check while the user works, and
    // only after that does the limit answer.
    start({{"LOGIN_NAME_ATTEMPT_LIMIT", "150"}, {"LOGIN_ADDRESS_ATTEMPT_LIMIT", "100000"}});
    if (!server) return;
    add_user("chef", "Richtig-Zürich-1");
    const RecordId anna = add_user("anna", "Anna-Richtig-2");
    const httplib::Headers as_anna = {{"Cookie", server->session_cookie({{"user_id", anna}})}};

    auto dashboard_ms = [&](httplib::Client& client) {
        const auto begin = std::chrono::steady_clock::now();
        auto res = client.Get("/dashboard", as_anna);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
                .count();
        EXPECT_TRUE(res && res->status == 200) << (res ? res->status : -1);
        return ms;
    };
    auto user_client = server->same_origin_client();
    user_client.set_keep_alive(true);
    for (int i = 0; i < 5; ++i) dashboard_ms(user_client);
    std::vector<double> alone;
    for (int i = 0; i < 50; ++i) alone.push_back(dashboard_ms(user_client));

    std::atomic<bool> stop{false};
    std::atomic<int> bad_request{0}, too_many{0}, without_retry_after{0}, server_errors{0},
        other{0};
    std::vector<std::thread> attackers;
    for (int i = 0; i < 64; ++i) {
        attackers.emplace_back([&, i] {
            auto client = server->same_origin_client();
            client.set_keep_alive(true);
            for (int n = 0; !stop; ++n) {
                auto res =
                    login(client, "chef", "rate-" + std::to_string(i) + "-" + std::to_string(n));
                if (!res) {
                    ++other;
                    continue;
                }
                if (res->status == 400) {
                    ++bad_request;
                } else if (res->status == 429) {
                    ++too_many;
                    if (res->get_header_value("Retry-After").empty()) ++without_retry_after;
                } else if (res->status >= 500) {
                    ++server_errors;
                } else {
                    ++other;
                }
            }
        });
    }
    while (bad_request < 8) std::this_thread::sleep_for(5ms);

    std::vector<double> attacked;
    int saved = 0;
    for (int i = 0; i < 50; ++i) {
        attacked.push_back(dashboard_ms(user_client));
        if (i % 5 == 4) {
            auto res = user_client.Post(
                "/customers", as_anna, httplib::Params{{"customer", "Kunde " + std::to_string(i)}});
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 303) << res->body;
            if (res->status == 303) ++saved;
        }
    }
    // The attack goes on until the limit answers.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (too_many == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    stop = true;
    for (auto& attacker : attackers) attacker.join();

    const double alone_ms = median_ms(alone);
    const double attacked_ms = median_ms(attacked);
    std::cout << "dashboard median alone " << alone_ms << " ms, max "
              << *std::max_element(alone.begin(), alone.end()) << " ms; during the attack "
              << attacked_ms << " ms, max " << *std::max_element(attacked.begin(), attacked.end())
              << " ms; wrong sign-ins answered 400: " << bad_request << ", 429: " << too_many
              << "\n";
    // Not a speed figure (that one is printed above, for the benchmark notes): the bound is
    // wide enough for a loaded machine and still catches a user held behind the hashes,
    // which once took over a thousand times the page's time alone.
    EXPECT_LE(attacked_ms, 30 * alone_ms);
    EXPECT_EQ(saved, 10);
    DbSession session = server->db();
    EXPECT_EQ(find_records<Customer>(session, "1 = 1").size(), 10u);
    EXPECT_EQ(server_errors, 0);
    EXPECT_EQ(other, 0);
    EXPECT_GT(bad_request, 8);
    EXPECT_GT(too_many, 0);
    EXPECT_EQ(without_retry_after, 0);
}

TEST_P(SignInUnderAttack, TheCallbacksFailuresMeetTheAddressLimit) {
    start({{"KEYCLOAK_CLIENT_SECRET", "callback test secret"},
           {"KEYCLOAK_ISSUER", "http://127.0.0.1:9/realms/zelmo"},
           {"LOGIN_ADDRESS_ATTEMPT_LIMIT", "3"}});
    if (!server) return;
    auto client = server->same_origin_client();
    for (int i = 0; i < 3; ++i) {
        auto res = client.Get("/auth/callback?state=fremd&code=x");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << i;
    }
    auto res = client.Get("/auth/callback?state=fremd&code=x");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 429);
    EXPECT_EQ(res->get_header_value("Retry-After"), "1");
}

INSTANTIATE_TEST_SUITE_P(Databases, SignInUnderAttack,
                         ::testing::Values(Dialect::sqlite, Dialect::postgresql), test_name);

}  // namespace
}  // namespace zelmo::core::testing
