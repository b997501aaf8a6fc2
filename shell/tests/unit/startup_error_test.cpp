/*
 * Checks how the error text on the start page comes about, from its sources to the script that
 * shows it. The log path is derived from environment lookups, the last lines are read from that
 * log, and the backend's error output is turned into German. startup_details_text joins these
 * parts, and startup_error_script encodes the result as one JSON string inside a JavaScript call.
 * Environment and home folder are passed in as functions, so the path rules can be tested without
 * touching the real account.
 */
#include "core/startup_error.h"

#include <gtest/gtest.h>

#include <map>

#include "support/test_support.h"

namespace zelmo::shell {
namespace {

using testing::TempDir;
using testing::write_file;

// The returned function owns the map, so it stays usable after the argument is gone. A missing
// name gives no value, which is distinct from a variable that is set to something.
EnvironmentLookup environment_of(std::map<std::string, std::string> values) {
    return [values = std::move(values)](const char* name) -> std::optional<std::string> {
        const auto found = values.find(name);
        if (found == values.end()) return std::nullopt;
        return found->second;
    };
}

TEST(BackendLogPath, WindowsRule) {
    // With both variables set, LOCALAPPDATA wins; APPDATA only serves when the first is missing,
    // as the next check shows.
    EXPECT_EQ(windows_backend_log_path(environment_of(
                  {{"LOCALAPPDATA", "C:\\Users\\a\\AppData\\Local"}, {"APPDATA", "C:\\R"}})),
              "C:\\Users\\a\\AppData\\Local\\ZELMO\\Zavovez\\logs\\zelmo-zavovez.log");
    EXPECT_EQ(windows_backend_log_path(environment_of({{"APPDATA", "C:\\R"}})),
              "C:\\R\\ZELMO\\Zavovez\\logs\\zelmo-zavovez.log");
    // ZELMO_DATA_DIR is never consulted.
    EXPECT_EQ(windows_backend_log_path(environment_of({{"ZELMO_DATA_DIR", "D:\\data"}})),
              std::nullopt);
}

TEST(BackendLogPath, XdgRule) {
    // An absolute XDG_DATA_HOME is used as it is, even though HOME is set too.
    EXPECT_EQ(xdg_backend_log_path(environment_of({{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}})),
              "/x/ZELMO/Zavovez/logs/zelmo-zavovez.log");
    EXPECT_EQ(xdg_backend_log_path(environment_of({{"XDG_DATA_HOME", ""}, {"HOME", "/h"}})),
              "/h/.local/share/ZELMO/Zavovez/logs/zelmo-zavovez.log");
    // The backend's rule (app_data_dir): a relative XDG_DATA_HOME is ignored, and without
    // HOME the account's home folder stands in.
    const HomeLookup account = [] { return std::optional<std::string>("/konto"); };
    const HomeLookup none = [] { return std::optional<std::string>(); };
    // The base is the part of the path ahead of the fixed "/ZELMO/Zavovez/logs" ending. Each row
    // here has one, so the loop may dereference it unchecked; a row without a base needs its own
    // check, like the one after the loop.
    struct Case {
        std::map<std::string, std::string> environment;
        std::optional<std::string> base;
    } cases[] = {
        {{{"XDG_DATA_HOME", "daten"}, {"HOME", "/h"}}, "/h/.local/share"},
        {{{"XDG_DATA_HOME", "./daten"}, {"HOME", "/h"}}, "/h/.local/share"},
        {{{"XDG_DATA_HOME", "~/daten"}, {"HOME", "/h"}}, "/h/.local/share"},
        {{{"XDG_DATA_HOME", "/x/"}, {"HOME", "/h"}}, "/x/"},
        {{{"HOME", ""}}, "/konto/.local/share"},
        {{{"XDG_DATA_HOME", "rel"}}, "/konto/.local/share"},
        // ZELMO_DATA_DIR is never consulted.
        {{{"ZELMO_DATA_DIR", "/d"}}, "/konto/.local/share"},
    };
    for (const auto& c : cases) {
        // The separator is added whatever the base ends in: for "/x/" the expected text starts
        // with "/x//ZELMO", so a trailing slash is kept and not merged.
        const auto expected = *c.base + "/ZELMO/Zavovez/logs/zelmo-zavovez.log";
        EXPECT_EQ(xdg_backend_log_path(environment_of(c.environment), account), expected)
            << ::testing::PrintToString(c.environment);
    }
    // With neither a variable nor an account folder to build on, there is no path at all, not a
    // relative one.
    EXPECT_EQ(xdg_backend_log_path(environment_of({{"ZELMO_DATA_DIR", "/d"}}), none), std::nullopt);
}

// The name becomes part of the test's name, so it must be unique and consist of letters, digits
// and underscores. A tail without a value means that nothing could be read as text.
struct TailCase {
    const char* name;
    std::string log;
    std::optional<std::string> tail;
};

// Parameterised tests run under the prefix of their instantiation, as "Cases/LogTail". The plain
// LogTail test further down can therefore share the name.
class LogTail : public ::testing::TestWithParam<TailCase> {};

TEST_P(LogTail, ReadsTheLastLines) {
    TempDir folder;
    const auto log = folder.path() / "zelmo-zavovez.log";
    write_file(log, GetParam().log);
    EXPECT_EQ(read_log_tail(log), GetParam().tail);
}

std::string numbered_lines(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i)
        text += (i == 5 ? std::string() : "line " + std::to_string(i)) + "\n";
    return text;
}

// CRLF turns into a line feed, but a lone carriage return stays, and a final line feed opens no
// further line. A single invalid UTF-8 byte discards the whole tail, even with good lines around
// it. The umlaut literals are split before the "e" because a hex escape takes in every hex digit
// that follows, and "\x9fe" would be read as one character code.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogTail,
    ::testing::Values(TailCase{"three_lines", "a\nb\nc", "a\nb\nc"},
                      TailCase{"trailing_line_feed", "a\nb\n", "a\nb"},
                      TailCase{"crlf", "a\r\nb\r\n", "a\nb"},
                      TailCase{"lone_cr_stays", "a\rb\n", "a\rb"},
                      TailCase{
                          "last_twelve_with_blank_lines", numbered_lines(16),
                          "\nline 6\nline 7\nline 8\nline 9\nline 10\nline 11\nline 12\nline 13\n"
                          "line 14\nline 15\nline 16"},
                      TailCase{"invalid_utf8", "fine\nbad \xff byte\nfine\n", std::nullopt},
                      TailCase{"umlauts",
                               "Gr\xc3\xbc\xc3\x9f"
                               "e\n",
                               "Gr\xc3\xbc\xc3\x9f"
                               "e"},
                      TailCase{"empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogTail, MissingFileHasNoTail) {
    TempDir folder;
    EXPECT_EQ(read_log_tail(folder.path() / "missing.log"), std::nullopt);
}

struct DetailsCase {
    const char* name;
    std::optional<std::string> path;
    std::optional<std::string> tail;
    std::string details;
};

class Details : public ::testing::TestWithParam<DetailsCase> {};

// The backend's own reason stands right after the message, before the log's path and tail.
TEST(Details, PutTheBackendsReasonAfterTheMessage) {
    // All four parts are present, which fixes their order and the blank line between them.
    EXPECT_EQ(startup_details_text("Fehler.", "/l/x.log", "a", "Port belegt"),
              "Fehler.\n\nMeldung des Backends:\nPort belegt\n\nDetails: /l/x.log\n\n"
              "Letzte Backend-Meldungen:\na");
    // A byte that is not UTF-8 becomes U+FFFD, written here as ef bf bd. The reason survives,
    // whereas a log tail with such a byte is dropped by read_log_tail.
    EXPECT_EQ(startup_details_text("Fehler.", std::nullopt, std::nullopt, "x\xff"),
              "Fehler.\n\nMeldung des Backends:\nx\xef\xbf\xbd");
    // A reason made only of white space counts as none, so its heading is left out too.
    EXPECT_EQ(startup_details_text("Fehler.", std::nullopt, std::nullopt, " \n\t"), "Fehler.");
}

// A refused start: the backend's own German lines stand; an exception trace is shown in
// German without the C++ type; the system's error texts inside stay as they are.
TEST(BackendReason, IsGermanWithTheSystemsTextsUnchanged) {
    // Only a leading exception type is cut, also after "Ursache: ". That is why "ZELMO_TIME_ZONE:"
    // survives behind the removed SettingsError and "Fehler:" stays. A file error with two paths
    // names just the first. The text of a std::runtime_error is shown as it is, while that of
    // std::out_of_range gets "Interner Fehler:" in front.
    const struct {
        const char* name;
        std::string errors;
        std::string shown;
    } cases[] = {
        {"data_folder_not_made",
         "Die Protokolldatei kann nicht geöffnet werden\n"
         "std::filesystem::__cxx11::filesystem_error: filesystem error: cannot create "
         "directories: Not a directory [/x/ZELMO/Zavovez/logs]",
         "Die Protokolldatei kann nicht geöffnet werden\n"
         "Der Ordner /x/ZELMO/Zavovez/logs kann nicht angelegt werden: Not a directory"},
        {"other_file_operation",
         "std::filesystem::filesystem_error: filesystem error: cannot open: Permission denied "
         "[/x/a] [/x/b]",
         "Dateifehler bei /x/a: Permission denied"},
        {"port_taken", "Port 8004 auf 127.0.0.1 kann nicht belegt werden: Address already in use.",
         "Port 8004 auf 127.0.0.1 kann nicht belegt werden: Address already in use."},
        {"own_exception_with_cause",
         "Das lokale Backend konnte nicht gestartet werden\n"
         "std::runtime_error: Die Schlüsseldatei /k kann nicht gelesen werden.\n"
         "Ursache: zelmo::core::SettingsError: ZELMO_TIME_ZONE: Die Zeitzone 'X' ist unbekannt.",
         "Das lokale Backend konnte nicht gestartet werden\n"
         "Die Schlüsseldatei /k kann nicht gelesen werden.\n"
         "Ursache: ZELMO_TIME_ZONE: Die Zeitzone 'X' ist unbekannt."},
        {"out_of_memory", "std::bad_alloc", "Zu wenig Arbeitsspeicher."},
        {"library_exception", "Ursache: std::out_of_range: vector::_M_range_check",
         "Ursache: Interner Fehler: vector::_M_range_check"},
        {"german_line_with_colon", "Fehler: die Datenbank ist gesperrt",
         "Fehler: die Datenbank ist gesperrt"},
    };
    for (const auto& c : cases) EXPECT_EQ(backend_reason(c.errors), c.shown) << c.name;
    // The raw error output goes in and the German text comes out: startup_details_text does the
    // conversion itself, so callers must not do it beforehand.
    EXPECT_EQ(
        startup_details_text(BACKEND_NOT_ANSWERING, std::nullopt, std::nullopt, cases[0].errors),
        std::string("Das lokale ZELMO-Zavovez-Backend antwortet nicht.\n\n"
                    "Meldung des Backends:\n") +
            cases[0].shown);
}

TEST_P(Details, AreComposedInOrder) {
    EXPECT_EQ(startup_details_text("Fehler.", GetParam().path, GetParam().tail),
              GetParam().details);
}

// Without a path the tail is ignored, since it would belong to no named file. A tail of white
// space alone is left out with its heading, but any other tail keeps its outer spaces. Invalid
// bytes in the path are replaced, so the path can still be encoded later.
INSTANTIATE_TEST_SUITE_P(
    Cases, Details,
    ::testing::Values(
        DetailsCase{"no_log_path", std::nullopt, "ignored", "Fehler."},
        DetailsCase{"unreadable_log", "C:\\L\\x.log", std::nullopt,
                    "Fehler.\n\nDetails: C:\\L\\x.log"},
        DetailsCase{"blank_log", "/l/x.log", " \n\t\n", "Fehler.\n\nDetails: /l/x.log"},
        DetailsCase{"tail_unchanged", "/l/x.log", "  a\nb ",
                    "Fehler.\n\nDetails: /l/x.log\n\nLetzte Backend-Meldungen:\n  a\nb "},
        DetailsCase{"invalid_path_bytes", "/l/\xff.log", std::nullopt,
                    "Fehler.\n\nDetails: /l/\xef\xbf\xbd.log"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartupErrorScript, EncodesTheTextAsOneJsonString) {
    EXPECT_EQ(startup_error_script("A \"q\" C:\\x\n\tB\r\x01 \xc3\xa4"),
              "window.showStartupError(\"A \\\"q\\\" C:\\\\x\\n\\tB\\r\\u0001 \xc3\xa4\");");
}

TEST(StartupErrorScript, FallsBackWhenTheTextCannotBeEncoded) {
    // One invalid byte replaces the whole text with a fixed sentence, so the page still gets a
    // valid script. startup_details_text avoids this for paths and reasons by replacing such bytes
    // first.
    EXPECT_EQ(startup_error_script("bad \xff"),
              "window.showStartupError(\"ZELMO Zavovez konnte nicht gestartet werden.\");");
}

}  // namespace
}  // namespace zelmo::shell
