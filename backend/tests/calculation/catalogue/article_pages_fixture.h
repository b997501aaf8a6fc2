/*
 * Gives catalogue route tests a running backend and helpers that reach it from two sides: get and
 * post send HTTP requests under a user's session cookie, while records_of, save and reload go
 * straight to the database through server_. SetUp clears the parameter index state, builds the
 * environment for the dialect in GetParam(), starts the server and then stores the two users, so
 * the helpers need a SetUp that ran to its end. The database helpers open a new session per call,
 * so a check after a request reads what that request committed.
 */
#pragma once

#include <httplib.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/calculation/catalogue/parameter_index.h"
#include "app/core/records/record_store.h"
#include "app/core/values/text/percent_encoding.h"
#include "calculation/catalogue/calculation_db.h"
#include "support/backend_server.h"

namespace zelmo::calculation::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The assembled backend of the web edition on SQLite or on the test PostgreSQL server
// (a schema of its own), with two signed-in users: the owner and a stranger.
class CataloguePages : public ::testing::TestWithParam<core::Dialect> {
  protected:
    void SetUp() override {
        // The reset takes no object, so the state it clears is shared by the process; without it a
        // test would start with what an earlier one left behind.
        reset_parameter_index_state();
        std::map<std::string, std::string> env = {
            {"ZELMO_MODE", "web"},
            {"SECRET_KEY", "catalogue pages test secret"},
            {"DATA_ENCRYPTION_KEY", "catalogue pages data key"},
            {"PUBLIC_BASE_URL", "https://zavovez.example"}};
        if (GetParam() == core::Dialect::sqlite) {
            env["DATABASE_URL"] = "sqlite:///" + (dir_.path() / "pages.db").string();
        } else {
            // Without a URL SetUp ends early: server_ stays null and no users are stored, so
            // nothing that talks to the backend may run after that.
            auto url = core::testing::postgres_test_url();
            if (!url) {
                ZELMO_POSTGRES_MISSING();
                return;
            }
            env["DATABASE_URL"] = *url;
            // The tests share one PostgreSQL server, so a fresh schema name keeps the rows of one
            // test out of another's lists and counts.
            env["DB_SCHEMA"] = core::testing::unique_name("catalogue_pages");
            env["DB_CREATE_SCHEMA"] = "1";
        }
        server_ = std::make_unique<core::testing::BackendServer>(env);
        owner_ = add_user("anna");
        stranger_ = add_user("bruno");
    }

    void TearDown() override {
        // Wait first, then reset: a thread still running could write into the state after it was
        // cleared. The server is still there meanwhile, as the members are destroyed only after
        // TearDown.
        wait_for_parameter_index_threads();
        reset_parameter_index_state();
    }

    // The returned user carries its stored id, which cookie and save rely on. No helper logs in
    // with a password; the session is made from the id alone.
    core::User add_user(const std::string& name) {
        core::DbSession session = server_->db();
        core::User user;
        user.username = name;
        user.password_hash = "x";
        user.is_active = true;
        core::save_record(session, user);
        session.commit();
        return user;
    }

    httplib::Headers cookie(const core::User& user) const {
        return {{"Cookie", server_->session_cookie({{"user_id", user.id}})}};
    }

    httplib::Result get(const std::string& path, const core::User& user) {
        return server_->same_origin_client().Get(path, cookie(user));
    }

    // Encoding names and values keeps an & or = inside a value from splitting the pair. The given
    // order is kept, so {{"a","1"},{"b","2"}} becomes a=1&b=2, and no fields give an empty body.
    static std::string encoded(const Fields& fields) {
        std::string body;
        for (const auto& [name, value] : fields) {
            if (!body.empty()) body += '&';
            body += core::url_encode(name, true) + "=" + core::url_encode(value, true);
        }
        return body;
    }

    httplib::Result post(const std::string& path, const Fields& fields, const core::User& user) {
        return server_->same_origin_client().Post(path, cookie(user), encoded(fields),
                                                  "application/x-www-form-urlencoded");
    }

    // The Location header of a POST as sent (the test client would decode it).
    std::string location_on_the_wire(const std::string& path, const Fields& fields,
                                     const core::User& user) {
        const std::string body = encoded(fields);
        const std::string answer =
            server_->raw("POST " + path + " HTTP/1.1\r\nHost: " + server_->host() + "\r\nOrigin: " +
                         server_->origin() + "\r\nCookie: " + cookie(user).begin()->second +
                         "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 303 ")) << path << "\n" << answer;
        auto start = answer.find("\r\nLocation: ");
        if (start == std::string::npos) return "";
        // Skips the 12 characters of the searched text: two for the line break, nine for
        // "Location:" and one space. The value then runs up to the next line break.
        start += 12;
        return answer.substr(start, answer.find("\r\n", start) - start);
    }

    // Ascending ids put the oldest record first, so back() on the result is the newest one. R must
    // have an owner_id column.
    template <class R>
    std::vector<R> records_of(const core::User& user) {
        core::DbSession session = server_->db();
        return core::find_records<R>(session, "owner_id = :owner_id ORDER BY id",
                                     {{"owner_id", user.id}});
    }

    std::vector<std::string> history_labels(const core::User& user) {
        std::vector<std::string> labels;
        for (const auto& entry : records_of<core::PricingHistory>(user))
            labels.push_back(entry.label);
        return labels;
    }

    // Works on a copy, so callers have to go on with the returned record, which carries the owner
    // and the id.
    template <class R>
    R save(R record, const core::User& user) {
        core::DbSession session = server_->db();
        record.owner_id = user.id;
        core::save_record(session, record);
        session.commit();
        return record;
    }

    // Bypasses the pages and so leaves no history entry; the label lists in the tests hold just
    // what requests caused.
    core::CalculationParameter add_parameter(const core::User& user, const std::string& name,
                                             const std::string& type, const std::string& category,
                                             bool active = true) {
        core::CalculationParameter parameter;
        parameter.name = name;
        parameter.parameter_type = type;
        parameter.category = category;
        parameter.color = "#176b4d";
        parameter.is_active = active;
        return save(parameter, user);
    }

    // Looks up by id alone, without regard to owner or is_active, and is empty when there is no
    // such record.
    template <class R>
    std::optional<R> reload(core::RecordId id) {
        core::DbSession session = server_->db();
        return core::find_record<R>(session, id);
    }

    // Declared before server_ and therefore destroyed after it, so the directory with the SQLite
    // file outlives the server that uses it.
    core::testing::TempDir dir_;
    std::unique_ptr<core::testing::BackendServer> server_;
    core::User owner_;
    core::User stranger_;
};

}  // namespace zelmo::calculation::testing
