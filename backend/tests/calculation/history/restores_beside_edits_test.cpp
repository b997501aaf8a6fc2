// Restores beside edits of the same owner's catalogue, through the whole backend on both
// databases. Two threads restore two entries in turn (one without two of the parameters and
// an article, one with them, so the same ids go and come back) while eight threads edit
// parameters, their points, articles and their parameter links and read the pages that
// derive search columns: no answer is a server error, and PostgreSQL (a database of the
// test's own) counts no deadlock. A link to a parameter that a restore, or any change, removes
// meanwhile is the missing parameter's 404, and a reading page whose derived write finds the
// database held by another writer is served and leaves that write for later.

#include <httplib.h>

#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/calculation/catalogue/parameter_index.h"
#include "app/calculation/history/history_areas.h"
#include "app/calculation/history/history_writers.h"
#include "app/calculation/history/restores.h"
#include "app/core/db/database_url.h"
#include "app/core/records/record_store.h"
#include "app/core/records/row_locks.h"
#include "core/db/db_test_support.h"
#include "support/backend_server.h"

namespace zelmo::calculation {
namespace {

using core::CalculationParameter;
using core::CalculationProduct;
using core::CalculationProductParameter;
using core::DbSession;
using core::Dialect;
using core::Intent;
using core::RecordId;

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
struct Catalogue {
    std::vector<RecordId> parameters;  // the first two in both entries
    std::vector<RecordId> products;    // the first in both entries
    RecordId without_the_later = 0;    // the entry of the first state ("catalog")
    RecordId with_the_later = 0;       // the entry of the second ("all")
};

class RestoresBesideEdits : public ::testing::TestWithParam<Dialect> {
  protected:
    void SetUp() override {
        reset_parameter_index_state();
        std::map<std::string, std::string> env = {
            {"ZELMO_MODE", "web"},
            {"SECRET_KEY", "restores beside edits test secret"},
            {"DATA_ENCRYPTION_KEY", "restores beside edits test data key"},
            {"PUBLIC_BASE_URL", "https://zavovez.example"}};
        if (GetParam() == Dialect::sqlite) {
            env["DATABASE_URL"] = "sqlite:///" + (dir_.path() / "web.db").string();
        } else {
            auto url = core::testing::postgres_test_url();
            if (!url) {
                ZELMO_POSTGRES_MISSING();
                return;
            }
            database_ = std::make_unique<OwnDatabase>(*url);
            env["DATABASE_URL"] = database_->url();
        }
        server_ = std::make_unique<core::testing::BackendServer>(env);
        DbSession session = server_->db();
        anna_.username = "anna";
        anna_.password_hash = "x";
        anna_.full_name = "Anna";
        core::save_record(session, anna_);
        session.commit();
    }

    void TearDown() override {
        wait_for_parameter_index_threads();
        server_.reset();
        reset_parameter_index_state();
        database_.reset();
    }

    bool skipped() const { return !server_; }

    httplib::Headers as_anna() const {
        return {{"Cookie", server_->session_cookie({{"user_id", anna_.id}})}};
    }
    httplib::Result get(const std::string& path) {
        auto client = server_->same_origin_client();
        client.set_read_timeout(120, 0);
        return client.Get(path, as_anna());
    }
    httplib::Result post(const std::string& path, const httplib::Params& form = {}) {
        auto client = server_->same_origin_client();
        client.set_read_timeout(120, 0);
        return client.Post(path, as_anna(), form);
    }

    RecordId parameter(DbSession& session, const std::string& name) {
        CalculationParameter p;
        p.owner_id = anna_.id;
        p.name = name;
        p.parameter_type = "Material";
        p.category = "Holz";
        p.color = "#285f8f";
        for (double x : {1.0, 10.0})
            p.points.push_back(core::CurvePoint{.x_value = x, .y_value = 2 * x});
        core::save_record(session, p);
        return p.id;
    }
    RecordId product(DbSession& session, const std::string& name,
                     const std::vector<RecordId>& linked) {
        CalculationProduct a;
        a.owner_id = anna_.id;
        a.name = name;
        a.unit_label = "Stück";
        a.tier_prices =
            nlohmann::ordered_json::array({{{"min_quantity", 1.0}, {"unit_price", 3.0}}});
        for (RecordId id : linked)
            a.parameter_links.push_back(CalculationProductParameter{
                .owner_id = anna_.id, .parameter_id = id, .quantity_factor = 1.0});
        core::save_record(session, a);
        return a.id;
    }

    Catalogue fill() {
        Catalogue made;
        DbSession session = server_->backend().engine->session(Intent::write);
        made.parameters = {parameter(session, "Blech"), parameter(session, "Schraube")};
        made.products = {product(session, "Tisch", {made.parameters[0]})};
        made.without_the_later =
            create_pricing_history_snapshot(session, anna_, "Stand 1", "catalog").id;
        session.commit();
        made.parameters.push_back(parameter(session, "Leim"));
        made.parameters.push_back(parameter(session, "Lack"));
        made.products.push_back(
            product(session, "Stuhl", {made.parameters[2], made.parameters[3]}));
        auto tisch = *core::find_record<CalculationProduct>(session, made.products[0]);
        tisch.parameter_links.push_back(CalculationProductParameter{
            .owner_id = anna_.id, .parameter_id = made.parameters[2], .quantity_factor = 2.0});
        core::save_record(session, tisch);
        made.with_the_later =
            create_pricing_history_snapshot(session, anna_, "Stand 2", HISTORY_AREA_ALL).id;
        session.commit();
        return made;
    }

    std::vector<CalculationProductParameter> links_to(RecordId parameter_id) {
        DbSession session = server_->db();
        return core::find_records<CalculationProductParameter>(
            session, "parameter_id = :p ORDER BY id", {{"p", parameter_id}});
    }

    // PostgreSQL: waits (bounded) until a session is blocked by the one with this pid.
    void wait_until_blocked_by(std::int64_t pid) {
        DbSession watcher = server_->db();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            const auto row = watcher.query_one(
                "SELECT count(*) FROM pg_stat_activity WHERE :pid = ANY(pg_blocking_pids(pid))",
                {{"pid", pid}});
            watcher.rollback();
            if (row && row->integer(0).value_or(0) > 0) return;
            std::this_thread::yield();
        }
        ADD_FAILURE() << "no request waited for the removing session";
    }

    core::testing::TempDir dir_;
    std::unique_ptr<OwnDatabase> database_;
    std::unique_ptr<core::testing::BackendServer> server_;
    core::User anna_;
};

std::string described(const std::string& what, const httplib::Result& result) {
    if (!result) return what + ": no answer";
    return what + ": " + std::to_string(result->status) + " " + result->body.substr(0, 300);
}

TEST_P(RestoresBesideEdits, EditsBesideRestoresAnswerAsSpecifiedAndNeverDeadlock) {
    if (skipped()) return;
    const Catalogue made = fill();
    constexpr int RESTORERS = 2, RESTORES_EACH = 8, EDITORS = 8, EDITS_EACH = 24;
    std::mutex mutex;
    std::vector<std::string> wrong;
    auto check = [&](const std::string& what, const httplib::Result& result,
                     std::initializer_list<int> allowed) {
        if (result && std::find(allowed.begin(), allowed.end(), result->status) != allowed.end())
            return;
        std::lock_guard lock(mutex);
        wrong.push_back(described(what, result));
    };
    std::vector<std::future<void>> running;
    for (int r = 0; r < RESTORERS; ++r)
        running.push_back(std::async(std::launch::async, [&, r] {
            for (int i = 0; i < RESTORES_EACH; ++i) {
                const RecordId entry =
                    (i + r) % 2 == 0 ? made.without_the_later : made.with_the_later;
                const std::string path = "/settings/history/" + std::to_string(entry) + "/restore";
                check(path, post(path), {303});
            }
        }));
    for (int e = 0; e < EDITORS; ++e)
        running.push_back(std::async(std::launch::async, [&, e] {
            for (int i = 0; i < EDITS_EACH; ++i) {
                const std::string n = std::to_string(e) + "-" + std::to_string(i);
                // The later parameters and article are the ones the restores remove and bring
                // back; the first ones stay.
                const RecordId p = made.parameters[static_cast<std::size_t>(2 + (e + i) % 2)];
                const RecordId any_p = made.parameters[static_cast<std::size_t>((e + i) % 4)];
                const RecordId a = made.products[static_cast<std::size_t>((e + i) % 2)];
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
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " answers, the first: " << wrong.front();
    if (GetParam() == Dialect::postgresql) {
        wait_for_parameter_index_threads();
        server_.reset();
        EXPECT_EQ(database_->deadlocks_after_its_sessions(), 0);
    }
}

// The link of a parameter that is removed while the link is made: by a restore (which the
// link waits for, then finds the parameter gone) and by a change of the parameter that takes
// no catalogue lock (the link's foreign key then finds it gone). Both answer 404 and store no
// link.
TEST_P(RestoresBesideEdits, ALinkToAParameterRemovedMeanwhileIsTheMissingParameter) {
    if (skipped()) return;
    struct Case {
        const char* label;
        bool by_restore;
    };
    for (const Case c : {Case{"by a restore", true}, Case{"by a plain deletion", false}}) {
        SCOPED_TRACE(c.label);
        reset_parameter_index_state();
        const Catalogue made = fill();
        const RecordId removed = made.parameters[3];
        ASSERT_EQ(links_to(removed).size(), 1u);
        DbSession removing = server_->backend().engine->session(Intent::write);
        std::int64_t pid = 0;
        if (GetParam() == Dialect::postgresql)
            pid = removing.query_one("SELECT pg_backend_pid()")->integer(0).value_or(0);
        if (c.by_restore) {
            core::lock_owner_for_restore(removing, anna_.id);
            auto entry = *core::find_record<core::PricingHistory>(removing, made.without_the_later);
            restore_history_entry_area(removing, anna_, entry, *find_history_area("catalog"),
                                       "Stand 1");
        } else {
            removing.execute("DELETE FROM " +
                                 removing.engine().table("zavovez_calculation_parameters") +
                                 " WHERE id = :id",
                             {{"id", removed}});
        }
        // The first article, which stays, gets the link.
        const std::string path =
            "/settings/products/" + std::to_string(made.products[0]) + "/parameters";
        auto linking = std::async(std::launch::async, [&] {
            return post(path,
                        {{"parameter_id", std::to_string(removed)}, {"quantity_factor", "3"}});
        });
        // On SQLite the link waits for the removing transaction's hold of the database anyway.
        if (GetParam() == Dialect::postgresql) wait_until_blocked_by(pid);
        removing.commit();
        const auto answer = linking.get();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 404) << answer->body;
        EXPECT_TRUE(links_to(removed).empty());
        EXPECT_FALSE(core::find_record<CalculationParameter>(removing, removed));
        removing.close();
    }
}

// A page that would fill search columns stored without them, while another transaction holds
// what that write needs (SQLite: the database; PostgreSQL: the owner's catalogue, as an edit
// or a restore holds it): the page is served at once and the columns stay empty; the next
// build of the owner's index after the hold fills them.
TEST_P(RestoresBesideEdits, AParameterPageIsServedWhileItsDerivedWriteWouldWait) {
    if (skipped()) return;
    const Catalogue made = fill();
    const RecordId blech = made.parameters[0];
    const std::string table = server_->backend().engine->table("zavovez_calculation_parameters");
    auto name_index = [&]() -> std::optional<std::string> {
        DbSession session = server_->db();
        return session
            .query_one("SELECT name_index FROM " + table + " WHERE id = :id", {{"id", blech}})
            ->text(0);
    };
    {
        DbSession session = server_->backend().engine->session(Intent::write);
        session.execute("UPDATE " + table + " SET name_index = NULL WHERE id = :id",
                        {{"id", blech}});
        session.commit();
    }
    reset_parameter_index_state();
    const std::string path = "/settings/parameters/" + std::to_string(blech);
    {
        DbSession holding = server_->backend().engine->session(Intent::write);
        if (GetParam() == Dialect::postgresql)
            core::lock_owner_catalogue(holding, anna_.id);
        else
            holding.execute("UPDATE " + table + " SET color = color WHERE id = :id",
                            {{"id", made.parameters[1]}});
        const auto page = get(path);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200) << page->body.substr(0, 300);
        EXPECT_FALSE(name_index().has_value());
        holding.rollback();
    }
    // The next build of the owner's index (an edit marks it so) writes what was left.
    clear_parameter_index_cache(anna_.id);
    const auto again = get(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(name_index(), std::optional<std::string>("blech"));
}

INSTANTIATE_TEST_SUITE_P(Dialects, RestoresBesideEdits,
                         ::testing::Values(Dialect::sqlite, Dialect::postgresql),
                         [](const auto& info) {
                             return std::string(core::dialect_name(info.param));
                         });

}  // namespace
}  // namespace zelmo::calculation
