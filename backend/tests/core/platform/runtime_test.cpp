/*
 * Checks how the desktop program finds and fills its data folder and what it reads from there: the
 * run mode, paths, the user name, the secret key, settings, the version and the data key. Settings
 * come from a FixedEnvironment passed to each call, so most tests leave the process's own
 * variables alone. The folder rules come first, because the key and settings files live in the
 * config folder below it. Tests with files work in a temporary folder and compare exact bytes,
 * mostly to show when a file is kept and when it is replaced.
 */
#include "app/core/platform/runtime.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using zelmo::core::FixedEnvironment;
using zelmo::core::Platform;

namespace {

using zelmo::testing::read_all;
using zelmo::testing::write_all;

struct TempDir : zelmo::testing::TempDir {
    TempDir() : zelmo::testing::TempDir("zelmo-runtime") {}
};

// Gives each test an environment whose home and data folder lie in a temporary folder of its own.
// The fixture only names these paths, so a folder found later was made by the test or by the code
// it calls.
class RuntimeTest : public ::testing::Test {
  protected:
    // Members are initialised in the order they stand: home and data_dir are built from temp, and
    // env from both of them.
    TempDir temp;
    fs::path home = temp.path() / "home";
    fs::path data_dir = temp.path() / "daten";
    FixedEnvironment env{{"HOME", home.string()}, {"ZELMO_DATA_DIR", data_dir.string()}};
    fs::path config_dir() const { return data_dir / "config"; }
};

}  // namespace

TEST(RunMode, ModeWordIsTrimmedAndCaseFolded) {
    // A variable that is not set means desktop, but one set to an empty string does not. Other
    // words must match as a whole, so "desktop2" is not desktop.
    struct Case {
        std::optional<std::string> mode;
        bool desktop;
    } cases[] = {
        {std::nullopt, true}, {"desktop", true}, {" Desktop \n", true}, {"DESKTOP", true},
        {"", false},          {"web", false},    {"desktop2", false},
    };
    for (const auto& c : cases) {
        FixedEnvironment env;
        if (c.mode) env.set("ZELMO_MODE", *c.mode);
        EXPECT_EQ(zelmo::core::is_desktop_mode(env), c.desktop) << (c.mode ? *c.mode : "<unset>");
    }
}

TEST(RunMode, FillInOnlyWhenAbsent) {
    const char* saved = std::getenv("ZELMO_MODE");
    // Copied before the first change, since the pointer from getenv need not stay valid after
    // unsetenv or setenv.
    const std::optional<std::string> original =
        saved ? std::optional<std::string>(saved) : std::nullopt;

    ::unsetenv("ZELMO_MODE");
    zelmo::core::fill_in_run_mode();
    EXPECT_STREQ(std::getenv("ZELMO_MODE"), "desktop");

    ::setenv("ZELMO_MODE", "", 1);
    // An empty value counts as set. It is left alone and then read as not being desktop mode.
    zelmo::core::fill_in_run_mode();
    EXPECT_STREQ(std::getenv("ZELMO_MODE"), "");
    EXPECT_FALSE(zelmo::core::is_desktop_mode());

    // This test changes the real process environment, so later tests must find it as it was.
    if (original) {
        ::setenv("ZELMO_MODE", original->c_str(), 1);
    } else {
        ::unsetenv("ZELMO_MODE");
    }
}

TEST(DataFolder, PlatformRules) {
    TempDir temp;
    const auto home = temp.path() / "home";
    // The platform is an argument, so the rules of all three can be checked on any machine. The
    // data folder setting is trimmed and then wins over the platform's place; a blank one counts
    // as absent. For example " ~/zelmo-daten " becomes zelmo-daten in the home folder, and
    // "/srv/a/../b" becomes "/srv/b".
    struct Case {
        const char* name;
        Platform platform;
        FixedEnvironment env;
        fs::path expected;
    } cases[] = {
        {"xdg",
         Platform::other,
         {{"HOME", home}, {"XDG_DATA_HOME", "/srv/xdg"}},
         "/srv/xdg/ZELMO/Zavovez"},
        {"xdg empty",
         Platform::other,
         {{"HOME", home}, {"XDG_DATA_HOME", ""}},
         home / ".local/share/ZELMO/Zavovez"},
        {"xdg unset", Platform::other, {{"HOME", home}}, home / ".local/share/ZELMO/Zavovez"},
        // Relative values are invalid under the XDG rule; the shell ignores them as well.
        {"xdg relative",
         Platform::other,
         {{"HOME", home}, {"XDG_DATA_HOME", "daten/xdg"}},
         home / ".local/share/ZELMO/Zavovez"},
        {"xdg dot",
         Platform::other,
         {{"HOME", home}, {"XDG_DATA_HOME", "."}},
         home / ".local/share/ZELMO/Zavovez"},
        {"macos",
         Platform::macos,
         {{"HOME", home}, {"XDG_DATA_HOME", "/srv/xdg"}},
         home / "Library/Application Support/ZELMO/Zavovez"},
        {"windows local",
         Platform::windows,
         {{"LOCALAPPDATA", "/w/local"}, {"APPDATA", "/w/roaming"}},
         "/w/local/ZELMO/Zavovez"},
        {"windows local empty",
         Platform::windows,
         {{"LOCALAPPDATA", ""}, {"APPDATA", "/w/roaming"}},
         "/w/roaming/ZELMO/Zavovez"},
        {"windows profile",
         Platform::windows,
         {{"USERPROFILE", "/w/user"}, {"HOME", home}},
         "/w/user/AppData/Local/ZELMO/Zavovez"},
        {"blank data dir",
         Platform::other,
         {{"HOME", home}, {"ZELMO_DATA_DIR", "  \t"}},
         home / ".local/share/ZELMO/Zavovez"},
        {"tilde slash",
         Platform::other,
         {{"HOME", home}, {"ZELMO_DATA_DIR", " ~/zelmo-daten "}},
         home / "zelmo-daten"},
        {"tilde alone", Platform::windows, {{"USERPROFILE", home}, {"ZELMO_DATA_DIR", "~"}}, home},
        {"absolute",
         Platform::macos,
         {{"HOME", home}, {"ZELMO_DATA_DIR", "/srv/a/../b"}},
         "/srv/b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zelmo::core::app_data_dir(c.env, c.platform), c.expected) << c.name;
    }
    EXPECT_FALSE(fs::exists(home)) << "app_data_dir creates nothing";
}

TEST(DataFolder, ConfiguredFolderIsAbsoluteWithLinksResolvedPlatformPathsAreNot) {
    TempDir temp;
    fs::create_directories(temp.path() / "real");
    fs::create_directory_symlink(temp.path() / "real", temp.path() / "link");

    const auto cwd = fs::current_path();
    // A relative setting is taken from the working folder, which belongs to the whole process. A
    // failed EXPECT does not end the test, so the folder is still set back below.
    fs::current_path(temp.path());
    const FixedEnvironment relative{{"HOME", "/nowhere"}, {"ZELMO_DATA_DIR", "rel/dir"}};
    EXPECT_EQ(zelmo::core::app_data_dir(relative, Platform::other), temp.path() / "rel/dir");
    fs::current_path(cwd);

    // "x" does not exist. The link before it must be resolved all the same, without failing on the
    // missing rest.
    const FixedEnvironment through_link{{"ZELMO_DATA_DIR", (temp.path() / "link" / "x").string()}};
    EXPECT_EQ(zelmo::core::app_data_dir(through_link, Platform::other), temp.path() / "real" / "x");

    // The same link in a platform path stays in the result, as the expected value shows.
    const FixedEnvironment xdg_link{{"XDG_DATA_HOME", (temp.path() / "link").string()}};
    EXPECT_EQ(zelmo::core::app_data_dir(xdg_link, Platform::other),
              temp.path() / "link" / "ZELMO" / "Zavovez");
}

namespace {

// Takes the file-permission overrides (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH) out of the
// calling thread's effective capabilities for its life, so that a test run as root meets a
// file without read permission as every other user does. Capabilities belong to a thread:
// the other threads of the test program keep theirs.
class WithoutFileOverrides {
  public:
    WithoutFileOverrides() {
        // Any user other than root is taken to lack the overrides, so there is nothing to drop and
        // nothing to put back.
        if (::geteuid() != 0) {
            holds_ = true;
            return;
        }
        // On failure holds_ stays false, and the test that asks for it stops there.
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        // Version 3 of the interface spreads the capability bits over two structures of 32 bits
        // each. Both overrides have numbers below 32 and so lie in the first.
        __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
        // Only the effective set loses the bits. The permitted set keeps them, which is what
        // allows the destructor to raise them again.
        dropped[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        holds_ = ::syscall(SYS_capset, &header_, dropped) == 0;
        dropped_ = holds_;
    }
    ~WithoutFileOverrides() {
        if (dropped_) ::syscall(SYS_capset, &header_, saved_);
    }
    // A copy would put the capabilities back a second time, possibly while another object still
    // relies on their absence.
    WithoutFileOverrides(const WithoutFileOverrides&) = delete;
    WithoutFileOverrides& operator=(const WithoutFileOverrides&) = delete;
    bool holds() const { return holds_; }

  private:
    // The 0 stands for the calling thread.
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    // holds_ says that the overrides are not in effect, dropped_ that this object took them away.
    // They differ for ordinary users, where nothing has to be restored.
    bool holds_ = false;
    bool dropped_ = false;
};

}  // namespace

TEST_F(RuntimeTest, EnsureCreatesAllSubFoldersAndPathOperationsRecreateThem) {
    const auto dirs = zelmo::core::ensure_app_data_dirs(env);
    std::vector<std::string> keys;
    for (const auto& [key, path] : dirs.entries()) {
        keys.push_back(key);
        EXPECT_TRUE(fs::is_directory(path)) << key;
        // The root entry is the data folder itself; each other key is also the name of its folder.
        EXPECT_EQ(path, key == "root" ? data_dir : data_dir / key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"root", "data", "documents", "logos", "attachments",
                                              "backups", "logs", "config"}));

    fs::remove_all(data_dir / "logs");
    fs::remove_all(data_dir / "documents");
    // Asking for the log path alone brings back the documents folder as well, so the call makes
    // the whole set of folders and not just its own.
    EXPECT_EQ(zelmo::core::runtime_log_path(env), data_dir / "logs" / "zelmo-zavovez.log");
    EXPECT_TRUE(fs::is_directory(data_dir / "logs"));
    EXPECT_TRUE(fs::is_directory(data_dir / "documents"));

    // The data folder path starts with a slash, so the URL has four in a row: three from the
    // prefix and one from the path.
    EXPECT_EQ(zelmo::core::desktop_database_url(env),
              "sqlite:///" + data_dir.string() + "/data/zelmo.db");
    EXPECT_EQ(zelmo::core::desktop_config_path(env), data_dir / "config" / "settings.json");
}

TEST_F(RuntimeTest, EnsureFailsWhenAFolderIsAFile) {
    // A plain file already has the name of the logs folder, so the folder cannot be made.
    write_all(data_dir / "logs", "no folder");
    EXPECT_THROW(zelmo::core::ensure_app_data_dirs(env), fs::filesystem_error);
}

TEST(DesktopUser, NameIsCutNotTrimmed) {
    // 90 characters of two bytes each, 180 bytes in all. The expected 160 bytes show that the
    // limit of 80 counts characters, not bytes.
    const std::string umlauts = [] {
        std::string s;
        for (int i = 0; i < 90; ++i) s += "ü";
        return s;
    }();
    struct Case {
        std::optional<std::string> value;
        std::string expected;
    } cases[] = {
        {std::nullopt, "desktop"},
        {"", "desktop"},
        {" anna ", " anna "},
        {std::string(100, 'x'), std::string(80, 'x')},
        {umlauts, umlauts.substr(0, 160)},  // 80 characters of two bytes each
    };
    for (const auto& c : cases) {
        FixedEnvironment env;
        if (c.value) env.set("ZELMO_DESKTOP_USER", *c.value);
        EXPECT_EQ(zelmo::core::desktop_user_name(env), c.expected);
    }
}

TEST_F(RuntimeTest, SecretKeyIsCreatedOnceAsUrlSafeTextWithOwnerOnlyMode) {
    const auto key = zelmo::core::desktop_secret_key(env);
    ASSERT_EQ(key.size(), 64u);
    EXPECT_EQ(
        key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    const auto file = config_dir() / "secret.key";
    // The file ends with a line feed that is not part of the key.
    EXPECT_EQ(read_all(file), key + "\n");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask removes the file type and leaves the permission bits: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The second call reads the stored key back. Another data folder gets a different key, so the
    // key is not a fixed value.
    EXPECT_EQ(zelmo::core::desktop_secret_key(env), key);
    EXPECT_NE(zelmo::core::desktop_secret_key(
                  FixedEnvironment{{"ZELMO_DATA_DIR", (data_dir / "other").string()}}),
              key);
    // Nothing but the key file is left behind in config.
    EXPECT_EQ(std::distance(fs::directory_iterator(config_dir()), fs::directory_iterator()), 1);
}

TEST_F(RuntimeTest, SecretKeyFileContents) {
    struct Case {
        const char* name;
        std::string content;
        std::optional<std::string> expected;  // no value: a new key is made
    } cases[] = {
        {"blank", " \n\n  \n", std::nullopt},
        {"empty", "", std::nullopt},
        {"trailing line feeds", "my-key\n\n\n", "my-key"},
        {"surrounding blanks", "  ab cd \r\n", "ab cd"},
    };
    for (const auto& c : cases) {
        const auto file = config_dir() / "secret.key";
        write_all(file, c.content);
        const auto key = zelmo::core::desktop_secret_key(env);
        // Blanks and line ends around a key are left out of the result but stay in the file, and
        // blanks inside the key belong to it. A file with nothing but blanks counts as having no
        // key and is overwritten with a new one.
        if (c.expected) {
            EXPECT_EQ(key, *c.expected) << c.name;
            EXPECT_EQ(read_all(file), c.content) << c.name << ": a readable key stays untouched";
        } else {
            EXPECT_EQ(key.size(), 64u) << c.name;
            EXPECT_EQ(read_all(file), key + "\n") << c.name;
        }
    }
}

TEST_F(RuntimeTest, SecretKeyThatIsNotUtf8StopsTheStartAndStays) {
    const auto file = config_dir() / "secret.key";
    // The bytes ff and fe never occur in UTF-8. The call must fail instead of making a new key
    // over the old content.
    write_all(file, "abc\xff\xfe\n");
    EXPECT_THROW(zelmo::core::desktop_secret_key(env), std::runtime_error);
    EXPECT_EQ(read_all(file), "abc\xff\xfe\n");
}

TEST_F(RuntimeTest, SecretKeyThatCannotBeReadIsNotReplaced) {
    const auto file = config_dir() / "secret.key";
    // A folder in the place of the key file cannot be read as a key. Its subfolder shows
    // afterwards that nothing was removed to make room.
    fs::create_directories(file / "sub");
    EXPECT_THROW(zelmo::core::desktop_secret_key(env), std::exception);
    EXPECT_TRUE(fs::is_directory(file / "sub"));
    fs::remove_all(file);

    write_all(file, "old-key\n");
    fs::permissions(file, fs::perms::none);
    {
        // Root reads any file through its overrides: this thread gives them up meanwhile.
        WithoutFileOverrides plain_user;
        // Checked first, because with the overrides still in effect root could read the file and
        // the call below would not throw.
        ASSERT_TRUE(plain_user.holds());
        EXPECT_THROW(zelmo::core::desktop_secret_key(env), std::runtime_error);
    }
    // Reading is allowed again so that the test itself can compare the content.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_all(file), "old-key\n");
}

TEST_F(RuntimeTest, SettingsAreWrittenIndentedWithUmlautsKeptAndKeysInOrder) {
    const auto file = config_dir() / "settings.json";
    zelmo::core::save_desktop_config(ordered_json{{"schema_version", "0.1.0"}}, env);
    EXPECT_EQ(read_all(file), "{\n  \"schema_version\": \"0.1.0\"\n}\n");

    // Saving merges into what is there. "unknown" and "b" are kept, "a" gets its new value at its
    // old position, and "c" and "d" are added at the end.
    write_all(file, R"({"unknown": {"kept": true}, "b": 1, "a": "x"})");
    ordered_json update = ordered_json::object();
    update["a"] = "Zürich";
    // The 2.0 must stay a floating-point number in the file and not turn into 2.
    update["c"] = ordered_json::array({1, 2.0});
    update["d"] = ordered_json::object();
    zelmo::core::save_desktop_config(update, env);
    EXPECT_EQ(read_all(file),
              "{\n"
              "  \"unknown\": {\n"
              "    \"kept\": true\n"
              "  },\n"
              "  \"b\": 1,\n"
              "  \"a\": \"Zürich\",\n"
              "  \"c\": [\n"
              "    1,\n"
              "    2.0\n"
              "  ],\n"
              "  \"d\": {}\n"
              "}\n");

    // An argument that is not a map adds nothing; the file is written back as it was.
    zelmo::core::save_desktop_config(ordered_json::array({1}), env);
    // The five keys are unknown, b, a, c and d.
    EXPECT_EQ(zelmo::core::load_desktop_config(env).size(), 5u);
    EXPECT_EQ(std::distance(fs::directory_iterator(config_dir()), fs::directory_iterator()), 1);
}

TEST_F(RuntimeTest, DamagedSettingsReadAsEmptyAndAreReplacedByTheNextSave) {
    const auto file = config_dir() / "settings.json";
    // "list" and "text" are valid JSON but not objects; they count as damaged just like broken
    // syntax or bytes that are not UTF-8.
    struct Case {
        const char* name;
        std::optional<std::string> content;
    } cases[] = {
        {"missing", std::nullopt},       {"list", "[1, 2]"},
        {"not json", "{\"a\": "},        {"not utf-8", "{\"a\": \"\xff\"}"},
        {"text", "\"setup_completed\""}, {"empty", ""},
    };
    for (const auto& c : cases) {
        // Clears what the save of the previous case wrote. Removing a file that does not exist is
        // no error, so this also works on the first pass.
        fs::remove(file);
        if (c.content) write_all(file, *c.content);
        EXPECT_EQ(zelmo::core::load_desktop_config(env), ordered_json::object()) << c.name;
        EXPECT_FALSE(zelmo::core::desktop_setup_complete(env)) << c.name;
        // Damaged content counts as empty, so the result holds the new key alone.
        zelmo::core::save_desktop_config(ordered_json{{"schema_version", "1.0"}}, env);
        EXPECT_EQ(read_all(file), "{\n  \"schema_version\": \"1.0\"\n}\n") << c.name;
    }
}

TEST_F(RuntimeTest, SetupCompleteFollowsTheTruthOfTheStoredValue) {
    // Zero, empty text, empty lists, empty objects and null count as false, everything else in the
    // table as true, even the text "no" and a list holding only 0. NaN is not standard JSON: if
    // the reader refused it, the file would read as empty and the result would be false.
    struct Case {
        const char* stored;
        bool complete;
    } cases[] = {
        {"true", true}, {"false", false}, {"0", false},    {"0.0", false}, {"1", true},
        {"-2", true},   {"\"no\"", true}, {"\"\"", false}, {"[]", false},  {"[0]", true},
        {"{}", false},  {"null", false},  {"NaN", true},
    };
    for (const auto& c : cases) {
        write_all(config_dir() / "settings.json",
                  std::string("{\"setup_completed\": ") + c.stored + "}");
        EXPECT_EQ(zelmo::core::desktop_setup_complete(env), c.complete) << c.stored;
    }
    write_all(config_dir() / "settings.json", "{\"schema_version\": \"1\"}");
    EXPECT_FALSE(zelmo::core::desktop_setup_complete(env));
}

TEST(Version, CandidatesInOrder) {
    // The resource folder comes first, then the desktop folder next to the backend folder, then
    // the backend folder itself. Without a resource folder only the last two remain.
    EXPECT_EQ(
        zelmo::core::version_candidates(fs::path("/opt/zelmo/resources"), "/src/zelmo/backend"),
        (std::vector<fs::path>{"/opt/zelmo/resources/version.json",
                               "/src/zelmo/desktop/version.json",
                               "/src/zelmo/backend/version.json"}));
    EXPECT_EQ(zelmo::core::version_candidates(std::nullopt, "/src/zelmo/backend").size(), 2u);
}

TEST(Version, SettingThenFirstUsableFileThenDefault) {
    TempDir temp;
    // Writes one version file into the temporary folder and returns its path for the candidate
    // lists.
    const auto file = [&](const std::string& name, const std::string& content) {
        write_all(temp.path() / name, content);
        return temp.path() / name;
    };
    const auto number = file("number.json", R"({"version": 5})");
    const auto blank = file("blank.json", R"({"version": "   "})");
    const auto list = file("list.json", R"(["1.0"])");
    const auto broken = file("broken.json", R"({"version": )");
    // A lone e4 byte is "ä" in Latin-1 but not valid UTF-8, so this file must be passed over.
    const auto latin1 = file("latin1.json", "{\"version\": \"1.0-\xe4\"}");
    const auto good = file("good.json", R"({"version": "  2.0.1 \n"})");
    const auto longer = file("long.json", R"({"version": ")" + std::string(40, '7') + R"("})");
    const auto missing = temp.path() / "missing.json";

    // A setting that is not blank wins over the files. Otherwise the candidates are tried in order
    // until one holds a version as non-blank text. The value is trimmed and cut to 32 characters;
    // when nothing fits, the result is "0.0.0-dev".
    struct Case {
        const char* name;
        FixedEnvironment env;
        std::vector<fs::path> candidates;
        std::string expected;
    } cases[] = {
        {"setting trimmed", {{"ZELMO_VERSION", " 1.4.2 "}}, {good}, "1.4.2"},
        {"setting cut", {{"ZELMO_VERSION", std::string(40, '9')}}, {good}, std::string(32, '9')},
        {"blank setting", {{"ZELMO_VERSION", "  "}}, {good}, "2.0.1"},
        {"skips unusable files", {}, {number, missing, blank, list, broken, latin1, good}, "2.0.1"},
        {"number only", {}, {number}, "0.0.0-dev"},
        {"file cut", {}, {longer}, std::string(32, '7')},
        {"nothing", {}, {}, "0.0.0-dev"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zelmo::core::load_app_version(c.env, c.candidates), c.expected) << c.name;
    }
}

TEST(Version, ShippedVersionFileIsFound) {
    EXPECT_EQ(zelmo::core::resource_dir(), fs::path(ZELMO_SOURCE_RESOURCE_DIR));
    EXPECT_TRUE(fs::exists(zelmo::core::resource_dir() / "version.json"));
    // The expected number is that of version.json in the resource folder, so both have to change
    // together. The empty environment keeps a version set in the real one out of the test.
    EXPECT_EQ(zelmo::core::load_app_version(FixedEnvironment{}), "0.2.3");
    // Equal addresses mean that both calls hand out the same object.
    EXPECT_EQ(&zelmo::core::app_version(), &zelmo::core::app_version());
}

TEST_F(RuntimeTest, DataKeySources) {
    using zelmo::core::data_key_sources;
    using zelmo::core::data_key_text;

    FixedEnvironment blanks = env;
    // Unlike a blank data folder setting, a blank key is used exactly as it stands.
    blanks.set("DATA_ENCRYPTION_KEY", "   ");
    EXPECT_EQ(data_key_text(data_key_sources(blanks)), "   ");
    EXPECT_FALSE(fs::exists(config_dir() / "secret.key"))
        << "the key file is made only when needed";

    // Without a configured key, desktop mode falls back to the text in the secret key file and
    // creates that file on first use.
    const auto desktop_key = data_key_text(data_key_sources(env));
    EXPECT_EQ(read_all(config_dir() / "secret.key"), desktop_key + "\n");

    FixedEnvironment web = env;
    // The key file exists by now, yet web mode must not fall back to it: both calls without a
    // configured key fail.
    web.set("ZELMO_MODE", "web");
    // Blanks and upper case around the word do not matter, as the message for production shows.
    web.set("ENV", " Production ");
    try {
        data_key_text(data_key_sources(web));
        // Reached only when the call returns without throwing.
        ADD_FAILURE() << "production without a key must fail";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "DATA_ENCRYPTION_KEY must be configured in production");
    }

    web.set("ENV", "development");
    EXPECT_THROW(data_key_text(data_key_sources(web)), std::runtime_error);
    // Outside production this setting supplies the key; until it was set, the same environment
    // failed above.
    web.set(zelmo::core::DEV_DATA_KEY_SETTING, "dev key");
    EXPECT_EQ(data_key_text(data_key_sources(web)), "dev key");
}
