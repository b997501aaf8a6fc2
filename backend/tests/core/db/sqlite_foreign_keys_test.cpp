// An SQLite file written by an earlier version: tables without their links or without
// AUTOINCREMENT, and links to rows that are gone. The upkeep gives the tables their links,
// deletion rules and numbering, keeps their rows and indexes, clears the broken links once,
// and from then on SQLite applies the rules itself.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/core/crypto/field_encryption.h"
#include "app/core/db/schema.h"
#include "app/core/db/sqlite_foreign_keys.h"
#include "app/core/db/startup.h"
#include "app/core/records/models.h"
#include "app/core/records/record_store.h"
#include "core/db/db_test_support.h"

namespace zelmo::core::testing {
namespace {

// Runs statements on the file with foreign keys off, as an earlier version did.
void run_unchecked(const std::filesystem::path& file, const std::string& sql) {
    // The foreign_keys setting belongs to one connection, so this opens its own and leaves the
    // engine's untouched. The ASSERTs mark the running test as failed but return from this helper
    // only; the caller goes on.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    const int rc =
        sqlite3_exec(db, ("PRAGMA foreign_keys = OFF; " + sql).c_str(), nullptr, nullptr, &message);
    // The message is copied before it is freed, and the result is checked only after the close, so
    // a failed statement leaves no handle open on the file.
    const std::string text = message ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
}

// Gives one text per link, for example "quote_id->zavovez_quotes SET NULL". In SQLite's
// foreign_key_list, column 3 is the linking column, 2 the table it points to and 6 the rule on
// deletion. A set makes the comparison independent of the order SQLite lists them in.
std::set<std::string> links_of(DbSession& session, const std::string& table) {
    std::set<std::string> links;
    for (const auto& row : session.query("PRAGMA foreign_key_list(" + table + ")"))
        links.insert(row.text(3).value_or("") + "->" + row.text(2).value_or("") + " " +
                     row.text(6).value_or(""));
    return links;
}

// Rows are stored through today's tables first; then plain SQL turns the file into an older one.
// CREATE TABLE AS SELECT copies columns and rows but no keys, links or indexes, so the invoices
// lose every constraint while their data stays. The upkeep must then bring back the links and
// repair just what points to a deleted row.
TEST(SqliteForeignKeys, AnOlderFileGetsItsLinksAndLosesItsBrokenOnes) {
    install_data_key(TEST_KEY_TEXT);
    TempDir dir;
    const auto file = dir.path() / "alt.db";
    auto engine = Engine::create(sqlite_settings(file));
    create_all_tables(*engine);
    RecordId owner = 0, customer = 0, quote = 0, gone_quote = 0, gone_parameter = 0;
    std::vector<Invoice> stored;
    {
        DbSession session = engine->session(Intent::write);
        User user{.username = "anna", .password_hash = "x"};
        save_record(session, user);
        owner = user.id;
        Customer c{.owner_id = owner, .name = "Meier AG"};
        save_record(session, c);
        customer = c.id;
        Quote q{.owner_id = owner, .customer_id = customer, .number = "OFF-0001"};
        save_record(session, q);
        quote = q.id;
        Quote later{.owner_id = owner, .number = "OFF-0002"};
        save_record(session, later);
        gone_quote = later.id;
        // RE-0001 links to the quote that stays, RE-0002 to the one deleted below. The pair shows
        // that a broken link is cleared without touching a good one.
        for (auto [link, number] :
             {std::pair{quote, "RE-0001"}, std::pair{gone_quote, "RE-0002"}}) {
            Invoice i{
                .owner_id = owner, .quote_id = link, .customer_id = customer, .number = number};
            save_record(session, i);
        }
        // The curve point is a child row of the parameter. Deleting the parameter with foreign
        // keys off leaves the point behind without its parent.
        CalculationParameter p{.owner_id = owner, .name = "Blech"};
        p.points = {CurvePoint{.x_value = 1, .y_value = 2}};
        save_record(session, p);
        gone_parameter = p.id;
        session.commit();
    }
    // The pooled connections are closed first, so that none keeps the file open while another
    // connection drops and renames its tables.
    engine->close_idle_connections();
    // The invoices as an earlier version kept them: no links and an index of their own;
    // then a quote and a parameter deleted without their rules, as that version did.
    run_unchecked(file,
                  "CREATE TABLE old_invoices AS SELECT * FROM zavovez_invoices; "
                  "DROP TABLE zavovez_invoices; "
                  "ALTER TABLE old_invoices RENAME TO zavovez_invoices; "
                  "CREATE INDEX ix_old_invoices_number ON zavovez_invoices (number); "
                  "DELETE FROM zavovez_quotes WHERE id = " +
                      std::to_string(gone_quote) +
                      "; DELETE FROM zavovez_calculation_parameters WHERE id = " +
                      std::to_string(gone_parameter) + ";");

    ensure_sqlite_foreign_keys(*engine);

    DbSession session = engine->session(Intent::write);
    // Compared as a whole set, so a link too many fails as well as a missing one. Only the owner's
    // deletion takes the invoice with it; the other links are set to null.
    EXPECT_EQ(links_of(session, "zavovez_invoices"),
              (std::set<std::string>{"owner_id->zavovez_users CASCADE",
                                     "quote_id->zavovez_quotes SET NULL",
                                     "delivery_note_id->zavovez_delivery_notes SET NULL",
                                     "customer_id->zavovez_customers SET NULL"}));
    // SQLite returns one row here for each link to a missing row, so an empty result means that
    // none is left in the file.
    EXPECT_TRUE(session.query("PRAGMA foreign_key_check").empty());
    EXPECT_TRUE(session
                    .query_one("SELECT name FROM sqlite_master WHERE type = 'index' AND name = "
                               "'ix_old_invoices_number'")
                    .has_value());
    // Ordered by id, the invoices come as they were saved: index 0 is RE-0001 and index 1 is
    // RE-0002.
    auto invoices = find_records<Invoice>(session, "owner_id = :o ORDER BY id", {{"o", owner}});
    ASSERT_EQ(invoices.size(), 2u);
    EXPECT_EQ(invoices[0].quote_id, quote);
    EXPECT_EQ(invoices[0].customer_id, customer);
    EXPECT_EQ(invoices[0].number, "RE-0001");
    EXPECT_EQ(invoices[1].quote_id, std::nullopt) << "a link to a deleted quote is cleared";
    EXPECT_EQ(invoices[1].customer_id, customer) << "the other links of that invoice stay";
    // An orphaned curve point is removed, not kept with an empty link as the invoice is.
    EXPECT_EQ(session.query("SELECT id FROM zavovez_curve_points").size(), 0u);

    // From now on the rules are SQLite's own: the quote's deletion clears the invoice's
    // link, and a link to a missing row is refused.
    session.execute("DELETE FROM zavovez_quotes WHERE id = :id", {{"id", quote}});
    EXPECT_EQ(find_record<Invoice>(session, invoices[0].id)->quote_id, std::nullopt);
    // The row with id 1 is the first invoice of this fresh file. The update has to meet an
    // existing row, or SQLite would have no link to check and nothing would be thrown.
    EXPECT_THROW(session.execute("UPDATE zavovez_invoices SET customer_id = 999 WHERE id = 1"),
                 DbError);
    // Takes back the quote's deletion and gives up the write lock. The second run thus meets the
    // file as the first one left it.
    session.rollback();
    session.close();

    // A second run finds nothing to do.
    ensure_sqlite_foreign_keys(*engine);
    // The link is there again thanks to the rollback, and the second run must not have cleared it.
    DbSession again = engine->session();
    EXPECT_EQ(find_record<Invoice>(again, invoices[0].id)->quote_id, quote);
}

// A file with every table, index and trigger as this version made them before ids were
// AUTOINCREMENT (the layout of the fixture: a "table|index|trigger name" line, then its SQL).
void make_file_without_autoincrement(const std::filesystem::path& file) {
    // The fixture is found beside this source file, so the source tree must be in place when the
    // test runs.
    std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "fixtures" /
                     "sqlite_schema_without_autoincrement.sql");
    ASSERT_TRUE(in.good());
    // regex_match wants the whole line to fit, so a line such as "CREATE TABLE ..." is never taken
    // for a head line.
    const std::regex head("(table|index|trigger) [A-Za-z0-9_]+");
    std::string statements, statement, line;
    // Ends the statement collected so far with exactly one semicolon, whether the fixture gave it
    // one or not. With nothing collected, as at the first head line, it adds nothing. Since head
    // lines and not semicolons part the statements, a trigger body with semicolons of its own
    // stays in one piece.
    auto flush = [&] {
        while (!statement.empty() && (statement.back() == '\n' || statement.back() == ';'))
            statement.pop_back();
        if (!statement.empty()) statements += statement + ";\n";
        statement.clear();
    };
    while (std::getline(in, line)) {
        if (std::regex_match(line, head)) {
            flush();
            continue;
        }
        statement += line + "\n";
    }
    // No head line follows the last statement, so it would be lost without this call.
    flush();
    // Makes sure the fixture still has the old id layout; with today's layout the upkeep would
    // have nothing to change and the test would prove little.
    ASSERT_NE(statements.find("PRIMARY KEY (id)"), std::string::npos);
    ASSERT_EQ(statements.find("AUTOINCREMENT"), std::string::npos);
    run_unchecked(file, statements);
}

// Every row of every table of the data model, as text.
std::map<std::string, std::vector<std::string>> stored_rows(Engine& engine) {
    // A row becomes a text such as "1|anna|NULL|", and ORDER BY id keeps the order steady between
    // two calls. Tables without rows get no entry in the map.
    DbSession session = engine.session();
    std::map<std::string, std::vector<std::string>> out;
    for (const TableDef* table : all_tables())
        for (const auto& row :
             session.query("SELECT * FROM " + std::string(table->name) + " ORDER BY id")) {
            std::string text;
            for (std::size_t i = 0; i < row.values.size(); ++i)
                text += row.text(i).value_or("NULL") + "|";
            out[std::string(table->name)].push_back(text);
        }
    return out;
}

// Lists every schema object with its SQL, then the AUTOINCREMENT counters as "table = last
// number". The indexes SQLite makes by itself have no SQL, hence the coalesce. sqlite_sequence
// exists only once some table is AUTOINCREMENT, so this can be called only after the upkeep.
std::string layout_of(Engine& engine) {
    DbSession session = engine.session();
    std::string layout;
    for (const auto& row : session.query(
             "SELECT type, name, coalesce(sql, '') FROM sqlite_master ORDER BY type, name"))
        layout += row.text(0).value_or("") + " " + row.text(1).value_or("") + " " +
                  row.text(2).value_or("") + "\n";
    for (const auto& row : session.query("SELECT name, seq FROM sqlite_sequence ORDER BY name"))
        layout += row.text(0).value_or("") + " = " + row.text(1).value_or("") + "\n";
    return layout;
}

// An id once given must not be given again after the change to AUTOINCREMENT, even if its row is
// gone. The highest known id may come from the table itself, from its row versions or from the
// history hook; customers, quotes and invoices stand for one source each.
TEST(SqliteForeignKeys, AnOlderFileNumbersEveryTablePastEachIdItKnows) {
    install_data_key(TEST_KEY_TEXT);
    TempDir dir;
    const auto file = dir.path() / "older.db";
    make_file_without_autoincrement(file);
    const auto settings = sqlite_settings(file);
    auto engine = Engine::create(settings);
    RecordId owner = 0, customer = 0, kept_quote = 0, invoice = 0;
    {
        DbSession session = engine->session(Intent::write);
        User user{.username = "anna", .password_hash = "x"};
        save_record(session, user);
        owner = user.id;
        Customer c{.owner_id = owner, .name = "Meier AG"};
        save_record(session, c);
        customer = c.id;
        Quote q{.owner_id = owner, .customer_id = customer, .number = "OFF-0001"};
        save_record(session, q);
        kept_quote = q.id;
        Invoice i{.owner_id = owner, .quote_id = q.id, .customer_id = customer, .number = "RE-1"};
        save_record(session, i);
        invoice = i.id;
        CalculationParameter p{.owner_id = owner, .name = "Blech"};
        p.points = {CurvePoint{.x_value = 1, .y_value = 2}};
        save_record(session, p);
        CalculationProduct a{.owner_id = owner, .name = "Tisch"};
        a.parameter_links = {CalculationProductParameter{.parameter_id = p.id}};
        save_record(session, a);
        session.commit();
    }
    engine->close_idle_connections();
    // A quote deleted since, above every stored one, is known by its row version only; an
    // invoice above the stored ones by the history only.
    const RecordId versioned_quote = kept_quote + 40;
    // The distances of 40 and 70 keep the sources apart. With 1 as the stored id of both, the
    // version row knows quote 41 and the history invoice 71, so the next ids must be 42 and 72.
    const RecordId history_invoice = invoice + 70;
    run_unchecked(file,
                  "INSERT INTO zavovez_quotes_versions (version_owner, valid_to, "
                  "row_absent, id) VALUES (" +
                      std::to_string(owner) + ", 1, FALSE, " + std::to_string(versioned_quote) +
                      ");");
    // Taken after the version row is added and before the start, so any later difference comes
    // from the start itself.
    const auto rows_before = stored_rows(*engine);
    StartupHooks hooks;
    int history_reads = 0;
    // Counts its calls and reports the highest invoice id. Tables that are not in the map get no
    // number from the history.
    hooks.history_ids = [&](DbSession&) {
        ++history_reads;
        return std::map<std::string, std::int64_t>{{"zavovez_invoices", history_invoice}};
    };

    startup_event(*engine, settings, StartupSettings{.desktop_mode = false}, hooks);

    EXPECT_EQ(history_reads, 1);
    EXPECT_EQ(stored_rows(*engine), rows_before) << "rows and links stay as they were";
    {
        DbSession session = engine->session(Intent::write);
        // Checks the stored SQL of each table, because SQLite shows there whether an id is
        // AUTOINCREMENT. One table passed over by the upkeep is enough to fail.
        for (const TableDef* table : all_tables()) {
            const auto sql = session.query_one(
                "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = :n",
                {{"n", std::string(table->name)}});
            ASSERT_TRUE(sql);
            EXPECT_NE(
                sql->text(0).value_or("").find("id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT"),
                std::string::npos)
                << table->name;
        }
        EXPECT_TRUE(session.query("PRAGMA foreign_key_check").empty());
        // SQLite drops a table's triggers together with the table, so a rebuild has to create them
        // again. The number must be changed here when a trigger on the quotes is added or removed.
        EXPECT_EQ(session
                      .query_one("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' "
                                 "AND tbl_name = 'zavovez_quotes'")
                      ->integer(0),
                  8)
            << "the row versions', the kept counts' and the search marks' triggers stay";
        Quote next_quote{.owner_id = owner, .number = "OFF-0002"};
        save_record(session, next_quote);
        EXPECT_EQ(next_quote.id, versioned_quote + 1);
        Invoice next_invoice{.owner_id = owner, .number = "RE-2"};
        save_record(session, next_invoice);
        EXPECT_EQ(next_invoice.id, history_invoice + 1);
        Customer next_customer{.owner_id = owner, .name = "Neu AG"};
        save_record(session, next_customer);
        // Neither the versions nor the history know a higher customer, so the numbering goes on
        // right after the stored row.
        EXPECT_EQ(next_customer.id, customer + 1);
        // A freed id stays freed.
        delete_record<Customer>(session, next_customer.id);
        Customer after{.owner_id = owner, .name = "Danach AG"};
        save_record(session, after);
        // Without AUTOINCREMENT SQLite takes the highest stored id plus one. With customer 1 kept
        // and 2 deleted that would give 2 again; the counter remembers 2 and gives 3.
        EXPECT_EQ(after.id, next_customer.id + 1);
        session.commit();
    }
    // A second start finds nothing to do and leaves the numbering where it is.
    engine->close_idle_connections();
    // Taken after the new rows were saved, so it holds their numbers too; a second start that set
    // the counters back would show here.
    const std::string layout = layout_of(*engine);
    startup_event(*engine, settings, StartupSettings{.desktop_mode = false}, hooks);
    // Still 1: with the tables already numbered, the second start does not ask the history again.
    EXPECT_EQ(history_reads, 1);
    EXPECT_EQ(layout_of(*engine), layout);
}

}  // namespace
}  // namespace zelmo::core::testing
