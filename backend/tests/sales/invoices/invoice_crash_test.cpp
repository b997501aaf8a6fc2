// The real backend program killed with SIGKILL while payments arrive in parallel: a payment
// that was answered 303 was committed before the answer, so it is there after the restart.
// On SQLite the commits go through the write-ahead log, which the restart reads back.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "app/core/crypto/field_encryption.h"
#include "app/core/platform/runtime.h"
#include "app/core/records/models.h"
#include "app/core/records/record_store.h"
#include "app/core/web/session.h"
#include "core/db/db_test_support.h"
#include "support/backend_process.h"
#include "support/parallel_requests.h"

namespace zelmo::sales::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr const char* SECRET = "crash test session secret";
constexpr const char* DATA_KEY = "crash test data key";

// The killed program, the restarted one and the test itself work on one database with one data
// key. SetUp puts these settings together once, and start() hands the same environment to each
// program.
class InvoiceCrash : public ::testing::TestWithParam<core::Dialect> {
  protected:
    void SetUp() override {
        env_ = {"HOME=" + dir_.path().string(),
                "ZELMO_DATA_DIR=" + (dir_.path() / "daten").string(),
                "PATH=/usr/bin:/bin",
                "ZELMO_MODE=web",
                std::string("SECRET_KEY=") + SECRET,
                std::string("DATA_ENCRYPTION_KEY=") + DATA_KEY};
        if (GetParam() == core::Dialect::sqlite) {
            database_ = core::testing::sqlite_settings(dir_.path() / "crash.db");
            env_.push_back("DATABASE_URL=" + database_.database_url);
        } else {
            auto url = core::testing::postgres_test_url();
            // The macro has to leave SetUp, because the next line reads the url.
            if (!url) ZELMO_POSTGRES_MISSING();
            database_ = core::testing::postgres_settings(*url, "crash");
            env_.push_back("DATABASE_URL=" + *url);
            env_.push_back("DB_SCHEMA=" + database_.db_schema);
            env_.push_back("DB_CREATE_SCHEMA=1");
        }
        // The test writes and reads records in its own process, so it needs the key that the
        // program gets through its environment.
        core::FixedEnvironment env;
        env.set("DATA_ENCRYPTION_KEY", DATA_KEY);
        core::install_data_key(core::data_key_text(core::data_key_sources(env)));
    }

    // Starts the program on a free port and waits for its health answer.
    std::unique_ptr<zelmo::testing::Backend> start(int& port) {
        // Each start takes a new free port and passes it back through the reference. A failed
        // health check does not end this function, so callers look at HasFailure() before they go
        // on.
        port = zelmo::testing::free_port();
        auto backend = std::make_unique<zelmo::testing::Backend>(
            std::vector<std::string>{"--port", std::to_string(port)}, env_, dir_.path());
        EXPECT_TRUE(backend->wait_until_healthy(port)) << backend->err();
        return backend;
    }

    core::testing::TempDir dir_;
    core::DatabaseSettings database_;
    std::vector<std::string> env_;
};

TEST_P(InvoiceCrash, EveryAnsweredPaymentSurvivesAKill) {
    int port = 0;
    auto backend = start(port);
    ASSERT_FALSE(HasFailure());
    // The tables exist now; the owner and the invoice are written as the program would.
    auto engine = core::Engine::create(database_);
    core::User user;
    core::Invoice invoice;
    {
        core::DbSession session = engine->session(core::Intent::write);
        user.username = "anna";
        user.password_hash = "x";
        // The user is saved first, because the invoice needs the id that saving gives it.
        core::save_record(session, user);
        invoice.owner_id = user.id;
        invoice.number = "RE-2020-0001";
        invoice.customer = "Muster AG";
        invoice.status = "Offen";
        // Far more than the 200 payments of 0.01 can reach, which is 2.00 together, so no payment
        // is refused because the invoice is already settled.
        invoice.total = 10000.0;
        invoice.details = {
            {"tax_mode", "not_vat"}, {"due_date", "2999-12-31"}, {"payments", Json::array()}};
        core::save_record(session, invoice);
        session.commit();
    }
    // Signs with the secret the program was started with, so the cookie is accepted without a
    // login, and again after the restart.
    const core::SessionSigner signer(SECRET, std::chrono::hours(24 * 14));
    const httplib::Headers headers = {
        {"Cookie",
         "zavovez_session=" + signer.sign({{"user_id", user.id}, {"sid", "crash-test-session"}})},
        {"Origin", "http://127.0.0.1:" + std::to_string(port)}};
    const std::string path = "/invoices/" + std::to_string(invoice.id) + "/payments";

    // The kill comes once a part of the payments has been answered, so some are in flight.
    std::atomic<int> answered = 0;
    // Looks every millisecond whether 40 of the 200 payments were answered with 303. The limit of
    // 20 seconds lets the thread end, and the kill happen, even if fewer arrive.
    std::thread killer([&] {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (answered.load() < 40 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        // SIGKILL cannot be caught, so the program gets no chance to finish or tidy up.
        backend->signal(SIGKILL);
    });
    const auto answers = zelmo::testing::send_all_at_once(200, [&](int i) {
        httplib::Client client("127.0.0.1", port);
        client.set_keep_alive(false);
        // Longer than the killer's 20 seconds, so a request still waiting is ended by the kill and
        // not by its own timeout.
        client.set_read_timeout(30);
        // The number in the note tells the payments apart, since their amounts are equal.
        const httplib::Params form = {{"amount", "0.01"}, {"note", "Zahlung " + std::to_string(i)}};
        auto res = client.Post(path, headers, form);
        if (res && res->status == 303) ++answered;
        return res;
    });
    // The thread uses backend and answered by reference and must be finished before the test goes
    // on.
    killer.join();
    EXPECT_TRUE(backend->wait(10s)) << "the program was not ended by the kill";
    if (GetParam() == core::Dialect::sqlite) {
        // The killed program's last commits are in its write-ahead log, not yet in the file.
        EXPECT_TRUE(std::filesystem::exists(database_.database_url.substr(10) + "-wal"));
    }

    std::set<std::string> confirmed;
    std::set<std::string> sent;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        sent.insert("Zahlung " + std::to_string(i));
        if (answers[i].status == 303)
            confirmed.insert("Zahlung " + std::to_string(i));
        else
            EXPECT_EQ(answers[i].status, 0) << answers[i].body;  // no answer: killed meanwhile
    }
    // Without a confirmed payment the comparison below would pass with nothing compared.
    ASSERT_FALSE(confirmed.empty()) << "the kill came before any payment was answered";

    int restarted_port = 0;
    auto restarted = start(restarted_port);
    ASSERT_FALSE(HasFailure());
    // Opened after the restart, so it reads what the program found again and not an earlier state.
    core::DbSession session = engine->session();
    const auto stored = core::find_record<core::Invoice>(session, invoice.id);
    ASSERT_TRUE(stored);
    std::set<std::string> stored_notes;
    for (const Json& payment : stored->details["payments"])
        stored_notes.insert(payment["note"].get<std::string>());
    // A payment without an answer may be stored or not, as the kill can fall between commit and
    // answer. So confirmed payments must be among the stored ones, and stored ones among those
    // sent, but the sets need not be equal.
    for (const std::string& note : confirmed)
        EXPECT_TRUE(stored_notes.contains(note)) << note << " was answered 303 but is gone";
    for (const std::string& note : stored_notes) EXPECT_TRUE(sent.contains(note)) << note;
    if (GetParam() == core::Dialect::sqlite) {
        EXPECT_EQ(session.query_one("PRAGMA journal_mode")->text(0), "wal");
        // SQLite answers with the single row ok when it finds no damage.
        EXPECT_EQ(session.query_one("PRAGMA integrity_check")->text(0), "ok");
    }
    // The restarted program serves the invoice with what was stored.
    httplib::Client client("127.0.0.1", restarted_port);
    auto page = client.Get("/invoices/" + std::to_string(invoice.id), headers);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
}

// The last argument names the runs, so a failure shows SQLite or PostgreSQL instead of an index.
INSTANTIATE_TEST_SUITE_P(Dialects, InvoiceCrash,
                         ::testing::Values(core::Dialect::sqlite, core::Dialect::postgresql),
                         [](const auto& info) {
                             return info.param == core::Dialect::sqlite ? "SQLite" : "PostgreSQL";
                         });

}  // namespace
}  // namespace zelmo::sales::testing
