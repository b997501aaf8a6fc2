// An SQLite trigger made by an earlier version is made again when its stored text differs
// from today's; one stored as it should be is left alone (no schema change at all).
#include <gtest/gtest.h>

#include "app/core/db/engine.h"
#include "app/core/db/schema_upkeep.h"
#include "core/db/db_test_support.h"

using namespace zelmo::core;
using namespace zelmo::core::testing;

namespace {

constexpr const char* TRIGGER = "t_noted";

// The note is pasted into the SQL between quotes, so it must hold no quote of its own. The two
// texts differ in nothing but this note, which later tells which trigger ran.
std::string trigger_text(std::string_view note) {
    return "CREATE TRIGGER t_noted AFTER INSERT ON t BEGIN INSERT INTO notes (note) VALUES ('" +
           std::string(note) + "'); END";
}

// The three cases cover a missing trigger, another text and the same text. Each gets a new file,
// so no trigger is left over from the case before.
TEST(SqliteTriggerUpkeep, AStoredTriggerIsMadeAgainExactlyWhenItsTextDiffers) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        bool schema_changes;
    } cases[] = {
        {"none stored", std::nullopt, true},
        {"an older text", trigger_text("alt"), true},
        {"today's text", trigger_text("neu"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto engine = Engine::create(sqlite_settings(dir.path() / "trigger.db"));
        {
            DbSession session = engine->session(Intent::write);
            session.execute("CREATE TABLE t (id INTEGER PRIMARY KEY)");
            session.execute("CREATE TABLE notes (note TEXT)");
            if (c.stored) session.execute(*c.stored);
            session.commit();
        }
        DbSession session = engine->session(Intent::write);
        // SQLite raises this number with every schema change. It shows a trigger dropped and
        // created again with the same text, which a look at the stored SQL would miss.
        const auto schema_version = [&] {
            return session.query_one("PRAGMA schema_version")->integer(0);
        };
        const auto before = schema_version();
        remake_sqlite_trigger(session, TRIGGER, trigger_text("neu"));
        EXPECT_EQ(schema_version() != before, c.schema_changes);
        // Whatever was stored before, the text must now be today's.
        const auto stored = session.query_one(
            "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = :name",
            {{"name", std::string(TRIGGER)}});
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->text(0), trigger_text("neu"));
        // The trigger that runs is today's, and only it.
        session.execute("INSERT INTO t (id) VALUES (1)");
        // One insert must leave one note: an older trigger still in place would add "alt" as a
        // second row, and no trigger at all would leave the table empty.
        const auto notes = session.query("SELECT note FROM notes");
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].text(0), "neu");
        session.commit();
    }
}

}  // namespace
