// PostgreSQL schema rules against a real server (scripts/start-postgres).
#include <gtest/gtest.h>

#include <map>

#include "app/core/db/schema_upkeep.h"
#include "app/core/db/startup.h"
#include "app/core/records/customer_keys.h"
#include "app/core/records/record_counts.h"
#include "app/core/records/record_store.h"
#include "app/core/records/record_versions.h"
#include "core/db/db_test_support.h"

using namespace zelmo::core;
using namespace zelmo::core::testing;

namespace {

// Each test gets its own schema name and two login roles, all with generated names, so tests can
// share one server. The schema is not made here: how it comes into being, and who gains rights on
// it, is what the tests examine.
class PostgresSchema : public ::testing::Test {
  protected:
    void SetUp() override {
        auto url = postgres_test_url();
        if (!url) ZELMO_POSTGRES_MISSING();
        install_data_key(TEST_KEY_TEXT);
        super_url_ = *url;
        schema_ = unique_name("tenant");
        app_role_ = unique_name("app");
        viewer_role_ = unique_name("viewer");
        auto super = superuser();
        DbSession session = super->session();
        // Role statements take no bound values in PostgreSQL, so the generated names are joined
        // into the text.
        session.execute("CREATE ROLE " + app_role_ + " LOGIN PASSWORD 'app-pw'");
        session.execute("CREATE ROLE " + viewer_role_ + " LOGIN PASSWORD 'viewer-pw'");
        // Without the commit the roles would vanish with this session, and the logins built by
        // url_for would fail.
        session.commit();
    }

    // Connects with the plain server address, without the tenant schema, and builds a new engine
    // on each call. Callers declare the engine before the session, so the session is destroyed
    // first.
    std::shared_ptr<Engine> superuser() {
        Engine::Options options;
        options.connection = engine_options_for(super_url_);
        return Engine::create(options);
    }
    // Swaps only the login. Host, port and database stay those of the test address, so each role
    // reaches the same server as the superuser.
    std::string url_for(const std::string& role, const std::string& password) const {
        auto url = DatabaseUrl::parse(super_url_);
        url.username = role;
        url.password = password;
        return url.render();
    }
    // raw_url is the login the app itself uses; admin_url may be empty, meaning no separate
    // account for making the schema. `role` goes into db_app_role and need not be the login in
    // raw_url, a difference two tests rely on.
    DatabaseSettings settings(const std::string& raw_url, bool create, const std::string& admin_url,
                              const std::string& role) const {
        DatabaseSettings s;
        s.raw_database_url = raw_url;
        s.db_schema = schema_;
        s.db_create_schema = create;
        s.admin_database_url = admin_url;
        s.db_app_role = role;
        // The address the engine connects with is derived from the raw one plus the schema; the
        // search path checked in the first test comes from here.
        s.database_url = build_database_url(raw_url, schema_);
        return s;
    }
    // Asks the server's own function, so the answer covers ownership as well as grants. PostgreSQL
    // raises an error there if the schema does not exist, so call it only after a start that made
    // the schema.
    bool has_schema_privilege(const std::string& role, const char* privilege) {
        auto super = superuser();
        DbSession session = super->session();
        auto row = session.query_one("SELECT has_schema_privilege(:r, :s, :p)",
                                     {{"r", role}, {"s", schema_}, {"p", std::string(privilege)}});
        return row && row->flag(0).value_or(false);
    }
    // Counted as superuser because information_schema.tables lists only tables the asking role has
    // some right on. A schema that does not exist counts as 0 rather than failing, and -1 can
    // match no expected number. Views are listed there too and would raise the count.
    std::int64_t tables_in_schema() {
        auto super = superuser();
        DbSession session = super->session();
        return session
            .query_one("SELECT count(*) FROM information_schema.tables WHERE table_schema = :s",
                       {{"s", schema_}})
            ->integer(0)
            .value_or(-1);
    }
    // CREATE on the database is the right to make schemas in it. A newly made role does not have
    // it.
    void grant_create_on_database(const std::string& role) {
        auto super = superuser();
        DbSession session = super->session();
        session.execute("GRANT CREATE ON DATABASE " + DatabaseUrl::parse(super_url_).database +
                        " TO " + role);
        session.commit();
    }

    std::string super_url_, schema_, app_role_, viewer_role_;
    StartupSettings web_{.desktop_mode = false};
};

}  // namespace

// Goes through three stages that build on each other: the app role starts with an administrative
// address, the bootstrap is repeated for the viewer role, then the viewer connects with its own
// login and no right to create anything.
TEST_F(PostgresSchema, CreatedWithAdministrativeAddressAndGrants) {
    auto s = settings(url_for(app_role_, "app-pw"), true, super_url_, app_role_);
    auto engine = Engine::create(s);
    startup_event(*engine, s, web_);
    // The expected number is summed from the table lists the code itself keeps, so a table added
    // to one of them needs no change here.
    EXPECT_EQ(tables_in_schema(),
              static_cast<std::int64_t>(all_tables().size() + record_version_tables().size() +
                                        shared_state_tables(Dialect::postgresql).size() +
                                        record_count_tables(Dialect::postgresql).size() +
                                        customer_search_mark_tables(Dialect::postgresql).size()));
    // Has to be asked before the second bootstrap below, which gives the viewer this very right.
    EXPECT_FALSE(has_schema_privilege(viewer_role_, "USAGE"));
    EXPECT_TRUE(has_schema_privilege(app_role_, "USAGE"));
    EXPECT_TRUE(has_schema_privilege(app_role_, "CREATE"));

    // Rights for a second role on the tables that exist now.
    bootstrap_schema(settings(url_for(app_role_, "app-pw"), true, super_url_, viewer_role_));
    // The schema already existed, so this right comes from the repeated bootstrap and not from its
    // creation.
    EXPECT_TRUE(has_schema_privilege(viewer_role_, "USAGE"));

    // The viewer reaches the tables through the search path, and a second start changes nothing.
    auto viewer_settings = settings(url_for(viewer_role_, "viewer-pw"), false, "", viewer_role_);
    // These settings neither create the schema nor name an administrative address: the viewer
    // depends entirely on the rights given above.
    auto viewer = Engine::create(viewer_settings);
    {
        DbSession session = viewer->session();
        // The tenant schema stands first, so the unqualified zavovez_users below resolves to the
        // tenant's table before anything in public.
        EXPECT_EQ(session.query_one("SHOW search_path")->text(0), schema_ + ", public");
        session.execute(
            "INSERT INTO zavovez_users (username, password_hash, full_name_encrypted, "
            "auth_provider, role, "
            "is_active, created_at) VALUES ('v', 'x', :t, 'local', 'admin', TRUE, LOCALTIMESTAMP)",
            {{"t", encrypt_text("Viewer")}});
        EXPECT_EQ(find_records<User>(session).size(), 1u);
        // Statements are prepared once per connection and then reused: reading again
        // prepares nothing more.
        const std::string prepared = "SELECT count(*) FROM pg_prepared_statements";
        // pg_prepared_statements shows only the statements of the asking connection, so both
        // counts and the reads between them must stay in this one session.
        const auto before = session.query_one(prepared)->integer(0);
        EXPECT_GE(before, 2);
        EXPECT_EQ(find_records<User>(session).size(), 1u);
        EXPECT_EQ(session.query_one(prepared)->integer(0), before);
        // Ends the viewer's transaction, and with it the table locks, before the next two starts
        // work on the same tables.
        session.commit();
    }
    // The viewer does not own the tables: the upkeep's "must be owner" errors are passed over.
    EXPECT_NO_THROW(startup_event(*viewer, viewer_settings, web_));
    EXPECT_NO_THROW(startup_event(*engine, s, web_));
    // Same sum as after the first start: neither the viewer's start nor the owner's second one
    // added or dropped a table.
    EXPECT_EQ(tables_in_schema(),
              static_cast<std::int64_t>(all_tables().size() + record_version_tables().size() +
                                        shared_state_tables(Dialect::postgresql).size() +
                                        record_count_tables(Dialect::postgresql).size() +
                                        customer_search_mark_tables(Dialect::postgresql).size()));
}

// With no administrative address the app login makes the schema itself, and the role named in
// db_app_role is then given nothing.
TEST_F(PostgresSchema, CreatedByTheAppAccountWithoutGrants) {
    // Without this right the start ends in the error that the next test expects.
    grant_create_on_database(app_role_);
    // Login and db_app_role differ on purpose. The app role owns the schema it makes and has
    // rights without a grant; only another role can show that no grant was made.
    auto s = settings(url_for(app_role_, "app-pw"), true, "", viewer_role_);
    auto engine = Engine::create(s);
    startup_event(*engine, s, web_);
    EXPECT_EQ(tables_in_schema(),
              static_cast<std::int64_t>(all_tables().size() + record_version_tables().size() +
                                        shared_state_tables(Dialect::postgresql).size() +
                                        record_count_tables(Dialect::postgresql).size() +
                                        customer_search_mark_tables(Dialect::postgresql).size()));
    EXPECT_FALSE(has_schema_privilege(viewer_role_, "USAGE"));
}

TEST_F(PostgresSchema, AppAccountThatCannotCreateTheSchema) {
    auto s = settings(url_for(app_role_, "app-pw"), true, "", app_role_);
    auto engine = Engine::create(s);
    try {
        startup_event(*engine, s, web_);
        // FAIL records the failure and returns from the test. By default it throws nothing, so the
        // catch below cannot mistake it for the expected error.
        FAIL();
    } catch (const std::runtime_error& e) {
        // The whole message is compared, so a change to its wording has to be made here as well.
        EXPECT_EQ(std::string(e.what()),
                  "Schema '" + schema_ + "' could not be created with app DB user '" + app_role_ +
                      "'. Set DB_ADMIN_DATABASE_URL or create the schema once as Supabase owner.");
    }
}

// ensure_schema passes over a missing schema when creation is switched off; the error comes only
// from the later steps of the start. The login is the superuser, so missing rights cannot be the
// cause.
TEST_F(PostgresSchema, MissingSchemaWithoutCreateFailsAtTableCreation) {
    auto s = settings(super_url_, false, "", "");
    auto engine = Engine::create(s);
    EXPECT_NO_THROW(ensure_schema(*engine, s));
    EXPECT_ANY_THROW(startup_event(*engine, s, web_));
    EXPECT_EQ(tables_in_schema(), 0);
}

TEST_F(PostgresSchema, InvalidSchemaNeverReachesSql) {
    // Creation is on and an administrative address is given, so nothing but the check of the name
    // stands between this text and a CREATE SCHEMA.
    auto s = settings(super_url_, true, super_url_, "");
    // The quote would end a quoted identifier and the rest would run as a statement of its own. It
    // is set after settings() has built the address, so the name is first met at the start.
    s.db_schema = "x\"; DROP SCHEMA public; --";
    s.database_url = super_url_;
    auto engine = Engine::create(s);
    try {
        startup_event(*engine, s, web_);
        FAIL();
    } catch (const DatabaseConfigError& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid DB_SCHEMA: '" + s.db_schema + "'");
    }
}

// A version function of an earlier text is replaced by the next start; a start after that
// replaces no function (of the versions or of the change marks, asked of the same catalogue
// check) and makes no trigger again (each would change its catalogue row).
TEST(PostgresVersionTriggers, AFunctionOfAnEarlierTextIsReplacedOnceAndThenLeftAlone) {
    auto url = postgres_test_url();
    if (!url) ZELMO_POSTGRES_MISSING();
    install_data_key(TEST_KEY_TEXT);
    const auto settings = postgres_settings(*url, "versions");
    auto engine = Engine::create(settings);
    const StartupSettings web{.desktop_mode = false};
    startup_event(*engine, settings, web);
    const std::string schema = settings.db_schema;
    // Takes a snapshot keyed by kind and name, since functions and triggers share names such as
    // zavovez_quotes_changed. xmin is the transaction that wrote the catalogue row, so a function
    // replaced by the very same text still shows up as changed.
    auto catalogue = [&] {
        DbSession session = engine->session();
        std::map<std::string, std::string> out;
        for (const auto& row : session.query(
                 "SELECT p.proname, p.prosrc, p.xmin::text FROM pg_proc p JOIN pg_namespace n ON "
                 "n.oid = p.pronamespace WHERE n.nspname = :s AND (p.proname LIKE '%keep_version' "
                 "OR p.proname = 'zavovez_users_drop_versions' OR p.proname LIKE '%\\_changed')",
                 {{"s", schema}}))
            out["function " + *row.text(0)] = *row.text(1) + " @" + *row.text(2);
        // Internal triggers are those PostgreSQL makes for constraints such as foreign keys; they
        // are left out.
        for (const auto& row :
             session.query("SELECT t.tgname, t.xmin::text FROM pg_trigger t JOIN pg_class c ON "
                           "c.oid = t.tgrelid JOIN pg_namespace n ON n.oid = c.relnamespace WHERE "
                           "n.nspname = :s AND NOT t.tgisinternal",
                           {{"s", schema}}))
            out["trigger " + *row.text(0)] = *row.text(1);
        return out;
    };
    const auto first = catalogue();
    // An assertion that stops the test, because first.at() further down would throw on a missing
    // key.
    ASSERT_TRUE(first.contains("function zavovez_customers_keep_version"));
    ASSERT_TRUE(first.contains("trigger zavovez_customers_keep_version"));
    EXPECT_TRUE(first.contains("function zavovez_users_drop_versions"));
    for (const char* marking :
         {"function zavovez_parameters_changed", "function zavovez_points_changed",
          "function zavovez_quotes_changed", "trigger zavovez_calculation_parameters_notice",
          "trigger zavovez_curve_points_changed", "trigger zavovez_quotes_changed",
          "trigger zavovez_work_orders_changed", "trigger zavovez_delivery_notes_changed",
          "trigger zavovez_catalogue_pending_marks_applied",
          "trigger zavovez_quote_pending_marks_applied"})
        EXPECT_TRUE(first.contains(marking)) << marking;
    startup_event(*engine, settings, web);
    EXPECT_EQ(catalogue(), first) << "a second start changed the version triggers";

    {
        DbSession session = engine->session(Intent::write);
        session.execute("CREATE OR REPLACE FUNCTION " + schema +
                        ".zavovez_customers_keep_version() RETURNS trigger LANGUAGE plpgsql AS "
                        "$keep$\nBEGIN\nRETURN NEW;\nEND\n$keep$");
        session.commit();
    }
    startup_event(*engine, settings, web);
    const auto mended = catalogue();
    // Cuts off the transaction number: "text @812" gives "text". The search runs from the end
    // because the function text may itself contain " @". The mended function was written by a
    // later transaction, so only its text can be equal.
    auto body = [](const std::string& entry) { return entry.substr(0, entry.rfind(" @")); };
    EXPECT_EQ(body(mended.at("function zavovez_customers_keep_version")),
              body(first.at("function zavovez_customers_keep_version")));
    EXPECT_NE(body(mended.at("function zavovez_customers_keep_version")).find("OLD.name_key"),
              std::string::npos);
    for (const auto& [name, entry] : first)
        if (name != "function zavovez_customers_keep_version") {
            // Compares the transaction number too: the mending start rewrote none of the other
            // functions or triggers.
            EXPECT_EQ(mended.at(name), entry) << name;
        }
}
