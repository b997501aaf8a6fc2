// Several real backend programs on one PostgreSQL database behave as one: what one of
// them commits shows in the next request of every other, they start together without
// failing, a start leaves the running ones serving, a sign-out ends the session in all of
// them and the sign-in limits count over all of them.

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/core/crypto/field_encryption.h"
#include "app/core/platform/runtime.h"
#include "app/core/records/models.h"
#include "app/core/records/record_store.h"
#include "calculation/history/parallel_parameter_changes.h"
#include "calculation/history/restore_edit_mix.h"
#include "core/db/db_test_support.h"
#include "support/backend_process.h"

namespace zelmo::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* SECRET = "processes test session secret";
constexpr const char* DATA_KEY = "processes test data key";
constexpr const char* ADMIN_PASSWORD = "Start-Passwort-1";

struct Process {
    std::unique_ptr<Backend> program;
    int port = 0;

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(60);
        c.set_connection_timeout(10);
        return c;
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// The value of one cookie among an answer's Set-Cookie headers; empty when it sets none.
std::string set_cookie(const httplib::Result& res, const std::string& name) {
    if (!res) return {};
    for (const auto& [header, value] : res->headers) {
        if (header != "Set-Cookie" || value.rfind(name + "=", 0) != 0) continue;
        return value.substr(name.size() + 1, value.find(';') - name.size() - 1);
    }
    return {};
}

class Processes : public ::testing::Test {
  protected:
    void SetUp() override {
        auto url = core::testing::postgres_test_url();
        if (!url) ZELMO_POSTGRES_MISSING();
        database_ = core::testing::postgres_settings(*url, "processes");
        env_ = {"HOME=" + dir_.path().string(),
                "PATH=/usr/bin:/bin",
                "ZELMO_MODE=web",
                std::string("SECRET_KEY=") + SECRET,
                std::string("DATA_ENCRYPTION_KEY=") + DATA_KEY,
                "DATABASE_URL=" + *url,
                "DB_SCHEMA=" + database_.db_schema,
                "DB_CREATE_SCHEMA=1",
                "ALLOW_BOOTSTRAP_ADMIN=true",
                std::string("BOOTSTRAP_ADMIN_PASSWORD=") + ADMIN_PASSWORD,
                "TRUSTED_PROXIES=127.0.0.1",
                "LOGIN_ADDRESS_ATTEMPT_LIMIT=100000"};
        core::FixedEnvironment env;
        env.set("DATA_ENCRYPTION_KEY", DATA_KEY);
        core::install_data_key(core::data_key_text(core::data_key_sources(env)));
    }

    // A program on a free port with a data folder of its own; not yet waited for.
    Process launch(const std::string& name, const std::vector<std::string>& extra_env = {}) {
        Process p;
        p.port = free_port();
        const auto folder = dir_.path() / name;
        std::filesystem::create_directories(folder);
        std::vector<std::string> env = env_;
        env.push_back("ZELMO_DATA_DIR=" + (folder / "daten").string());
        for (const auto& e : extra_env) env.push_back(e);
        p.program = std::make_unique<Backend>(
            std::vector<std::string>{"--port", std::to_string(p.port)}, env, folder);
        return p;
    }
    Process start(const std::string& name, const std::vector<std::string>& extra_env = {}) {
        Process p = launch(name, extra_env);
        EXPECT_TRUE(p.program->wait_until_healthy(p.port)) << name << ": " << p.program->err();
        return p;
    }

    std::shared_ptr<core::Engine> engine() {
        if (!engine_) engine_ = core::Engine::create(database_);
        return engine_;
    }

    // The session cookie (and the device cookie) of a password sign-in at `p`.
    struct SignIn {
        int status = 0;
        std::string session;
        std::string device;
    };
    SignIn sign_in(const Process& p, const std::string& password,
                   const std::string& address = "198.51.100.1", const std::string& device = {}) {
        auto client = p.client();
        httplib::Headers headers = {{"Origin", p.origin()}, {"X-Forwarded-For", address}};
        if (!device.empty()) headers.emplace("Cookie", "zavovez_device=" + device);
        auto res = client.Post(
            "/login", headers,
            httplib::Params{{"username", "admin"}, {"password", password}, {"next", "/dashboard"}});
        SignIn out;
        if (!res) return out;
        out.status = res->status;
        out.session = set_cookie(res, "zavovez_session");
        out.device = set_cookie(res, "zavovez_device");
        return out;
    }

    httplib::Result get(const Process& p, const std::string& path, const std::string& session) {
        return p.client().Get(path, {{"Cookie", "zavovez_session=" + session}});
    }
    httplib::Result post(const Process& p, const std::string& path, const std::string& session,
                         const httplib::Params& form = {}) {
        return p.client().Post(
            path, {{"Cookie", "zavovez_session=" + session}, {"Origin", p.origin()}}, form);
    }

    core::RecordId admin_id() {
        core::DbSession session = engine()->session();
        auto users =
            core::find_records<core::User>(session, "username = :name", {{"name", "admin"}});
        return users.empty() ? 0 : users.front().id;
    }
    // The admin's active parameter of that name, 0 when none.
    core::RecordId parameter_named(const std::string& name) {
        core::DbSession session = engine()->session();
        for (const auto& p : core::find_records<core::CalculationParameter>(
                 session, "owner_id = :owner AND is_active = :active",
                 {{"owner", admin_id()}, {"active", true}}))
            if (p.name == name) return p.id;
        return 0;
    }

    core::testing::TempDir dir_;
    core::DatabaseSettings database_;
    std::vector<std::string> env_;
    std::shared_ptr<core::Engine> engine_;
};

// Whether B's settings list with the query shows the parameter.
bool listed(const httplib::Result& page, core::RecordId id) {
    return page && page->status == 200 &&
           page->body.find("href=\"/settings/parameters/" + std::to_string(id) + "\"") !=
               std::string::npos;
}

TEST_F(Processes, ChangesOfTheCatalogueInOneProcessShowInTheNextRequestOfTheOther) {
    Process a = start("a");
    Process b = start("b");
    ASSERT_FALSE(HasFailure());
    const SignIn admin = sign_in(a, ADMIN_PASSWORD);
    ASSERT_EQ(admin.status, 303);
    const std::string& s = admin.session;

    auto create = [&](const std::string& name, const std::string& category,
                      const std::string& type) {
        auto res = post(a, "/settings/parameters", s,
                        {{"name", name},
                         {"category", category},
                         {"custom_type", type},
                         {"first_x", "1"},
                         {"first_y", "2"}});
        EXPECT_TRUE(res && res->status == 303) << (res ? res->body : "no answer");
        return parameter_named(name);
    };
    const core::RecordId alpha = create("Alpha-v1", "Kat-A", "Typ-A");
    ASSERT_NE(alpha, 0);
    for (int i = 0; i < 3; ++i) create("Beta-" + std::to_string(i), "Kat-B", "Typ-B");
    // B has built its index before the changes.
    ASSERT_TRUE(listed(get(b, "/settings?q=Alpha-v1", s), alpha));

    // A rename with a new category and type: the count of active parameters stays.
    auto renamed = post(a, "/settings/parameters/" + std::to_string(alpha), s,
                        {{"name", "Gamma-v1"},
                         {"category", "Kat-G"},
                         {"custom_type", "Typ-G"},
                         {"unit_label", "Stück"},
                         {"color", "#000000"}});
    ASSERT_TRUE(renamed && renamed->status == 303) << (renamed ? renamed->body : "");
    EXPECT_TRUE(listed(get(b, "/settings?q=Gamma-v1", s), alpha));
    EXPECT_FALSE(listed(get(b, "/settings?q=Alpha-v1", s), alpha));
    EXPECT_TRUE(listed(get(b, "/settings?category=Kat-G", s), alpha));
    EXPECT_TRUE(listed(get(b, "/settings?parameter_type=Typ-G", s), alpha));
    auto calculate = get(b, "/calculate?q=Gamma-v1", s);
    ASSERT_TRUE(calculate);
    EXPECT_NE(calculate->body.find("name=\"quantity_" + std::to_string(alpha) + "\""),
              std::string::npos);

    // A category rename moves the parameters in bulk.
    auto category = post(a, "/settings/categories/rename", s,
                         {{"old_category", "Kat-B"}, {"new_category", "Kat-C"}});
    ASSERT_TRUE(category && category->status == 303);
    const core::RecordId beta = parameter_named("Beta-0");
    EXPECT_TRUE(listed(get(b, "/settings?category=Kat-C", s), beta));
    EXPECT_FALSE(listed(get(b, "/settings?category=Kat-B", s), beta));

    // A delete and a create: the same count again.
    auto deleted = post(a, "/settings/parameters/" + std::to_string(alpha) + "/delete", s);
    ASSERT_TRUE(deleted && deleted->status == 303);
    const core::RecordId delta = create("Delta-v1", "Kat-D", "Typ-D");
    EXPECT_FALSE(listed(get(b, "/settings?q=Gamma-v1", s), alpha));
    EXPECT_TRUE(listed(get(b, "/settings?q=Delta-v1", s), delta));

    // A restore of the state before the delete brings the parameter back.
    core::RecordId entry = 0;
    {
        core::DbSession session = engine()->session();
        for (const auto& h : core::find_records<core::PricingHistory>(session, "owner_id = :o",
                                                                      {{"o", admin_id()}}))
            if (h.label.find("Gamma-v1") != std::string::npos) entry = std::max(entry, h.id);
    }
    ASSERT_NE(entry, 0);
    auto restored = post(a, "/settings/history/" + std::to_string(entry) + "/restore", s);
    ASSERT_TRUE(restored && restored->status == 303) << (restored ? restored->body : "");
    const core::RecordId back = parameter_named("Gamma-v1");
    ASSERT_NE(back, 0);
    EXPECT_TRUE(listed(get(b, "/settings?q=Gamma-v1", s), back));
}

// What B's dashboard shows: its newest lists and counts, each view anew.
struct Dashboard {
    std::string html;
    bool shows(const std::string& text) const { return html.find(text) != std::string::npos; }
    bool counts(int value, const std::string& label) const {
        return shows("<span class=\"stat__value\">" + std::to_string(value) +
                     "</span><span class=\"stat__label\">" + label);
    }
};

TEST_F(Processes, TheDashboardOfOneProcessShowsWhatAnyOtherChangedInItsNextView) {
    Process a = start("a");
    Process b = start("b");
    ASSERT_FALSE(HasFailure());
    const SignIn admin = sign_in(a, ADMIN_PASSWORD);
    ASSERT_EQ(admin.status, 303);
    const std::string& s = admin.session;
    // Each view is asked twice, so the second is served from what B keeps.
    auto dashboard = [&] {
        auto first = get(b, "/dashboard", s);
        auto again = get(b, "/dashboard", s);
        const bool answered = first && first->status == 200 && again && again->status == 200;
        EXPECT_TRUE(answered);
        return Dashboard{answered ? again->body : ""};
    };
    auto stored = [&](const httplib::Result& res) {
        EXPECT_TRUE(res && res->status == 303) << (res ? res->body : "no answer");
    };

    stored(post(a, "/settings/parameters", s,
                {{"name", "Karton-v1"},
                 {"category", "Material"},
                 {"custom_type", "Material"},
                 {"first_x", "1"},
                 {"first_y", "2"}}));
    const core::RecordId karton = parameter_named("Karton-v1");
    ASSERT_NE(karton, 0);
    Dashboard view = dashboard();
    EXPECT_TRUE(view.shows(">Karton-v1<"));
    EXPECT_TRUE(view.counts(0, "Offerten"));

    // Through the other process's routes: a quote made, then renamed.
    stored(post(a, "/quotes", s,
                {{"customer", "Muster AG"},
                 {"title", "Offerte-v1"},
                 {"quantity_" + std::to_string(karton), "3"}}));
    view = dashboard();
    EXPECT_TRUE(view.shows("Offerte-v1"));
    EXPECT_TRUE(view.counts(1, "Offerten"));
    core::RecordId quote = 0;
    {
        core::DbSession session = engine()->session();
        auto quotes =
            core::find_records<core::Quote>(session, "owner_id = :o", {{"o", admin_id()}});
        ASSERT_EQ(quotes.size(), 1u);
        quote = quotes.front().id;
    }
    stored(post(a, "/quotes/" + std::to_string(quote) + "/details", s, {{"title", "Offerte-v2"}}));
    view = dashboard();
    EXPECT_TRUE(view.shows("Offerte-v2"));
    EXPECT_FALSE(view.shows("Offerte-v1"));

    // Through a third engine's own writes: the quote's customer, the parameter's name, then
    // the parameter deactivated by a plain statement.
    {
        core::DbSession session = engine()->session(core::Intent::write);
        auto changed = core::find_record<core::Quote>(session, quote);
        ASSERT_TRUE(changed);
        changed->customer = "Beispiel GmbH";
        core::save_record(session, *changed);
        auto parameter = core::find_record<core::CalculationParameter>(session, karton);
        ASSERT_TRUE(parameter);
        parameter->name = "Karton-v2";
        core::save_record(session, *parameter);
        session.commit();
    }
    view = dashboard();
    EXPECT_TRUE(view.shows("Beispiel GmbH"));
    EXPECT_TRUE(view.shows(">Karton-v2<"));
    EXPECT_FALSE(view.shows(">Karton-v1<"));
    {
        core::DbSession session = engine()->session(core::Intent::write);
        session.execute("UPDATE " + engine()->table("zavovez_calculation_parameters") +
                            " SET is_active = :active WHERE id = :id",
                        {{"active", false}, {"id", karton}});
        session.commit();
    }
    view = dashboard();
    EXPECT_FALSE(view.shows(">Karton-v2<"));
    EXPECT_TRUE(view.counts(0, "Parameter"));

    // A quote deleted through the other process.
    stored(post(a, "/quotes/" + std::to_string(quote) + "/delete", s));
    view = dashboard();
    EXPECT_FALSE(view.shows("Offerte-v2"));
    EXPECT_TRUE(view.counts(0, "Offerten"));
}

TEST_F(Processes, ACurveChangedInOneProcessIsPricedByTheNextPreviewOfTheOther) {
    Process a = start("a");
    Process b = start("b");
    ASSERT_FALSE(HasFailure());
    const SignIn admin = sign_in(a, ADMIN_PASSWORD);
    ASSERT_EQ(admin.status, 303);
    const std::string& s = admin.session;
    auto created = post(a, "/settings/parameters", s,
                        {{"name", "Holz"},
                         {"category", "Kat-H"},
                         {"custom_type", "Typ-H"},
                         {"first_x", "1"},
                         {"first_y", "2"}});
    ASSERT_TRUE(created && created->status == 303) << (created ? created->body : "no answer");
    const core::RecordId wood = parameter_named("Holz");
    ASSERT_NE(wood, 0);
    const std::string points = "/settings/parameters/" + std::to_string(wood) + "/points";
    const auto point_at = [&](double x) {
        core::DbSession session = engine()->session();
        const auto parameter = core::find_record<core::CalculationParameter>(session, wood);
        for (const auto& point : parameter->points)
            if (point.x_value == x) return std::to_string(point.id);
        return std::string("0");
    };
    // B's preview of 2 units.
    const auto total_at_b = [&] {
        auto res = b.client().Post(
            "/calculate/preview", {{"Cookie", "zavovez_session=" + s}, {"Origin", b.origin()}},
            "{\"quantity_" + std::to_string(wood) + "\": \"2\"}", "application/json");
        if (!res || res->status != 200) return -1.0;
        return nlohmann::json::parse(res->body).value("total", -1.0);
    };
    struct Step {
        const char* what;
        std::function<void()> change;
        double total;
    };
    const std::vector<Step> steps = {
        // (1, 2) alone: proportional from the origin.
        {"unverändert", [] {}, 4.0},
        {"Punkt hinzugefügt",
         [&] {
             post(a, points, s, {{"x_value", "3"}, {"y_value", "9"}});
         },
         5.5},
        {"Punkt geändert",
         [&] {
             post(a, points + "/" + point_at(3), s, {{"x_value", "3"}, {"y_value", "12"}});
         },
         7.0},
        {"Punkt gelöscht", [&] { post(a, points + "/" + point_at(1) + "/delete", s); }, 8.0},
    };
    for (const auto& step : steps) {
        step.change();
        EXPECT_DOUBLE_EQ(total_at_b(), step.total) << step.what;
        EXPECT_DOUBLE_EQ(total_at_b(), step.total) << step.what << ": from what B kept";
    }
}

// Restores of a parameter's newest entry beside renames and point additions of it, sent at
// once to two programs: each waits for the others instead of deadlocking (every answer 303),
// and the state after is the one of an order in which they could have run one by one.
TEST_F(Processes, RestoresBesideEditsOfTheirParameterInTwoProcessesWaitInsteadOfDeadlocking) {
    Process a = start("a");
    Process b = start("b");
    ASSERT_FALSE(HasFailure());
    const SignIn admin = sign_in(a, ADMIN_PASSWORD);
    ASSERT_EQ(admin.status, 303);
    const std::string& s = admin.session;
    auto created = post(a, "/settings/parameters", s,
                        {{"name", "Papier"}, {"first_x", "1"}, {"first_y", "1"}});
    ASSERT_TRUE(created && created->status == 303) << (created ? created->body : "no answer");
    const core::RecordId parameter = parameter_named("Papier");
    ASSERT_NE(parameter, 0);
    for (int x = 2; x <= 11; ++x)
        post(a, "/settings/parameters/" + std::to_string(parameter) + "/points", s,
             {{"x_value", std::to_string(x)}, {"y_value", std::to_string(x)}});
    auto entries = [&] {
        core::DbSession session = engine()->session();
        return core::find_records<core::PricingHistory>(session, "owner_id = :o ORDER BY id",
                                                        {{"o", admin_id()}});
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const core::RecordId entry = entries().back().id;
        const auto changes = parameter_round(round, 5, 5, 15);
        const int count = static_cast<int>(changes.size());
        std::latch go(count);
        std::vector<std::future<int>> running;
        for (int i = 0; i < count; ++i)
            running.push_back(std::async(std::launch::async, [&, i] {
                go.arrive_and_wait();
                auto res = post(i % 2 == 0 ? a : b, changes[i].path(parameter, entry), s,
                                changes[i].form());
                return res ? res->status : 0;
            }));
        for (auto& status : running) EXPECT_EQ(status.get(), 303);
        std::vector<ParameterState> states;
        ParameterState restored;
        for (const auto& written : entries()) {
            if (written.id < entry) continue;
            const auto state = parameter_state(written.snapshot["parameters"][0]);
            if (written.id == entry)
                restored = state;
            else
                states.push_back(state);
        }
        core::DbSession session = engine()->session();
        states.push_back(
            parameter_state(*core::find_record<core::CalculationParameter>(session, parameter)));
        EXPECT_EQ(serial_order_problem(restored, states, changes), "");
    }
}

// The restores and catalogue edits of one owner spread over two programs, on a database of
// the test's own: no answer is a server error and the database counts no deadlock.
TEST_F(Processes, RestoresBesideCatalogueEditsInTwoProcessesAnswerNoServerErrorNorDeadlock) {
    const auto url = core::testing::postgres_test_url();
    ASSERT_TRUE(url);
    OwnDatabase own(*url);
    std::erase_if(env_, [](const std::string& e) {
        return e.starts_with("DB_SCHEMA=") || e.starts_with("DB_CREATE_SCHEMA=");
    });
    for (auto& e : env_)
        if (e.starts_with("DATABASE_URL=")) e = "DATABASE_URL=" + own.url();
    database_ = {};
    database_.raw_database_url = database_.database_url = own.url();
    {
        Process a = start("a");
        Process b = start("b");
        ASSERT_FALSE(HasFailure());
        const SignIn admin = sign_in(a, ADMIN_PASSWORD);
        ASSERT_EQ(admin.status, 303);
        MixCatalogue made;
        {
            core::DbSession session = engine()->session(core::Intent::write);
            const auto owner = core::find_record<core::User>(session, admin_id());
            ASSERT_TRUE(owner);
            made = fill_mix_catalogue(session, *owner);
        }
        const auto wrong = run_restore_edit_mix(
            made, {[&](int thread, const std::string& path) {
                       return get(thread % 2 == 0 ? a : b, path, admin.session);
                   },
                   [&](int thread, const std::string& path, const httplib::Params& form) {
                       return post(thread % 2 == 0 ? a : b, path, admin.session, form);
                   }});
        EXPECT_TRUE(wrong.empty()) << wrong.size() << " answers, the first: " << wrong.front();
    }
    engine_.reset();
    EXPECT_EQ(own.deadlocks_after_its_sessions(), 0);
}

TEST_F(Processes, FourProcessesStartedTogetherOnAnEmptyDatabaseAllServeWithOneAdministrator) {
    std::vector<Process> all;
    for (int i = 0; i < 4; ++i) all.push_back(launch("p" + std::to_string(i)));
    for (auto& p : all) EXPECT_TRUE(p.program->wait_until_healthy(p.port)) << p.program->err();
    ASSERT_FALSE(HasFailure());
    for (auto& p : all) {
        auto res = p.client().Get("/login");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
    }
    core::DbSession session = engine()->session();
    EXPECT_EQ(
        core::find_records<core::User>(session, "username = :name", {{"name", "admin"}}).size(),
        1u);
    EXPECT_EQ(sign_in(all[3], ADMIN_PASSWORD).status, 303);
}

TEST_F(Processes, AStartBesideALongReaderLeavesTheRunningProcessServing) {
    Process a = start("a");
    ASSERT_FALSE(HasFailure());
    const SignIn admin = sign_in(a, ADMIN_PASSWORD);
    ASSERT_EQ(admin.status, 303);
    // A report that reads the customers and keeps its transaction open.
    core::DbSession reader = engine()->session();
    reader.query("SELECT COUNT(*) FROM " + engine()->table("zavovez_customers"));

    Process b = launch("b");
    // While B starts and after, A answers its customers page in its usual time. The bound
    // is generous; a start that waited for the reader's table held A for as long as the
    // reader lasts (here: until the end of the test).
    for (int i = 0; i < 10; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        auto page = get(a, "/customers", admin.session);
        const auto took = std::chrono::steady_clock::now() - begin;
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
        EXPECT_LT(took, 10s) << "request " << i;
    }
    EXPECT_TRUE(b.program->wait_until_healthy(b.port)) << b.program->err();
    auto on_b = get(b, "/customers", admin.session);
    ASSERT_TRUE(on_b);
    EXPECT_EQ(on_b->status, 200);
    reader.close();
}

// The same when the start has work to do on the reader's table: here a database of an
// earlier version whose customer versions lack the name key. B's column statement needs
// the table to itself; it waits a moment, gives way, and tries again, so A keeps storing
// customers (each new customer also writes that table) and B adds the column once the
// reader has gone.
TEST_F(Processes, AStartThatMustAlterTheTableOfALongReaderGivesWayAndAddsItAfterwards) {
    Process a = start("a");
    ASSERT_FALSE(HasFailure());
    const SignIn admin = sign_in(a, ADMIN_PASSWORD);
    ASSERT_EQ(admin.status, 303);
    const std::string versions = engine()->table("zavovez_customers_versions");
    auto has_name_key = [&] {
        core::DbSession session = engine()->session();
        return session
            .query_one(
                "SELECT 1 FROM pg_attribute WHERE attrelid = to_regclass(:t) AND attname = "
                "'name_key' AND NOT attisdropped",
                {{"t", versions}})
            .has_value();
    };
    {
        core::DbSession session = engine()->session(core::Intent::write);
        session.execute("ALTER TABLE " + versions + " DROP COLUMN name_key");
        session.commit();
    }
    ASSERT_FALSE(has_name_key());
    auto reader = std::make_unique<core::DbSession>(engine()->session());
    reader->query("SELECT COUNT(*) FROM " + versions);
    const std::int64_t reader_pid =
        reader->query_one("SELECT pg_backend_pid()")->integer(0).value_or(0);

    Process b = launch("b");
    // B has reached the column statement: it waits for the reader's lock of the table (the
    // same statement of other tests on the server waits for no session of this one).
    auto b_tried = [&] {
        core::DbSession session = engine()->session();
        return session
            .query_one(
                "SELECT 1 FROM pg_stat_activity WHERE query LIKE 'ALTER TABLE "
                "zavovez_customers_versions ADD COLUMN%name_key%' AND :reader = "
                "ANY(pg_blocking_pids(pid))",
                {{"reader", reader_pid}})
            .has_value();
    };
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!b_tried() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(b_tried()) << b.program->err();

    // A stores and lists customers while B tries. Each request may wait for one try of B's
    // (a couple of seconds); a start that queued for the reader held them as long as the
    // reader lasts.
    for (int i = 0; i < 6; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        auto stored =
            post(a, "/customers", admin.session, {{"customer", "Leser AG " + std::to_string(i)}});
        ASSERT_TRUE(stored) << "request " << i;
        EXPECT_EQ(stored->status, 303) << stored->body;
        auto page = get(a, "/customers", admin.session);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s) << "request " << i;
    }
    EXPECT_FALSE(has_name_key()) << "the column came while the reader held its table";

    reader->close();
    reader.reset();
    std::optional<std::string> healthy;
    for (int i = 0; i < 3 && !healthy; ++i) healthy = b.program->wait_until_healthy(b.port);
    EXPECT_TRUE(healthy) << b.program->err();
    EXPECT_TRUE(has_name_key());
    core::DbSession session = engine()->session();
    EXPECT_EQ(
        core::find_records<core::Customer>(session, "owner_id = :o", {{"o", admin_id()}}).size(),
        6u);
}

TEST_F(Processes, ASessionEndedInOneProcessIsRefusedByTheOther) {
    Process a = start("a");
    Process b = start("b");
    ASSERT_FALSE(HasFailure());
    const SignIn admin = sign_in(a, ADMIN_PASSWORD);
    ASSERT_EQ(admin.status, 303);
    auto before = get(b, "/dashboard", admin.session);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->status, 200);

    auto out = get(a, "/logout", admin.session);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 303);
    EXPECT_EQ(set_cookie(out, "zavovez_device"), "") << "the device token stays as it is";

    for (const Process* p : {&b, &a}) {
        auto replay = get(*p, "/dashboard", admin.session);
        ASSERT_TRUE(replay);
        EXPECT_EQ(replay->status, 303);
        EXPECT_EQ(replay->get_header_value("Location").rfind("/login", 0), 0u);
        auto stored = post(*p, "/customers", admin.session, {{"name", "Nach Abmeldung AG"}});
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->get_header_value("Location").rfind("/login", 0), 0u);
    }
    core::DbSession session = engine()->session();
    EXPECT_TRUE(
        core::find_records<core::Customer>(session, "owner_id = :o", {{"o", admin_id()}}).empty());

    // The sign-out chain's own sign-out ends a session just the same.
    const SignIn again = sign_in(b, ADMIN_PASSWORD);
    ASSERT_EQ(again.status, 303);
    EXPECT_EQ(get(a, "/dashboard", again.session)->status, 200);
    EXPECT_EQ(get(b, "/local-logout", again.session)->status, 200);
    EXPECT_EQ(get(a, "/dashboard", again.session)->status, 303);
}

TEST_F(Processes, TheNameLimitCountsTheAttemptsOfBothProcesses) {
    const std::vector<std::string> limits = {"LOGIN_NAME_ATTEMPT_LIMIT=4",
                                             "LOGIN_WAIT_SECONDS=600"};
    Process a = start("a", limits);
    Process b = start("b", limits);
    ASSERT_FALSE(HasFailure());
    // Four wrong passwords, two at each process, each from another address.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(sign_in(i % 2 ? b : a, "falsch", "203.0.113." + std::to_string(i)).status, 400)
            << i;
    EXPECT_EQ(sign_in(a, ADMIN_PASSWORD, "203.0.113.10").status, 429);
    EXPECT_EQ(sign_in(b, ADMIN_PASSWORD, "203.0.113.11").status, 429);
}

TEST_F(Processes, TheOwnersKnownBrowserSignsInDuringAFloodWhileANewBrowserIsRefused) {
    const std::vector<std::string> limits = {"LOGIN_NAME_ATTEMPT_LIMIT=3",
                                             "LOGIN_WAIT_SECONDS=600"};
    Process a = start("a", limits);
    Process b = start("b", limits);
    ASSERT_FALSE(HasFailure());
    // The owner's browser has signed in before and signed out since.
    const SignIn first = sign_in(a, ADMIN_PASSWORD, "198.51.100.5");
    ASSERT_EQ(first.status, 303);
    ASSERT_FALSE(first.device.empty());
    ASSERT_EQ(get(a, "/logout", first.session)->status, 303) << a.program->err();

    // A stranger's flood of wrong passwords for the name, over both processes.
    std::vector<int> statuses;
    for (int i = 0; i < 12; ++i)
        statuses.push_back(
            sign_in(i % 2 ? a : b, "falsch-" + std::to_string(i), "192.0.2.66").status);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 400), 3);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), 9);

    // A new browser meets the name limit; the owner's known browser does not.
    EXPECT_EQ(sign_in(b, ADMIN_PASSWORD, "198.51.100.9").status, 429);
    const SignIn owner = sign_in(b, ADMIN_PASSWORD, "198.51.100.5", first.device);
    EXPECT_EQ(owner.status, 303);
    EXPECT_EQ(get(a, "/dashboard", owner.session)->status, 200);
    // A token of another name, or a forged one, counts as a new browser.
    EXPECT_EQ(sign_in(a, ADMIN_PASSWORD, "198.51.100.5", first.device + "x").status, 429);
}

}  // namespace
}  // namespace zelmo::testing
