#include "app/core/backup/local_backups.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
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
#include "core/db/db_test_support.h"
#include "core/db/test_owner.h"

namespace zelmo::core::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono;
using namespace std::chrono_literals;

const system_clock::time_point MARCH_FIRST = sys_days{2026y / 3 / 1} + 14h + 5min + 9s;

TEST(BackupNames, ArchiveNameManifestTimeAndListedNames) {
    EXPECT_EQ(backup_archive_name(MARCH_FIRST), "ZELMO-Backup-2026-03-01-1405.zip");
    EXPECT_EQ(backup_archive_name(sys_days{2026y / 12 / 31} + 23h + 59min + 59s + 999ms),
              "ZELMO-Backup-2026-12-31-2359.zip");
    EXPECT_EQ(manifest_time_text(MARCH_FIRST), "2026-03-01T14:05:09+00:00");
    EXPECT_EQ(manifest_time_text(MARCH_FIRST + 1234us), "2026-03-01T14:05:09.001234+00:00");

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
    static const bool registered = [] {
        register_cache_clear([] { ++count; });
        return true;
    }();
    (void)registered;
    return count;
}

// A database that opens but breaks its own NOT NULL rule, so quick_check reports a row.
std::string database_failing_quick_check(const fs::path& folder) {
    const fs::path path = folder / "broken.db";
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE t(x); INSERT INTO t VALUES(NULL); PRAGMA writable_schema=ON;"
                 "UPDATE sqlite_schema SET sql='CREATE TABLE t(x NOT NULL)' WHERE name='t';",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return read_all(path);
}

class LocalBackupsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("ZELMO_MODE", "desktop")
            .set("ZELMO_DATA_DIR", dir_.path().string())
            .set("HOME", dir_.path().string());
        dirs_ = ensure_app_data_dirs(env_);
        install_data_key(data_key_text(data_key_sources(env_)));
        engine_ = Engine::create(sqlite_settings(dirs_.data / "zelmo.db"));
        create_all_tables(*engine_);
        backups_ = std::make_unique<LocalBackups>(env_, engine_, [this] { return now_; });
    }

    RecordId add_customer(const std::string& name) {
        DbSession session = engine_->session();
        ensure_owner_one(session);
        Customer customer;
        customer.owner_id = 1;
        customer.name = name;
        save_record(session, customer);
        session.commit();
        return customer.id;
    }

    RecordId add_user(const std::string& username, const std::string& full_name) {
        DbSession session = engine_->session();
        User user;
        user.username = username;
        user.full_name = full_name;
        save_record(session, user);
        session.commit();
        return user.id;
    }

    // The users as a fresh session reads them: (username, full name).
    std::vector<std::pair<std::string, std::string>> users() {
        DbSession session = engine_->session();
        std::vector<std::pair<std::string, std::string>> rows;
        for (const auto& user : find_records<User>(session, "1 = 1 ORDER BY id"))
            rows.emplace_back(user.username, user.full_name);
        return rows;
    }

    // What the next start of the program does: settle the key from disk, run the start-up step.
    void start_again() {
        install_data_key(data_key_text(data_key_sources(env_)));
        StartupSettings settings;
        settings.desktop_mode = true;
        settings.app_version = "1.0.0";
        StartupHooks hooks;
        hooks.stored_schema_version = [] { return std::optional<std::string>("1.0.0"); };
        startup_event(*engine_, sqlite_settings(dirs_.data / "zelmo.db"), settings, hooks);
    }

    // Another installation's database, its values enciphered under `key_text`.
    std::string database_under_key(const std::string& key_text) {
        TempDir other;
        install_data_key(key_text);
        {
            auto engine = Engine::create(sqlite_settings(other.path() / "zelmo.db"));
            create_all_tables(*engine);
            DbSession session = engine->session();
            User user;
            user.username = "fremd";
            user.full_name = "Fremde Person";
            save_record(session, user);
            Customer customer;
            customer.owner_id = user.id;
            customer.name = "Fremd AG";
            save_record(session, customer);
            session.commit();
        }
        install_data_key(data_key_text(data_key_sources(env_)));
        return read_all(other.path() / "zelmo.db");
    }

    // The database file as a copy of the closed installation holds it: closing the pooled
    // connections writes the write-ahead log back into the file.
    std::string closed_database_bytes() {
        engine_->close_idle_connections();
        return read_all(dirs_.data / "zelmo.db");
    }

    std::vector<std::string> customer_names() {
        DbSession session = engine_->session();
        std::vector<std::string> names;
        for (const auto& customer : find_records<Customer>(session, "1 = 1 ORDER BY id"))
            names.push_back(customer.name);
        return names;
    }

    // Every file below the data folder with its bytes (the backups folder left out on request).
    std::map<std::string, std::string> snapshot(bool with_backups = true) const {
        // Closed, the database is one file again: its write-ahead log is written back.
        engine_->close_idle_connections();
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(dirs_.root)) {
            const auto relative = fs::relative(entry.path(), dirs_.root).generic_string();
            if (!with_backups && relative.starts_with("backups")) continue;
            files[relative] =
                entry.is_regular_file() ? read_all(entry.path()) : std::string("<folder>");
        }
        return files;
    }

    // A manifest of these members (size and digest as they are) plus the members.
    static std::string archive_of(std::vector<ZipEntry> members,
                                  const json& extra_entries = json::array()) {
        json files = json::array();
        for (const auto& member : members) {
            files.push_back({{"path", member.name},
                             {"size", member.content.size()},
                             {"sha256", sha256_hex(member.content)}});
        }
        for (const auto& entry : extra_entries) files.push_back(entry);
        json manifest = {{"format", "zelmo_zavovez_backup"},
                         {"version", 1},
                         {"created_at", "x"},
                         {"files", files}};
        members.push_back({"manifest.json", write_json(manifest, {.indent = 2})});
        return zip_of(members);
    }

    TempDir dir_;
    FixedEnvironment env_;
    AppDataDirs dirs_;
    std::shared_ptr<Engine> engine_;
    std::unique_ptr<LocalBackups> backups_;
    system_clock::time_point now_ = MARCH_FIRST;
};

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
    EXPECT_EQ(names, (std::vector<std::string>{"data/zelmo.db", "documents/2026/offerte.pdf",
                                               "logos/logo.png", "config/secret.key",
                                               "config/settings.json", "manifest.json"}));
    for (int method : methods) EXPECT_EQ(method, ZIP_CM_DEFLATE);

    const std::string manifest_text = zip_member(bytes, "manifest.json");
    const json manifest = json::parse(manifest_text);
    EXPECT_EQ(manifest_text, write_json(manifest, {.indent = 2, .ensure_ascii = false}));
    std::vector<std::string> keys;
    for (const auto& [key, value] : manifest.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"format", "version", "created_at", "files"}));
    EXPECT_EQ(manifest["format"], "zelmo_zavovez_backup");
    EXPECT_EQ(manifest["version"], 1);
    EXPECT_EQ(manifest["created_at"], "2026-03-01T14:05:09+00:00");
    ASSERT_EQ(manifest["files"].size(), names.size() - 1);
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        const auto& entry = manifest["files"][i];
        const std::string content = zip_member(bytes, names[i]);
        EXPECT_EQ(entry["path"], names[i]);
        EXPECT_EQ(entry["size"], content.size());
        EXPECT_EQ(entry["sha256"], sha256_hex(content));
    }
    EXPECT_EQ(zip_member(bytes, "config/secret.key"), read_all(dirs_.config / "secret.key"));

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
    now_ += 30s;
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(backups_->create_backup().filename(), "ZELMO-Backup-2026-03-01-1405-" + pid + ".zip");
    EXPECT_EQ(backups_->create_backup().filename(),
              "ZELMO-Backup-2026-03-01-1405-" + pid + "-2.zip");
    EXPECT_EQ(read_all(first), first_bytes);
    write_all(dirs_.backups / "notes.txt", "kein Backup");
    EXPECT_EQ(backups_->available_backups().size(), 3u);
}

TEST_F(LocalBackupsTest, RefusalsOfCreateBackup) {
    FixedEnvironment web = env_;
    web.set("ZELMO_MODE", "web");
    try {
        LocalBackups(web, engine_).create_backup();
        FAIL();
    } catch (const BackupError& error) {
        EXPECT_STREQ(error.what(), "Backups sind für die lokale Desktop-Installation vorgesehen.");
    }
    try {
        LocalBackups(web, engine_).restore_backup("x");
        FAIL();
    } catch (const BackupError& error) {
        EXPECT_STREQ(error.what(),
                     "Wiederherstellung ist für die lokale Desktop-Installation vorgesehen.");
    }
    DatabaseSettings postgres;
    postgres.raw_database_url = postgres.database_url = "postgresql://u:p@127.0.0.1:1/zelmo";
    try {
        LocalBackups(env_, Engine::create(postgres)).create_backup();
        FAIL();
    } catch (const BackupError& error) {
        EXPECT_STREQ(error.what(), "Lokale Backups sind im Desktop-Modus mit SQLite verfügbar.");
    }
    try {
        LocalBackups(env_, Engine::create(sqlite_settings(dirs_.data / "noch-nicht.db")))
            .create_backup();
        FAIL();
    } catch (const BackupError& error) {
        EXPECT_STREQ(error.what(), "Die lokale Datenbank wurde noch nicht erstellt.");
    }
    EXPECT_TRUE(fs::is_empty(dirs_.backups));
}

TEST_F(LocalBackupsTest, RestoreBringsBackDataFilesAndSettings) {
    const RecordId kept = add_customer("Müller AG");
    add_customer("Weber GmbH");
    write_all(dirs_.documents / "a" / "brief.txt", "Brief");
    write_all(dirs_.config / "settings.json", R"({"desktop_setup_complete": true})");
    const std::string archive = read_all(backups_->create_backup());

    {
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
    write_all(dirs_.data / "zelmo.db-journal", "stale journal");
    ASSERT_EQ(customer_names(), std::vector<std::string>{"Geändert AG"});

    const int clears_before = cache_clears();
    const json manifest = backups_->restore_backup(archive);
    EXPECT_EQ(manifest["format"], "zelmo_zavovez_backup");
    EXPECT_EQ(customer_names(), (std::vector<std::string>{"Müller AG", "Weber GmbH"}));
    EXPECT_EQ(read_all(dirs_.documents / "a" / "brief.txt"), "Brief");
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
    ASSERT_EQ(documents(), written);

    const std::string archive = read_all(backups_->create_backup());
    EXPECT_NO_THROW(backups_->validate(archive));
    fs::remove_all(dirs_.documents);
    write_all(dirs_.documents / "neu.txt", "neu");
    backups_->restore_backup(archive);
    EXPECT_EQ(documents(), written);
}

// The numbering comes back with the file: an id given out before the backup, and freed,
// is not given out again after the restore.
TEST_F(LocalBackupsTest, ARestoredBackupGivesNoFreedIdOutAgain) {
    add_customer("Müller AG");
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
    install_data_key(data_key_text(data_key_sources(other)));
    ASSERT_NE(read_all(other_dirs.config / "secret.key"), original_key);
    auto other_engine = Engine::create(sqlite_settings(other_dirs.data / "zelmo.db"));
    create_all_tables(*other_engine);
    LocalBackups other_backups(other, other_engine);

    other_backups.restore_backup(archive);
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
    install_data_key(data_key_text(data_key_sources(env_)));
    EXPECT_EQ(customer_names().size(), 1u);  // the first installation is untouched
}

TEST_F(LocalBackupsTest, RestoreWithoutKeyFileKeepsTheCurrentKey) {
    add_customer("Müller AG");
    const std::string database = closed_database_bytes();
    const std::string key = read_all(dirs_.config / "secret.key");
    backups_->restore_backup(archive_of({{"data/zelmo.db", database}, {"documents/x.txt", "x"}}));
    EXPECT_EQ(read_all(dirs_.config / "secret.key"), key);
    EXPECT_EQ(read_all(dirs_.documents / "x.txt"), "x");
    EXPECT_EQ(customer_names(), std::vector<std::string>{"Müller AG"});
}

// Members far longer than any piece the archive is written or read in (the database too):
// each arrives whole and in order, in the archive and after the restore.
TEST_F(LocalBackupsTest, LongMembersGoIntoTheArchiveAndComeBackWhole) {
    for (int i = 0; i < 300; ++i)
        add_customer("Kunde " + std::to_string(i) + " " + base64_encode(random_bytes(60)));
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
    late_byte[late_byte.find(document.substr(0, 64)) + 900'000] ^= 0x01;
    std::string late_db_byte = archive_of({{"data/zelmo.db", db, false, true}});
    late_db_byte[late_db_byte.find(db.substr(0, 64)) + db.size() - 10] ^= 0x01;
    // The member intact (its CRC fits), the manifest's digest of one differing late byte.
    std::string other_document = document;
    other_document[900'000] ^= 0x01;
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

TEST_F(LocalBackupsTest, EveryRefusedArchiveLeavesTheInstallationUnchanged) {
    add_customer("Müller AG");
    write_all(dirs_.documents / "bleibt.txt", "bleibt");
    const std::string db = closed_database_bytes();
    const std::string valid = archive_of({{"data/zelmo.db", db}, {"documents/a.txt", "Inhalt"}});
    ASSERT_NO_THROW(validate_backup(valid));

    auto manifest_text = [](const json& manifest) { return write_json(manifest, {.indent = 2}); };
    const json good_files = {
        {{"path", "data/zelmo.db"}, {"size", db.size()}, {"sha256", sha256_hex(db)}}};
    auto with_manifest = [&](const std::string& text) {
        return zip_of({{"data/zelmo.db", db}, {"manifest.json", text}});
    };
    // The stored member "documents/a.txt" with one byte changed in place: its CRC no longer fits.
    std::string flipped =
        archive_of({{"data/zelmo.db", db}, {"documents/a.txt", "Inhalt-Inhalt", false, true}});
    flipped[flipped.find("Inhalt-Inhalt") + 3] ^= 0x01;
    // A database whose pages after the first are overwritten: quick_check itself fails.
    std::string garbled_db = db;
    for (std::size_t i = 4096; i < garbled_db.size(); i += 97) garbled_db[i] = '\x5a';
    TempDir scratch;

    struct Case {
        const char* label;
        std::string bytes;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"not a zip", "PK\x03\x04 zufällige Bytes",
         "Die Backup-Datei ist kein gültiges ZIP-Archiv."},
        {"parent folder", archive_of({{"data/zelmo.db", db}, {"../evil.txt", "x"}}),
         "Backup enthält einen unsicheren Dateipfad."},
        {"parent folder inside", archive_of({{"data/zelmo.db", db}, {"documents/../../evil", "x"}}),
         "Backup enthält einen unsicheren Dateipfad."},
        {"absolute", archive_of({{"data/zelmo.db", db}, {"/etc/evil", "x"}}),
         "Backup enthält einen unsicheren Dateipfad."},
        {"drive letter without a slash", archive_of({{"data/zelmo.db", db}, {"c:evil", "x"}}),
         "Backup enthält einen unsicheren Dateipfad."},
        {"drive letter", archive_of({{"data/zelmo.db", db}, {"C:/evil", "x"}}),
         "Backup enthält einen unsicheren Dateipfad."},
        {"symbolic link",
         archive_of({{"data/zelmo.db", db}, {"documents/link", "/etc/passwd", true}}),
         "Backup enthält einen unsicheren Dateipfad."},
        {"name of 501 characters",
         archive_of({{"data/zelmo.db", db}, {"documents/" + std::string(491, 'a'), "x"}}),
         "Backup enthält einen zu langen Dateipfad."},
        {"no manifest", zip_of({{"data/zelmo.db", db}}), "Backup-Manifest fehlt."},
        {"manifest not JSON", with_manifest("{nicht json"), "Backup-Manifest ist ungültig."},
        {"manifest a list", with_manifest("[]"), "Backup-Manifest ist ungültig."},
        {"manifest not UTF-8", with_manifest("{\"format\": \"\xff\"}"),
         "Backup-Manifest ist ungültig."},
        {"version 2",
         with_manifest(manifest_text(
             {{"format", "zelmo_zavovez_backup"}, {"version", 2}, {"files", good_files}})),
         "Backup-Version wird nicht unterstützt."},
        {"no version",
         with_manifest(manifest_text({{"format", "zelmo_zavovez_backup"}, {"files", good_files}})),
         "Backup-Version wird nicht unterstützt."},
        {"other format",
         with_manifest(manifest_text(
             {{"format", "zelmo_zavovez_catalog"}, {"version", 1}, {"files", good_files}})),
         "Backup-Version wird nicht unterstützt."},
        {"files not a list",
         with_manifest(
             manifest_text({{"format", "zelmo_zavovez_backup"}, {"version", 1}, {"files", "x"}})),
         "Backup-Dateiliste ist ungültig."},
        {"other file below data", archive_of({{"data/zelmo.db", db}, {"data/other.db", "x"}}),
         "Backup enthält einen nicht unterstützten Pfad."},
        {"listed but missing",
         archive_of(
             {{"data/zelmo.db", db}},
             json::array({{{"path", "documents/fehlt.txt"}, {"size", 1}, {"sha256", "00"}}})),
         "Backup-Dateiliste ist unvollständig."},
        {"digest does not match",
         zip_of({{"data/zelmo.db", db},
                 {"manifest.json", manifest_text({{"format", "zelmo_zavovez_backup"},
                                                  {"version", 1},
                                                  {"files",
                                                   {{{"path", "data/zelmo.db"},
                                                     {"size", db.size()},
                                                     {"sha256", sha256_hex("x")}}}}})}}),
         "Backup-Datei ist beschädigt: data/zelmo.db"},
        {"size not a number",
         zip_of({{"data/zelmo.db", db},
                 {"manifest.json", manifest_text({{"format", "zelmo_zavovez_backup"},
                                                  {"version", 1},
                                                  {"files",
                                                   {{{"path", "data/zelmo.db"},
                                                     {"size", "gross"},
                                                     {"sha256", sha256_hex(db)}}}}})}}),
         "Backup-Datei ist beschädigt: data/zelmo.db"},
        {"size one more than the member, digest right",
         zip_of({{"data/zelmo.db", db},
                 {"manifest.json", manifest_text({{"format", "zelmo_zavovez_backup"},
                                                  {"version", 1},
                                                  {"files",
                                                   {{{"path", "data/zelmo.db"},
                                                     {"size", db.size() + 1},
                                                     {"sha256", sha256_hex(db)}}}}})}}),
         "Backup-Datei ist beschädigt: data/zelmo.db"},
        {"size one less than the member, digest right",
         zip_of({{"data/zelmo.db", db},
                 {"manifest.json", manifest_text({{"format", "zelmo_zavovez_backup"},
                                                  {"version", 1},
                                                  {"files",
                                                   {{{"path", "data/zelmo.db"},
                                                     {"size", db.size() - 1},
                                                     {"sha256", sha256_hex(db)}}}}})}}),
         "Backup-Datei ist beschädigt: data/zelmo.db"},
        {"one changed byte", flipped, "Backup-Datei ist beschädigt: documents/a.txt"},
        {"no database", archive_of({{"documents/a.txt", "x"}}),
         "Backup enthält keine ZELMO-Datenbank."},
        {"random bytes as database", archive_of({{"data/zelmo.db", random_bytes(8192)}}),
         "Die ZELMO-Datenbank im Backup ist ungültig."},
        {"garbled database", archive_of({{"data/zelmo.db", garbled_db}}),
         "Die ZELMO-Datenbank im Backup ist ungültig."},
        {"damaged database",
         archive_of({{"data/zelmo.db", database_failing_quick_check(scratch.path())}}),
         "Die ZELMO-Datenbank im Backup ist beschädigt."},
        {"unreadable key file",
         archive_of({{"data/zelmo.db", db}, {"config/secret.key", "\xff\xfe"}}),
         "Die Schlüsseldatei im Backup ist ungültig."},
    };

    const auto before = snapshot();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            backups_->restore_backup(c.bytes);
            ADD_FAILURE() << "restored";
        } catch (const BackupError& error) {
            EXPECT_EQ(error.what(), c.message);
        }
        EXPECT_EQ(snapshot(), before);
    }
    EXPECT_EQ(customer_names(), std::vector<std::string>{"Müller AG"});
}

TEST_F(LocalBackupsTest, ALaterManifestEntryReplacesAnEarlierOneOfThePath) {
    const std::string db = closed_database_bytes();
    const json right = {{"path", "data/zelmo.db"}, {"size", db.size()}, {"sha256", sha256_hex(db)}};
    json wrong = right;
    wrong["sha256"] = sha256_hex("anders");
    const json text = {{"path", "documents/a.txt"}, {"size", 1}, {"sha256", sha256_hex("a")}};

    struct Case {
        const char* label;
        json files;
        std::string message;  // empty: the archive passes
        std::vector<std::string> listed{};
    };
    const std::vector<Case> cases = {
        {"wrong, then right", json::array({wrong, right}), "", {"data/zelmo.db"}},
        {"right, then wrong", json::array({right, wrong}),
         "Backup-Datei ist beschädigt: data/zelmo.db"},
        {"the first place of a path is kept",
         json::array({text, right, text}),
         "",
         {"documents/a.txt", "data/zelmo.db"}},
        {"entries that are not objects are passed over",
         json::array({42, "x", right}),
         "",
         {"data/zelmo.db"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const json manifest = {
            {"format", "zelmo_zavovez_backup"}, {"version", 1}, {"files", c.files}};
        const std::string archive =
            zip_of({{"data/zelmo.db", db},
                    {"documents/a.txt", "a"},
                    {"manifest.json", write_json(manifest, {.indent = 2})}});
        try {
            const json checked = validate_backup(archive);
            EXPECT_EQ(c.message, "");
            EXPECT_EQ(listed_backup_paths(checked), c.listed);
        } catch (const BackupError& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

TEST_F(LocalBackupsTest, LimitsOnSizeAreCheckedOnWhatIsReadNotOnlyOnWhatIsStated) {
    // Check 1 looks only at the length, so untouched address space is enough.
    const std::size_t length = MAX_BACKUP_BYTES + 1;
    void* reserved =
        ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(reserved, MAP_FAILED);
    try {
        validate_backup(std::string_view(static_cast<const char*>(reserved), length));
        ADD_FAILURE();
    } catch (const BackupError& error) {
        EXPECT_STREQ(error.what(), "Backup-Datei ist zu gross.");
    }
    ::munmap(reserved, length);

    const std::string db = closed_database_bytes();
    auto archive =
        archive_of({{"data/zelmo.db", db}, {"documents/gross.txt", std::string(4000, 'a')}});
    // Central directory (signature PK\1\2): claim 4 GiB for the text file.
    auto central = archive.find("PK\x01\x02", 0, 4);
    while (archive.compare(central + 46, 19, "documents/gross.txt") != 0)
        central = archive.find("PK\x01\x02", central + 4, 4);
    std::string claimed = archive;
    claimed.replace(central + 24, 4, "\xf0\xff\xff\xff", 4);
    try {
        validate_backup(claimed);
        ADD_FAILURE();
    } catch (const BackupError& error) {
        EXPECT_STREQ(error.what(), "Backup-Inhalt ist zu gross.");
    }
    // Claim 10 bytes in the archive and in the manifest: reading stops there.
    std::string understated = archive_of(
        {{"data/zelmo.db", db}}, json::array({{{"path", "documents/gross.txt"},
                                               {"size", 10},
                                               {"sha256", sha256_hex(std::string(10, 'a'))}}}));
    understated = zip_of({{"data/zelmo.db", db},
                          {"documents/gross.txt", std::string(4000, 'a')},
                          {"manifest.json", zip_member(understated, "manifest.json")}});
    central = understated.find("PK\x01\x02", 0, 4);
    while (understated.compare(central + 46, 19, "documents/gross.txt") != 0)
        central = understated.find("PK\x01\x02", central + 4, 4);
    understated.replace(central + 24, 4, "\x0a\x00\x00\x00", 4);
    try {
        validate_backup(understated);
        ADD_FAILURE();
    } catch (const BackupError& error) {
        EXPECT_STREQ(error.what(), "Backup-Datei ist beschädigt: documents/gross.txt");
    }
}

TEST_F(LocalBackupsTest, BackupWhileAnotherThreadWritesIsConsistent) {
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
    writer.join();
    for (const auto& archive : archives) {
        ASSERT_NO_THROW(validate_backup(archive));
        // Whole transactions only: 1 + a multiple of 20 customers.
        TempDir check;
        write_all(check.path() / "copy.db", zip_member(archive, "data/zelmo.db"));
        auto copy = Engine::create(sqlite_settings(check.path() / "copy.db"));
        DbSession session = copy->session();
        const auto count = *session.query_one("SELECT COUNT(*) FROM zavovez_customers")->integer(0);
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
            engine_->close_idle_connections();
            write_all(dirs_.data / "zelmo.db", "");
        }
        StartupSettings settings;
        settings.desktop_mode = true;
        settings.app_version = "1.2.0";
        StartupHooks hooks;
        hooks.stored_schema_version = [&] { return c.stored_version; };
        hooks.create_safety_backup = [&] { backups_->create_backup(); };
        startup_event(*engine_, sqlite_settings(dirs_.data / "zelmo.db"), settings, hooks);
        EXPECT_EQ(backups_->available_backups().size(), c.archives);
    }
}

// An SQLite file of another program: sound, but none of our tables.
std::string foreign_database(const fs::path& folder) {
    const fs::path path = folder / "fremd.db";
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);"
                 "INSERT INTO notes(body) VALUES('Einkaufsliste');",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return read_all(path);
}

TEST_F(LocalBackupsTest, ArchivesThatCannotBeRestoredAreRefusedBeforeAnythingChanges) {
    add_user("desktop", "Anna Muster");
    add_customer("Müller AG");
    write_all(dirs_.documents / "bleibt.txt", "bleibt");
    start_again();  // its indexes are in place, so later starts change no byte
    const std::string db = closed_database_bytes();
    const std::string other_key = base64_encode(random_bytes(32), Base64Alphabet::url_safe, true);
    const std::string other_db = database_under_key(other_key);
    TempDir scratch;
    const std::string long_component(300, 'a');
    std::string two_byte_component;
    for (int i = 0; i < 128; ++i) two_byte_component += "ä";
    // The manifest lists only the database; the folder member is an extra.
    const std::string unlisted_folder = zip_of(
        {{"data/zelmo.db", db},
         {"documents/emptydir/", ""},
         {"manifest.json", zip_member(archive_of({{"data/zelmo.db", db}}), "manifest.json")}});

    struct Case {
        const char* label;
        std::string bytes;
        std::string message;
    };
    const std::string key_mismatch = "Der Schlüssel im Backup passt nicht zu seiner Datenbank.";
    const std::string invalid_db = "Die ZELMO-Datenbank im Backup ist ungültig.";
    const std::string unsafe = "Backup enthält einen unsicheren Dateipfad.";
    const std::string too_long = "Backup enthält einen zu langen Dateipfad.";
    const std::vector<Case> cases = {
        {"key file that does not fit its database",
         archive_of({{"data/zelmo.db", db}, {"config/secret.key", other_key + "\n"}}),
         key_mismatch},
        {"no key file, database of another key", archive_of({{"data/zelmo.db", other_db}}),
         key_mismatch},
        {"blank key file", archive_of({{"data/zelmo.db", db}, {"config/secret.key", " \n\t"}}),
         "Die Schlüsseldatei im Backup ist ungültig."},
        {"0-byte database", archive_of({{"data/zelmo.db", ""}}), invalid_db},
        {"another program's database",
         archive_of({{"data/zelmo.db", foreign_database(scratch.path())}}), invalid_db},
        {"listed folder member", archive_of({{"data/zelmo.db", db}, {"documents/emptydir/", ""}}),
         unsafe},
        {"folder member not listed", unlisted_folder, unsafe},
        {"file, then folder of that name",
         archive_of({{"data/zelmo.db", db}, {"documents/x", "x"}, {"documents/x/y", "y"}}), unsafe},
        {"folder, then file of that name",
         archive_of({{"data/zelmo.db", db}, {"documents/x/y", "y"}, {"documents/x", "x"}}), unsafe},
        {"empty component", archive_of({{"data/zelmo.db", db}, {"documents//x", "x"}}), unsafe},
        {"dot component", archive_of({{"data/zelmo.db", db}, {"documents/./x", "x"}}), unsafe},
        {"490 characters, one component of 300",
         archive_of({{"data/zelmo.db", db},
                     {"documents/" + long_component + "/" + std::string(179, 'b'), "x"}}),
         too_long},
        {"490 characters in one file name",
         archive_of({{"data/zelmo.db", db}, {"documents/" + std::string(480, 'a'), "x"}}),
         too_long},
        {"component of 256 bytes",
         archive_of({{"data/zelmo.db", db}, {"documents/" + std::string(256, 'a'), "x"}}),
         too_long},
        {"component of 128 two-byte characters",
         archive_of({{"data/zelmo.db", db}, {"documents/" + two_byte_component, "x"}}), too_long},
        {"0-byte upload", "", "Die Backup-Datei ist kein gültiges ZIP-Archiv."},
    };

    // The free checks, the installation's checks and the page's restore refuse alike.
    const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> ways = {
        {"validate_backup", [](const std::string& bytes) { validate_backup(bytes); }},
        {"LocalBackups::validate", [&](const std::string& bytes) { backups_->validate(bytes); }},
        {"restore_with_safety_backup",
         [&](const std::string& bytes) { backups_->restore_with_safety_backup(bytes); }},
    };
    const auto before = snapshot();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        for (const auto& [way, run] : ways) {
            try {
                run(c.bytes);
                ADD_FAILURE() << way << " accepted it";
            } catch (const BackupError& error) {
                EXPECT_EQ(error.what(), c.message) << way;
            }
        }
        EXPECT_EQ(snapshot(), before);  // no safety backup either
        EXPECT_EQ(users(),
                  (std::vector<std::pair<std::string, std::string>>{{"desktop", "Anna Muster"}}));
        EXPECT_NO_THROW(start_again());
        EXPECT_EQ(snapshot(), before);
    }
    EXPECT_EQ(customer_names(), std::vector<std::string>{"Müller AG"});
}

TEST_F(LocalBackupsTest, SoundArchivesPassTheChecksThatGuardTheRestore) {
    add_user("desktop", "Anna Muster");
    const std::string current_key(strip_whitespace(read_all(dirs_.config / "secret.key")));
    const std::string other_key = base64_encode(random_bytes(32), Base64Alphabet::url_safe, true);
    const std::string other_db = database_under_key(other_key);
    TempDir empty_folder;
    std::string empty_tables_db;
    {
        auto engine = Engine::create(sqlite_settings(empty_folder.path() / "leer.db"));
        create_all_tables(*engine);
        engine->close_idle_connections();
        empty_tables_db = read_all(empty_folder.path() / "leer.db");
    }
    const std::string longest_name(255, 'a');
    // The first sampled value is unreadable, a later one (a customer's name) is not.
    std::string partly_unreadable_db;
    {
        write_all(empty_folder.path() / "teils.db", other_db);
        sqlite3* db = nullptr;
        sqlite3_open((empty_folder.path() / "teils.db").c_str(), &db);
        sqlite3_exec(db, "UPDATE zavovez_users SET full_name_encrypted = 'kaputt'", nullptr,
                     nullptr, nullptr);
        sqlite3_close(db);
        partly_unreadable_db = read_all(empty_folder.path() / "teils.db");
    }

    struct Case {
        const char* label;
        std::string bytes;
        std::string key_after;            // the key file's content after the restore
        std::string user_after;           // the first user's full name, read with that key
        bool key_in_environment = false;  // DATA_ENCRYPTION_KEY is the other database's key
        std::string document_after{};     // a file below documents after the restore
    };
    const std::vector<Case> cases = {
        {"key file with blanks around the key of its database",
         archive_of(
             {{"data/zelmo.db", other_db}, {"config/secret.key", "\n " + other_key + " \n"}}),
         "\n " + other_key + " \n", "Fremde Person"},
        {"one value that fits is enough",
         archive_of({{"data/zelmo.db", partly_unreadable_db}, {"config/secret.key", other_key}}),
         other_key, "fremd"},  // an unreadable full name reads as the user name
        {"nothing enciphered: any key fits",
         archive_of(
             {{"data/zelmo.db", empty_tables_db}, {"config/secret.key", "neuer-schluessel"}}),
         "neuer-schluessel", ""},
        {"component of 255 bytes",
         archive_of({{"data/zelmo.db", other_db},
                     {"config/secret.key", other_key},
                     {"documents/" + longest_name, "x"}}),
         other_key, "Fremde Person", false, longest_name},
        // The environment's key wins over any key file, so it is the one that must fit.
        {"key file that does not fit, but the installation reads with DATA_ENCRYPTION_KEY",
         archive_of({{"data/zelmo.db", other_db}, {"config/secret.key", current_key}}), current_key,
         "Fremde Person", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        env_.set("DATA_ENCRYPTION_KEY", c.key_in_environment ? other_key : "");
        ASSERT_NO_THROW(backups_->validate(c.bytes));
        ASSERT_NO_THROW(backups_->restore_with_safety_backup(c.bytes));
        EXPECT_EQ(read_all(dirs_.config / "secret.key"), c.key_after);
        const auto restored = users();
        EXPECT_EQ(restored.empty() ? "" : restored[0].second, c.user_after);
        if (!c.document_after.empty()) {
            EXPECT_EQ(read_all(dirs_.documents / c.document_after), "x");
        }
        EXPECT_NO_THROW(start_again());
    }
    env_.set("DATA_ENCRYPTION_KEY", "");
}

TEST_F(LocalBackupsTest, AFailureAtAnyChangePutsBackExactlyWhatWasThere) {
    // An archive from another installation that replaces every kind of thing.
    TempDir other_dir;
    FixedEnvironment other;
    other.set("ZELMO_MODE", "desktop").set("ZELMO_DATA_DIR", other_dir.path().string());
    const auto other_dirs = ensure_app_data_dirs(other);
    install_data_key(data_key_text(data_key_sources(other)));
    std::string archive;
    {
        auto other_engine = Engine::create(sqlite_settings(other_dirs.data / "zelmo.db"));
        create_all_tables(*other_engine);
        {
            DbSession session = other_engine->session();
            ensure_owner_one(session);
            Customer customer;
            customer.owner_id = 1;
            customer.name = "Fremd AG";
            save_record(session, customer);
            session.commit();
        }
        write_all(other_dirs.documents / "fremd" / "brief.txt", "fremd");
        write_all(other_dirs.logos / "fremd.png", "fremdes logo");
        write_all(other_dirs.attachments / "fremd.pdf", "fremde beilage");
        write_all(other_dirs.config / "settings.json", R"({"company": "Fremd"})");
        archive = read_all(LocalBackups(other, other_engine).create_backup());
    }
    install_data_key(data_key_text(data_key_sources(env_)));

    add_user("desktop", "Anna Muster");
    add_customer("Müller AG");
    write_all(dirs_.documents / "2026" / "offerte.pdf", "offerte");
    write_all(dirs_.logos / "logo.png", "logo");
    write_all(dirs_.attachments / "agb.pdf", "agb");
    write_all(dirs_.config / "settings.json", R"({"company": "Müller"})");
    start_again();

    std::vector<std::string> changes;
    backups_->set_restore_fault_hook(
        [&](std::string_view change) { changes.emplace_back(change); });
    {
        // Learn the changes on a copy of the installation's state, then put it back.
        const auto state = snapshot(false);
        ASSERT_NO_THROW(backups_->restore_backup(archive));
        EXPECT_EQ(customer_names(), std::vector<std::string>{"Fremd AG"});
        engine_->close_idle_connections();
        for (const auto& folder :
             {dirs_.data, dirs_.documents, dirs_.logos, dirs_.attachments, dirs_.config})
            fs::remove_all(folder);
        for (const auto& [path, content] : state) {
            if (content == "<folder>")
                fs::create_directories(dirs_.root / path);
            else
                write_all(dirs_.root / path, content);
        }
        install_data_key(data_key_text(data_key_sources(env_)));
    }
    EXPECT_EQ(changes, (std::vector<std::string>{"database", "secret.key", "settings.json",
                                                 "documents", "logos", "attachments", "finish"}));

    // A side file of the database goes aside and back too; SQLite drops an empty one
    // when it next opens the file, so each round lays it out again.
    const fs::path journal = dirs_.data / "zelmo.db-journal";
    write_all(journal, "");
    const auto before = snapshot(false);
    for (const auto& failing : changes) {
        SCOPED_TRACE(failing);
        write_all(journal, "");
        const auto archives = backups_->available_backups().size();
        backups_->set_restore_fault_hook([&](std::string_view change) {
            if (change == failing) throw std::runtime_error("Platte voll");
        });
        try {
            backups_->restore_with_safety_backup(archive);
            ADD_FAILURE() << "restored";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Platte voll");
        }
        EXPECT_EQ(snapshot(false), before);
        EXPECT_EQ(backups_->available_backups().size(), archives + 1);       // the safety backup
        EXPECT_EQ(customer_names(), std::vector<std::string>{"Müller AG"});  // under the old key
        EXPECT_EQ(users(),
                  (std::vector<std::pair<std::string, std::string>>{{"desktop", "Anna Muster"}}));
        EXPECT_NO_THROW(start_again());
        now_ += 1min;
    }
    // No work folder stays behind.
    for (const auto& entry : fs::directory_iterator(dirs_.root)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    }
}

// ---- the database gate ------------------------------------------------------

TEST(DatabaseGate, RestoreWaitsForOpenSessionsAndKeepsNewOnesOut) {
    // Each event takes the next number; a gate that let the restore in early, or a
    // session in during the restore, would show up as numbers out of order.
    DatabaseGate gate;
    std::atomic<int> step{0};
    std::atomic<int> released_at{0}, exclusive_at{0}, exclusive_done_at{0}, late_shared_at{0};
    auto reader = std::make_optional(gate.enter_shared());
    std::thread restore([&] {
        auto hold = gate.enter_exclusive();
        exclusive_at = ++step;
        std::this_thread::sleep_for(20ms);
        exclusive_done_at = ++step;
    });
    // A thread that holds the gate may take it again while the restore waits.
    { auto again = gate.enter_shared(); }
    std::this_thread::sleep_for(20ms);
    released_at = ++step;
    reader.reset();
    while (exclusive_at == 0) std::this_thread::yield();
    std::thread late([&] {
        auto hold = gate.enter_shared();
        late_shared_at = ++step;
    });
    restore.join();
    late.join();
    EXPECT_LT(released_at, exclusive_at);
    EXPECT_LT(exclusive_done_at, late_shared_at);
    EXPECT_EQ(gate.shared_holds(), 0u);
}

TEST(DatabaseGate, SelfDeadlocksAreRefused) {
    DatabaseGate gate;
    {
        auto shared = gate.enter_shared();
        EXPECT_THROW(gate.enter_exclusive(), std::logic_error);
    }
    auto exclusive = gate.enter_exclusive();
    EXPECT_THROW(gate.enter_shared(), std::logic_error);
}

TEST_F(LocalBackupsTest, SessionsHoldTheProcessGate) {
    const auto before = database_gate().shared_holds();
    {
        DbSession session = engine_->session();
        EXPECT_EQ(database_gate().shared_holds(), before + 1);
        session.close();
        EXPECT_EQ(database_gate().shared_holds(), before);
        session.query("SELECT 1");  // used again: holds it again
        EXPECT_EQ(database_gate().shared_holds(), before + 1);
        DbSession moved = std::move(session);
        EXPECT_EQ(database_gate().shared_holds(), before + 1);
    }
    EXPECT_EQ(database_gate().shared_holds(), before);
    // The restore refuses to wait for the calling thread's own session.
    DbSession mine = engine_->session();
    EXPECT_THROW(backups_->restore_backup("x"), std::logic_error);
}

}  // namespace
}  // namespace zelmo::core::testing
