/*
 * Gives each test its own server and database, plus helpers for both ends of a check: requests
 * signed in as a user, and records written or read directly. SetUp() picks the database from the
 * test parameter, starts the server and then adds the users through it. The database helpers open
 * a new session on each call, so they see what the server has committed and not an earlier copy. A
 * suite derives from the fixture and is instantiated once with the macro below, which supplies the
 * parameter.
 */
#pragma once

// The assembled web edition on SQLite or on PostgreSQL (ZELMO_TEST_PG_URL), with two
// owners signed in by their session cookies: the pages of customers, presets and the
// search are driven over HTTP, their records read back from the database.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/records/record_store.h"
#include "calculation/history/history_entry_lists.h"
#include "support/backend_server.h"

namespace zelmo::sales::testing {

using core::testing::BackendServer;
using json = nlohmann::ordered_json;

class SalesPages : public ::testing::TestWithParam<core::Dialect> {
  protected:
    void SetUp() override {
        // A reference to the member, not a copy: restart() needs the same settings to reach the
        // same database.
        std::map<std::string, std::string>& settings = settings_;
        settings = {{"ZELMO_MODE", "web"},
                    {"SECRET_KEY", "sales pages test secret"},
                    {"DATA_ENCRYPTION_KEY", "sales pages test data key"}};
        if (GetParam() == core::Dialect::sqlite) {
            settings["DATABASE_URL"] = "sqlite:///" + (dir_.path() / "sales.db").string();
        } else {
            // Without a PostgreSQL URL, SetUp() returns before the server and the users exist.
            auto url = core::testing::postgres_test_url();
            if (!url) {
                ZELMO_POSTGRES_MISSING();
                return;
            }
            settings["DATABASE_URL"] = *url;
            // A schema name of its own keeps the tables apart from those of other tests in the
            // same PostgreSQL database.
            settings["DB_SCHEMA"] = core::testing::unique_name("sales_pages");
            settings["DB_CREATE_SCHEMA"] = "1";
        }
        server = std::make_unique<BackendServer>(settings);
        owner = add_user("anna");
        other = add_user("beat");
    }

    // Returns the user after saving, because the id set by the save goes into the session cookie.
    // Requests sign in by that cookie, so no password is entered.
    core::User add_user(const std::string& name) {
        core::User user;
        user.username = name;
        user.password_hash = "x";
        user.full_name = name;
        auto session = server->db();
        core::save_record(session, user);
        session.commit();
        return user;
    }

    httplib::Headers as(const core::User& user) const {
        return {{"Cookie", server->session_cookie({{"user_id", user.id}})}};
    }

    httplib::Result get(const std::string& path) { return get_as(owner, path); }
    httplib::Result get_as(const core::User& user, const std::string& path) {
        return server->same_origin_client().Get(path, as(user));
    }
    httplib::Result post(const std::string& path, const httplib::Params& form = {}) {
        return post_as(owner, path, form);
    }
    httplib::Result post_as(const core::User& user, const std::string& path,
                            const httplib::Params& form = {}) {
        return server->same_origin_client().Post(path, as(user), form);
    }
    httplib::Result post_file(const std::string& path, const std::string& field,
                              const std::string& content, const std::string& filename) {
        httplib::MultipartFormDataItems items = {{field, content, filename, "application/json"}};
        return server->same_origin_client().Post(path, as(owner), items);
    }

    // Saves a record of the owner (unless it names another) and commits.
    template <class R>
    R save(R record) {
        // An owner_id of 0 counts as not set. A test that wants a foreign record sets other.id
        // before the call.
        if (record.owner_id == 0) record.owner_id = owner.id;
        auto session = server->db();
        core::save_record(session, record);
        session.commit();
        return record;
    }

    // `count` customers "<prefix> 1" (oldest) to "<prefix> count" (newest), in one session.
    void add_customers(const std::string& prefix, std::size_t count) {
        using namespace std::chrono;
        std::vector<core::Customer> rows(count);
        for (std::size_t i = 0; i < count; ++i) {
            rows[i].owner_id = owner.id;
            rows[i].name = prefix + " " + std::to_string(i + 1);
            rows[i].email = "k" + std::to_string(i + 1) + "@x.ch";
            // One minute between rows makes "newest first" unambiguous: "Kunde 1" is from 00:00
            // and "Kunde 120" from 01:59 on the same day.
            rows[i].created_at = sys_days{2026y / January / 1} + minutes(i);
        }
        auto session = server->db();
        core::insert_records(session, rows);
        session.commit();
    }
    // `where` is SQL text after the condition keyword and may end in an ORDER BY. The default
    // takes the rows of all owners, so counts include foreign records.
    template <class R>
    std::vector<R> all(std::string_view where = "1 = 1 ORDER BY id") {
        auto session = server->db();
        return core::find_records<R>(session, where);
    }
    // The record must still exist, since the result is dereferenced unchecked.
    template <class R>
    R reread(const R& record) {
        auto session = server->db();
        return *core::find_record<R>(session, record.id);
    }
    std::vector<core::PricingHistory> history() {
        auto session = server->db();
        return calculation::testing::with_lists(session, all<core::PricingHistory>());
    }

    // The program started again on the same database, as after an update.
    void restart() {
        // The old server is destroyed first. With the assignment alone, the new one would be built
        // while the old one still ran on the same database.
        server.reset();
        server = std::make_unique<BackendServer>(settings_);
    }

    // Declared before the server and therefore destroyed after it, so the directory of the SQLite
    // file outlives the server using it.
    core::testing::TempDir dir_;
    std::map<std::string, std::string> settings_;
    std::unique_ptr<BackendServer> server;
    core::User owner;
    core::User other;
};

#define ZELMO_SALES_PAGES_ON_BOTH_DIALECTS(Suite)                                             \
    INSTANTIATE_TEST_SUITE_P(                                                                 \
        Dialects, Suite, ::testing::Values(core::Dialect::sqlite, core::Dialect::postgresql), \
        [](const auto& info) { return std::string(core::dialect_name(info.param)); })

// An answer's status and body, for messages that name both.
inline std::string answer_of(const httplib::Result& result) {
    // A result without a response must not be dereferenced, so it gets a text of its own.
    if (!result) return "no answer";
    return std::to_string(result->status) + " " + result->body;
}

}  // namespace zelmo::sales::testing
