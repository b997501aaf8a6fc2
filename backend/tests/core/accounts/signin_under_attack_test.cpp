// Tests of the web edition under a flood of wrong sign-ins: the limits answer, users go on.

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

using Settings_ = std::map<std::string, std::string>;

// gtest appends this text to the name of each test run, so it must differ per dialect and may hold
// only letters, digits and underscores.
std::string test_name(const ::testing::TestParamInfo<Dialect>& info) {
    return info.param == Dialect::sqlite ? "SQLite" : "PostgreSQL";
}

// gtest builds a new fixture for every test and dialect, so users, failure counts and waits do not
// carry over. Each test calls start() with its own limits first. A return inside start() leaves
// only start(), not the test, which is why every test checks server for null before using it.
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
            // Without a configured PostgreSQL the macro takes over here and server stays null,
            // which the tests read as nothing to run.
            auto url = postgres_test_url();
            if (!url) ZELMO_POSTGRES_MISSING();
            settings["DATABASE_URL"] = *url;
            // A schema of its own gives each start empty tables in a database that other runs may
            // share. The test that expects exactly 10 customers at its end depends on that.
            settings["DB_SCHEMA"] = unique_name("signin_attack");
            settings["DB_CREATE_SCHEMA"] = "1";
        }
        // Applied last, so a test can replace any default above as well as add limits.
        for (auto& [name, value] : extra) settings[name] = value;
        server = std::make_unique<BackendServer>(settings);
    }
    // Writes the user straight to the database instead of through the web pages, so setup sends no
    // requests and uses up none of the sign-in limits. The commit must come before the first
    // login, as the server's own sessions cannot see uncommitted rows.
    RecordId add_user(const std::string& name, const std::string& password) {
        DbSession session = server->db();
        User user;
        user.username = name;
        user.password_hash = hash_password(password);
        save_record(session, user);
        session.commit();
        return user.id;
    }
    // Posts the sign-in form with whatever headers the client already carries. The result is empty
    // when no HTTP answer arrived, so callers test it before reading the status.
    httplib::Result login(httplib::Client& client, const std::string& name,
                          const std::string& password) {
        return client.Post(
            "/login",
            httplib::Params{{"username", name}, {"password", password}, {"next", "/dashboard"}});
    }
    // From the address (forwarded by the trusted proxy), with the browser's device token.
    httplib::Result login_from(httplib::Client& client, const std::string& name,
                               const std::string& password, const std::string& address,
                               const std::string& device = {}) {
        httplib::Headers headers = {{"Origin", server->origin()}, {"X-Forwarded-For", address}};
        // An empty token sends no cookie at all, which is how a browser that never signed in
        // looks, rather than a cookie with an empty value.
        if (!device.empty())
            headers.emplace("Cookie", std::string(DEVICE_COOKIE_NAME) + "=" + device);
        return client.Post(
            "/login", headers,
            httplib::Params{{"username", name}, {"password", password}, {"next", "/dashboard"}});
    }
    // The device token an answer sets; empty when it sets none.
    static std::string device_cookie(const httplib::Result& res) {
        if (!res) return {};
        const std::string prefix = std::string(DEVICE_COOKIE_NAME) + "=";
        // An answer may carry several Set-Cookie headers, for example one for the session and one
        // for the device, so all are walked until the name matches at the very start of the value.
        for (const auto& [header, value] : res->headers) {
            if (header != "Set-Cookie" || value.rfind(prefix, 0) != 0) continue;
            // For a value of prefix + "abc; Path=/" the semicolon stands at prefix length + 3, so
            // three characters are taken. Without a semicolon the length becomes huge and substr
            // stops at the end of the text.
            return value.substr(prefix.size(), value.find(';') - prefix.size());
        }
        return {};
    }

    // Declared before server on purpose: members are destroyed in reverse order, so the server
    // that uses the SQLite file inside this directory goes first.
    TempDir dir;
    std::unique_ptr<BackendServer> server;
};

// Takes a copy, so the caller's list keeps its order. With an even count it picks the upper of the
// two middle values: for 50 times that is index 25, the 26th smallest.
double median_ms(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// A file that cannot be opened reads as empty text. The log test would still notice, because it
// also expects lines that must be present.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Moves on by one character after each hit, so overlapping matches count too: "aa" is found twice
// in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST_P(SignInUnderAttack, TheNameLimitAnswersWithoutHashingAndTheAddressLimitCoversOtherNames) {
    const auto log_path = dir.path() / "signin.log";
    // Opened before the server starts, so that the refusals below are written to this file.
    open_log_file(log_path);
    start({{"LOGIN_NAME_ATTEMPT_LIMIT", "5"},
           {"LOGIN_ADDRESS_ATTEMPT_LIMIT", "9"},
           {"LOGIN_WAIT_SECONDS", "1"}});
    if (!server) return;
    add_user("chef", "Richtig-Zürich-1");
    add_user("anna", "Anna-Richtig-2");
    auto client = server->same_origin_client();

    // Times of attempts that do run a password check; they are the yardstick for the refusals
    // further down.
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
    // These attempts use the right password, so a 303 would show that the password was looked at
    // despite the wait.
    for (int i = 0; i < 3; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        auto res = login(client, "chef", "Richtig-Zürich-1");
        refused_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
                .count());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 429);
        // Equals LOGIN_WAIT_SECONDS from the start of this test.
        EXPECT_EQ(res->get_header_value("Retry-After"), "1");
        EXPECT_NE(res->body.find("Zu viele Anmeldeversuche. Bitte später erneut versuchen."),
                  std::string::npos);
        EXPECT_FALSE(res->has_header("Set-Cookie"));
    }
    // Quiet, a refusal takes well under 5 ms; on a loaded machine it is still far below a
    // single password check, which a refusal must never run.
    const double fastest_check = *std::min_element(checked_ms.begin(), checked_ms.end());
    // The fastest of each group is compared, since load can only make a request slower. If the
    // fastest check took 80 ms, a refusal must stay below 20 ms; if it took 12 ms, the quarter
    // would be 3 ms and the 5 ms floor applies.
    EXPECT_LT(*std::min_element(refused_ms.begin(), refused_ms.end()),
              std::max(5.0, fastest_check / 4));

    // Another name from the same address is not held by chef's wait.
    auto other = login(client, "anna", "falsch");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 400);

    // The name's wait ends after its second: until then the right password is refused too
    // (429, no failure counted), then it signs in.
    int right_status = 0;
    std::string right_location;
    // Polls until the answer is something other than 429. If that does not happen within 20
    // seconds, right_status is still 429 and the check after the loop fails instead of the test
    // hanging.
    for (const auto give_up = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < give_up;) {
        auto right = login(client, "chef", "Richtig-Zürich-1");
        ASSERT_TRUE(right);
        right_status = right->status;
        right_location = right->get_header_value("Location");
        if (right_status != 429) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(right_status, 303);
    EXPECT_EQ(right_location, "/dashboard");

    // Three more failures of anna make nine from this address: then the address waits.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(login(client, "anna", "falsch")->status, 400) << i;
    // The address now has 5 failures of chef, 1 earlier one of anna and 3 more, which is the limit
    // of 9. The refused attempts and chef's successful sign-in in between changed nothing in that
    // sum. Anna herself has only 4 failures, below the name limit of 5, so this refusal can only
    // come from the address.
    auto held = login(client, "anna", "Anna-Richtig-2");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->status, 429);
    EXPECT_FALSE(held->get_header_value("Retry-After").empty());

    // Closed before reading, so that everything written is in the file.
    close_log_file();
    const std::string log = read_text(log_path);
    // At least three attempts were refused by this rule, yet exactly one line is expected:
    // repeated refusals within a wait must not fill the log.
    EXPECT_EQ(count_of(log, "refused by the name rule: user " +
                                hashed_user_name("attack test secret", "chef") +
                                ", address 127.0.0.1, 5 failures"),
              1u)
        << log;
    // Not the plain digest of the name, which a word list reverses.
    EXPECT_EQ(log.find(sha256_hex("chef").substr(0, 12)), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "refused by the address rule"), 1u) << log;
    // "falsch" also covers "falsch-1" to "falsch-5". The comma in "chef," matches the place where
    // a plain name would stand in the refusal line, directly before ", address".
    for (const char* secret : {"Richtig-Zürich-1", "falsch", "Anna-Richtig-2", "chef,"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

TEST_P(SignInUnderAttack, BehindATrustedProxyEachForwardedAddressCountsOnItsOwn) {
    start({{"LOGIN_ADDRESS_ATTEMPT_LIMIT", "2"}, {"TRUSTED_PROXIES", "127.0.0.1"}});
    if (!server) return;
    add_user("chef", "Richtig-Zürich-1");
    // login() takes no headers, so the forwarded address is set as a default header on a new
    // client for each call.
    auto from = [&](const std::string& address, const std::string& name) {
        auto client = server->same_origin_client();
        client.set_default_headers({{"Origin", server->origin()}, {"X-Forwarded-For", address}});
        return login(client, name, "falsch")->status;
    };
    // Every call uses a name without an account, which is answered 400 like a wrong password. Two
    // failures fill the limit of 2 for the first address, so its third attempt gets 429 although
    // the name is new. The same name from the second address gets 400, so the wait belongs to the
    // address and not to the name.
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
    // Anna's session cookie is made directly, without a sign-in, so her requests do not depend on
    // the login route that the other clients are flooding.
    const httplib::Headers as_anna = {{"Cookie", server->session_cookie({{"user_id", anna}})}};

    auto dashboard_ms = [&](httplib::Client& client) {
        const auto begin = std::chrono::steady_clock::now();
        auto res = client.Get("/dashboard", as_anna);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
                .count();
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // lambda that returns one. A missing answer is shown as -1.
        EXPECT_TRUE(res && res->status == 200) << (res ? res->status : -1);
        return ms;
    };
    auto user_client = server->same_origin_client();
    user_client.set_keep_alive(true);
    // Five unmeasured requests first, so that opening the connection and other first-use costs do
    // not count in the baseline.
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
            // Thread and round number make every password different, so no guess is repeated. The
            // flag is read between requests, so a thread finishes the request it is in before it
            // ends.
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

    // Measured only after at least 8 wrong passwords were checked, so the user's requests really
    // overlap with the attack.
    std::vector<double> attacked;
    int saved = 0;
    for (int i = 0; i < 50; ++i) {
        attacked.push_back(dashboard_ms(user_client));
        // True for i = 4, 9, ... 49, which gives the 10 saves expected below.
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
    // Ends after 60 seconds at the latest; too_many is then still 0 and the check below reports
    // it.
    while (too_many == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    stop = true;
    // The threads use this function's local variables by reference, so they must end before it
    // returns. After the join the counters are final.
    for (auto& attacker : attackers) attacker.join();

    const double alone_ms = median_ms(alone);
    const double attacked_ms = median_ms(attacked);
    std::cout << "dashboard median alone " << alone_ms << " ms, max "
              << *std::max_element(alone.begin(), alone.end()) << " ms; during the attack "
              << attacked_ms << " ms, max " << *std::max_element(attacked.begin(), attacked.end())
              << " ms; wrong sign-ins answered 400: " << bad_request << ", 429: " << too_many
              << "\n";
    // The times are printed for the benchmark notes only; a bound on them would race with
    // the machine's load. What holds is that every request of the user was answered and
    // saved while the attack went on.
    EXPECT_EQ(saved, 10);
    DbSession session = server->db();
    // Counts the rows in the database itself, as a 303 answer alone does not prove that the
    // customer was stored.
    EXPECT_EQ(find_records<Customer>(session, "1 = 1").size(), 10u);
    EXPECT_EQ(server_errors, 0);
    EXPECT_EQ(other, 0);
    // More than the 8 the test waited for, so password checks went on while the user was working.
    EXPECT_GT(bad_request, 8);
    EXPECT_GT(too_many, 0);
    EXPECT_EQ(without_retry_after, 0);
}

// A device token proves a browser only for the names it has signed in with: a genuine
// token of another user's browser exempts nobody from the name's limit.
TEST_P(SignInUnderAttack, ATokenOfAnotherUsersBrowserExemptsNobody) {
    start({{"LOGIN_NAME_ATTEMPT_LIMIT", "3"},
           {"LOGIN_WAIT_SECONDS", "600"},
           {"TRUSTED_PROXIES", "127.0.0.1"}});
    if (!server) return;
    add_user("chef", "Richtig-Zürich-1");
    add_user("anna", "Anna-Richtig-2");
    auto client = server->same_origin_client();
    const auto chefs = login_from(client, "chef", "Richtig-Zürich-1", "198.51.100.1");
    const auto annas = login_from(client, "anna", "Anna-Richtig-2", "198.51.100.2");
    ASSERT_TRUE(chefs && annas);
    ASSERT_EQ(chefs->status, 303);
    ASSERT_EQ(annas->status, 303);
    const std::string chef_device = device_cookie(chefs), anna_device = device_cookie(annas);
    // Without this check an empty token would send no cookie, and the cases below would all
    // quietly test a new browser.
    ASSERT_FALSE(chef_device.empty());
    ASSERT_FALSE(anna_device.empty());
    // Three failures without a token, from an address no one signed in from, reach chef's name
    // limit of 3. The wait of 600 seconds keeps it in force for the rest of the test.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(login_from(client, "chef", "falsch", "203.0.113.9")->status, 400) << i;

    struct Case {
        const char* what;
        std::string device;
        int status;
    };
    // All three cases send the right password from the same address, so the token is the only
    // difference between them. The successful one comes last and so cannot affect the two
    // refusals.
    for (const Case& c : {Case{"a new browser", "", 429}, Case{"anna's browser", anna_device, 429},
                          Case{"chef's own browser", chef_device, 303}}) {
        auto res = login_from(client, "chef", "Richtig-Zürich-1", "198.51.100.2", c.device);
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, c.status) << c.what;
    }
}

// 64 clients post new random names with wrong passwords from spread addresses: each one
// passes both limits, and together they fill the password checks. The owner's browser
// has signed in before; its checks go first, and every one of its sign-ins succeeds.
TEST_P(SignInUnderAttack, TheOwnersKnownBrowserSignsInDuringAFloodOfRandomNames) {
    start({{"TRUSTED_PROXIES", "127.0.0.1"}});
    if (!server) return;
    add_user("chef", "Richtig-Zürich-1");
    auto owner = server->same_origin_client();
    const auto first = login_from(owner, "chef", "Richtig-Zürich-1", "198.51.100.5");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 303);
    const std::string device = device_cookie(first);
    ASSERT_FALSE(device.empty());

    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, busy{0}, other{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < 64; ++i) {
        flood.emplace_back([&, i] {
            auto client = server->same_origin_client();
            client.set_keep_alive(true);
            // One generator per thread, as std::mt19937 must not be shared without a lock. The
            // fixed seed gives each client the same sequence of names in every run.
            std::mt19937 random(static_cast<unsigned>(i));
            for (int n = 0; !stop; ++n) {
                const std::string address = "127." + std::to_string(i + 1) + "." +
                                            std::to_string((n >> 8) & 255) + "." +
                                            std::to_string(n & 255);
                auto res =
                    login_from(client, "zufall-" + std::to_string(random()), "falsch", address);
                if (res && res->status == 400) {
                    ++wrong;
                } else if (res && res->status == 429) {
                    ++busy;
                } else {
                    ++other;
                }
            }
        });
    }
    // The checks are full: the flood's own attempts are refused as busy.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (busy < 20 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(busy, 20);

    std::vector<int> statuses;
    std::vector<double> took_ms;
    // The owner signs in one attempt after the other while the flood is still running; it is
    // stopped only after the last one.
    for (int i = 0; i < 13; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        auto res = login_from(owner, "chef", "Richtig-Zürich-1", "198.51.100.5", device);
        took_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
                .count());
        statuses.push_back(res ? res->status : -1);
    }
    // Read before the flood is stopped, so the printed figure leaves out refusals that come in
    // while the threads wind down.
    const int busy_during_flood = busy;
    stop = true;
    for (auto& client : flood) client.join();

    std::cout << "known browser during the flood: slowest sign-in "
              << *std::max_element(took_ms.begin(), took_ms.end()) << " ms, median "
              << median_ms(took_ms) << " ms; flood answered 400: " << wrong
              << ", 429: " << busy_during_flood << "\n";
    // Comparing the whole list shows on failure which of the 13 sign-ins went wrong and with what
    // status; -1 means no answer came.
    EXPECT_EQ(statuses, std::vector<int>(13, 303));
    // Anything but 400 or 429 lands here, including a lost connection or a server error.
    EXPECT_EQ(other, 0);
}

TEST_P(SignInUnderAttack, TheCallbacksFailuresMeetTheAddressLimit) {
    start({{"KEYCLOAK_CLIENT_SECRET", "callback test secret"},
           {"KEYCLOAK_ISSUER", "http://127.0.0.1:9/realms/zelmo"},
           {"LOGIN_ADDRESS_ATTEMPT_LIMIT", "3"}});
    if (!server) return;
    auto client = server->same_origin_client();
    // No sign-in was started, so the state matches none and each call fails with 400. This shows
    // that the callback route counts against the same address limit as the login form.
    for (int i = 0; i < 3; ++i) {
        auto res = client.Get("/auth/callback?state=fremd&code=x");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << i;
    }
    // The same request as before, but the three failures have reached the limit, so it is refused
    // with 429 instead of 400.
    auto res = client.Get("/auth/callback?state=fremd&code=x");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 429);
    EXPECT_EQ(res->get_header_value("Retry-After"), "1");
}

// Runs every test once per database, for example as
// Databases/SignInUnderAttack.TheCallbacksFailuresMeetTheAddressLimit/SQLite.
INSTANTIATE_TEST_SUITE_P(Databases, SignInUnderAttack,
                         ::testing::Values(Dialect::sqlite, Dialect::postgresql), test_name);

}  // namespace
}  // namespace zelmo::core::testing
