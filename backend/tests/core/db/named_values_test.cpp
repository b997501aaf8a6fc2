// Values bound by placeholder name: each :name of a statement gets the value of its name,
// in the order the dialect numbers them, and a statement whose names and values do not
// pair up one to one never runs.
#include "app/core/db/named_values.h"

#include <gtest/gtest.h>

#include "app/core/db/engine.h"
#include "app/core/db/startup.h"
#include "app/core/records/record_store.h"
#include "core/db/db_test_support.h"

using namespace zelmo::core;
using namespace zelmo::core::testing;

namespace {

// Calls values_in_order directly, without a database, so the PostgreSQL and the SQLite order of
// the same statement are compared side by side. A failed expectation prints the statement it
// belongs to, and the loop goes on with the remaining cases.
TEST(NamedValues, ValuesFollowThePlaceholdersInTheOrderEachDialectNumbersThem) {
    const SqlValue one = std::int64_t{1}, two = std::int64_t{2}, three = std::int64_t{3};
    struct Case {
        std::string sql;
        // Given as a caller would write them, in some cases in another order than the
        // placeholders, so a plain copy of the list would not pass.
        NamedValues values;
        // One entry per appearance of a name: for ":a ... :b ... :a" with a = 1 and b = 2 this is
        // 1, 2, 1.
        SqlParams postgres;
        // One entry per distinct name, at its first appearance: the same statement gives 1, 2.
        SqlParams sqlite;
    } cases[] = {
        {"SELECT :b, :a", {{"a", one}, {"b", two}}, {two, one}, {two, one}},
        // A name twice: PostgreSQL numbers each appearance, SQLite gives the name one index.
        {"SELECT :a WHERE x = :b OR y = :a", {{"b", two}, {"a", one}}, {one, two, one}, {one, two}},
        // Quoted text, quoted names and casts hold no placeholder.
        {"SELECT ':c', \":c\", x::text, :b WHERE y = ':a'", {{"b", two}}, {two}, {two}},
        {"SELECT :a_1, :a", {{"a", one}, {"a_1", three}}, {three, one}, {three, one}},
        {"SELECT 1", {}, {}, {}},
    };
    // The pair :a_1 and :a checks that a name is read to its end. If :a_1 were taken as :a
    // followed by text, the first value would be 1 instead of 3.
    for (const auto& c : cases) {
        // Twice, so the order kept for the text is read as well as the fresh one.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(values_in_order(c.sql, c.values.values(), Dialect::postgresql), c.postgres)
                << c.sql;
            EXPECT_EQ(values_in_order(c.sql, c.values.values(), Dialect::sqlite), c.sqlite)
                << c.sql;
        }
    }
}

// The three mistakes, each refused with the statement named and the values left out.
struct Mistake {
    // Has to contain " WHERE" and use only columns of the fixture's table t, because
    // AMistakeRunsNothingAndLeavesTheSessionUsable cuts the condition off and puts it behind an
    // UPDATE.
    std::string sql;
    // The word "geheim" marks the values that must not show up in an error message.
    NamedValues values;
    // Searched for as a part of the error text, which also has to carry the statement.
    std::string message;
};

// Shared by the test without a database and the one on a session, so a mistake added here is
// checked in both. The name given twice carries equal values, which shows that even agreeing
// duplicates are refused.
std::vector<Mistake> mistakes() {
    return {
        {"SELECT label FROM t WHERE owner_id = :owner_id AND label = :label",
         {{"owner_id", std::int64_t{7}}},
         "the placeholder :label has no value"},
        {"SELECT label FROM t WHERE owner_id = :owner_id",
         {{"owner_id", std::int64_t{7}}, {"label", std::string("geheim")}},
         "the value :label has no placeholder"},
        {"SELECT label FROM t WHERE label = :label",
         {{"label", std::string("geheim")}, {"label", std::string("geheim")}},
         "the value :label is given twice"},
        // A placeholder inside quoted text is none.
        {"SELECT label FROM t WHERE label = ':label'",
         {{"label", std::string("geheim")}},
         "the value :label has no placeholder"},
    };
}

TEST(NamedValues, MistakesAreRefusedNamingTheStatementNeverTheValues) {
    for (const Mistake& mistake : mistakes()) {
        for (Dialect dialect : {Dialect::sqlite, Dialect::postgresql}) {
            // ADD_FAILURE does not throw, so an accepted mistake is reported and the other dialect
            // and mistakes are still tried.
            try {
                values_in_order(mistake.sql, mistake.values.values(), dialect);
                ADD_FAILURE() << "accepted: " << mistake.sql;
            } catch (const std::logic_error& error) {
                const std::string message = error.what();
                EXPECT_NE(message.find(mistake.message), std::string::npos) << message;
                EXPECT_NE(message.find(mistake.sql), std::string::npos) << message;
                // The message quotes the statement, so the word can be ruled out only where the
                // statement itself does not contain it.
                if (mistake.sql.find("geheim") == std::string::npos) {
                    EXPECT_EQ(message.find("geheim"), std::string::npos) << message;
                }
            }
        }
    }
}

// Gives each test its own engine and a table t, once per dialect. A test checks engine_ first,
// because it stays null when there are no settings for the dialect.
class NamedBinding : public ::testing::TestWithParam<Dialect> {
  protected:
    void SetUp() override {
        settings_ = dialect_test_settings(GetParam(), dir_.path(), "named");
        if (!settings_) ZELMO_POSTGRES_MISSING();
        engine_ = Engine::create(*settings_);
        ensure_schema(*engine_, *settings_);
        DbSession session = engine_->session(Intent::write);
        // Both forms number the id themselves, so the inserts leave it out. The active column is
        // an INTEGER in both, so the bool values bound by the tests have to be stored as 1 and 0.
        session.execute(GetParam() == Dialect::sqlite
                            ? "CREATE TABLE t (id INTEGER PRIMARY KEY, owner_id INTEGER, label "
                              "TEXT, active INTEGER)"
                            : "CREATE TABLE t (id SERIAL PRIMARY KEY, owner_id BIGINT, label "
                              "TEXT, active INTEGER)");
        session.commit();
    }

    // Declared before engine_ and therefore destroyed after it: the fixture lets go of the engine
    // before its directory goes.
    TempDir dir_;
    std::optional<DatabaseSettings> settings_;
    std::shared_ptr<Engine> engine_;
};

// Stores three rows, (7, eins, 1), (7, zwei, 0) and (8, drei, 1), through both ways of giving
// values, a braced list and a NamedValues filled by add, and then reads them back by name.
TEST_P(NamedBinding, EachPlaceholderTakesTheValueOfItsName) {
    if (!engine_) return;
    DbSession session = engine_->session(Intent::write);
    const std::string insert =
        "INSERT INTO t (owner_id, label, active) VALUES (:owner_id, :label, :active)";
    // The values in another order than their placeholders.
    EXPECT_EQ(session.execute(insert, {{"active", true},
                                       {"label", std::string("eins")},
                                       {"owner_id", std::int64_t{7}}}),
              1);
    NamedValues built;
    built.add("label", std::string("zwei"));
    built.add("owner_id", std::int64_t{7});
    built.add("active", false);
    EXPECT_EQ(session.execute(insert, built), 1);
    EXPECT_EQ(session.execute(insert, {{"owner_id", std::int64_t{8}},
                                       {"label", std::string("drei")},
                                       {"active", true}}),
              1);
    // One name standing twice, and a colon in quoted text.
    const auto rows = session.query(
        "SELECT label, 'a:b' FROM t WHERE owner_id = :owner_id AND (active = :active OR "
        "label = :label) AND owner_id + 0 = :owner_id ORDER BY label",
        {{"label", std::string("zwei")}, {"owner_id", std::int64_t{7}}, {"active", true}});
    // "eins" matches by active = 1 and "zwei" by its label although its active is 0; "drei" is
    // active too but belongs to owner 8.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].text(0), "eins");
    EXPECT_EQ(rows[1].text(0), "zwei");
    // The literal comes back whole, so :b inside the quotes was not taken for a placeholder.
    EXPECT_EQ(rows[0].text(1), "a:b");
    // The placeholder is :owner while the column is owner_id: values pair with placeholder names,
    // not with columns.
    const auto one = session.query_one("SELECT label FROM t WHERE owner_id = :owner",
                                       {{"owner", std::int64_t{8}}});
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->text(0), "drei");
    // An empty list binds nothing.
    EXPECT_EQ(session.query("SELECT label FROM t", {}).size(), 3u);
    session.commit();
}

TEST_P(NamedBinding, AMistakeRunsNothingAndLeavesTheSessionUsable) {
    if (!engine_) return;
    DbSession session = engine_->session(Intent::write);
    // Written with literals and active = 1, so an UPDATE that ran in spite of its mistake would
    // show as 0 in the last check.
    session.execute("INSERT INTO t (owner_id, label, active) VALUES (7, 'eins', 1)");
    for (const Mistake& mistake : mistakes()) {
        // query, query_one and execute are each tried, since a mistake has to be refused whichever
        // way the statement is run.
        EXPECT_THROW(session.query(mistake.sql, mistake.values), std::logic_error) << mistake.sql;
        EXPECT_THROW(session.query_one(mistake.sql, mistake.values), std::logic_error);
        // Keeps the condition with its mistake, for example "UPDATE t SET active = 0 WHERE
        // owner_id = :owner_id" with the surplus value label.
        const std::string update =
            "UPDATE t SET active = 0" + mistake.sql.substr(mistake.sql.find(" WHERE"));
        EXPECT_THROW(session.execute(update, mistake.values), std::logic_error) << update;
    }
    // Still the same transaction. PostgreSQL refuses further statements after one has failed on
    // the server, so an answer here also shows that the mistakes were caught before they were
    // sent.
    EXPECT_EQ(session.query_one("SELECT active FROM t")->integer(0), 1);
    session.commit();
}

// The record functions take a clause and pass its values on by name, so they have to pair and
// refuse them as the session does.
TEST_P(NamedBinding, RecordClausesBindByName) {
    if (!engine_) return;
    install_data_key(TEST_KEY_TEXT);
    StartupSettings startup;
    startup.desktop_mode = false;
    startup_event(*engine_, *settings_, startup);
    DbSession session = engine_->session(Intent::write);
    for (const char* name : {"anna", "beat"}) {
        User user;
        user.username = name;
        user.password_hash = "x";
        save_record(session, user);
    }
    const auto found =
        find_records<User>(session, "username = :name OR username = :other ORDER BY username",
                           {{"other", std::string("beat")}, {"name", std::string("anna")}});
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].username, "anna");
    const std::string_view columns[] = {"username"};
    EXPECT_EQ(find_record_columns<User>(session, columns, "username = :name",
                                        {{"name", std::string("beat")}})
                  .size(),
              1u);
    // The value is named after the column, username, but the clause asks for :name, so the pair is
    // refused although the value would fit.
    EXPECT_THROW(find_records_without_children<User>(session, "username = :name",
                                                     {{"username", std::string("anna")}}),
                 std::logic_error);
    session.commit();
}

INSTANTIATE_TEST_SUITE_P(Dialects, NamedBinding,
                         ::testing::Values(Dialect::sqlite, Dialect::postgresql),
                         [](const auto& info) {
                             // GoogleTest puts this behind each test's name, so it has to be
                             // unique and free of spaces and punctuation.
                             return info.param == Dialect::sqlite ? "SQLite" : "PostgreSQL";
                         });

}  // namespace
