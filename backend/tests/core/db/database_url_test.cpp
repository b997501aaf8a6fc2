#include "app/core/db/database_url.h"

#include <map>

#include <gtest/gtest.h>

#include "app/core/db/database_settings.h"

using namespace zelmo::core;

TEST(DatabaseUrl, IdentifierRule) {
    struct Case {
        const char* value;
        bool valid;
    } cases[] = {
        {"", true},       {"zelmo", true},    {"_app_1", true}, {"App", true},
        {"1abc", false},  {"my-role", false}, {"a b", false},   {"x\"; DROP TABLE y; --", false},
        {"Größe", false},
    };
    for (const auto& c : cases) {
        if (c.valid) {
            EXPECT_EQ(validate_identifier(c.value, "DB_SCHEMA"), c.value);
        } else {
            try {
                validate_identifier(c.value, "DB_APP_ROLE");
                ADD_FAILURE() << c.value;
            } catch (const DatabaseConfigError& e) {
                EXPECT_EQ(std::string(e.what()),
                          std::string("Invalid DB_APP_ROLE: '") + c.value + "'");
            }
        }
    }
    EXPECT_EQ(quoted_identifier("tenant", "DB_SCHEMA"), "\"tenant\"");
}

TEST(DatabaseUrl, Username) {
    EXPECT_EQ(database_username("postgresql://postgres.abc:pw@db.example:6543/app"), "postgres");
    EXPECT_EQ(database_username("postgresql+psycopg2://app_user:pw@localhost/app"), "app_user");
    EXPECT_EQ(database_username("postgresql://localhost/app"), "");
    EXPECT_EQ(database_username("sqlite:///./zelmo.db"), "");
    EXPECT_EQ(database_username("not an address"), "");
}

TEST(DatabaseUrl, OptionsRewrite) {
    struct Case {
        const char* url;
        const char* schema;
        std::optional<std::string> options;
    } cases[] = {
        {"postgresql://u:p@h:5432/d?options=-csearch_path%3Dold%20-cstatement_timeout%3D5000", "",
         "-cstatement_timeout=5000"},
        {"postgresql://u:p@h:5432/d?options=-csearch_path%3Dold%20-cstatement_timeout%3D5000",
         "tenant", "-cstatement_timeout=5000 -csearch_path=tenant,public"},
        {"postgresql://u:p@h/d?options=-csearch_path%3Dold", "", std::nullopt},
        {"postgresql://u:p@h/d?sslmode=require", "tenant", "-csearch_path=tenant,public"},
        {"postgresql://u:p@h/d", "", std::nullopt},
    };
    for (const auto& c : cases) {
        auto rebuilt = DatabaseUrl::parse(build_database_url(c.url, c.schema));
        EXPECT_EQ(rebuilt.query_value("options"), c.options) << c.url << " / " << c.schema;
        EXPECT_EQ(rebuilt.password, "p");
        EXPECT_EQ(rebuilt.database, "d");
    }
    // Other parameters and a password with reserved characters survive.
    auto kept = DatabaseUrl::parse(
        build_database_url("postgresql://u:p%40ss%3Aw@h:1/d?sslmode=require", "s"));
    EXPECT_EQ(kept.password, "p@ss:w");
    EXPECT_EQ(kept.port, 1);
    EXPECT_EQ(kept.query_value("sslmode"), "require");
    // SQLite addresses are never rewritten; a schema there is ignored.
    EXPECT_EQ(build_database_url("sqlite:///./x.db", "bad-name"), "sqlite:///./x.db");
    EXPECT_THROW(build_database_url("postgresql://u@h/d", "bad-name"), DatabaseConfigError);
}

TEST(DatabaseUrl, DialectAndEngineOptions) {
    EXPECT_EQ(dialect_of("sqlite:///a.db"), Dialect::sqlite);
    EXPECT_EQ(dialect_of("postgresql+psycopg2://u@h/d"), Dialect::postgresql);
    EXPECT_THROW(dialect_of("mysql://u@h/d"), DatabaseConfigError);

    auto relative = engine_options_for("sqlite:///./zelmo_zavovez.db");
    EXPECT_EQ(relative.sqlite_path, "./zelmo_zavovez.db");
    EXPECT_EQ(engine_options_for("sqlite:////var/lib/z.db").sqlite_path, "/var/lib/z.db");

    auto pg = engine_options_for("postgresql://u:it's@h:5433/d?options=-csearch_path%3Ds%2Cpublic");
    EXPECT_EQ(pg.connect_string,
              "host='h' port='5433' dbname='d' user='u' password='it\\'s' "
              "options='-csearch_path=s,public'");
    EXPECT_EQ(DatabaseUrl::parse("postgresql://u:secret@h/d").render_masked(),
              "postgresql://u:***@h/d");
}

TEST(DatabaseUrl, ReadsEachPartAndRefusesWhatItCannotRead) {
    struct Read {
        const char* url;
        const char* user;
        const char* password;
        const char* host;
        std::optional<int> port;
        const char* database;
    } read[] = {
        {"postgresql://u:p%40ss@db.example:5432/app", "u", "p@ss", "db.example", 5432, "app"},
        {"postgresql+psycopg2://app@localhost/zelmo", "app", "", "localhost", std::nullopt,
         "zelmo"},
        {"postgresql://me:a:b@h:1/d", "me", "a:b", "h", 1, "d"},
        {"postgresql://u@[::1]:65535/d", "u", "", "[::1]", 65535, "d"},
        {"postgresql://u@[::1]/d", "u", "", "[::1]", std::nullopt, "d"},
        {"postgresql://h", "", "", "h", std::nullopt, ""},
        {"sqlite:///./zelmo.db", "", "", "", std::nullopt, "./zelmo.db"},
        {"sqlite:////var/lib/z.db?timeout=5", "", "", "", std::nullopt, "/var/lib/z.db"},
        {"sqlite://", "", "", "", std::nullopt, ""},
    };
    for (const auto& c : read) {
        SCOPED_TRACE(c.url);
        const DatabaseUrl url = DatabaseUrl::parse(c.url);
        EXPECT_EQ(url.username.value_or(""), c.user);
        EXPECT_EQ(url.password.value_or(""), c.password);
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(url.database, c.database);
    }
    const DatabaseUrl options = DatabaseUrl::parse("postgresql://h/d?a=1&&b&c=x%20y");
    EXPECT_EQ(options.query, (std::vector<std::pair<std::string, std::string>>{
                                 {"a", "1"}, {"b", ""}, {"c", "x y"}}));

    for (const char* refused :
         {"", "zelmo.db", "://h/d", "post gres://h/d", "postgresql://h:0/d",
          "postgresql://h:65536/d", "postgresql://h:54x/d", "postgresql://h:/d",
          "postgresql://h:-1/d", "sqlite://relative.db"}) {
        SCOPED_TRACE(refused);
        try {
            DatabaseUrl::parse(refused);
            ADD_FAILURE() << "read";
        } catch (const DatabaseConfigError& e) {
            EXPECT_STREQ(e.what(), "Die Datenbankadresse kann nicht gelesen werden.");
        }
    }
}

TEST(DatabaseUrl, LikeEscape) { EXPECT_EQ(escape_like("50%_a\\b"), "50\\%\\_a\\\\b"); }

namespace {
FixedEnvironment env_of(std::map<std::string, std::string> values) {
    FixedEnvironment env;
    for (auto& [name, value] : values) env.set(name, value);
    return env;
}
}  // namespace

TEST(DatabaseSettings, DesktopIgnoresDatabaseUrl) {
    auto settings = read_database_settings(env_of({{"DATABASE_URL", "postgresql://u:p@h/d"}}), true,
                                           "sqlite:////data/zelmo.db");
    EXPECT_EQ(settings.database_url, "sqlite:////data/zelmo.db");
    EXPECT_EQ(settings.db_app_role, "");
}

TEST(DatabaseSettings, WebRules) {
    auto defaults = read_database_settings(env_of({}), false, "");
    EXPECT_EQ(defaults.database_url, "sqlite:///./zelmo_zavovez.db");
    EXPECT_FALSE(defaults.db_create_schema);

    auto pg = read_database_settings(
        env_of({{"DATABASE_URL", "postgresql://postgres.abc:p@h/d"},
                {"DB_CREATE_SCHEMA", "true"},
                {"DATABASE_ADMIN_URL", "postgresql://admin:p@h/d"},
                {"SUPABASE_ADMIN_DATABASE_URL", "postgresql://other:p@h/d"}}),
        false, "");
    EXPECT_EQ(pg.db_app_role, "postgres");
    EXPECT_FALSE(pg.db_create_schema);
    EXPECT_EQ(pg.admin_database_url, "postgresql://admin:p@h/d");

    EXPECT_TRUE(
        read_database_settings(env_of({{"DB_CREATE_SCHEMA", "1"}}), false, "").db_create_schema);
    EXPECT_EQ(
        read_database_settings(
            env_of({{"DATABASE_URL", "postgresql://u:p@h/d"}, {"DB_APP_ROLE", "app"}}), false, "")
            .db_app_role,
        "app");
}

TEST(DatabaseSettings, InvalidRoleStopsEvenWithoutSchema) {
    try {
        read_database_settings(env_of({{"DATABASE_URL", "postgresql://my-user:p@h/d"}}), false, "");
        FAIL();
    } catch (const DatabaseConfigError& e) {
        EXPECT_STREQ(e.what(), "Invalid DB_APP_ROLE: 'my-user'");
    }
    EXPECT_THROW(read_database_settings(env_of({{"DB_APP_ROLE", "x;y"}}), false, ""),
                 DatabaseConfigError);
    try {
        read_database_settings(
            env_of({{"DATABASE_URL", "postgresql://u:p@h/d"}, {"DB_SCHEMA", "a b"}}), false, "");
        FAIL();
    } catch (const DatabaseConfigError& e) {
        EXPECT_STREQ(e.what(), "Invalid DB_SCHEMA: 'a b'");
    }
}
