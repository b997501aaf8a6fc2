// The helpers that create a record on first use (the local user, the PDF settings)
// never commit the handler's uncommitted work.
#include <gtest/gtest.h>

#include "app/core/accounts/current_user.h"
#include "app/core/db/get_or_create.h"
#include "app/core/db/startup.h"
#include "app/core/records/record_store.h"
#include "app/core/web/page_helpers.h"
#include "core/db/db_test_support.h"

using namespace zelmo::core;
using namespace zelmo::core::testing;

namespace {

// Checks, against a real database per dialect, which rows survive when a helper that creates or
// converts a record shares a session with a handler's unsaved work. SetUp starts the engine and
// commits one owner; the tests then mix handler_writes with the helpers in one session and end it
// by rollback, commit or plain closing. The outcome is read through the counting methods, which
// open sessions of their own and so see committed rows, not another session's pending ones.
class HelperCommits : public ::testing::TestWithParam<Dialect> {
  protected:
    void SetUp() override {
        install_data_key(TEST_KEY_TEXT);
        auto settings = dialect_test_settings(GetParam(), dir_.path(), "helpers");
        if (!settings) {
            ZELMO_POSTGRES_MISSING();
            return;
        }
        settings_ = *settings;
        engine_ = Engine::create(settings_);
        StartupSettings startup;
        startup.desktop_mode = false;
        startup_event(*engine_, settings_, startup);
        DbSession session = engine_->session();
        owner_.username = "anna";
        owner_.password_hash = "x";
        // Saving also fills in owner_.id, which the customers and PDF settings written later refer
        // to, so the owner has to be committed before a test body runs.
        save_record(session, owner_);
        session.commit();
    }

    // Leaves the insert pending: the caller decides whether it is committed, rolled back or
    // dropped when the session closes.
    void handler_writes(DbSession& session) {
        Customer customer{.owner_id = owner_.id, .name = "Ungespeichert AG"};
        save_record(session, customer);
    }
    std::size_t customers() {
        DbSession session = engine_->session();
        return find_records<Customer>(session).size();
    }
    std::size_t pdf_settings() {
        DbSession session = engine_->session();
        return find_records<PdfSettings>(session).size();
    }
    std::size_t local_users() {
        DbSession session = engine_->session();
        return find_records<User>(session, "username = :u", {{"u", std::string("lokal")}}).size();
    }

    // Declared before engine_, so it is destroyed after it: the fixture lets go of the engine
    // before the directory object goes.
    TempDir dir_;
    DatabaseSettings settings_;
    std::shared_ptr<Engine> engine_;
    User owner_;
};

}  // namespace

// Runs both helpers before and after the handler's write, in reading and writing sessions. With
// the helper first, its row outlives the rollback (1) and the customer does not (0); with the
// write first, the helper's row count is 1 on PostgreSQL and 0 on SQLite.
TEST_P(HelperCommits, AHandlersUncommittedWriteIsNeverCommittedByAHelper) {
    struct Case {
        const char* helper;
        bool helper_first;
        Intent intent;
    } cases[] = {
        {"pdf_settings_for", true, Intent::read},  {"pdf_settings_for", false, Intent::read},
        {"pdf_settings_for", true, Intent::write}, {"pdf_settings_for", false, Intent::write},
        {"local_user", true, Intent::read},        {"local_user", false, Intent::read},
        {"local_user", true, Intent::write},       {"local_user", false, Intent::write},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.helper) + (c.helper_first ? ", helper first" : ", write first") +
                     (c.intent == Intent::write ? ", writing session" : ""));
        {
            // A helper's row from the previous case may have survived, and would turn an expected
            // 0 into 1. Only 'lokal' is deleted from the users, because the owner is needed by
            // every case.
            DbSession cleanup = engine_->session();
            cleanup.execute("DELETE FROM " + engine_->table("zavovez_pdf_settings"));
            cleanup.execute("DELETE FROM " + engine_->table("zavovez_users") +
                            " WHERE username = 'lokal'");
            cleanup.commit();
        }
        // Compares the text; == on two const char* would compare addresses.
        const bool pdf = std::string_view(c.helper) == "pdf_settings_for";
        {
            // The inner scope ends this session before the counts below open theirs.
            DbSession session = engine_->session(c.intent);
            if (!c.helper_first) handler_writes(session);
            if (pdf)
                EXPECT_GT(pdf_settings_for(session, owner_).id, 0);
            else
                EXPECT_EQ(desktop_local_user(session, "lokal").username, "lokal");
            if (c.helper_first) handler_writes(session);
            session.rollback();
        }
        EXPECT_EQ(customers(), 0u);  // the handler's write is gone
        // Stored on its own, except on SQLite after the handler wrote: one writer,
        // so it joined the handler's transaction and went with its rollback.
        const std::size_t expected =
            (c.helper_first || GetParam() == Dialect::postgresql) ? 1u : 0u;
        EXPECT_EQ(pdf ? pdf_settings() : local_users(), expected);
    }
}

// The opposite case: one commit keeps the customer and both helper rows, even though the write
// came first.
TEST_P(HelperCommits, TheHandlersCommitStoresBoth) {
    DbSession session = engine_->session(Intent::write);
    handler_writes(session);
    const PdfSettings created = pdf_settings_for(session, owner_);
    EXPECT_EQ(desktop_local_user(session, "lokal").username, "lokal");
    session.commit();
    EXPECT_EQ(customers(), 1u);
    EXPECT_EQ(pdf_settings(), 1u);
    EXPECT_EQ(local_users(), 1u);
    DbSession again = engine_->session();
    EXPECT_EQ(pdf_settings_for(again, owner_).id, created.id);  // found, not made twice
}

// The settings row is committed beforehand, so the helper finds and converts it instead of
// creating one. The new font must persist although the session that converted it never commits,
// while the customer written after it is lost.
TEST_P(HelperCommits, TheOldLayoutMovesWithoutTheHandlersWork) {
    {
        DbSession session = engine_->session();
        PdfSettings old{.owner_id = owner_.id, .font_family = "Helvetica"};
        old.body_size = 10;
        old.table_size = 8.5;
        save_record(session, old);
        session.commit();
    }
    {
        DbSession session = engine_->session(Intent::write);
        EXPECT_EQ(pdf_settings_for(session, owner_).font_family, "ArialNarrow");
        handler_writes(session);
    }  // closed without commit
    EXPECT_EQ(customers(), 0u);
    // A new session reads the stored row, not the object the helper returned.
    DbSession reader = engine_->session();
    EXPECT_EQ(find_records<PdfSettings>(reader).front().font_family, "ArialNarrow");
}

// Each test runs once per dialect, with the dialect's name as the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Dialects, HelperCommits,
                         ::testing::Values(Dialect::sqlite, Dialect::postgresql),
                         [](const auto& info) { return std::string(dialect_name(info.param)); });
