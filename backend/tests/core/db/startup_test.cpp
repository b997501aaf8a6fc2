/*
 * Runs the application's start against SQLite files in different states and checks what it does to
 * them and in which order. The fixture gives each test a fresh directory, data key and engine;
 * Calls hands startup_event hooks that write down their own names, so a test can compare the
 * sequence. The main rules are that a safety backup precedes any change to a non-empty desktop
 * database, that a wrong data key stops the start, and that a repeated start changes nothing more.
 * Older files are made by a normal start followed by SQL that takes something away.
 */
#include "app/core/db/startup.h"
#include "app/core/records/customer_keys.h"
#include "app/core/records/record_counts.h"
#include "app/core/records/record_versions.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "app/core/accounts/account_startup.h"
#include "app/core/db/query_observer.h"
#include "app/core/db/schema_upgrade_queries.h"
#include "app/core/db/schema_upkeep.h"
#include "app/core/records/record_store.h"
#include "app/core/security/passwords.h"
#include "core/db/db_test_support.h"
#include "core/db/older_files.h"
#include "core/db/test_owner.h"

using namespace zelmo::core;
using namespace zelmo::core::testing;

namespace {

// The order matters: SQLite refuses to drop a column that a trigger still names, so the three
// triggers go first.
constexpr const char* DROP_QUOTE_DETAILS =
    "DROP TRIGGER zavovez_quotes_keep_INSERT; DROP TRIGGER zavovez_quotes_keep_UPDATE; "
    "DROP TRIGGER zavovez_quotes_keep_DELETE; "
    "ALTER TABLE zavovez_quotes DROP COLUMN details_encrypted";

// Names starting with "sqlite_" belong to SQLite itself, such as its automatic indexes and the
// numbering table, and would spoil the counts. The order by name lets two results be compared
// directly.
std::vector<std::string> sqlite_objects(Engine& engine, const char* type) {
    DbSession session = engine.session();
    std::vector<std::string> names;
    for (const auto& row : session.query("SELECT name FROM sqlite_master WHERE type = :t AND name "
                                         "NOT LIKE 'sqlite_%' ORDER BY name",
                                         {{"t", std::string(type)}}))
        names.push_back(*row.text(0));
    return names;
}

// The hooks keep a pointer to this object and append to its order, so it must live at least as
// long as any start that uses them.
struct Calls {
    std::vector<std::string> order;
    // Without an argument the start finds no stored schema version, as in a new installation. The
    // version is copied into its hook, while the other hooks write to this object.
    StartupHooks hooks(std::optional<std::string> stored_version = std::nullopt) {
        StartupHooks h;
        add_account_startup_steps(h);
        h.stored_schema_version = [stored_version] { return stored_version; };
        h.create_safety_backup = [this] { order.push_back("backup"); };
        h.backfill_category_search_fields = [this](DbSession&) { order.push_back("search-keys"); };
        h.save_desktop_schema_version = [this](const std::string& v) {
            order.push_back("version " + v);
        };
        h.start_parameter_index_warmup = [this] { order.push_back("warm-up"); };
        return h;
    }
};

// Settings describe a desktop edition of version 1.2.0; tests that need another edition change
// startup_ before the start.
class StartupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The key is installed anew for each test, because some of them replace it and it is
        // shared by the process.
        install_data_key(TEST_KEY_TEXT);
        file_ = dir_.path() / "zelmo.db";
        settings_ = sqlite_settings(file_);
        engine_ = Engine::create(settings_);
        startup_.desktop_mode = true;
        startup_.app_version = "1.2.0";
    }
    // Members are destroyed from last to first, so the engine lets go of the file before its
    // directory is removed.
    TempDir dir_;
    std::filesystem::path file_;
    DatabaseSettings settings_;
    StartupSettings startup_;
    std::shared_ptr<Engine> engine_;
};

}  // namespace

// Covers a new installation, then an update from 1.1.0, then a start with the version unchanged,
// on one and the same file.
TEST_F(StartupTest, FirstAndSecondDesktopStart) {
    // A fixed count, so that a statement added or lost by accident is noticed; a wanted change has
    // to be made here too.
    ASSERT_EQ(optional_schema_statements().size(), 68u);
    Calls first;
    startup_event(*engine_, settings_, startup_, first.hooks());
    // No database file before the first start: no safety backup.
    EXPECT_EQ(first.order, (std::vector<std::string>{"search-keys", "version 1.2.0", "warm-up"}));
    auto tables = sqlite_objects(*engine_, "table");
    // The tables must add up exactly to those of the five lists. A table created beside them fails
    // the test as much as a missing one.
    EXPECT_EQ(tables.size(), all_tables().size() + record_version_tables().size() +
                                 shared_state_tables(Dialect::sqlite).size() +
                                 record_count_tables(Dialect::sqlite).size() +
                                 customer_search_mark_tables(Dialect::sqlite).size());
    auto indexes = sqlite_objects(*engine_, "index");
    for (const char* name :
         {"ix_zavovez_quotes_owner_number", "ix_zavovez_work_orders_owner_number",
          "ix_zavovez_users_username", "ix_zavovez_parameters_owner_active_created_id"})
        EXPECT_NE(std::find(indexes.begin(), indexes.end(), name), indexes.end()) << name;
    {
        DbSession session = engine_->session();
        EXPECT_TRUE(find_records<User>(session)
                        .empty());  // the desktop edition has no start-up administrator
    }

    // A new version over a non-empty database: one safety backup before anything else.
    Calls second;
    // 1.1.0 is stored and 1.2.0 is running; the difference alone asks for a backup, as the first
    // start has already brought the schema up to date.
    startup_event(*engine_, settings_, startup_, second.hooks("1.1.0"));
    EXPECT_EQ(second.order.front(), "backup");
    Calls same_version;
    startup_event(*engine_, settings_, startup_, same_version.hooks("1.2.0"));
    // With equal versions and a complete schema the backup is left out, and the first recorded
    // step is the search keys.
    EXPECT_EQ(same_version.order.front(), "search-keys");
    // Two more starts have neither added nor removed an index.
    EXPECT_EQ(sqlite_objects(*engine_, "index"), indexes);
}

// Calls the backup step by itself, without the rest of the start. The stored version 0.9 differs
// from 1.2.0 throughout, so the file's size, the hook's failure and the edition decide the
// outcome.
TEST_F(StartupTest, SafetyBackupRules) {
    std::ofstream(file_).close();  // 0 bytes: first start of an installation
    Calls empty_file;
    backup_before_desktop_schema_update(*engine_, startup_, empty_file.hooks("0.9"));
    EXPECT_TRUE(empty_file.order.empty());

    // One byte is enough for the file to count as non-empty.
    std::ofstream(file_) << "x";
    auto hooks = Calls{}.hooks("0.9");
    std::string logged;
    // Replaces the recording hook with one that fails, to follow the error on its way out.
    hooks.create_safety_backup = [] { throw std::runtime_error("disk full"); };
    hooks.log_error = [&](std::string_view message, const std::exception& e) {
        logged = std::string(message) + ": " + e.what();
    };
    // The cause goes to the log alone. The user gets a StartupError with a fixed text, which says
    // that the database was not updated.
    try {
        backup_before_desktop_schema_update(*engine_, startup_, hooks);
        FAIL();
    } catch (const StartupError& e) {
        EXPECT_STREQ(e.what(),
                     "Die lokale Datenbank wurde nicht aktualisiert, weil kein Sicherheitsbackup "
                     "erstellt werden konnte.");
    }
    EXPECT_EQ(logged,
              "Desktop-Sicherheitsbackup vor Schemaaktualisierung fehlgeschlagen: disk full");

    startup_.desktop_mode = false;  // never outside the desktop edition
    // The hook still throws, so the absence of an error proves that it was not called.
    EXPECT_NO_THROW(backup_before_desktop_schema_update(*engine_, startup_, hooks));
}

// Within one version too, a start whose upkeep will change the stored schema makes the
// safety backup first: a file of an older build, or one that lacks what this build declares.
// The start after it, on the mended file, makes none.
TEST_F(StartupTest, SafetyBackupWheneverTheUpkeepWillChangeTheStoredSchema) {
    // Every start in this test stores and runs the same version. The version rule therefore never
    // asks for a backup, and only the state of the schema decides.
    const std::string version = startup_.app_version;
    // A full start on an engine of its own; its connections are closed at the end, so that the SQL
    // run on the file afterwards meets no open connection.
    const auto made_by_this_build = [&](const std::filesystem::path& file) {
        auto engine = Engine::create(sqlite_settings(file));
        startup_event(*engine, sqlite_settings(file), startup_, Calls{}.hooks(version));
        engine->close_idle_connections();
    };
    // make builds the file and backup says whether the first start must save it. The second start
    // must not make a backup in any case.
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        bool backup;
    } cases[] = {
        {"as this build made it", made_by_this_build, false},
        {"before AUTOINCREMENT", make_file_before_autoincrement, true},
        {"lacking a column",
         [&](const auto& file) {
             made_by_this_build(file);
             // As an earlier build left it: without the column, nor the row versions'
             // triggers that name it.
             run_sql_on_file(file, DROP_QUOTE_DETAILS);
         },
         true},
        {"lacking a table",
         [&](const auto& file) {
             made_by_this_build(file);
             run_sql_on_file(file, "DROP TABLE zavovez_document_presets");
         },
         true},
        {"lacking an index",
         [&](const auto& file) {
             made_by_this_build(file);
             run_sql_on_file(file, "DROP INDEX ix_zavovez_quotes_owner_number");
         },
         true},
        {"lacking a trigger",
         [&](const auto& file) {
             made_by_this_build(file);
             run_sql_on_file(file, "DROP TRIGGER zavovez_customers_keep_UPDATE");
         },
         true},
        // Only the id rule differs: the upkeep rebuilds the table, so the file changes.
        {"a table without AUTOINCREMENT",
         [&](const auto& file) {
             made_by_this_build(file);
             // SQLite lets sqlite_master be edited only while writable_schema is on. Only the
             // stored SQL changes; the rows and the other objects stay.
             run_sql_on_file(file,
                             "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = "
                             "replace(sql, 'AUTOINCREMENT', '') WHERE type = 'table' AND name = "
                             "'zavovez_customers'; PRAGMA writable_schema = OFF");
         },
         true},
        // Only the body differs: the upkeep makes the trigger again.
        {"a trigger with another body",
         [&](const auto& file) {
             made_by_this_build(file);
             // The added SELECT 1 has no effect on the data, so the trigger works as before and
             // differs in its text alone. That is already enough to have it made again.
             run_sql_on_file(
                 file,
                 "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = "
                 "replace(sql, 'BEGIN', 'BEGIN SELECT 1;') WHERE type = 'trigger' AND "
                 "name = 'zavovez_customers_keep_UPDATE'; PRAGMA writable_schema = OFF");
         },
         true},
        {"a table of an earlier naming beside",
         [&](const auto& file) {
             made_by_this_build(file);
             // The name is not one the application declares, so the extra table calls for no
             // change and no backup.
             run_sql_on_file(file, "CREATE TABLE users (id INTEGER PRIMARY KEY, username TEXT)");
         },
         false},
        // The upkeep cannot mend this one (the name is taken): backed up once, not at every
        // start after.
        {"an index name taken by another table",
         [&](const auto& file) {
             made_by_this_build(file);
             // The old index must go first to free its name. The name then exists, but on the
             // invoices instead of the quotes.
             run_sql_on_file(file,
                             "DROP INDEX ix_zavovez_quotes_owner_number; CREATE INDEX "
                             "ix_zavovez_quotes_owner_number ON zavovez_invoices (number)");
         },
         true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto file = dir.path() / "zelmo.db";
        c.make(file);
        // An ASSERT that fails inside make ends only that function, so the failure is looked up
        // here before a half-made file is used.
        ASSERT_FALSE(::testing::Test::HasFatalFailure()) << c.name;
        auto engine = Engine::create(sqlite_settings(file));
        Calls first;
        startup_event(*engine, sqlite_settings(file), startup_, first.hooks(version));
        // front() on an empty vector is undefined, hence an ASSERT and not an EXPECT.
        ASSERT_FALSE(first.order.empty()) << c.name;
        EXPECT_EQ(first.order.front() == "backup", c.backup) << c.name;
        // Together with the line before: the backup is made once, and ahead of every other
        // recorded step.
        EXPECT_EQ(std::count(first.order.begin(), first.order.end(), "backup"), c.backup ? 1 : 0)
            << c.name;
        // The same engine goes on with the file the first start has mended; a backup here would
        // mean that the check still finds a difference.
        Calls second;
        startup_event(*engine, sqlite_settings(file), startup_, second.hooks(version));
        EXPECT_EQ(std::count(second.order.begin(), second.order.end(), "backup"), 0) << c.name;
        engine->close_idle_connections();
    }
}

// The table is created before the start, with fewer columns than today's. Creating the tables does
// not help here, as this one already exists, so the columns have to be added to it.
TEST_F(StartupTest, OlderSqliteDatabaseGetsMissingColumns) {
    {
        DbSession session = engine_->session();
        session.execute(
            "CREATE TABLE zavovez_calculation_products (id INTEGER PRIMARY KEY, owner_id INTEGER "
            "NOT NULL, "
            "name_encrypted TEXT NOT NULL, name_index TEXT, item_number_index TEXT, is_active "
            "BOOLEAN NOT NULL, "
            "created_at DATETIME NOT NULL)");
        session.commit();
    }
    startup_.desktop_mode = false;
    startup_event(*engine_, settings_, startup_);
    DbSession session = engine_->session();
    std::vector<std::string> columns;
    // Column 1 of SQLite's table_info is the column's name.
    for (const auto& row : session.query("PRAGMA table_info(zavovez_calculation_products)"))
        columns.push_back(*row.text(1));
    // None of these four is in the table made above, so each one found was added by the start.
    for (const char* name : {"search_index", "item_number_encrypted", "price_source_encrypted",
                             "base_quantity_encrypted"})
        EXPECT_NE(std::find(columns.begin(), columns.end(), name), columns.end()) << name;
}

// A database made by an earlier version may hold a version trigger of another text (here
// one that keeps fewer columns): the next start makes it as today's, and a start after that
// leaves every trigger as it is.
TEST_F(StartupTest, AVersionTriggerOfAnEarlierTextIsMadeAgainOnce) {
    startup_event(*engine_, settings_, startup_);
    // Maps each trigger's name to its SQL and its rowid in sqlite_master. The text shows what a
    // trigger does; the rowid helps to tell one left alone from one dropped and made again with
    // the same text.
    auto triggers = [&] {
        DbSession session = engine_->session();
        std::map<std::string, std::pair<std::string, std::int64_t>> out;
        for (const auto& row :
             session.query("SELECT name, sql, rowid FROM sqlite_master WHERE type = 'trigger'"))
            out[*row.text(0)] = {*row.text(1), row.integer(2).value_or(0)};
        return out;
    };
    const auto today = triggers();
    // Makes sure that today's trigger does keep name_key, which the older text below leaves out;
    // otherwise the two might not differ where it matters.
    ASSERT_TRUE(today.contains("zavovez_customers_keep_UPDATE"));
    ASSERT_NE(today.at("zavovez_customers_keep_UPDATE").first.find("OLD.name_key"),
              std::string::npos);
    {
        DbSession session = engine_->session(Intent::write);
        session.execute("DROP TRIGGER zavovez_customers_keep_UPDATE");
        session.execute(
            "CREATE TRIGGER zavovez_customers_keep_UPDATE AFTER UPDATE ON zavovez_customers FOR "
            "EACH ROW BEGIN INSERT INTO zavovez_customers_versions (version_owner, valid_to, "
            "row_absent, id, owner_id, name_encrypted) SELECT n.owner_id, n.change_number, FALSE, "
            "OLD.id, OLD.owner_id, OLD.name_encrypted FROM zavovez_change_numbers n WHERE "
            "n.owner_id = OLD.owner_id; END");
        session.commit();
    }
    startup_event(*engine_, settings_, startup_);
    const auto mended = triggers();
    // The sizes are compared first, because the loop goes through today's names only and would not
    // see an extra trigger.
    ASSERT_EQ(mended.size(), today.size());
    for (const auto& [name, trigger] : today) {
        EXPECT_EQ(mended.at(name).first, trigger.first) << name;
        // The mended trigger may get another rowid, so only its text is compared; all others must
        // have kept theirs.
        if (name != "zavovez_customers_keep_UPDATE") {
            EXPECT_EQ(mended.at(name).second, trigger.second) << name << " was made again";
        }
    }
    startup_event(*engine_, settings_, startup_);
    // Now the rowids count for the mended trigger too: made again at every start, it could pass
    // the check of its text and still be wrong.
    EXPECT_EQ(triggers(), mended);
}

TEST_F(StartupTest, OptionalStatementErrors) {
    startup_event(*engine_, settings_, startup_);
    // A missing table is passed over; any other error stops the start.
    EXPECT_NO_THROW(
        run_optional_schema_statement(*engine_, "CREATE INDEX IF NOT EXISTS ix_x ON no_table (a)"));
    // SQLite's own grammar has no IF NOT EXISTS for a column, yet this form must also end quietly
    // when the table is missing.
    EXPECT_NO_THROW(run_optional_schema_statement(
        *engine_, "ALTER TABLE no_table ADD COLUMN IF NOT EXISTS a TEXT"));
    // The table exists here and only the column is unknown. That is a mistake in the statement and
    // must not be passed over like a missing table.
    EXPECT_ANY_THROW(run_optional_schema_statement(
        *engine_, "CREATE INDEX IF NOT EXISTS ix_y ON zavovez_users (nope)"));
}

// Three starts on one file: with an empty password, with a password, and with another password
// once the administrator exists.
TEST_F(StartupTest, BootstrapAdministratorOnlyWhenAllowedAndOnce) {
    StartupHooks hooks;
    add_account_startup_steps(hooks);
    startup_.desktop_mode = false;
    startup_.allow_bootstrap_admin = true;
    startup_.bootstrap_admin_password = "";
    startup_event(*engine_, settings_, startup_, hooks);
    {
        DbSession session = engine_->session();
        EXPECT_TRUE(find_records<User>(session).empty());  // no password: no administrator
    }
    startup_.bootstrap_admin_password = "Start-Passwort 1";
    startup_event(*engine_, settings_, startup_, hooks);
    // A changed setting must neither add a second administrator nor replace the password of the
    // first, which the last check confirms with the old one.
    startup_.bootstrap_admin_password = "another";
    startup_event(*engine_, settings_, startup_, hooks);
    DbSession session = engine_->session();
    auto users = find_records<User>(session);
    // Stops the test before users[0] is read from an empty list.
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].username, "admin");
    EXPECT_EQ(users[0].full_name, "Zelmo Admin");
    EXPECT_EQ(users[0].role, "admin");
    EXPECT_EQ(users[0].auth_provider, "local");
    EXPECT_TRUE(verify_password("Start-Passwort 1", users[0].password_hash));
}

TEST_F(StartupTest, WrongDataKeyStopsTheStartWithoutWriting) {
    startup_event(*engine_, settings_, startup_);
    {
        DbSession session = engine_->session();
        // Gives the key check a stored row to try; with empty tables any key would pass.
        User user{.username = "local", .password_hash = "x", .full_name = "Lokal"};
        save_record(session, user);
        session.commit();
    }
    install_data_key("a replaced secret.key");
    Calls calls;
    EXPECT_THROW(startup_event(*engine_, settings_, startup_, calls.hooks()), StartupError);
    // hooks() reports no stored version and the file is not empty, so the backup still runs before
    // the key is checked. The later steps, search keys, version and warm-up, must be missing.
    EXPECT_EQ(calls.order,
              std::vector<std::string>{"backup"});  // stopped before anything is written
    // With the right key back the same file starts again, so the stopped start has left it usable.
    install_data_key(TEST_KEY_TEXT);
    EXPECT_NO_THROW(startup_event(*engine_, settings_, startup_));
}

// Two sessions write to one file. The first keeps its transaction open until the second is known
// to be at its INSERT, so the waiting really happens and does not depend on a pause of guessed
// length.
TEST_F(StartupTest, SecondSqliteWriterWaits) {
    startup_event(*engine_, settings_, startup_);
    {
        DbSession owner = engine_->session();
        ensure_owner_one(owner);
        owner.commit();
    }
    DbSession first = engine_->session();
    Customer a{.owner_id = 1, .name = "A"};
    save_record(first, a);  // holds the write lock
    // The second writer's first write statement, seen as it is sent: from then on it waits
    // for the lock.
    std::mutex mutex;
    // The mutex guards second_id and second_writes, which both threads use; second_done is atomic
    // because it is read without the mutex.
    std::condition_variable seen;
    std::optional<std::thread::id> second_id;
    bool second_writes = false;
    std::atomic<bool> second_done{false};
    // Called on the thread that sends the query, so comparing thread ids leaves out the statements
    // of the main thread.
    const QueryObserver observer = [&](std::string_view sql, const SqlParams&) {
        std::lock_guard lock(mutex);
        if (second_id == std::this_thread::get_id() &&
            sql.find("INSERT") != std::string_view::npos) {
            second_writes = true;
            seen.notify_all();
        }
    };
    // Only the address is handed over, so the observer must stay alive until it is taken out again
    // below.
    observe_queries(&observer);
    std::thread second_writer([&] {
        {
            std::lock_guard lock(mutex);
            // Set before the thread sends its first query; otherwise the observer would not
            // recognise its INSERT.
            second_id = std::this_thread::get_id();
        }
        DbSession second = engine_->session();
        Customer b{.owner_id = 1, .name = "B"};
        save_record(second, b);  // waits for the first commit instead of failing
        second.commit();
        second_done = true;
    });
    {
        std::unique_lock lock(mutex);
        // The condition also covers an INSERT seen before the wait began. The limit of 20 seconds
        // turns a missing INSERT into a failure instead of a hang. It is an EXPECT because leaving
        // the test here would destroy a thread not yet joined, which ends the process.
        EXPECT_TRUE(seen.wait_for(lock, std::chrono::seconds(20), [&] { return second_writes; }));
    }
    // Its write cannot be done while the first holds the lock.
    EXPECT_FALSE(second_done);
    // Must come before the join: the second thread waits for this lock, and joining first would
    // leave both waiting for each other.
    first.commit();
    second_writer.join();
    // Taken out only after the join, when the second thread can send no more queries.
    observe_queries(nullptr);
    EXPECT_TRUE(second_done);
    DbSession reader = engine_->session();
    // Both customers are stored, so the waiting write was neither lost nor refused.
    EXPECT_EQ(find_records<Customer>(reader).size(), 2u);
}

TEST_F(StartupTest, AReplacedDataKeyStopsTheStartBeforeAnythingIsWritten) {
    startup_event(*engine_, settings_, startup_);
    EXPECT_NO_THROW(check_data_key(*engine_));  // nothing stored yet: any key passes
    // Tokens in one table only: each table's first enciphered column is sampled.
    {
        DbSession session = engine_->session();
        ensure_owner_one(session);
        // Written as plain SQL with a token made under the current key, which gives the key check
        // a customer name to decipher.
        session.execute(
            "INSERT INTO zavovez_customers (owner_id, name_encrypted, is_active, "
            "created_at) VALUES (1, :t, 1, CURRENT_TIMESTAMP)",
            {{"t", encrypt_text("Muster AG")}});
        session.commit();
    }
    EXPECT_NO_THROW(check_data_key(*engine_));
    install_data_key("ein ganz anderer Schluessel");
    // Caught by hand because the message is checked as well. ADD_FAILURE does not leave the test,
    // so the right key is put back below in either case.
    try {
        startup_event(*engine_, settings_, startup_);
        ADD_FAILURE() << "the start must stop";
    } catch (const StartupError& error) {
        EXPECT_NE(std::string(error.what()).find("Der Datenschlüssel passt nicht"),
                  std::string::npos);
    }
    install_data_key(TEST_KEY_TEXT);
    // The check passes again on the same token, so the refused start has not changed it.
    EXPECT_NO_THROW(check_data_key(*engine_));
}
