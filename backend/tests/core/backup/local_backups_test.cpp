// Tests of creating local backups, restoring them and the database gate a restore passes.

#include "app/core/backup/local_backups.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "app/core/crypto/digest.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/db/database_gate.h"
#include "app/core/db/schema.h"
#include "app/core/db/startup.h"
#include "app/core/records/models.h"
#include "app/core/records/record_store.h"
#include "app/core/values/json_text.h"
#include "app/core/values/text/utf8.h"
#include "core/backup/backup_test_support.h"
#include "core/backup/local_backups_fixture.h"
#include "core/db/db_test_support.h"
#include "core/db/test_owner.h"

namespace zelmo::core::testing {
namespace {

using namespace local_backups_fixture;

// The name is cut to the minute, not rounded: one millisecond before midnight on 31 December still
// gives 2026-12-31-2359. Rounding up would file the backup under the next year.
TEST(BackupNames, ArchiveNameManifestTimeAndListedNames) {
    EXPECT_EQ(backup_archive_name(MARCH_FIRST), "ZELMO-Backup-2026-03-01-1405.zip");
    EXPECT_EQ(backup_archive_name(sys_days{2026y / 12 / 31} + 23h + 59min + 59s + 999ms),
              "ZELMO-Backup-2026-12-31-2359.zip");
    EXPECT_EQ(manifest_time_text(MARCH_FIRST), "2026-03-01T14:05:09+00:00");
    // The fraction appears only when there is one. 1234 microseconds become ".001234", padded to
    // six digits, while the whole second above has no fraction at all.
    EXPECT_EQ(manifest_time_text(MARCH_FIRST + 1234us), "2026-03-01T14:05:09.001234+00:00");

    // A listed name needs the exact prefix "ZELMO-Backup-", case included, and must end in ".zip".
    // What stands between is not judged, so "ZELMO-Backup-.zip" counts, while "ZELMO-Backup.zip"
    // lacks the second dash and a ".part" file has the wrong ending.
    const std::pair<const char*, bool> names[] = {
        {"ZELMO-Backup-2026-03-01-1405.zip", true},
        {"ZELMO-Backup-2026-03-01-1405-77.zip", true},
        {"ZELMO-Backup-.zip", true},
        {"ZELMO-Backup-2026.zip.part", false},
        {"zelmo-backup-2026.zip", false},
        {".ZELMO-Backup-x.zip", false},
        {"ZELMO-Backup.zip", false},
    };
    for (const auto& [name, expected] : names)
        EXPECT_EQ(is_backup_archive_name(name), expected) << name;
}

// Counts calls of a registered cache clear; the registry lives as long as the process.
std::atomic<int>& cache_clears() {
    static std::atomic<int> count{0};
    // A static's initializer runs once per process, so many calls of cache_clears() still register
    // one callback. A second registration would count each clear twice and break the "+ 1" check
    // in the restore test.
    static const bool registered = [] {
        register_cache_clear([] { ++count; });
        return true;
    }();
    (void)registered;
    return count;
}

TEST_F(LocalBackupsTest, ArchiveHoldsEveryManagedFileAndAManifestOfThem) {
    add_customer("Müller AG");
    write_all(dirs_.documents / "2026" / "offerte.pdf", "%PDF-1.4 offerte");
    write_all(dirs_.logos / "logo.png", std::string("\x89PNG\r\n\x1a\n", 8));
    write_all(dirs_.config / "settings.json", R"({"schema_version": "1.0.0"})");
    fs::create_symlink("/etc/hostname",
                       dirs_.attachments / "link");  // never followed out of the folder

    const fs::path path = backups_->create_backup();
    EXPECT_EQ(path, dirs_.backups / "ZELMO-Backup-2026-03-01-1405.zip");
    const std::string bytes = read_all(path);

    std::vector<int> methods;
    const auto names = zip_names(bytes, &methods);
    // The order matters too: the database first, then documents, logos and config, with the
    // manifest last. The link in the attachments folder has no member, neither as a link nor as
    // the contents of its target.
    EXPECT_EQ(names, (std::vector<std::string>{"data/zelmo.db", "documents/2026/offerte.pdf",
                                               "logos/logo.png", "config/secret.key",
                                               "config/settings.json", "manifest.json"}));
    for (int method : methods) EXPECT_EQ(method, ZIP_CM_DEFLATE);

    const std::string manifest_text = zip_member(bytes, "manifest.json");
    const json manifest = json::parse(manifest_text);
    // Writing the parsed manifest out again must give the same text, which pins the two-space
    // indent and the unescaped non-ASCII characters without a literal copy of the digests here.
    EXPECT_EQ(manifest_text, write_json(manifest, {.indent = 2, .ensure_ascii = false}));
    std::vector<std::string> keys;
    for (const auto& [key, value] : manifest.items()) keys.push_back(key);
    // This holds only with a json type that keeps insertion order. An alphabetically sorted object
    // would put created_at first.
    EXPECT_EQ(keys, (std::vector<std::string>{"format", "version", "created_at", "files"}));
    EXPECT_EQ(manifest["format"], "zelmo_zavovez_backup");
    EXPECT_EQ(manifest["version"], 1);
    EXPECT_EQ(manifest["created_at"], "2026-03-01T14:05:09+00:00");
    // The manifest does not list itself, hence one entry fewer than members. The ASSERT also keeps
    // the index in the loop below within the files array.
    ASSERT_EQ(manifest["files"].size(), names.size() - 1);
    // The loop stops before the last member, which is the manifest. It pairs entry and member by
    // position, so the files array has to follow the archive's own order.
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        const auto& entry = manifest["files"][i];
        const std::string content = zip_member(bytes, names[i]);
        EXPECT_EQ(entry["path"], names[i]);
        EXPECT_EQ(entry["size"], content.size());
        EXPECT_EQ(entry["sha256"], sha256_hex(content));
    }
    EXPECT_EQ(zip_member(bytes, "config/secret.key"), read_all(dirs_.config / "secret.key"));

    // validate_backup hands back the manifest it has checked, so callers need not parse the
    // archive a second time.
    EXPECT_EQ(validate_backup(bytes), manifest);
    const auto listed = backups_->available_backups();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "ZELMO-Backup-2026-03-01-1405.zip");
    EXPECT_EQ(listed[0].size, bytes.size());
}

TEST_F(LocalBackupsTest, BackupsWithinOneMinuteNeverOverwriteEachOther) {
    const fs::path first = backups_->create_backup();
    const std::string first_bytes = read_all(first);
    add_customer("Später AG");
    // The clock moves from 14:05:09 to 14:05:39, still in minute 1405, so the plain name is taken.
    // The first clash adds the process id, and the next one adds "-2" after it.
    now_ += 30s;
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(backups_->create_backup().filename(), "ZELMO-Backup-2026-03-01-1405-" + pid + ".zip");
    EXPECT_EQ(backups_->create_backup().filename(),
              "ZELMO-Backup-2026-03-01-1405-" + pid + "-2.zip");
    EXPECT_EQ(read_all(first), first_bytes);
    write_all(dirs_.backups / "notes.txt", "kein Backup");
    // The first archive and the two suffixed ones are listed. notes.txt lies in the same folder
    // but fails the name test.
    EXPECT_EQ(backups_->available_backups().size(), 3u);
}

TEST_F(LocalBackupsTest, RefusalsOfCreateBackup) {
    FixedEnvironment web = env_;
    web.set("ZELMO_MODE", "web");
    try {
        // FAIL() returns from the test, so a refusal that does not come ends it here. An exception
        // of another type is not caught below and fails the test as well.
        LocalBackups(web, engine_).create_backup();
        FAIL();
    } catch (const BackupError& error) {
        EXPECT_STREQ(error.what(), "Backups sind für die lokale Desktop-Installation vorgesehen.");
    }
    try {
        // "x" is no archive, yet the message expected is the one about the installation: the mode
        // is checked before the bytes are looked at.
        LocalBackups(web, engine_).restore_backup("x");
        FAIL();
    } catch (const BackupError& error) {
        EXPECT_STREQ(error.what(),
                     "Wiederherstellung ist für die lokale Desktop-Installation vorgesehen.");
    }
    DatabaseSettings postgres;
    // No server has to answer at this address. The refusal expected is the one for a database
    // other than SQLite, not a connection error.
    postgres.raw_database_url = postgres.database_url = "postgresql://u:p@127.0.0.1:1/zelmo";
    try {
        LocalBackups(env_, Engine::create(postgres)).create_backup();
        FAIL();
    } catch (const BackupError& error) {
        EXPECT_STREQ(error.what(), "Lokale Backups sind im Desktop-Modus mit SQLite verfügbar.");
    }
    try {
        // The mode and the kind of database are right here and only the file is absent. The backup
        // must refuse instead of archiving a database that does not exist.
        LocalBackups(env_, Engine::create(sqlite_settings(dirs_.data / "noch-nicht.db")))
            .create_backup();
        FAIL();
    } catch (const BackupError& error) {
        EXPECT_STREQ(error.what(), "Die lokale Datenbank wurde noch nicht erstellt.");
    }
    // None of the refused calls may leave anything in the backup folder, not even a partial
    // archive.
    EXPECT_TRUE(fs::is_empty(dirs_.backups));
}

TEST_F(LocalBackupsTest, RestoreBringsBackDataFilesAndSettings) {
    const RecordId kept = add_customer("Müller AG");
    add_customer("Weber GmbH");
    write_all(dirs_.documents / "a" / "brief.txt", "Brief");
    write_all(dirs_.config / "settings.json", R"({"desktop_setup_complete": true})");
    const std::string archive = read_all(backups_->create_backup());

    {
        // The block closes this session before the restore. A session still open on the calling
        // thread makes restore_backup throw std::logic_error, as SessionsHoldTheProcessGate
        // checks.
        DbSession session = engine_->session();
        auto customer = *find_record<Customer>(session, kept);
        customer.name = "Geändert AG";
        save_record(session, customer);
        session.execute(
            "DELETE FROM zavovez_customers WHERE name_encrypted IS NOT NULL AND id <> :id",
            {{"id", static_cast<std::int64_t>(kept)}});
        session.commit();
    }
    fs::remove_all(dirs_.documents / "a");
    write_all(dirs_.documents / "neu.txt", "neu");
    write_all(dirs_.logos / "logo.png", "logo");
    write_all(dirs_.config / "settings.json", "{}");
    // SQLite looks for a rollback journal under this name beside the database and may roll it back
    // into the file when it opens it. A journal belonging to the replaced database must therefore
    // not lie beside the restored one.
    write_all(dirs_.data / "zelmo.db-journal", "stale journal");
    ASSERT_EQ(customer_names(), std::vector<std::string>{"Geändert AG"});

    // This call also registers the counter if no earlier test has, so it must come before the
    // restore. The int keeps the old value, while cache_clears() itself returns a reference to the
    // live count.
    const int clears_before = cache_clears();
    const json manifest = backups_->restore_backup(archive);
    EXPECT_EQ(manifest["format"], "zelmo_zavovez_backup");
    EXPECT_EQ(customer_names(), (std::vector<std::string>{"Müller AG", "Weber GmbH"}));
    EXPECT_EQ(read_all(dirs_.documents / "a" / "brief.txt"), "Brief");
    // A restore replaces the managed folders and does not merge into them: a file made after the
    // backup is gone, and a folder without members in the archive comes back empty.
    EXPECT_FALSE(fs::exists(dirs_.documents / "neu.txt"));
    EXPECT_TRUE(fs::is_directory(dirs_.logos));
    EXPECT_TRUE(fs::is_empty(dirs_.logos));  // the archive had no logos
    EXPECT_EQ(read_all(dirs_.config / "settings.json"), R"({"desktop_setup_complete": true})");
    EXPECT_FALSE(fs::exists(dirs_.data / "zelmo.db-journal"));
    EXPECT_EQ(cache_clears(), clears_before + 1);
    // No work folder stays behind.
    for (const auto& entry : fs::directory_iterator(dirs_.root)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    }
}

// The program's own backup holds every name the documents folder can hold and gives each
// back under it: ":" and "\\" inside names, names that look like drives or dots below a
// folder, each as a file and as a folder.
TEST_F(LocalBackupsTest, EveryNameTheDocumentsFolderHoldsComesBackFromItsBackup) {
    const std::vector<std::string> names = {"Offerte 10:30.txt",
                                            "a\\b.txt",
                                            "\\",
                                            "..\\..\\x",
                                            "C:",
                                            "c:\\x",
                                            "...",
                                            "..x",
                                            "x..",
                                            ".versteckt",
                                            " Leer ",
                                            "%20#?&",
                                            "Zürich – Offerte.pdf",
                                            "-n",
                                            "*",
                                            "a:b:c"};
    std::map<std::string, std::string> written;
    // Each name is used as a file at the top, as a folder and as a file inside a folder. For i = 0
    // that gives "Offerte 10:30.txt" and "ordner:0/Offerte 10:30.txt/a\b.txt"; for the last, i =
    // 15, the modulo wraps round to names[0]. The numbered parent folder keeps a name from being a
    // file and a folder in the same place.
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& next = names[(i + 1) % names.size()];
        written[names[i]] = "Datei " + std::to_string(i);
        written["ordner:" + std::to_string(i) + "/" + names[i] + "/" + next] =
            "Unten " + std::to_string(i);
    }
    for (const auto& [relative, content] : written) write_all(dirs_.documents / relative, content);
    const auto documents = [&] {
        std::map<std::string, std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(dirs_.documents)) {
            if (entry.is_regular_file())
                found[fs::relative(entry.path(), dirs_.documents).generic_string()] =
                    read_all(entry.path());
        }
        return found;
    };
    // This checks the file system before the backup: if it could not hold one of the names, the
    // test stops here and does not blame the archive.
    ASSERT_EQ(documents(), written);

    const std::string archive = read_all(backups_->create_backup());
    EXPECT_NO_THROW(backups_->validate(archive));
    fs::remove_all(dirs_.documents);
    write_all(dirs_.documents / "neu.txt", "neu");
    backups_->restore_backup(archive);
    EXPECT_EQ(documents(), written);
}

// Every row of every table of an SQLite file, each cell with its type, by table and rowid.
std::map<std::string, std::vector<std::string>> database_rows(const fs::path& file) {
    // The file is read through SQLite directly, not through the engine, so the comparison does not
    // depend on the program's own record code or on the data key. Enciphered cells are compared as
    // they are stored.
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::map<std::string, std::vector<std::string>> rows;
    std::vector<std::string> tables;
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name", -1,
                       &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW)
        tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
    for (const auto& table : tables) {
        auto& out = rows[table];
        const std::string sql = "SELECT * FROM \"" + table + "\" ORDER BY rowid";
        // A table that cannot be read in rowid order, such as one declared WITHOUT ROWID, gets the
        // error text as its single row and so stays in the comparison. A failed prepare leaves the
        // statement null, so there is nothing to finalize before the next table.
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            out.push_back(std::string("<") + sqlite3_errmsg(db) + ">");
            continue;
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                // The pointer is null for NULL and for an empty blob, hence the "" below. The
                // length comes from sqlite3_column_bytes, so zero bytes inside a value do not cut
                // it short. A text cell "Anna" becomes "3:Anna|" and a NULL becomes "5:|", which
                // keeps NULL apart from empty text.
                const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, i));
                row += std::to_string(sqlite3_column_type(statement, i)) + ":" +
                       std::string(bytes ? bytes : "",
                                   static_cast<std::size_t>(sqlite3_column_bytes(statement, i))) +
                       "|";
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return rows;
}

// Runs a shell command of the test's own (paths of its temporary folders); true on success.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Inside single quotes the shell expands nothing, so blanks and dollar signs reach the command
// unchanged. The path itself must not contain a single quote.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The program's own backup, unpacked and packed again by the tools users have: Python's
// shutil.make_archive and zip -r write a member for every folder ("config/", "documents/",
// "documents/2026/"), before its files or after them. Each comes back as the original: every
// file of the data folder and every row of the database.
TEST_F(LocalBackupsTest, ABackupPackedAgainByZipToolsRestoresWhole) {
    add_user("desktop", "Anna Muster");
    add_customer("Müller AG");
    add_customer("Weber GmbH");
    write_all(dirs_.documents / "2026" / "03" / "Offerte 10:30.pdf", "%PDF-1.4 offerte");
    write_all(dirs_.documents / "brief.txt", "Brief");
    // The length is needed here: without it the string would end at the first of the two zero
    // bytes, and the test would lose the binary tail it wants to see restored.
    write_all(dirs_.logos / "logo.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
    write_all(dirs_.attachments / "a" / "b" / "anhang.bin", random_bytes(70'001));
    write_all(dirs_.config / "settings.json", R"({"desktop_setup_complete": true})");
    const std::string original = read_all(backups_->create_backup());
    const auto files_before = [&] {
        auto files = snapshot(false);
        // The database is left out of the file comparison and compared by its rows instead,
        // because equal contents do not promise equal file bytes.
        std::erase_if(files, [](const auto& file) { return file.first.starts_with("data"); });
        return files;
    };
    const auto files = files_before();
    const auto rows = database_rows(dirs_.data / "zelmo.db");
    // Without rows, the comparison at the end would hold for an empty table as well.
    ASSERT_GT(rows.at("zavovez_customers").size(), 1u);

    TempDir work;
    const fs::path unpacked = work.path() / "entpackt";
    ASSERT_TRUE(
        run("/usr/bin/python3 -c 'import sys, zipfile; "
            "zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' " +
            quoted(backups_->available_backups().front().path) + " " + quoted(unpacked)));
    // make_archive appends ".zip" to the base name by itself, so "python" here is read back below
    // as python.zip.
    ASSERT_TRUE(
        run("/usr/bin/python3 -c 'import shutil, sys; "
            "shutil.make_archive(sys.argv[1], \"zip\", sys.argv[2])' " +
            quoted(work.path() / "python") + " " + quoted(unpacked)));
    // The cd makes the member names relative to the unpacked folder. The archive is written beside
    // that folder, not in it, so it cannot pack itself.
    ASSERT_TRUE(
        run("cd " + quoted(unpacked) + " && zip -q -r " + quoted(work.path() / "zip.zip") + " ."));
    // The same members by libzip, each folder's member after its files.
    std::vector<ZipEntry> folders_after;
    std::set<std::string> folders;
    for (const auto& name : zip_names(original)) {
        folders_after.push_back({name, zip_member(original, name)});
        // Each slash ends one folder name: "documents/2026/03/Offerte 10:30.pdf" adds
        // "documents/", "documents/2026/" and "documents/2026/03/". The set keeps one of each, and
        // "manifest.json" adds none.
        for (auto slash = name.find('/'); slash != std::string::npos;
             slash = name.find('/', slash + 1))
            folders.insert(name.substr(0, slash + 1));
    }
    for (const auto& folder : folders) folders_after.push_back({folder, ""});

    const std::vector<std::pair<std::string, std::string>> repacked = {
        {"shutil.make_archive", read_all(work.path() / "python.zip")},
        {"zip -r", read_all(work.path() / "zip.zip")},
        {"folder members after their files", zip_of(folders_after)},
    };
    for (const auto& [label, archive] : repacked) {
        SCOPED_TRACE(label);
        const auto names = zip_names(archive);
        // These two checks make sure the archive really has folder members. Without them the test
        // could pass without meeting the case it is for.
        ASSERT_NE(std::find(names.begin(), names.end(), "documents/2026/"), names.end());
        ASSERT_NE(std::find(names.begin(), names.end(), "config/"), names.end());
        // What a restore must undo: changed rows, files gone and new ones.
        add_customer("Später AG");
        fs::remove_all(dirs_.documents / "2026");
        write_all(dirs_.documents / "neu.txt", "neu");
        write_all(dirs_.config / "settings.json", "{}");
        // The state must differ before each restore, or the comparison after it would prove
        // nothing. Each round starts from what the previous restore brought back.
        ASSERT_NE(files_before(), files);

        EXPECT_NO_THROW(backups_->validate(archive));
        ASSERT_NO_THROW(backups_->restore_with_safety_backup(archive));
        EXPECT_EQ(files_before(), files);
        // database_rows opens the file beside the engine, so the engine first gives up the idle
        // connections it holds on it.
        engine_->close_idle_connections();
        EXPECT_EQ(database_rows(dirs_.data / "zelmo.db"), rows);
    }
}

// The numbering comes back with the file: an id given out before the backup, and freed,
// is not given out again after the restore.
TEST_F(LocalBackupsTest, ARestoredBackupGivesNoFreedIdOutAgain) {
    add_customer("Müller AG");
    // The freed id must be the highest one. SQLite numbers a plain rowid table from the highest
    // row present, so with ids 1 and 2 and 2 deleted, the next would be 2 again. The strict
    // "greater than" below passes only if the used number is remembered in the database file
    // itself.
    const RecordId freed = add_customer("Weber GmbH");
    {
        DbSession session = engine_->session(Intent::write);
        delete_record<Customer>(session, freed);
        session.commit();
    }
    backups_->restore_backup(read_all(backups_->create_backup()));
    EXPECT_GT(add_customer("Neu AG"), freed);
}

TEST_F(LocalBackupsTest, RestoreOnAnotherInstallationSwitchesToTheRestoredKey) {
    add_customer("Müller AG");
    const std::string archive = read_all(backups_->create_backup());
    const std::string original_key = read_all(dirs_.config / "secret.key");

    // A new machine: its own data folder and its own fresh key.
    TempDir other_dir;
    FixedEnvironment other;
    other.set("ZELMO_MODE", "desktop").set("ZELMO_DATA_DIR", other_dir.path().string());
    const auto other_dirs = ensure_app_data_dirs(other);
    // The key is installed for the process, not for one engine or environment. From here on the
    // other installation's key is in use, until the restore below switches it.
    install_data_key(data_key_text(data_key_sources(other)));
    ASSERT_NE(read_all(other_dirs.config / "secret.key"), original_key);
    auto other_engine = Engine::create(sqlite_settings(other_dirs.data / "zelmo.db"));
    create_all_tables(*other_engine);
    LocalBackups other_backups(other, other_engine);

    other_backups.restore_backup(archive);
    // The key file travels with the data. The names in the archive are enciphered with it, so rows
    // restored beside the new machine's own key could not be read.
    EXPECT_EQ(read_all(other_dirs.config / "secret.key"), original_key);
    DbSession session = other_engine->session();
    const auto customers = find_records<Customer>(session);
    ASSERT_EQ(customers.size(), 1u);
    EXPECT_EQ(customers[0].name, "Müller AG");  // deciphered with the restored key
    // What the process writes now is under the restored key too.
    ensure_owner_one(session);
    Customer added;
    added.owner_id = 1;
    added.name = "Neu AG";
    save_record(session, added);
    session.commit();
    // The key is installed again from the first installation's own sources, so that reading its
    // database does not lean on what the restore left in the process.
    install_data_key(data_key_text(data_key_sources(env_)));
    EXPECT_EQ(customer_names().size(), 1u);  // the first installation is untouched
}

TEST_F(LocalBackupsTest, RestoreWithoutKeyFileKeepsTheCurrentKey) {
    add_customer("Müller AG");
    const std::string database = closed_database_bytes();
    const std::string key = read_all(dirs_.config / "secret.key");
    // The archive has no config member. Its rows are enciphered with the key that is in place now,
    // so the names can be read afterwards only if the restore leaves that key file alone.
    backups_->restore_backup(archive_of({{"data/zelmo.db", database}, {"documents/x.txt", "x"}}));
    EXPECT_EQ(read_all(dirs_.config / "secret.key"), key);
    EXPECT_EQ(read_all(dirs_.documents / "x.txt"), "x");
    EXPECT_EQ(customer_names(), std::vector<std::string>{"Müller AG"});
}

// Members far longer than any piece the archive is written or read in (the database too):
// each arrives whole and in order, in the archive and after the restore.
TEST_F(LocalBackupsTest, LongMembersGoIntoTheArchiveAndComeBackWhole) {
    // Random text makes the rows long and hard to compress: 60 random bytes become 80 base64
    // characters in each of the 300 names. The ASSERT on the database size below shows whether
    // that was enough to pass 128 KiB.
    for (int i = 0; i < 300; ++i)
        add_customer("Kunde " + std::to_string(i) + " " + base64_encode(random_bytes(60)));
    // The length is 3,145,735 bytes, an odd number, so the last piece is a short one for any even
    // piece size. Random contents also make a lost, repeated or swapped piece show up as a
    // difference.
    const std::string document = random_bytes(3 * 1024 * 1024 + 7);
    const std::string logo = random_bytes(70'001);
    write_all(dirs_.documents / "2026" / "gross.pdf", document);
    write_all(dirs_.logos / "logo.png", logo);
    const auto names_before = customer_names();

    const std::string bytes = read_all(backups_->create_backup());
    EXPECT_EQ(zip_member(bytes, "documents/2026/gross.pdf"), document);
    EXPECT_EQ(zip_member(bytes, "logos/logo.png"), logo);
    const json manifest = json::parse(zip_member(bytes, "manifest.json"));
    const std::string database = zip_member(bytes, "data/zelmo.db");
    ASSERT_GT(database.size(), 128u * 1024);
    // The entries are taken by position: the database is the first member and the only document
    // follows it.
    EXPECT_EQ(manifest["files"][0]["size"], database.size());
    EXPECT_EQ(manifest["files"][0]["sha256"], sha256_hex(database));
    EXPECT_EQ(manifest["files"][1]["sha256"], sha256_hex(document));

    write_all(dirs_.documents / "2026" / "gross.pdf", "überschrieben");
    fs::remove(dirs_.logos / "logo.png");
    add_customer("Später AG");
    backups_->restore_backup(bytes);
    EXPECT_EQ(read_all(dirs_.documents / "2026" / "gross.pdf"), document);
    EXPECT_EQ(read_all(dirs_.logos / "logo.png"), logo);
    EXPECT_EQ(customer_names(), names_before);
}

// An archive written by the earlier writer of this program, which built every member and
// the archive in memory (fixture: a customer, a document, the key and settings files),
// still passes every check and restores.
TEST_F(LocalBackupsTest, AnArchiveOfTheEarlierWriterStillRestores) {
    const std::string archive = read_all(fs::path(ZELMO_SOURCE_RESOURCE_DIR) /
                                         "tests/core/backup/fixtures/earlier_writer_backup.zip");
    const json manifest = backups_->validate(archive);
    EXPECT_EQ(listed_backup_paths(manifest),
              (std::vector<std::string>{"data/zelmo.db", "documents/2026/brief.txt",
                                        "config/secret.key", "config/settings.json"}));
    backups_->restore_backup(archive);
    // The name is readable only because the restore also put the archive's own key in place of the
    // one this test started with.
    EXPECT_EQ(customer_names(), std::vector<std::string>{"Muster Druck AG"});
    EXPECT_EQ(read_all(dirs_.documents / "2026" / "brief.txt"), "Brief an Muster Druck AG\n");
    EXPECT_EQ(read_all(dirs_.config / "secret.key"), zip_member(archive, "config/secret.key"));
    EXPECT_NO_THROW(start_again());
}

// A long member cut short or damaged anywhere, not only in its first piece, is refused
// with its path, and nothing of it stays behind.
TEST_F(LocalBackupsTest, ALongMemberDamagedPastItsFirstPiecesIsRefused) {
    for (int i = 0; i < 300; ++i)
        add_customer("Kunde " + std::to_string(i) + " " + base64_encode(random_bytes(60)));
    const std::string db = closed_database_bytes();
    ASSERT_GT(db.size(), 128u * 1024);
    const std::string document = random_bytes(1024 * 1024);
    const auto before = snapshot();

    struct Case {
        const char* label;
        std::string bytes;
        std::string message;
    };
    // Stored, so a byte far into the member can be changed in place.
    std::string late_byte = archive_of(
        {{"data/zelmo.db", db, false, true}, {"documents/gross.pdf", document, false, true}});
    // The document's first 64 bytes are random, so finding them gives the start of its stored
    // data. Adding 900,000 lands inside the 1,048,576 bytes, and the XOR flips one bit, so the
    // byte is sure to differ. In a compressed member the search would find nothing.
    late_byte[late_byte.find(document.substr(0, 64)) + 900'000] ^= 0x01;
    std::string late_db_byte = archive_of({{"data/zelmo.db", db, false, true}});
    // The same search for the database, then the tenth byte from its end, so the damage lies in
    // the last piece read.
    late_db_byte[late_db_byte.find(db.substr(0, 64)) + db.size() - 10] ^= 0x01;
    // The member intact (its CRC fits), the manifest's digest of one differing late byte.
    std::string other_document = document;
    other_document[900'000] ^= 0x01;
    // The two documents have the same length and the member's CRC is right, so neither reveals the
    // difference. Only the SHA-256 in the manifest, taken from an archive of the other document,
    // disagrees.
    const std::string late_digest = zip_of(
        {{"data/zelmo.db", db},
         {"documents/gross.pdf", document},
         {"manifest.json",
          zip_member(archive_of({{"data/zelmo.db", db}, {"documents/gross.pdf", other_document}}),
                     "manifest.json")}});
    const std::vector<Case> cases = {
        {"byte 900,000 of a document", late_byte,
         "Backup-Datei ist beschädigt: documents/gross.pdf"},
        {"last bytes of the database", late_db_byte, "Backup-Datei ist beschädigt: data/zelmo.db"},
        {"digest of a late byte", late_digest, "Backup-Datei ist beschädigt: documents/gross.pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The same bytes go through both checks and the restore, and each must give the same
        // message. The snapshot is compared after each one, so a refusal that comes only after
        // files were replaced is seen.
        for (const auto& run : std::vector<std::function<void()>>{
                 [&] { validate_backup(c.bytes); }, [&] { backups_->validate(c.bytes); },
                 [&] { backups_->restore_with_safety_backup(c.bytes); }}) {
            try {
                run();
                ADD_FAILURE() << "accepted";
            } catch (const BackupError& error) {
                EXPECT_EQ(error.what(), c.message);
            }
            EXPECT_EQ(snapshot(), before);
        }
    }
}

TEST_F(LocalBackupsTest, BackupWhileAnotherThreadWritesIsConsistent) {
    // This one customer is the "1" in the count checked below.
    add_customer("Start AG");
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::thread writer([&] {
        while (!stop) {
            DbSession session = engine_->session();
            ensure_owner_one(session);
            for (int i = 0; i < 20; ++i) {
                Customer customer;
                customer.owner_id = 1;
                customer.name = "Kunde " + std::to_string(written.load());
                save_record(session, customer);
            }
            session.commit();
            // The counter goes up only after the commit. The main thread waits for five, so the
            // first backup already finds at least 1 + 5 * 20 = 101 customers while the writer goes
            // on.
            ++written;
        }
    });
    std::vector<std::string> archives;
    while (written < 5) std::this_thread::yield();
    for (int i = 0; i < 4; ++i) {
        now_ += 1min;
        archives.push_back(read_all(backups_->create_backup()));
    }
    stop = true;
    // The writer is joined before the checks: a failed ASSERT returns from the test, and
    // destroying a std::thread that is still joinable ends the whole process.
    writer.join();
    for (const auto& archive : archives) {
        ASSERT_NO_THROW(validate_backup(archive));
        // Whole transactions only: 1 + a multiple of 20 customers.
        TempDir check;
        write_all(check.path() / "copy.db", zip_member(archive, "data/zelmo.db"));
        auto copy = Engine::create(sqlite_settings(check.path() / "copy.db"));
        DbSession session = copy->session();
        const auto count = *session.query_one("SELECT COUNT(*) FROM zavovez_customers")->integer(0);
        // A backup taken between transactions holds, for example, 101 customers, and (101 - 1) %
        // 20 is 0. A copy that caught seven rows of an open transaction would hold 108 and give 7.
        EXPECT_EQ((count - 1) % 20, 0) << count;
    }
}

TEST_F(LocalBackupsTest, SafetyBackupBeforeASchemaUpdate) {
    struct Case {
        const char* label;
        bool empty_database;
        std::optional<std::string> stored_version;
        std::size_t archives;
    };
    // The program's version is 1.2.0 in each case. A different or absent stored version asks for a
    // backup, an equal one does not, and an empty file has nothing worth saving whatever the
    // version. The empty case must stay last, because it wipes the database the others use.
    const Case cases[] = {
        {"new version over a filled database", false, "1.0.0", 1},
        {"first start of an installation", false, std::nullopt, 1},
        {"same version again", false, "1.2.0", 0},
        {"empty database file", true, "1.0.0", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(dirs_.backups);
        fs::create_directories(dirs_.backups);
        if (c.empty_database) {
            // Idle connections are closed before the file is emptied under them, so that none goes
            // on with the old contents.
            engine_->close_idle_connections();
            write_all(dirs_.data / "zelmo.db", "");
        }
        StartupSettings settings;
        settings.desktop_mode = true;
        settings.app_version = "1.2.0";
        StartupHooks hooks;
        // The stored version comes from the case and not from the database, so what one start
        // writes does not change the next case.
        hooks.stored_schema_version = [&] { return c.stored_version; };
        hooks.create_safety_backup = [&] { backups_->create_backup(); };
        startup_event(*engine_, sqlite_settings(dirs_.data / "zelmo.db"), settings, hooks);
        EXPECT_EQ(backups_->available_backups().size(), c.archives);
    }
}

// ---- the database gate ------------------------------------------------------

// Waits, up to a bound, until the gate shows the waiting threads asked for.
bool gate_shows(const DatabaseGate& gate, std::size_t shared, std::size_t exclusive) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
        // Both numbers come from one call of waiting(), so they belong to the same moment. They
        // count threads still waiting, not those already let in.
        const auto now = gate.waiting();
        if (now.shared == shared && now.exclusive == exclusive) return true;
        std::this_thread::yield();
    }
    return false;
}

TEST(DatabaseGate, RestoreWaitsForOpenSessionsAndKeepsNewOnesOut) {
    // Each step waits until the gate shows the thread it started as waiting, so a gate that
    // let the restore in early, or a session in during the restore, is seen at once.
    DatabaseGate gate;
    std::atomic<bool> exclusive_in{false}, finish_restore{false}, late_in{false};
    // The optional lets the test give up this hold at a chosen point, with reset(), and not only
    // at the end of the scope.
    auto reader = std::make_optional(gate.enter_shared());
    std::thread restore([&] {
        auto hold = gate.enter_exclusive();
        exclusive_in = true;
        while (!finish_restore) std::this_thread::yield();
    });
    // A failed check ends the test here: the restore is let go first.
    struct LetGo {
        std::atomic<bool>& finish;
        std::thread& thread;
        std::optional<DatabaseGate::SharedHold>& reader;
        ~LetGo() {
            // The order matters: the thread ends only once the reader is gone and finish is set,
            // so joining before both would wait for ever. After a normal run the thread is already
            // joined, hence the joinable() test.
            finish = true;
            reader.reset();
            if (thread.joinable()) thread.join();
        }
    } let_go{finish_restore, restore, reader};
    ASSERT_TRUE(gate_shows(gate, 0, 1)) << "the restore waits for the open session";
    EXPECT_FALSE(exclusive_in);
    // A thread that holds the gate may take it again while the restore waits.
    { auto again = gate.enter_shared(); }
    // The inner hold is released again, but the first one still stands, so the restore must go on
    // waiting. A gate that forgot how often a thread holds it would let the restore in here.
    EXPECT_FALSE(exclusive_in);
    reader.reset();
    while (!exclusive_in) std::this_thread::yield();
    std::thread late([&] {
        auto hold = gate.enter_shared();
        late_in = true;
    });
    // EXPECT and not ASSERT: returning here would destroy the still joinable thread "late" and end
    // the process.
    EXPECT_TRUE(gate_shows(gate, 1, 0)) << "a new session waits for the restore";
    EXPECT_FALSE(late_in);
    // Only now does the restore thread leave its function and drop the exclusive hold, which lets
    // the waiting session in.
    finish_restore = true;
    restore.join();
    late.join();
    EXPECT_TRUE(late_in);
    EXPECT_EQ(gate.shared_holds(), 0u);
    EXPECT_EQ(gate.waiting().shared + gate.waiting().exclusive, 0u);
}

TEST(DatabaseGate, SelfDeadlocksAreRefused) {
    DatabaseGate gate;
    {
        auto shared = gate.enter_shared();
        // The exclusive hold would wait for all shared ones to end, this thread's own included,
        // which could never happen. The gate throws at once and does not hang.
        EXPECT_THROW(gate.enter_exclusive(), std::logic_error);
    }
    auto exclusive = gate.enter_exclusive();
    // The same the other way round: the thread would wait for its own exclusive hold to end.
    EXPECT_THROW(gate.enter_shared(), std::logic_error);
}

TEST_F(LocalBackupsTest, SessionsHoldTheProcessGate) {
    // The gate is shared by the whole process, so the test compares with the count found at the
    // start and does not expect zero.
    const auto before = database_gate().shared_holds();
    {
        DbSession session = engine_->session();
        EXPECT_EQ(database_gate().shared_holds(), before + 1);
        session.close();
        EXPECT_EQ(database_gate().shared_holds(), before);
        session.query("SELECT 1");  // used again: holds it again
        EXPECT_EQ(database_gate().shared_holds(), before + 1);
        // Moving a session hands its hold over: the count neither rises for the new object nor
        // falls for the old one. When both are destroyed at the end of the block, it drops by one
        // only.
        DbSession moved = std::move(session);
        EXPECT_EQ(database_gate().shared_holds(), before + 1);
    }
    EXPECT_EQ(database_gate().shared_holds(), before);
    // The restore refuses to wait for the calling thread's own session.
    DbSession mine = engine_->session();
    // "x" would be refused as an archive in any case. The error expected is the gate's, so the
    // gate has to be asked before the bytes are judged.
    EXPECT_THROW(backups_->restore_backup("x"), std::logic_error);
}

}  // namespace
}  // namespace zelmo::core::testing
