/*
 * Starts a web backend for each test on a database of its own and gives tests two ways in: HTTP
 * requests that carry a user's session, and direct sessions on the server's own engine. SetUp
 * chooses the database by dialect, starts the server and then adds the users, since db() needs the
 * running server. Records saved directly are committed at once, so the next request sees them.
 */
#pragma once

#include <httplib.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/calculation/catalogue/parameter_index.h"
#include "app/core/records/record_store.h"
#include "core/db/db_test_support.h"
#include "support/backend_server.h"

namespace zelmo::calculation::testing {

// The whole backend of the web edition on SQLite or PostgreSQL (ZELMO_TEST_PG_URL, a
// fresh schema), with two users whose signed sessions the requests carry.
class WebBackend : public ::testing::TestWithParam<core::Dialect> {
  protected:
    void SetUp() override {
        std::map<std::string, std::string>& settings = settings_;
        settings = {{"ZELMO_MODE", "web"},
                    {"SECRET_KEY", "exchange test secret"},
                    {"DATA_ENCRYPTION_KEY", "exchange test data key"},
                    {"PUBLIC_BASE_URL", "https://zavovez.example"}};
        if (GetParam() == core::Dialect::sqlite) {
            settings["DATABASE_URL"] = "sqlite:///" + (dir_.path() / "web.db").string();
        } else {
            // Without a test database the function returns before server_ is made, so a derived
            // SetUp has to check for a skip or failure before it saves anything.
            auto url = core::testing::postgres_test_url();
            if (!url) {
                ZELMO_POSTGRES_MISSING();
                return;
            }
            settings["DATABASE_URL"] = *url;
            settings["DB_SCHEMA"] = core::testing::unique_name("exchange");
            settings["DB_CREATE_SCHEMA"] = "1";
            settings["DB_ADMIN_DATABASE_URL"] = *url;
        }
        // The index state belongs to the process, not to the database, and a fresh database may
        // hand out the same user ids again.
        reset_parameter_index_state();
        server_ = std::make_unique<core::testing::BackendServer>(settings);
        user_ = add_user("owner");
        other_ = add_user("other");
    }

    void TearDown() override {
        // The order matters: with the server gone no request can start another index build, the
        // wait lets running builds finish, and the reset then clears what they stored.
        server_.reset();
        wait_for_parameter_index_threads();
        reset_parameter_index_state();
    }

    core::User add_user(const std::string& name) {
        auto session = db();
        core::User user;
        user.username = name;
        user.password_hash = "x";
        user.full_name = name;
        core::save_record(session, user);
        session.commit();
        return user;
    }

    // The program started again on the same database, as after an update.
    void restart() {
        // The old server is destroyed first; the assignment alone would build the new one while
        // the old one still held the database.
        server_.reset();
        server_ = std::make_unique<core::testing::BackendServer>(settings_);
    }

    core::DbSession db() { return server_->backend().engine->session(core::Intent::write); }

    httplib::Headers as(const core::User& user) const {
        return {{"Cookie", server_->session_cookie({{"user_id", user.id}})},
                {"Origin", server_->origin()}};
    }
    httplib::Result get(const std::string& path, const core::User& user) {
        return server_->client().Get(path, as(user));
    }
    httplib::Result post(const std::string& path, const core::User& user) {
        return server_->client().Post(path, as(user), "", "application/x-www-form-urlencoded");
    }
    httplib::Result upload(const std::string& path, const core::User& user,
                           const std::string& bytes) {
        auto client = server_->client();
        // A file of 32 MB takes its time while other suites run beside this one.
        client.set_read_timeout(120, 0);
        client.set_write_timeout(120, 0);
        return client.Post(path, as(user),
                           httplib::MultipartFormDataItems{
                               {"import_file", bytes, "katalog.json", "application/json"}});
    }

    template <class R>
    R save(R record, std::optional<core::RecordId> owner = std::nullopt) {
        auto session = db();
        // An owner already set on the record wins, then the argument, then user_. The caller's own
        // record stays unchanged, so the id must be taken from the returned copy.
        if (record.owner_id == 0) record.owner_id = owner.value_or(user_.id);
        core::save_record(session, record);
        session.commit();
        return record;
    }

    // Declared before server_ and therefore destroyed after it, so the SQLite file outlasts the
    // server that uses it.
    core::testing::TempDir dir_;
    std::map<std::string, std::string> settings_;
    std::unique_ptr<core::testing::BackendServer> server_;
    core::User user_, other_;
};

}  // namespace zelmo::calculation::testing
