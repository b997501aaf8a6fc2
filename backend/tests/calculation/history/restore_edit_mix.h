#pragma once

// Restores beside edits of the same owner's catalogue, as clients send them: two entries of
// the owner (one without two of the parameters and an article, one with them, so the same
// ids go and come back), restored in turn by some threads while others edit parameters, their
// points, articles and their parameter links (new ones among them, edited at once) and read
// the pages that derive search columns. Every answer must be one the routes specify; the run
// gives back the others. Used by the in-process test on both databases and by the test of
// several backend programs.

#include <httplib.h>

#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/calculation/history/history_areas.h"
#include "app/calculation/history/history_writers.h"
#include "app/core/db/database_url.h"
#include "app/core/records/record_store.h"
#include "core/db/db_test_support.h"

namespace zelmo::testing {

// A PostgreSQL database of the test's own (its deadlock count is the test's alone), dropped
// with the object.
class OwnDatabase {
  public:
    explicit OwnDatabase(const std::string& server_url)
        : server_url_(server_url), name_(core::testing::unique_name("zelmo_restores_edits")) {
        admin("CREATE DATABASE " + name_);
        auto url = core::DatabaseUrl::parse(server_url_);
        url.database = name_;
        url_ = url.render();
    }
    ~OwnDatabase() {
        try {
            admin("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
        } catch (const std::exception&) {
        }
    }
    OwnDatabase(const OwnDatabase&) = delete;
    OwnDatabase& operator=(const OwnDatabase&) = delete;

    const std::string& url() const { return url_; }

    // The deadlocks PostgreSQL found in this database, once every other session of it has
    // ended (a session's counts reach the statistics when it ends at the latest).
    std::int64_t deadlocks_after_its_sessions() const {
        soci::session sql(soci::postgresql, core::engine_options_for(url_).connect_string);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        long long others = 1;
        while (others > 0 && std::chrono::steady_clock::now() < until) {
            sql << "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                   "AND pid <> pg_backend_pid()",
                soci::into(others);
            if (others > 0) std::this_thread::yield();
        }
        EXPECT_EQ(others, 0) << "sessions of the test's database still open";
        long long deadlocks = 0;
        sql << "SELECT pg_stat_clear_snapshot()";
        sql << "SELECT deadlocks FROM pg_stat_database WHERE datname = current_database()",
            soci::into(deadlocks);
        return deadlocks;
    }

  private:
    void admin(const std::string& statement) const {
        soci::session sql(soci::postgresql, core::engine_options_for(server_url_).connect_string);
        sql << statement;
    }
    std::string server_url_;
    std::string name_;
    std::string url_;
};

// The catalogue of the first entry (two parameters, an article linked to the first) and what
// the second entry adds (two parameters more, an article linked to them, a second link of
// the first article).
struct MixCatalogue {
    std::vector<core::RecordId> parameters;  // the first two in both entries
    std::vector<core::RecordId> products;    // the first in both entries
    core::RecordId without_the_later = 0;    // the entry of the first state ("catalog")
    core::RecordId with_the_later = 0;       // the entry of the second ("all")
};

inline core::RecordId mix_parameter(core::DbSession& session, const core::User& owner,
                                    const std::string& name) {
    core::CalculationParameter p;
    p.owner_id = owner.id;
    p.name = name;
    p.parameter_type = "Material";
    p.category = "Holz";
    p.color = "#285f8f";
    for (double x : {1.0, 10.0})
        p.points.push_back(core::CurvePoint{.x_value = x, .y_value = 2 * x});
    core::save_record(session, p);
    return p.id;
}

inline core::RecordId mix_product(core::DbSession& session, const core::User& owner,
                                  const std::string& name,
                                  const std::vector<core::RecordId>& linked) {
    core::CalculationProduct a;
    a.owner_id = owner.id;
    a.name = name;
    a.unit_label = "Stück";
    a.tier_prices = nlohmann::ordered_json::array({{{"min_quantity", 1.0}, {"unit_price", 3.0}}});
    for (core::RecordId id : linked)
        a.parameter_links.push_back(core::CalculationProductParameter{
            .owner_id = owner.id, .parameter_id = id, .quantity_factor = 1.0});
    core::save_record(session, a);
    return a.id;
}

// The two states and their entries, committed in `session` (a writing one).
inline MixCatalogue fill_mix_catalogue(core::DbSession& session, const core::User& owner) {
    MixCatalogue made;
    made.parameters = {mix_parameter(session, owner, "Blech"),
                       mix_parameter(session, owner, "Schraube")};
    made.products = {mix_product(session, owner, "Tisch", {made.parameters[0]})};
    made.without_the_later =
        calculation::create_pricing_history_snapshot(session, owner, "Stand 1", "catalog").id;
    session.commit();
    made.parameters.push_back(mix_parameter(session, owner, "Leim"));
    made.parameters.push_back(mix_parameter(session, owner, "Lack"));
    made.products.push_back(
        mix_product(session, owner, "Stuhl", {made.parameters[2], made.parameters[3]}));
    auto tisch = *core::find_record<core::CalculationProduct>(session, made.products[0]);
    tisch.parameter_links.push_back(core::CalculationProductParameter{
        .owner_id = owner.id, .parameter_id = made.parameters[2], .quantity_factor = 2.0});
    core::save_record(session, tisch);
    made.with_the_later = calculation::create_pricing_history_snapshot(
                              session, owner, "Stand 2", calculation::HISTORY_AREA_ALL)
                              .id;
    session.commit();
    return made;
}

// How the run reaches the backend: the thread's number picks a program where there are
// several.
struct MixClient {
    std::function<httplib::Result(int thread, const std::string& path)> get;
    std::function<httplib::Result(int thread, const std::string& path, const httplib::Params&)>
        post;
};

struct MixSize {
    int restorers = 2;
    int restores_each = 8;
    int editors = 8;
    int edits_each = 24;
};

// Runs the mix to its end (bounded by the size); the answers that are not as specified, each
// with its request.
inline std::vector<std::string> run_restore_edit_mix(const MixCatalogue& made,
                                                     const MixClient& client, MixSize size = {}) {
    std::mutex mutex;
    std::vector<std::string> wrong;
    auto check = [&](const std::string& what, const httplib::Result& result,
                     std::initializer_list<int> allowed) {
        if (result && std::find(allowed.begin(), allowed.end(), result->status) != allowed.end())
            return;
        std::lock_guard lock(mutex);
        wrong.push_back(what + ": " +
                        (result ? std::to_string(result->status) + " " + result->body.substr(0, 300)
                                : std::string("no answer")));
    };
    std::vector<std::future<void>> running;
    for (int r = 0; r < size.restorers; ++r)
        running.push_back(std::async(std::launch::async, [&, r] {
            for (int i = 0; i < size.restores_each; ++i) {
                const core::RecordId entry =
                    (i + r) % 2 == 0 ? made.without_the_later : made.with_the_later;
                const std::string path = "/settings/history/" + std::to_string(entry) + "/restore";
                check(path, client.post(r, path, {}), {303});
            }
        }));
    for (int e = 0; e < size.editors; ++e)
        running.push_back(std::async(std::launch::async, [&, e] {
            const int thread = size.restorers + e;
            auto get = [&](const std::string& path) { return client.get(thread, path); };
            auto post = [&](const std::string& path, const httplib::Params& form = {}) {
                return client.post(thread, path, form);
            };
            for (int i = 0; i < size.edits_each; ++i) {
                const std::string n = std::to_string(e) + "-" + std::to_string(i);
                // The later parameters and article are the ones the restores remove and bring
                // back; the first ones stay.
                const core::RecordId p = made.parameters[static_cast<std::size_t>(2 + (e + i) % 2)];
                const core::RecordId any_p = made.parameters[static_cast<std::size_t>((e + i) % 4)];
                const core::RecordId a = made.products[static_cast<std::size_t>((e + i) % 2)];
                const std::string parameter_path = "/settings/parameters/" + std::to_string(p);
                const std::string product_path = "/settings/products/" + std::to_string(a);
                // Now and then every article deactivated, which starts with its entry.
                if (i % 12 == 11) {
                    check("all articles", post("/settings/products/delete-all"), {303});
                    continue;
                }
                switch ((e + i * 3) % 8) {
                    case 0:
                        check(product_path + "/parameters",
                              post(product_path + "/parameters",
                                   {{"parameter_id", std::to_string(p)}, {"quantity_factor", "2"}}),
                              {303, 404});
                        break;
                    case 1:
                        check(parameter_path + "/points",
                              post(parameter_path + "/points",
                                   {{"x_value", std::to_string(100 + i)}, {"y_value", "5"}}),
                              {303, 404});
                        break;
                    case 2:
                        check("rename",
                              post("/settings/parameters/" + std::to_string(any_p),
                                   {{"name", "Name " + n}}),
                              {303, 404});
                        break;
                    case 3: {
                        // A new article, linked at once to a parameter the restores remove: a
                        // restore that locked the articles before it was made meets it later.
                        const auto made_one =
                            post("/settings/products", {{"name", "Artikel " + n}});
                        check("new article", made_one, {303});
                        const std::string made_path =
                            made_one ? made_one->get_header_value("Location") : "";
                        if (made_path.empty()) break;
                        check(made_path + "/parameters",
                              post(made_path + "/parameters",
                                   {{"parameter_id", std::to_string(p)}, {"quantity_factor", "1"}}),
                              {303, 404});
                        check(made_path, post(made_path, {{"name", "Neu umbenannt " + n}}),
                              {303, 404});
                        break;
                    }
                    case 4:
                        check(product_path, post(product_path, {{"name", "Umbenannt " + n}}),
                              {303, 404});
                        break;
                    case 5: {
                        // A new parameter, its points changed at once: a restore that plans
                        // again under its locks removes it.
                        const auto made_one =
                            post("/settings/parameters",
                                 {{"name", "Neu " + n}, {"first_x", "1"}, {"first_y", "2"}});
                        check("new parameter", made_one, {303});
                        const std::string made_path =
                            made_one ? made_one->get_header_value("Location") : "";
                        if (made_path.empty()) break;
                        for (int point = 0; point < 2; ++point)
                            check(made_path + "/points",
                                  post(made_path + "/points",
                                       {{"x_value", std::to_string(20 + point)}, {"y_value", "4"}}),
                                  {303, 404});
                        break;
                    }
                    case 6:
                        check(parameter_path, get(parameter_path), {200, 404});
                        break;
                    default:
                        check(product_path, get(product_path), {200, 404});
                        break;
                }
            }
        }));
    for (auto& done : running) done.get();
    return wrong;
}

}  // namespace zelmo::testing
