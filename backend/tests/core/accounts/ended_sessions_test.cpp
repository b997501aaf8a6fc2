#include "app/core/accounts/ended_sessions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "app/core/accounts/account_startup.h"
#include "app/core/crypto/digest.h"
#include "app/core/db/startup.h"
#include "app/core/records/record_store.h"
#include "core/db/db_test_support.h"

using namespace zelmo::core;
using namespace zelmo::core::testing;

namespace {

class EndedSessions : public ::testing::TestWithParam<Dialect> {
  protected:
    void SetUp() override {
        install_data_key(TEST_KEY_TEXT);
        auto settings = dialect_test_settings(GetParam(), dir_.path(), "sessions");
        if (!settings) {
            ZELMO_POSTGRES_MISSING();
            return;
        }
        settings_ = *settings;
        engine_ = Engine::create(settings_);
        StartupSettings startup;
        StartupHooks account_steps;
        add_account_startup_steps(account_steps);
        startup.desktop_mode = false;
        startup_event(*engine_, settings_, startup, account_steps);
        anna_ = add_user("anna", true);
        off_ = add_user("off", false);
    }

    RecordId add_user(const std::string& name, bool active) {
        User user;
        user.username = name;
        user.password_hash = "x";
        user.full_name = name;
        user.is_active = active;
        DbSession session = engine_->session(Intent::write);
        save_record(session, user);
        session.commit();
        return user.id;
    }
    std::optional<RecordId> user_of(Engine& engine, RecordId id, const std::string& session_id) {
        DbSession session = engine.session();
        const auto user = user_of_open_session(session, id, session_id);
        return user ? std::optional(user->id) : std::nullopt;
    }

    TempDir dir_;
    DatabaseSettings settings_;
    std::shared_ptr<Engine> engine_;
    RecordId anna_ = 0, off_ = 0;
};

// The user's read answers whether the session is ended, asked of the database each time: a
// sign-out through another engine (as another process) shows in this engine's next read.
TEST_P(EndedSessions, TheUsersReadRefusesAnEndedSessionOfAnyProcess) {
    const std::string open = new_session_id(), ended = new_session_id(), expired = new_session_id();
    ASSERT_EQ(user_of(*engine_, anna_, ended), anna_);  // read before its sign-out

    auto elsewhere = Engine::create(settings_);
    end_session(*elsewhere, ended, ENDED_SESSION_KEPT);
    end_session(*elsewhere, expired, ENDED_SESSION_KEPT);
    {
        // An ended id whose cookies have all expired refuses nothing any more.
        DbSession session = engine_->session(Intent::write);
        session.execute("UPDATE " + engine_->table("zavovez_ended_sessions") +
                            " SET ended_until = :past WHERE session_id = :id",
                        {{"past", DateTime(std::chrono::seconds(1'000'000))},
                         {"id", ended_session_key(expired)}});
        session.commit();
    }

    struct Case {
        const char* what;
        RecordId user;
        std::string session_id;
        std::optional<RecordId> expected;
    };
    const std::vector<Case> cases{
        {"an open session", anna_, open, anna_},
        {"the ended session", anna_, ended, std::nullopt},
        {"an ended id past its keeping", anna_, expired, anna_},
        {"an inactive user", off_, open, std::nullopt},
        {"an unknown user", anna_ + off_ + 100, open, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(user_of(*engine_, c.user, c.session_id), c.expected) << c.what;
    // Ending the same id twice changes nothing.
    EXPECT_NO_THROW(end_session(*engine_, ended, ENDED_SESSION_KEPT));
    EXPECT_EQ(user_of(*elsewhere, anna_, ended), std::nullopt);
}

// The table keeps a keyed digest of each ended id, never the id; ids an older version kept
// as they are get their digest at the next start and stay ended.
TEST_P(EndedSessions, EndedIdsAreKeptAsKeyedDigestsAndOldPlainIdsStayEnded) {
    const std::string table = engine_->table("zavovez_ended_sessions");
    const std::string ended = new_session_id(), old = new_session_id(),
                      old_expired = new_session_id();
    end_session(*engine_, ended, ENDED_SESSION_KEPT);
    {
        DbSession session = engine_->session(Intent::write);
        for (const auto& [id, until] :
             {std::pair{old, DateTime(std::chrono::floor<std::chrono::seconds>(
                                 std::chrono::system_clock::now() + std::chrono::hours(24)))},
              std::pair{old_expired, DateTime(std::chrono::seconds(1'000'000))}})
            session.execute(
                "INSERT INTO " + table + " (session_id, ended_until) VALUES (:id, :until)",
                {{"id", id}, {"until", until}});
        session.commit();
    }
    StartupSettings startup;
    StartupHooks account_steps;
    add_account_startup_steps(account_steps);
    startup.desktop_mode = false;
    startup_event(*engine_, settings_, startup, account_steps);
    startup_event(*engine_, settings_, startup,
                  account_steps);  // a second start finds nothing to key

    for (const auto& id : {ended, old}) EXPECT_EQ(user_of(*engine_, anna_, id), std::nullopt) << id;
    EXPECT_EQ(user_of(*engine_, anna_, old_expired), anna_);
    DbSession session = engine_->session();
    std::vector<std::string> stored;
    for (const auto& row :
         session.query("SELECT session_id FROM " + table + " ORDER BY session_id"))
        stored.push_back(row.text(0).value_or(""));
    std::vector<std::string> expected = {ended_session_key(ended), ended_session_key(old),
                                         ended_session_key(old_expired)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(ended_session_key(ended).size(), 64u);
    EXPECT_NE(ended_session_key(ended), sha256_hex(ended));
}

// A sign-out while the database cannot take it still ends the session: this process refuses
// it at once, whatever database its next read goes to.
TEST_P(EndedSessions, ASignOutTheDatabaseCannotTakeIsRefusedInThisProcessAtOnce) {
    DatabaseSettings away;
    away.raw_database_url = away.database_url = "postgresql://zelmo@127.0.0.1:1/zelmo";
    const auto unreachable = Engine::create(away);
    const std::string ended = new_session_id(), open = new_session_id();
    ASSERT_EQ(user_of(*engine_, anna_, ended), anna_);
    EXPECT_NO_THROW(end_session(*unreachable, ended, ENDED_SESSION_KEPT));
    EXPECT_EQ(user_of(*engine_, anna_, ended), std::nullopt);
    EXPECT_EQ(user_of(*engine_, anna_, open), anna_);
}

INSTANTIATE_TEST_SUITE_P(Dialects, EndedSessions,
                         ::testing::Values(Dialect::sqlite, Dialect::postgresql),
                         [](const auto& info) { return std::string(dialect_name(info.param)); });

// The digest is keyed by the data key: under another key every id has another digest, so
// the table tells nothing of the ids without the key; under the same key the same one.
TEST(EndedSessionKey, IsKeyedByTheDataKey) {
    const std::vector<std::string> keys = {TEST_KEY_TEXT, "ein anderer Schlüssel", "x"};
    std::vector<std::string> ids = {"", "a", new_session_id(), new_session_id()};
    std::map<std::string, std::vector<std::string>> digests;  // by key
    for (const auto& key : keys) {
        install_data_key(key);
        for (const auto& id : ids) digests[key].push_back(ended_session_key(id));
    }
    for (std::size_t k = 0; k < keys.size(); ++k) {
        install_data_key(keys[k]);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            EXPECT_EQ(ended_session_key(ids[i]), digests[keys[k]][i]) << keys[k] << " " << ids[i];
            EXPECT_EQ(digests[keys[k]][i].size(), 64u);
            for (std::size_t other = k + 1; other < keys.size(); ++other)
                EXPECT_NE(digests[keys[k]][i], digests[keys[other]][i]) << ids[i];
        }
    }
    install_data_key(TEST_KEY_TEXT);
}

}  // namespace
