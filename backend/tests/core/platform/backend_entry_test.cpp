// Runs the real zelmo_backend program with a temporary home and data folder.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "core/db/older_files.h"
#include "support/backend_process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// SQLite refuses to drop a column that a trigger still names, so the three triggers have to go
// before the ALTER TABLE.
constexpr const char* DROP_QUOTE_DETAILS =
    "DROP TRIGGER zavovez_quotes_keep_INSERT; DROP TRIGGER zavovez_quotes_keep_UPDATE; "
    "DROP TRIGGER zavovez_quotes_keep_DELETE; "
    "ALTER TABLE zavovez_quotes DROP COLUMN details_encrypted";

using zelmo::testing::read_all;
using zelmo::testing::write_all;

// Fixes the folder prefix, so that tests can declare a temporary folder without arguments.
struct TempDir : zelmo::testing::TempDir {
    TempDir() : zelmo::testing::TempDir("zelmo-entry") {}
};

using zelmo::testing::Backend;
using zelmo::testing::free_port;
using zelmo::testing::health_exchange;
using zelmo::testing::Listener;

// The members initialise in the order they are declared: home and data_dir are built from temp,
// and env from both. Moving temp or env up would read paths that do not exist yet. Each test gets
// its own fixture and so its own folders.
class BackendEntryTest : public ::testing::Test {
  protected:
    TempDir temp;
    fs::path home = temp.path() / "home";
    fs::path data_dir = temp.path() / "daten";
    std::vector<std::string> env{"HOME=" + home.string(), "ZELMO_DATA_DIR=" + data_dir.string(),
                                 "PATH=/usr/bin:/bin"};
    fs::path log_path() const { return data_dir / "logs" / "zelmo-zavovez.log"; }

    // Only home is made here. data_dir stays missing, so a test can tell by its existence whether
    // the program got as far as creating it.
    void SetUp() override { fs::create_directories(home); }
};

// Compared with the whole body, so the order of the keys and the lack of spaces count too.
constexpr const char* HEALTHY_BODY = R"({"status":"ok","service":"zelmo_zavovez"})";

}  // namespace

// Status 2 stands for a command line that cannot be used, status 1 for a well-formed one whose
// host is refused.
TEST_F(BackendEntryTest, BadCommandLinesEndBeforeAnythingIsCreated) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err_part;
    } cases[] = {
        {{}, 2, "Aufruf: zelmo_backend"},
        {{"--port", "acht"}, 2, "Aufruf: zelmo_backend"},
        {{"--port", "8004", "--bogus"}, 2, "--bogus"},
        // A port that is not a whole number from 1 to 65535 is refused as it was typed.
        {{"--port", "-1"}, 2, "'-1'"},
        {{"--port", "0"}, 2, "'0'"},
        {{"--port", "70000"}, 2, "'70000'"},
        {{"--port", "99999999999999"}, 2, "'99999999999999'"},
        {{"--port", "12a"}, 2, "'12a'"},
        {{"--host", "0.0.0.0", "--port", "8004"},
         1,
         "Das Desktop-Backend darf nur auf localhost lauschen.\n"},
    };
    // The cases share one home and one data folder, so a leftover from any run also fails the
    // cases after it.
    for (const auto& c : cases) {
        Backend backend(c.args, env, temp.path());
        EXPECT_EQ(backend.wait(), c.status) << testing::PrintToString(c.args);
        EXPECT_NE(backend.err().find(c.err_part), std::string::npos) << backend.err();
        EXPECT_FALSE(fs::exists(data_dir)) << testing::PrintToString(c.args);
        EXPECT_TRUE(fs::is_empty(home));
    }
    // Asking for help is no error: status 0, and the text goes to standard output, where the cases
    // above look at standard error.
    Backend help({"--help"}, env, temp.path());
    EXPECT_EQ(help.wait(), 0);
    EXPECT_NE(help.out().find("Lokales ZELMO Zavovez Backend"), std::string::npos);
}

TEST_F(BackendEntryTest, LocalhostServesHealthOnLoopbackOnlyAndStopsOnSigterm) {
    const int port = free_port();
    Backend backend({"--host", "localhost", "--port", std::to_string(port)}, env, temp.path());
    const auto answer = backend.wait_until_healthy(port);
    ASSERT_TRUE(answer) << backend.err();
    EXPECT_EQ(answer->rfind("HTTP/1.1 200 ", 0), 0u) << *answer;
    EXPECT_NE(answer->find("Content-Type: application/json"), std::string::npos);
    // The body starts four characters after the start of the blank line that ends the headers, the
    // length of "\r\n\r\n".
    EXPECT_EQ(answer->substr(answer->find("\r\n\r\n") + 4), HEALTHY_BODY);

    // The path with a trailing slash must answer with the same body, not with a redirect or a 404.
    const auto slash = health_exchange(port, "127.0.0.1", "/health/");
    ASSERT_TRUE(slash);
    EXPECT_EQ(slash->substr(slash->find("\r\n\r\n") + 4), HEALTHY_BODY);
    EXPECT_EQ(health_exchange(port, "127.0.0.1", "/other")->rfind("HTTP/1.1 404 ", 0), 0u);
    // 127.0.0.2 is loopback too, but not the address the server listens on.
    EXPECT_FALSE(health_exchange(port, "127.0.0.2"));

    // All start-up work is done by the first healthy answer.
    for (const char* sub :
         {"data", "documents", "logos", "attachments", "backups", "logs", "config"}) {
        EXPECT_TRUE(fs::is_directory(data_dir / sub)) << sub;
    }
    // 64 characters of key and one byte after them. The log search below takes only the first 64,
    // because with the last byte included a key logged in the middle of a line would go unnoticed.
    EXPECT_EQ(fs::file_size(data_dir / "config" / "secret.key"), 65u);
    const auto key = read_all(data_dir / "config" / "secret.key");

    backend.signal(SIGTERM);
    EXPECT_EQ(backend.wait(), 0);
    // Read only after the process has ended, so that lines written during shutdown are searched as
    // well.
    const auto log = read_all(log_path());
    EXPECT_NE(log.find(" INFO zelmo_backend "), std::string::npos) << log;
    EXPECT_EQ(log.find(key.substr(0, 64)), std::string::npos) << "the key never reaches the log";
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    EXPECT_TRUE(backend.out().empty());
}

TEST_F(BackendEntryTest, SigintAlsoStopsCleanly) {
    const int port = free_port();
    // Also covers the spelling with an equals sign and a start without --host.
    Backend backend({"--port=" + std::to_string(port)}, env, temp.path());
    ASSERT_TRUE(backend.wait_until_healthy(port)) << backend.err();
    backend.signal(SIGINT);
    EXPECT_EQ(backend.wait(), 0);
}

// Every file below the folder with its content.
static std::map<std::string, std::string> folder_contents(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const auto name = fs::relative(entry.path(), folder).string();
        // Folders are entered with a fixed mark, so a new empty folder makes two snapshots differ
        // just as a changed file does.
        files[name] = entry.is_regular_file() ? read_all(entry.path()) : "<folder>";
    }
    return files;
}

// A second start on the port and folder of a running one (here a newer version, which
// would make a safety backup and mark its version) ends before it touches the folder, and
// says why.
TEST_F(BackendEntryTest, ASecondStartOnATakenPortLeavesTheFolderAsItWas) {
    const int port = free_port();
    Backend first({"--port", std::to_string(port)}, env, temp.path());
    ASSERT_TRUE(first.wait_until_healthy(port)) << first.err();
    const auto before = folder_contents(data_dir);
    // Makes sure the snapshot holds the database; otherwise two nearly empty listings could match
    // and prove nothing.
    ASSERT_TRUE(before.contains("data/zelmo.db"));

    TempDir second_dir;
    // Only the version differs from the first start: env still names the same data folder,
    // although the second process is given another temporary folder.
    auto newer = env;
    newer.push_back("ZELMO_VERSION=99.0.0");
    Backend second({"--port", std::to_string(port)}, newer, second_dir.path());
    EXPECT_EQ(second.wait(), 1);
    // The whole of standard error is compared, so an additional line, such as one from a later
    // start-up step, would fail here.
    EXPECT_EQ(second.err(), "Port " + std::to_string(port) +
                                " auf 127.0.0.1 kann nicht belegt werden: Address already in use. "
                                "Läuft ZELMO Zavovez bereits?\n");
    EXPECT_EQ(folder_contents(data_dir), before);
    EXPECT_TRUE(health_exchange(port)) << "the first start keeps serving";

    // A port that another program holds: no folder at all.
    Listener taken;
    // The folder has never been used, which shows that the port is claimed before the data folder
    // is created, not merely before an existing one is changed.
    const auto fresh = temp.path() / "frisch";
    Backend third({"--port", std::to_string(taken.port())},
                  {"HOME=" + home.string(), "ZELMO_DATA_DIR=" + fresh.string()}, second_dir.path());
    EXPECT_EQ(third.wait(), 1);
    EXPECT_NE(third.err().find("Läuft ZELMO Zavovez bereits?"), std::string::npos) << third.err();
    EXPECT_FALSE(fs::exists(fresh));
}

// Settings that refuse the start are checked before the port and the data folder: the
// reason goes to standard error, and nothing is created.
TEST_F(BackendEntryTest, SettingsThatRefuseTheStartEndBeforeTheFolderIsMade) {
    struct Case {
        const char* name;
        std::vector<std::string> extra_env;
        std::string reason;
    } cases[] = {
        {"production without key",
         {"ZELMO_MODE=web", "ENV=production"},
         "DATA_ENCRYPTION_KEY must be configured in production"},
        // An empty mode is not filled in: the web edition, which has no key here.
        {"empty mode", {"ZELMO_MODE="}, "must be configured"},
        {"bootstrap admin in production",
         {"ZELMO_MODE=web", "ENV=production", "DATA_ENCRYPTION_KEY=k", "SECRET_KEY=s",
          "ALLOW_BOOTSTRAP_ADMIN=true"},
         "ALLOW_BOOTSTRAP_ADMIN must be false in production"},
        {"desktop with a bad mail port", {"EMAIL_PORT=25x"}, "EMAIL_PORT must be an integer"},
        {"web with an unknown time zone",
         {"ZELMO_MODE=web", "DATA_ENCRYPTION_KEY=k", "SECRET_KEY=s",
          "ZELMO_TIME_ZONE=Europe/Zuerich"},
         "ZELMO_TIME_ZONE: Die Zeitzone 'Europe/Zuerich' ist unbekannt"},
        {"desktop with a time zone that is a path",
         {"ZELMO_TIME_ZONE=../../etc/passwd"},
         "ZELMO_TIME_ZONE: Die Zeitzone '../../etc/passwd' ist unbekannt"},
    };
    // Copied into a vector because the rows below are generated: 6 written out, 8 cookie names in
    // 2 modes each, and 4 database addresses make 26 starts.
    std::vector<Case> more(std::begin(cases), std::end(cases));
    // A cookie name a browser does not keep: every sign-in would lead back to the sign-in.
    for (const char* name : {"", "a;b", "a b", "a=b", "Zürich", "a,b", "\"x\"", "a\tb"}) {
        // Both modes are tried because the rule for the cookie name holds for the desktop as well
        // as for the web edition.
        for (const char* mode : {"ZELMO_MODE=desktop", "ZELMO_MODE=web"}) {
            more.push_back({"cookie name",
                            {mode, "DATA_ENCRYPTION_KEY=k", "SECRET_KEY=s",
                             std::string("SESSION_COOKIE_NAME=") + name},
                            "SESSION_COOKIE_NAME ist kein gültiger Cookie-Name"});
        }
    }
    // Addresses that no connection can come of.
    const std::vector<std::pair<std::string, std::string>> addresses = {
        {"mysql://zelmo@127.0.0.1/zelmo", "nennt keine unterstützte Datenbank"},
        {"postgresql://zelmo@127.0.0.1:port/zelmo", "kann nicht gelesen werden"},
        {"postgresql://zelmo@127.0.0.1/zelmo?unbekannt=1",
         "DATABASE_URL wird von PostgreSQL nicht angenommen"},
        {"postgresql://zelmo@127.0.0.1/zelmo?dbname=x&verbindung=y",
         "DATABASE_URL wird von PostgreSQL nicht angenommen"},
    };
    for (const auto& [address, reason] : addresses) {
        more.push_back(
            {"database address",
             {"ZELMO_MODE=web", "DATA_ENCRYPTION_KEY=k", "SECRET_KEY=s", "DATABASE_URL=" + address},
             reason});
    }
    for (const auto& c : more) {
        // Each case gets a folder of its own, so the check that nothing was created cannot be
        // disturbed by another case.
        TempDir dir;
        const auto data = dir.path() / "daten";
        std::vector<std::string> case_env{"HOME=" + home.string(),
                                          "ZELMO_DATA_DIR=" + data.string()};
        // The case's settings are added to a bare environment without the fixture's PATH; only
        // home is shared between the cases.
        case_env.insert(case_env.end(), c.extra_env.begin(), c.extra_env.end());
        Backend backend({"--port", std::to_string(free_port())}, case_env, dir.path());
        EXPECT_EQ(backend.wait(), 1) << c.name;
        // Searching backwards from position 0 can match only at the start, so the general sentence
        // has to come first and the reason after it.
        EXPECT_EQ(backend.err().rfind("Das lokale Backend konnte nicht gestartet werden\n", 0), 0u)
            << c.name << ": " << backend.err();
        EXPECT_NE(backend.err().find(c.reason), std::string::npos)
            << c.name << ": " << backend.err();
        EXPECT_FALSE(fs::exists(data)) << c.name << ": " << backend.err();
    }
}

// What fails once the folder is there goes to the log with its trace.
TEST_F(BackendEntryTest, LoadFailuresAreLoggedWithTraceAndEndWithStatusOne) {
    TempDir dir;
    const auto data = dir.path() / "daten";
    // The folder exists beforehand only to hold a key file whose bytes are not valid UTF-8. The
    // start therefore gets past settings and port and fails while loading the key.
    fs::create_directories(data / "config");
    std::ofstream(data / "config" / "secret.key", std::ios::binary) << "\xff\xfe\xfd\n";
    Backend backend({"--port", std::to_string(free_port())},
                    {"HOME=" + home.string(), "ZELMO_DATA_DIR=" + data.string()}, dir.path());
    EXPECT_EQ(backend.wait(), 1);
    const auto log = read_all(data / "logs" / "zelmo-zavovez.log");
    // The position is kept so that the next search begins at this entry: the reason must stand in
    // or after it, not somewhere earlier in the log.
    const auto at =
        log.find(" ERROR zelmo_backend Das lokale Backend konnte nicht gestartet werden\n");
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("UTF-8", at), std::string::npos) << log;
    EXPECT_NE(backend.err().find("UTF-8"), std::string::npos);
}

// The archives in the backups folder.
static std::vector<fs::path> archives_in(const fs::path& folder) {
    std::vector<fs::path> found;
    // Iterating a missing folder would throw; no folder simply means no backups, so the callers
    // can expect a count of 0.
    if (!fs::exists(folder)) return found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".zip") found.push_back(entry.path());
    return found;
}

// The database member of a backup archive.
static std::string archived_database(const fs::path& archive_path) {
    int error = 0;
    zip_t* archive = zip_open(archive_path.c_str(), ZIP_RDONLY, &error);
    // The placeholder texts are no databases. schema_of yields an empty text for them, which
    // cannot equal the non-empty schema the caller compares with, so a missing archive or member
    // fails the test there.
    if (archive == nullptr) return "<no archive>";
    std::string content = "<no database>";
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        const std::string name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
        // Matched by its ending, because the member's name may carry a folder in front.
        if (!name.ends_with("zelmo.db")) continue;
        zip_stat_t stat;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
        // The buffer must have the full unpacked size before the read, since zip_fread writes
        // straight into it.
        content.assign(stat.size, '\0');
        zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        zip_fread(file, content.data(), stat.size);
        zip_fclose(file);
    }
    zip_close(archive);
    return content;
}

// The schema a database file holds: every object's SQL, by name.
static std::string schema_of(const fs::path& file) {
    // Opened read-only, so that looking at a file neither creates nor changes it. Sorting by name
    // makes the texts of two files comparable whatever order their objects were created in. Rows
    // without SQL, such as automatic indexes, are left out because the callback builds a string
    // from that column.
    sqlite3* db = nullptr;
    std::string text;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_exec(
            db, "SELECT name, sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name",
            +[](void* out, int, char** values, char**) {
                *static_cast<std::string*>(out) += std::string(values[0]) + ": " + values[1] + "\n";
                // Any other value would make sqlite3_exec stop after the first row.
                return 0;
            },
            &text, nullptr);
    }
    // Also reached when opening failed: SQLite may hand out a handle even then, and closing a null
    // one does nothing.
    sqlite3_close(db);
    return text;
}

// Within one version too, the start that will change the stored schema makes the safety
// backup before it: on a file of the build before AUTOINCREMENT ids, and on one that lacks a
// column this build adds. The start after it makes none.
TEST_F(BackendEntryTest, AStartThatChangesTheSchemaMakesTheSafetyBackupFirst) {
    auto same_version = env;
    same_version.push_back("ZELMO_VERSION=7.7.7");
    // Runs one complete start and waits for the process to end, so the database and the backups
    // can be read without another writer. A failed ASSERT leaves only this lambda, not the test,
    // which is why the loop below asks for HasFatalFailure after preparing a case.
    const auto start_and_stop = [&](const char* name) {
        const int port = free_port();
        Backend backend({"--port", std::to_string(port)}, same_version, temp.path());
        ASSERT_TRUE(backend.wait_until_healthy(port)) << name << ": " << backend.err();
        backend.signal(SIGTERM);
        EXPECT_EQ(backend.wait(), 0) << name;
    };
    const auto database = data_dir / "data" / "zelmo.db";
    // Stores the version the program will be started with, so that a backup cannot come from a
    // change of version.
    const auto mark_version = [&] {
        fs::create_directories(data_dir / "config");
        write_all(data_dir / "config" / "settings.json", "{\n  \"schema_version\": \"7.7.7\"\n}\n");
    };

    // Each case prepares its file through a function that runs only when its turn comes, because
    // the data folder is emptied before each one.
    struct Case {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"before AUTOINCREMENT",
         [&] {
             fs::create_directories(database.parent_path());
             zelmo::core::testing::make_file_before_autoincrement(database);
             mark_version();
         }},
        {"lacking an added column",
         [&] {
             // Lets the current build create the file, then takes one column away. The new folder
             // must have produced no archive, or the count of 1 further down would not belong to
             // the second start.
             start_and_stop("first start");
             ASSERT_TRUE(archives_in(data_dir / "backups").empty());
             // As an earlier build left it: without the column, nor the row versions'
             // triggers that name it.
             zelmo::core::testing::run_sql_on_file(database, DROP_QUOTE_DETAILS);
         }},
    };
    for (const auto& c : cases) {
        // Clears the database, settings and archives of the previous case, so the count of
        // archives starts from 0.
        fs::remove_all(data_dir);
        c.make();
        ASSERT_FALSE(HasFatalFailure()) << c.name;
        // Taken before the start, as the state the archive has to reproduce. An empty text would
        // mean that the preparation left no readable database.
        const auto before = schema_of(database);
        ASSERT_FALSE(before.empty()) << c.name;
        start_and_stop(c.name);
        const auto archives = archives_in(data_dir / "backups");
        ASSERT_EQ(archives.size(), 1u) << c.name;
        // The archive holds the file as it was before the upkeep.
        TempDir unpacked;
        // The member is written to a file first because schema_of opens a path, not bytes in
        // memory.
        write_all(unpacked.path() / "zelmo.db", archived_database(archives.front()));
        EXPECT_EQ(schema_of(unpacked.path() / "zelmo.db"), before) << c.name;
        EXPECT_NE(schema_of(database), before) << c.name << ": the upkeep changed nothing";

        // The schema is up to date by now, so the same version must leave the count at 1; a second
        // archive would mean every start makes one.
        start_and_stop(c.name);
        EXPECT_EQ(archives_in(data_dir / "backups").size(), 1u) << c.name << ": backed up again";
    }
}
