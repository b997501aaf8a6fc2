/*
 * Checks the log in two layers: format_entry turns one message into a line of text, and
 * RotatingLogFile writes such lines and renames full files. The formatting tests fix the message
 * time and the time zone to compare exact text. The file tests write through spdlog loggers into a
 * temporary folder and then read the files back. One test goes through open_log_file, logger and
 * close_log_file, which share the process's log destination, so the file has to be opened before
 * entries are written and closed before they are compared.
 */
#include "app/core/platform/logging.h"

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <spdlog/spdlog.h>
#include "app/core/values/text/utf8.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using zelmo::core::RotatingLogFile;

namespace {

using zelmo::testing::read_all;
using zelmo::testing::write_all;

struct TempDir : zelmo::testing::TempDir {
    TempDir() : zelmo::testing::TempDir("zelmo-log") {}
};

// Sets the TZ variable for the whole process while it lives and puts the earlier state back
// afterwards, including the state of not being set. tzset is called after each change so that the
// C library takes up the new zone.
class TimeZone {
  public:
    explicit TimeZone(const char* zone) {
        // The old value is copied into a string because the pointer from getenv may no longer hold
        // it once setenv has run.
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~TimeZone() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

  private:
    // Empty when TZ was not set, which the destructor must tell apart from a TZ set to an empty
    // string.
    std::optional<std::string> saved_;
};

// Builds a message with a chosen time in place of the current one. The result only views the text,
// so the caller's string has to live until the message has been formatted.
spdlog::details::log_msg message_at(std::chrono::system_clock::time_point when,
                                    spdlog::level::level_enum level, std::string_view text) {
    spdlog::details::log_msg msg("app.runtime", level, text);
    msg.time = when;
    return msg;
}

}  // namespace

TEST(LogLine, LocalTimeWithMillisecondsLevelComponentAndMessage) {
    using namespace std::chrono;
    // This is 12:03:07.005 in UTC. Zurich is two hours ahead in May, hence 14:03:07 in its row.
    const auto when =
        sys_days{year{2024} / 5 / 1} + hours{12} + minutes{3} + seconds{7} + milliseconds{5};
    struct Case {
        const char* zone;
        spdlog::level::level_enum level;
        const char* expected;
    } cases[] = {
        {"UTC", spdlog::level::info, "2024-05-01 12:03:07,005 INFO app.runtime Nachricht äöü\n"},
        {"Europe/Zurich", spdlog::level::warn,
         "2024-05-01 14:03:07,005 WARNING app.runtime Nachricht äöü\n"},
        {"UTC", spdlog::level::err, "2024-05-01 12:03:07,005 ERROR app.runtime Nachricht äöü\n"},
    };
    for (const auto& c : cases) {
        TimeZone zone(c.zone);
        EXPECT_EQ(RotatingLogFile::format_entry(message_at(when, c.level, "Nachricht äöü")),
                  c.expected);
    }
}

TEST(LogLine, LongEntriesAreCutAtEightKilobytesOnACharacterBoundary) {
    TimeZone zone("UTC");
    const auto when = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1};
    const std::string head = "2024-05-01 00:00:00,000 ERROR app.runtime ";
    // Each length puts the cut on another byte of the two-byte "ä".
    for (std::size_t pad = 0; pad < 4; ++pad) {
        SCOPED_TRACE(pad);
        std::string text(pad, 'x');
        // Ten thousand characters of two bytes each are far more than one entry may hold, so every
        // pad forces a cut.
        for (int i = 0; i < 10000; ++i) text += "ä";
        const std::string line =
            RotatingLogFile::format_entry(message_at(when, spdlog::level::err, text));
        EXPECT_LE(line.size(), zelmo::core::LOG_MAX_ENTRY_BYTES);
        // Going back to a character boundary gives up at most one byte of a two-byte character, so
        // the line must stay close to the limit.
        EXPECT_GE(line.size(), zelmo::core::LOG_MAX_ENTRY_BYTES - 2);
        EXPECT_EQ(line.rfind(head, 0), 0u);
        EXPECT_TRUE(line.ends_with("ä\u2026\n") || line.ends_with("x\u2026\n"));
    }
    // An entry that fits is kept whole.
    const std::string fits(zelmo::core::LOG_MAX_ENTRY_BYTES - head.size() - 1, 'y');
    EXPECT_EQ(RotatingLogFile::format_entry(message_at(when, spdlog::level::err, fits)),
              head + fits + "\n");
    const std::string over = fits + "y";
    EXPECT_TRUE(RotatingLogFile::format_entry(message_at(when, spdlog::level::err, over))
                    .ends_with("\u2026\n"));
}

TEST(LogLine, CutsOfThreeAndFourByteCharactersLeaveValidText) {
    TimeZone zone("UTC");
    const auto when = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1};
    // A three-byte character, a four-byte one, and an "a" followed by a two-byte combining mark.
    // The last may be cut between letter and mark, which is still valid UTF-8.
    for (const std::string ch : {"\xE2\x82\xAC", "\xF0\x9F\x98\x80", "a\xCC\x88"}) {
        for (std::size_t pad = 0; pad < 4; ++pad) {
            SCOPED_TRACE(ch + " " + std::to_string(pad));
            std::string text(pad, 'x');
            for (int i = 0; i < 4000; ++i) text += ch;
            const std::string line =
                RotatingLogFile::format_entry(message_at(when, spdlog::level::err, text));
            EXPECT_LE(line.size(), zelmo::core::LOG_MAX_ENTRY_BYTES);
            EXPECT_GE(line.size(), zelmo::core::LOG_MAX_ENTRY_BYTES - 4);
            EXPECT_TRUE(zelmo::core::is_valid_utf8(line));
            EXPECT_TRUE(line.ends_with("\u2026\n"));
        }
    }
}

TEST(LogFile, OnlyDestinationAtInfoWithTracesOnLinesOfTheirOwn) {
    TempDir temp;
    const auto path = temp.path() / "zelmo-zavovez.log";
    { std::ofstream(path) << "earlier start\n"; }
    zelmo::core::open_log_file(path);
    auto log = zelmo::core::logger("zelmo.test");
    // Asking twice for the same name gives the same logger object.
    EXPECT_EQ(log.get(), zelmo::core::logger("zelmo.test").get());
    log->debug("not written");
    log->info("Start {}", 1);
    log->warn("Achtung");
    try {
        try {
            // The inner exception is caught and wrapped in the outer one, so the trace has a cause
            // to follow: outer first, then the inner one after "Ursache:".
            throw std::invalid_argument("inner");
        } catch (...) {
            std::throw_with_nested(std::runtime_error("outer"));
        }
    } catch (...) {
        zelmo::core::log_error_with_trace(*log, "Das lokale Backend konnte nicht gestartet werden");
    }
    spdlog::info("through the default logger");
    zelmo::core::close_log_file();
    // The logger outlives the file. This entry must not appear in the text read below.
    log->error("after close");

    const auto text = read_all(path);
    const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} )");
    // Times differ from run to run, so each stamp becomes "T". Trace lines have no stamp and stay
    // as they are.
    std::string expected_shape = std::regex_replace(text, stamp, "T ");
    EXPECT_EQ(expected_shape,
              "earlier start\n"
              "T INFO zelmo.test Start 1\n"
              "T WARNING zelmo.test Achtung\n"
              "T ERROR zelmo.test Das lokale Backend konnte nicht gestartet werden\n"
              "std::runtime_error: outer\n"
              "Ursache: std::invalid_argument: inner\n"
              "T INFO root through the default logger\n");
}

TEST(LogFile, RotatesBeforeAnEntryWouldReachTheLimitKeepingThreeOldFiles) {
    // Every entry below has this length.
    const std::size_t n = RotatingLogFile::format_entry(message_at(std::chrono::system_clock::now(),
                                                                   spdlog::level::info, "entry 00"))
                              .size();
    // An entry is only added while the file stays below the limit. With 2n + 1 bytes two entries
    // fit, while with 2n the second would reach the limit and moves to a new file.
    struct Case {
        std::size_t max_bytes;
        int per_file;
    } cases[] = {{2 * n + 1, 2}, {2 * n, 1}, {3 * n, 2}};
    for (const auto& c : cases) {
        TempDir temp;
        const auto path = temp.path() / "x.log";
        // Five full files and one more entry, so that the oldest entries have to drop out. With
        // two per file that is 11: the file holds 11, .1 holds 10 and 9, .2 holds 8 and 7, .3
        // holds 6 and 5.
        const int total = c.per_file * 5 + 1;
        {
            auto file = std::make_shared<RotatingLogFile>(path, c.max_bytes, 3);
            spdlog::logger log("app.runtime", file);
            for (int i = 1; i <= total; ++i) {
                log.info("entry {:02}", i);
                ASSERT_LT(fs::file_size(path), c.max_bytes);
            }
        }
        // Newest entries in the file itself, then .1 to .3; older ones are gone.
        int next = total;
        for (const char* suffix : {"", ".1", ".2", ".3"}) {
            const auto text = read_all(path.string() + suffix);
            // Only the current file may be partly filled; the rotated ones hold the full number.
            const int count = suffix[0] == '\0' ? (total - 1) % c.per_file + 1 : c.per_file;
            EXPECT_EQ(text.size(), count * n) << c.max_bytes << suffix;
            // next is the newest entry expected in this file; taking off the count gives the
            // newest one of the next older file.
            EXPECT_NE(text.find(fmt::format("entry {:02}\n", next)), std::string::npos)
                << c.max_bytes << suffix;
            next -= count;
        }
        EXPECT_FALSE(fs::exists(path.string() + ".4"));
    }
}

TEST(LogFile, ExistingContentCountsAndAnEmptyFileIsNeverRotated) {
    TempDir temp;
    const auto earlier = temp.path() / "earlier.log";
    { std::ofstream(earlier) << std::string(90, 'a') << "\n"; }
    {
        spdlog::logger log("c", std::make_shared<RotatingLogFile>(earlier, 100, 3));
        // The 91 bytes already there and this entry of 33 bytes would pass 100, so the old content
        // moves to .1 first.
        log.info("x");
    }
    EXPECT_EQ(fs::file_size(earlier.string() + ".1"), 91u);

    const auto fresh = temp.path() / "fresh.log";
    spdlog::logger log("c", std::make_shared<RotatingLogFile>(fresh, 100, 3));
    log.info("{}", std::string(200, 'b'));  // larger than the limit on its own
    EXPECT_FALSE(fs::exists(fresh.string() + ".1")) << "a file that holds nothing is not rotated";
    // The file now holds something, so this entry rotates it although the one before could not.
    log.info("next");
    EXPECT_GT(fs::file_size(fresh.string() + ".1"), 200u);

    // The constructor opens the file itself and reports a missing folder by throwing; it does not
    // create the folder.
    EXPECT_THROW(RotatingLogFile(temp.path() / "missing" / "x.log"), std::system_error);
}
