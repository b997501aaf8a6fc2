/*
 * Starts a backend for each test, signs users in by cookie and offers two ways to the data: HTTP
 * requests through get and post, and direct database sessions through save, record and records_of.
 * Tests usually store their records directly, act through a request and read the result back
 * directly. SetUp must have built the server and the users before any helper is called. The
 * parameter index keeps state outside the fixture, so it is reset on both sides of a test.
 */
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/calculation/catalogue/parameter_index.h"
#include "app/core/records/record_store.h"
#include "core/db/db_test_support.h"
#include "support/backend_server.h"

namespace zelmo::calculation::testing {

// The web edition's settings, its secrets named by `keys` ("<keys> secret", "<keys> data
// key"); the database is the caller's.
inline std::map<std::string, std::string> web_edition_env(const std::string& keys) {
    return {{"ZELMO_MODE", "web"},
            {"SECRET_KEY", keys + " secret"},
            {"DATA_ENCRYPTION_KEY", keys + " data key"},
            {"PUBLIC_BASE_URL", "https://zavovez.example"}};
}

// The whole backend in the web edition on SQLite or on the PostgreSQL test server, with
// two users, so every page can be tried with another owner's ids.
class CatalogueServer : public ::testing::TestWithParam<core::Dialect> {
  protected:
    void SetUp() override {
        // The index state outlives a single server, so entries from an earlier test could
        // otherwise be taken for this one's.
        reset_parameter_index_state();
        std::map<std::string, std::string> env = web_edition_env("catalogue pages test");
        if (GetParam() == core::Dialect::sqlite) {
            env["DATABASE_URL"] = "sqlite:///" + (dir_.path() / "web.db").string();
        } else {
            ZELMO_REQUIRE_POSTGRES(url);
            env["DATABASE_URL"] = url;
            // A schema name of its own keeps tests that share the PostgreSQL server apart; the
            // server is told below to create it.
            env["DB_SCHEMA"] = core::testing::unique_name("catalogue_pages");
            env["DB_CREATE_SCHEMA"] = "1";
        }
        server_ = std::make_unique<core::testing::BackendServer>(env);
        anna_ = add_user("anna");
        beat_ = add_user("beat");
    }

    void TearDown() override {
        // The order matters: index threads must finish before the server they work beside is
        // destroyed, and the state is cleared last so that no thread can fill it again.
        wait_for_parameter_index_threads();
        server_.reset();
        reset_parameter_index_state();
    }

    core::User add_user(const std::string& name) {
        core::DbSession session = server_->db();
        core::User user;
        user.username = name;
        // No test logs in with this value, since requests carry a session cookie made by as().
        user.password_hash = "x";
        user.full_name = name;
        core::save_record(session, user);
        session.commit();
        return user;
    }

    httplib::Headers as(const core::User& user) const {
        return {{"Cookie", server_->session_cookie({{"user_id", user.id}})}};
    }

    httplib::Result get(const core::User& user, const std::string& path) {
        // A new client for each call means that parallel callers share no connection object. The
        // result is empty when no response arrived, so test it before reading the status.
        auto client = server_->same_origin_client();
        return client.Get(path, as(user));
    }

    // A url-encoded form in the given order; repeated names are kept.
    httplib::Result post(const core::User& user, const std::string& path,
                         const std::vector<std::pair<std::string, std::string>>& form = {}) {
        auto client = server_->same_origin_client();
        std::string body;
        for (const auto& [name, value] : form) {
            // The separator goes before every field but the first: categories=Druck and
            // categories=Satz become "categories=Druck&categories=Satz".
            if (!body.empty()) body += "&";
            body += httplib::detail::encode_query_param(name) + "=" +
                    httplib::detail::encode_query_param(value);
        }
        return client.Post(path, as(user), body, "application/x-www-form-urlencoded");
    }

    template <class R>
    std::vector<R> records_of(const core::User& user) {
        core::DbSession session = server_->db();
        // Inactive records are included, and ordering by id makes lists comparable from run to
        // run.
        return core::find_records<R>(session, "owner_id = :owner_id ORDER BY id",
                                     {{"owner_id", user.id}});
    }

    template <class R>
    std::optional<R> record(core::RecordId id) {
        core::DbSession session = server_->db();
        return core::find_record<R>(session, id);
    }

    template <class R>
    R save(R record, const core::User& owner) {
        // The record is a copy and its owner is overwritten, so callers must go on with the
        // returned value, which has been through save_record.
        core::DbSession session = server_->db();
        record.owner_id = owner.id;
        core::save_record(session, record);
        session.commit();
        return record;
    }

    std::vector<std::string> history_labels(const core::User& user) {
        std::vector<std::string> labels;
        for (const auto& entry : records_of<core::PricingHistory>(user))
            labels.push_back(entry.label);
        return labels;
    }

    core::CalculationParameter parameter(const core::User& owner, const std::string& name,
                                         std::vector<std::pair<double, double>> points = {},
                                         const std::string& role = "calculation") {
        core::CalculationParameter p;
        p.name = name;
        p.parameter_type = "Material";
        p.category = "Holz";
        p.parameter_role = role;
        p.color = "#285f8f";
        for (const auto& [x, y] : points) {
            core::CurvePoint point;
            point.x_value = x;
            point.y_value = y;
            p.points.push_back(point);
        }
        // Stored without a request, so the parameter's creation leaves no history entry.
        return save(p, owner);
    }

    // Declared before server_, so the directory with the SQLite file is destroyed after the
    // server.
    core::testing::TempDir dir_;
    std::unique_ptr<core::testing::BackendServer> server_;
    core::User anna_;
    core::User beat_;
};

inline std::string location(const httplib::Result& result) {
    // An empty string stands both for no response and for a response without the header.
    return result ? result->get_header_value("Location") : "";
}

}  // namespace zelmo::calculation::testing

// Runs a suite once per dialect and ends each test name with the dialect's name. It must be used
// where core resolves to the zelmo namespace.
#define ZELMO_CATALOGUE_DIALECTS(Suite)                                                       \
    INSTANTIATE_TEST_SUITE_P(                                                                 \
        Dialects, Suite, ::testing::Values(core::Dialect::sqlite, core::Dialect::postgresql), \
        [](const auto& info) { return std::string(core::dialect_name(info.param)); })
