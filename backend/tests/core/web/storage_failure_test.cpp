// A full disk and a database out of reach are answered by the frame itself: 507 and 503
// with their German texts (the page frame with the way back for a browser), never the
// server error, and each is logged at most once a minute.

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "app/core/db/engine.h"
#include "app/core/web/http_error.h"
#include "support/frame_server.h"
#include "support/settings_from.h"

namespace zelmo::core::testing {
namespace {

// Accepts text/html, by which the frame recognises a browser and answers with a page instead of
// the bare text.
constexpr const char* BROWSER_ACCEPT = "text/html,application/xhtml+xml,*/*;q=0.8";

// Each route fails the way one kind of storage failure reaches the frame.
ApplicationOptions failing_storage_options(const ResourceFolder& resources) {
    ApplicationOptions options;
    options.resource_dir = resources.path();
    options.route_registrars.push_back([](RouteTable& routes) {
        // The path doubles as the route's name. The failure is captured by copy in the handler,
        // since the parameter is gone once add returns, while the reference to the table is used
        // only during registration.
        auto add = [&](int position, const char* path, std::function<void()> fail) {
            routes.add(position, {"POST", path, path, [fail](RequestContext&) -> Response {
                                      fail();
                                      return Response::text("gespeichert");
                                  }});
        };
        add(1000, "/test/sqlite-full",
            [] { throw DbError(DbError::Kind::disk_full, "database or disk is full"); });
        // A full disk met while writing a file carries no DbError, just the system's error code,
        // and must lead to the same answer.
        add(1001, "/test/file-full", [] {
            throw std::filesystem::filesystem_error(
                "write", std::make_error_code(std::errc::no_space_on_device));
        });
        // Here neither type nor code tells the cause, only the words "No space left on device" in
        // the message, so changing this text would turn the expected 507 into a plain server
        // error.
        add(1002, "/test/archive-full", [] {
            throw std::runtime_error("Backup-Archiv: Write error: No space left on device");
        });
        add(1003, "/test/unreachable", [] {
            throw DbError(DbError::Kind::unavailable, "Datenbankverbindung fehlgeschlagen");
        });
        // The counterpart: a database error of another kind must stay an ordinary 500 and not be
        // reported as a storage failure.
        add(1004, "/test/other", [] { throw DbError(DbError::Kind::other, "syntax error"); });
    });
    return options;
}

TEST(StorageFailures, AFullDiskAnswers507AndAnUnreachableDatabase503WithRetryAfter) {
    ResourceFolder resources;
    FrameServer server(settings_from({}), failing_storage_options(resources));
    struct Case {
        std::string path;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"/test/sqlite-full", 507, DISK_FULL_MESSAGE},
        {"/test/file-full", 507, DISK_FULL_MESSAGE},
        {"/test/archive-full", 507, DISK_FULL_MESSAGE},
        {"/test/unreachable", 503, DATABASE_UNAVAILABLE_MESSAGE},
        {"/test/other", 500, "Interner Serverfehler"},
    };
    const std::string own = server.origin();
    for (const auto& c : cases) {
        // Sent without asking for text/html, so the body must be the message and nothing around
        // it.
        auto plain = server.client().Post(c.path, {{"Origin", own}}, "name=Beton",
                                          "application/x-www-form-urlencoded");
        ASSERT_TRUE(plain) << c.path;
        EXPECT_EQ(plain->status, c.status) << c.path;
        EXPECT_EQ(plain->body, c.message) << c.path;
        // A header that is not there reads as an empty string, so this also checks that 507 and
        // 500 carry no Retry-After.
        EXPECT_EQ(plain->get_header_value("Retry-After"), c.status == 503 ? "5" : "") << c.path;
        if (c.status == 500) continue;

        // A browser gets the text inside the page frame, with the way back to its form.
        auto page = server.client().Post(
            c.path,
            {{"Origin", own}, {"Accept", BROWSER_ACCEPT}, {"Referer", own + "/quotes/new?x=1"}},
            "name=Beton", "application/x-www-form-urlencoded");
        ASSERT_TRUE(page) << c.path;
        EXPECT_EQ(page->status, c.status) << c.path;
        EXPECT_NE(page->body.find("class=\"site-header\""), std::string::npos) << c.path;
        EXPECT_NE(page->body.find(c.message), std::string::npos) << c.path;
        // The way back is taken from the Referer, reduced to path and query: the origin is gone,
        // while "?x=1" is kept.
        EXPECT_NE(page->body.find("href=\"/quotes/new?x=1\" data-history-back"), std::string::npos)
            << c.path << "\n"
            << page->body;
    }
}

TEST(StorageFailures, EachKindIsLoggedOnceAMinuteNotPerRequest) {
    std::ostringstream log;
    auto previous = spdlog::default_logger();
    // Puts a logger that writes into the string stream in place of the default one. This happens
    // before the server starts, so its messages land there from the beginning.
    spdlog::set_default_logger(std::make_shared<spdlog::logger>(
        "test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log)));
    {
        // The block ends the server before the log is read and the previous logger is put back, so
        // no request is still being served while the text is examined.
        ResourceFolder resources;
        FrameServer server(settings_from({}), failing_storage_options(resources));
        // Makes 18 requests. The 12 that report a full disk arrive as two different exceptions but
        // share one throttle, so they must leave one line together, and the 6 for the unreachable
        // database another.
        for (int i = 0; i < 6; ++i) {
            for (const char* path : {"/test/sqlite-full", "/test/file-full", "/test/unreachable"}) {
                auto res = server.client().Post(path, {{"Origin", server.origin()}}, "",
                                                "application/x-www-form-urlencoded");
                ASSERT_TRUE(res);
            }
        }
    }
    spdlog::set_default_logger(previous);
    const std::string text = log.str();
    // Counts the places where the words occur; searching on from at + 1 moves past the hit just
    // found.
    auto count = [&](const std::string& words) {
        std::size_t n = 0;
        for (auto at = text.find(words); at != std::string::npos; at = text.find(words, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("Speicherplatz voll bei POST"), 1u) << text;
    EXPECT_EQ(count("Datenbank nicht erreichbar bei POST"), 1u) << text;
}

// The time is passed in as an argument, so a whole minute can be played through without waiting.
TEST(StorageFailures, TheThrottleLogsTheFirstThenOnceAnIntervalWithTheCountLeftOut) {
    ThrottledLog log(std::chrono::seconds(60));
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // A value means "log now" and holds the number of messages left out since the last one;
    // nullopt means "stay quiet". The first call has nothing before it, hence 0.
    EXPECT_EQ(log.due(start), std::optional<std::size_t>(0));
    EXPECT_EQ(log.due(start + std::chrono::seconds(1)), std::nullopt);
    EXPECT_EQ(log.due(start + std::chrono::seconds(59)), std::nullopt);
    // The interval is inclusive: 60 seconds after the first message the next one is due. It
    // reports 2, for the calls at 1 and 59 seconds, and starts a new interval, so the call at 61
    // seconds is held back again.
    EXPECT_EQ(log.due(start + std::chrono::seconds(60)), std::optional<std::size_t>(2));
    EXPECT_EQ(log.due(start + std::chrono::seconds(61)), std::nullopt);
}

}  // namespace
}  // namespace zelmo::core::testing
