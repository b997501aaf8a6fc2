// Two real backend programs on a PostgreSQL cluster of the test's own, whose server is taken
// from under them: an immediate stop after transaction ids were used (the restarted server
// hands them out again), a data folder put back from an older copy, and a restore of an older
// dump in place. After each, both find every customer written next and neither shows one the
// database no longer holds.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "processes/backend_program.h"
#include "processes/private_postgres.h"
#include "support/backend_process.h"
#include "support/server_required.h"

namespace zelmo::testing {
namespace {

using namespace std::chrono_literals;

class ServerIdentity : public ::testing::Test {
  protected:
    void SetUp() override {
        pg_ = std::make_unique<PrivatePostgres>();
        if (!pg_->ready()) ZELMO_SERVER_MISSING("no private PostgreSQL cluster could be started");
        a_ = start("a");
        b_ = start("b");
        ASSERT_FALSE(HasFailure());
        cookie_ = sign_in(a_);
        ASSERT_FALSE(cookie_.empty());
    }
    void TearDown() override {
        a_.process.reset();
        b_.process.reset();
        pg_.reset();
    }

    Program start(const std::string& name) {
        Program p = launch_program(dir_.path() / name, pg_->url(), "server identity");
        EXPECT_TRUE(p.process->wait_until_healthy(p.port)) << name << ": " << p.process->err();
        return p;
    }

    // Stores customers "Kunde <phase> <i> Ende" through the two programs in turn; a program
    // whose connections the server ended answers 503 until it has new ones, so each write is
    // tried again a bounded number of times.
    std::vector<std::string> write_customers(const std::string& phase, int count) {
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) {
            const Program& p = i % 2 == 0 ? a_ : b_;
            const std::string name = "Kunde " + phase + " " + std::to_string(i) + " Ende";
            int status = 0;
            for (int attempt = 0; attempt < 100 && status != 303; ++attempt) {
                auto res =
                    p.client().Post("/customers", {{"Origin", p.origin()}, {"Cookie", cookie_}},
                                    httplib::Params{{"customer", name}});
                status = res ? res->status : 0;
                if (status != 303) std::this_thread::sleep_for(50ms);
            }
            EXPECT_EQ(status, 303) << name;
            names.push_back(name);
        }
        return names;
    }

    // The global search's page for `query` on `p` (after a bounded wait for an answer).
    std::string search(const Program& p, const std::string& query) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            auto res = p.client().Get("/search?q=" + query,
                                      {{"Cookie", cookie_}, {"Accept", "text/html"}});
            if (res && res->status == 200) return res->body;
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "no search page";
        return {};
    }

    // Both programs' searches show each of `present`, and a search for `absent` (a phase
    // of customers the database no longer holds) shows no customer at all: a kept key of one
    // of them would show the customer that took its id since.
    void expect_found(const std::vector<std::string>& present, const std::string& absent,
                      const std::string& when) {
        for (const Program* p : {&a_, &b_}) {
            const char* which = p == &a_ ? "a" : "b";
            const std::string page = search(*p, "Kunde");
            for (const auto& name : present)
                EXPECT_NE(page.find(name), std::string::npos)
                    << which << " " << when << ": " << name;
            EXPECT_EQ(customers_count(page), present.size()) << which << " " << when;
            if (absent.empty()) continue;
            const std::string gone = search(*p, absent);
            EXPECT_EQ(gone.find("Kunde "), std::string::npos) << which << " " << when;
            EXPECT_EQ(customers_count(gone), 0u) << which << " " << when;
        }
    }

    // The count the search page shows beside its customers' heading.
    static std::size_t customers_count(const std::string& page) {
        const std::string heading = "<h2>Kunden <span class=\"muted\">(";
        const std::size_t at = page.find(heading);
        if (at == std::string::npos) return static_cast<std::size_t>(-1);
        return std::stoul(page.substr(at + heading.size()));
    }

    // Uses up transaction ids that leave no trace in the write-ahead log.
    void burn_transaction_ids(int count) {
        const auto file = pg_->folder() / "burn.sql";
        {
            std::ofstream out(file);
            for (int i = 0; i < count; ++i) out << "SELECT txid_current();\n";
        }
        ASSERT_TRUE(pg_->run_tool("psql", "postgres", "-X -q -f " + file.string()));
    }

    static std::vector<std::string> joined(std::vector<std::string> a,
                                           const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    TempDir dir_{"zelmo-server-identity"};
    std::unique_ptr<PrivatePostgres> pg_;
    Program a_;
    Program b_;
    std::string cookie_;
};

TEST_F(ServerIdentity, AfterAnImmediateStopBothFindTheCustomersWrittenNext) {
    const auto before = write_customers("vor", 4);
    expect_found(before, "", "before the stop");
    // Both searches pass transaction ids the restarted server will hand out again.
    burn_transaction_ids(300);
    expect_found(before, "", "after the used ids");

    ASSERT_TRUE(pg_->stop_immediately());
    ASSERT_TRUE(pg_->start());
    const auto after = write_customers("nach", 4);
    expect_found(joined(before, after), "", "after the restart");
}

TEST_F(ServerIdentity, AfterTheDataFolderIsPutBackFromACopyBothShowWhatItHolds) {
    const auto before = write_customers("vor", 4);
    expect_found(before, "", "before the copy");
    ASSERT_TRUE(pg_->stop());
    ASSERT_TRUE(pg_->copy_data("copy"));
    ASSERT_TRUE(pg_->start());
    const auto lost = write_customers("weg", 4);
    expect_found(joined(before, lost), "", "after the copy");

    ASSERT_TRUE(pg_->stop());
    ASSERT_TRUE(pg_->put_back_data("copy"));
    ASSERT_TRUE(pg_->start());
    const auto after = write_customers("neu", 4);
    expect_found(joined(before, after), "weg", "after the copy was put back");
}

TEST_F(ServerIdentity, AfterAnOlderDumpIsRestoredInPlaceBothShowWhatItHolds) {
    const auto before = write_customers("vor", 4);
    expect_found(before, "", "before the dump");
    const std::string dump = (pg_->folder() / "dump.backup").string();
    ASSERT_TRUE(pg_->run_tool("pg_dump", "postgres", "-Fc -f " + dump));
    const auto lost = write_customers("weg", 4);
    expect_found(joined(before, lost), "", "after the dump");

    // Under the running programs, whose connections stay.
    ASSERT_TRUE(pg_->run_tool("pg_restore", "postgres", "--clean --if-exists " + dump));
    expect_found(before, "weg", "after the restore");
    const auto after = write_customers("neu", 4);
    expect_found(joined(before, after), "weg", "after the restore and new customers");
}

}  // namespace
}  // namespace zelmo::testing
