/*
 * Gives each route test its own backend over a database file in a temporary directory, and stores
 * two active users before the test body runs. Records are written straight through the record
 * store, while requests go over HTTP with a signed session cookie naming the user. Both kinds of
 * helper fall back to the first user when none is given, so a test names an id only where it needs
 * the second one. A record has to be saved before a request is to find it.
 */
#pragma once

// The web edition on SQLite with two owners, the ground of the calculation route tests.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/records/models.h"
#include "app/core/records/record_store.h"
#include "calculation/catalogue/record_reads.h"
#include "support/backend_server.h"

namespace zelmo::calculation::testing::calculate_routes_fixture {

using json = nlohmann::ordered_json;
using core::testing::BackendServer;
using core::testing::TempDir;

inline core::CurvePoint point(double x, double y) {
    core::CurvePoint p;
    p.x_value = x;
    p.y_value = y;
    return p;
}

// The web edition on SQLite: users come from the signed session, so two owners meet.
class CalculateRoutes : public ::testing::Test {
  protected:
    // Static because it runs in the initializer of the server member, before the fixture is fully
    // built; it uses only the directory passed in.
    static std::map<std::string, std::string> web_settings(const TempDir& dir) {
        return {{"DATABASE_URL", "sqlite:///" + (dir.path() / "web.db").string()},
                {"SECRET_KEY", "calculate test secret"},
                {"DATA_ENCRYPTION_KEY", "calculate test data key"}};
    }

    void SetUp() override {
        owner = add_user("owner");
        other = add_user("other");
    }

    core::RecordId add_user(const std::string& name) {
        core::DbSession session = server.db();
        core::User user;
        user.username = name;
        user.password_hash = "x";
        user.is_active = true;
        core::save_record(session, user);
        session.commit();
        return user.id;
    }

    template <class R>
    R save(R record, std::optional<core::RecordId> owner_id = std::nullopt) {
        core::DbSession session = server.db();
        // Overwrites whatever owner the caller set on the record. The returned copy is the one to
        // use afterwards, since the argument was taken by value.
        record.owner_id = owner_id.value_or(owner);
        core::save_record(session, record);
        session.commit();
        return record;
    }

    core::CalculationParameter parameter(const std::string& name, const std::string& type,
                                         std::vector<core::CurvePoint> points,
                                         std::optional<core::RecordId> owner_id = std::nullopt) {
        core::CalculationParameter p;
        p.name = name;
        p.parameter_type = type;
        p.category = "Druck";
        p.color = "#176b4d";
        p.points = std::move(points);
        return save(p, owner_id);
    }

    httplib::Headers cookie(std::optional<core::RecordId> user = std::nullopt) {
        return {{"Cookie", server.session_cookie({{"user_id", user.value_or(owner)}})}};
    }

    httplib::Result post_json(const std::string& path, const std::string& body,
                              std::optional<core::RecordId> user = std::nullopt) {
        auto client = server.same_origin_client();
        return client.Post(path, cookie(user), body, "application/json");
    }

    // The preview's answer, which must be strict JSON (no NaN, no Infinity).
    json preview(const json& body, std::optional<core::RecordId> user = std::nullopt) {
        auto answer = post_json("/calculate/preview", body.dump(), user);
        EXPECT_TRUE(answer);
        // Without an answer there is no status or body to read, so the test has failed by now and
        // gets a null JSON value.
        if (!answer) return json();
        EXPECT_EQ(answer->status, 200) << answer->body;
        return json::parse(answer->body);
    }

    httplib::Result get(const std::string& path,
                        std::optional<core::RecordId> user = std::nullopt) {
        auto client = server.same_origin_client();
        return client.Get(path, cookie(user));
    }

    // Must stay declared before the server: members are built in this order, and the server's
    // settings need the directory's path. Destruction runs in reverse, so the server is gone
    // before the directory.
    TempDir dir;
    BackendServer server{web_settings(dir)};
    core::RecordId owner = 0;
    core::RecordId other = 0;
};

inline std::string id_text(core::RecordId id) { return std::to_string(id); }

}  // namespace zelmo::calculation::testing::calculate_routes_fixture
