// A document made in the first hours after midnight in Zürich (still the day before in UTC
// until 01:00, in summer 02:00) carries the local day and the local year wherever it is
// shown or printed: its page, its PDF, its Word file, the lists, the CSV export and the
// dashboard; its number, its validity and its due date follow the same day. The real
// program runs under libfaketime on SQLite and on PostgreSQL, with TZ=Europe/Zurich, with
// TZ unset as in most containers (the web edition's zone is Zürich by default), and with
// ZELMO_TIME_ZONE set while TZ is unset or UTC; the stored times stay UTC on both.

#include <gtest/gtest.h>
#include <httplib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/db/engine.h"
#include "app/core/values/time_text.h"
#include "core/db/db_test_support.h"
#include "support/backend_process.h"
#include "support/server_required.h"
#include "support/temp_dir.h"

namespace zelmo::testing {
namespace {

using namespace std::chrono;

constexpr const char* SECRET = "local day test session secret";
constexpr const char* DATA_KEY = "local day test data key";
constexpr const char* ADMIN_PASSWORD = "Start-Passwort-1";

// Debian's faketime package; the MT build for a program with threads.
std::optional<std::string> faketime_library() {
    for (const char* path : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
                             "/usr/lib/aarch64-linux-gnu/faketime/libfaketimeMT.so.1",
                             "/usr/lib/faketime/libfaketimeMT.so.1"}) {
        if (std::filesystem::exists(path)) return std::string(path);
    }
    return std::nullopt;
}

// The standard output of a command; the test fails when it does not run.
std::string tool_output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return out;
    }
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return out;
}

std::string pdf_text(const TempDir& dir, const std::string& bytes) {
    const auto path = dir.path() / "document.pdf";
    std::ofstream(path, std::ios::binary) << bytes;
    return tool_output("pdftotext -layout '" + path.string() + "' -");
}

// Every paragraph of the body and of its tables, one a line.
std::string word_text(const TempDir& dir, const std::string& bytes) {
    const auto path = dir.path() / "document.docx";
    std::ofstream(path, std::ios::binary) << bytes;
    const char* script =
        "import sys, docx\n"
        "d = docx.Document(sys.argv[1])\n"
        "lines = [p.text for p in d.paragraphs]\n"
        "for t in d.tables:\n"
        "    for r in t.rows:\n"
        "        for c in r.cells:\n"
        "            lines += [p.text for p in c.paragraphs]\n"
        "print('\\n'.join(lines))\n";
    const auto script_path = dir.path() / "word_text.py";
    std::ofstream(script_path) << script;
    return tool_output("/usr/bin/python3 '" + script_path.string() + "' '" + path.string() + "'");
}

std::string location(const httplib::Result& res) {
    return res && res->status == 303 ? res->get_header_value("Location") : std::string();
}

core::RecordId id_after(const std::string& path, const std::string& prefix) {
    if (!path.starts_with(prefix)) return 0;
    return std::stoll(path.substr(prefix.size()));
}

// One night to try: the UTC moment the program's clock starts at, and what a Swiss
// reader must see for a document made then.
struct Night {
    const char* name;
    sys_seconds utc;
    year_month_day local_day;  // the day on the clock in Zürich
    const char* local_hour;    // the hour on that clock
    year_month_day utc_day;    // the day UTC shows
};

const std::array<Night, 4> NIGHTS{{
    {"new year, 00:30 CET", sys_days{2027y / 12 / 31} + 23h + 30min, 2028y / 1 / 1, "00",
     2027y / 12 / 31},
    {"new year, 01:30 CET", sys_days{2028y / 1 / 1} + 0h + 30min, 2028y / 1 / 1, "01",
     2028y / 1 / 1},
    {"summer night, 00:30 CEST", sys_days{2026y / 7 / 15} + 22h + 30min, 2026y / 7 / 16, "00",
     2026y / 7 / 15},
    {"summer night, 01:30 CEST", sys_days{2026y / 7 / 15} + 23h + 30min, 2026y / 7 / 16, "01",
     2026y / 7 / 15},
}};

// How the program learns its zone: the process's TZ (none: unset) and ZELMO_TIME_ZONE.
struct ZoneSetup {
    const char* name;
    const char* tz;
    const char* time_zone_setting;
};

const std::array<ZoneSetup, 4> ZONE_SETUPS{{
    {"TZ=Europe/Zurich", "Europe/Zurich", nullptr},
    {"TZ unset, the web edition's zone", nullptr, nullptr},
    {"TZ unset, ZELMO_TIME_ZONE=Europe/Zurich", nullptr, "Europe/Zurich"},
    {"TZ=UTC, ZELMO_TIME_ZONE=Europe/Zurich", "UTC", "Europe/Zurich"},
}};

// The real program with its clock at the night's moment, in Zürich.
class NightBackend {
  public:
    NightBackend(const Night& night, const ZoneSetup& setup, const std::string& database_url,
                 const std::string& schema, const std::string& library)
        : folder_("zelmo-local-day") {
        port_ = free_port();
        // libfaketime's offset from the real clock, so the program's clock runs from the
        // night's moment on; monotonic clocks (deadlines, timers) stay real.
        const auto offset = night.utc - floor<seconds>(system_clock::now());
        const long long offset_seconds = offset.count();
        std::vector<std::string> env{"HOME=" + folder_.path().string(),
                                     "PATH=/usr/bin:/bin",
                                     "LD_PRELOAD=" + library,
                                     std::string("FAKETIME=") + (offset_seconds >= 0 ? "+" : "") +
                                         std::to_string(offset_seconds),
                                     "FAKETIME_DONT_FAKE_MONOTONIC=1",
                                     "ZELMO_MODE=web",
                                     std::string("SECRET_KEY=") + SECRET,
                                     std::string("DATA_ENCRYPTION_KEY=") + DATA_KEY,
                                     "DATABASE_URL=" + database_url,
                                     "ALLOW_BOOTSTRAP_ADMIN=true",
                                     std::string("BOOTSTRAP_ADMIN_PASSWORD=") + ADMIN_PASSWORD,
                                     "ZELMO_DATA_DIR=" + (folder_.path() / "daten").string()};
        // A sanitizer build's runtime must come first among the loaded libraries; the
        // preloaded clock comes before it here, which it allows when told.
        if (const char* asan = std::getenv("ASAN_OPTIONS"))
            env.push_back(std::string("ASAN_OPTIONS=") + asan + ":verify_asan_link_order=0");
        if (setup.tz != nullptr) env.push_back(std::string("TZ=") + setup.tz);
        if (setup.time_zone_setting != nullptr)
            env.push_back(std::string("ZELMO_TIME_ZONE=") + setup.time_zone_setting);
        if (!schema.empty()) {
            env.push_back("DB_SCHEMA=" + schema);
            env.push_back("DB_CREATE_SCHEMA=1");
        }
        program_ = std::make_unique<Backend>(
            std::vector<std::string>{"--port", std::to_string(port_)}, env, folder_.path());
        healthy_ = program_->wait_until_healthy(port_).has_value();
        if (healthy_) sign_in();
    }

    bool ready() const { return healthy_ && !session_.empty(); }
    std::string err() const { return program_->err(); }
    const TempDir& folder() const { return folder_; }

    httplib::Result get(const std::string& path) {
        return client().Get(path, {{"Cookie", "zavovez_session=" + session_}});
    }
    httplib::Result post(const std::string& path, const httplib::Params& form = {}) {
        return client().Post(
            path, {{"Cookie", "zavovez_session=" + session_}, {"Origin", origin()}}, form);
    }
    std::string body(const std::string& path) {
        auto res = get(path);
        EXPECT_TRUE(res && res->status == 200) << path << ": " << (res ? res->status : 0);
        return res ? res->body : std::string();
    }

  private:
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(60);
        c.set_connection_timeout(10);
        return c;
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void sign_in() {
        auto res = client().Post(
            "/login", {{"Origin", origin()}},
            httplib::Params{{"username", "admin"}, {"password", ADMIN_PASSWORD}, {"next", "/"}});
        if (!res) return;
        for (const auto& [header, value] : res->headers) {
            const std::string name = "zavovez_session=";
            if (header == "Set-Cookie" && value.starts_with(name))
                session_ = value.substr(name.size(), value.find(';') - name.size());
        }
    }

    TempDir folder_;
    int port_ = 0;
    std::unique_ptr<Backend> program_;
    bool healthy_ = false;
    std::string session_;
};

using core::german_day_text;
using core::iso_day_text;

// Documents made at the night's moment, read back everywhere they are shown or printed.
// `restamp` runs between making and reading: on PostgreSQL the database's own clock set
// created_at, so it checks that stamp and moves it to the night's moment.
void check_night(const Night& night, const ZoneSetup& setup, const std::string& database_url,
                 const std::string& schema, const std::function<void(sys_seconds)>& restamp) {
    SCOPED_TRACE(std::string(night.name) + ", " + setup.name);
    const auto library = faketime_library();
    if (!library) ZELMO_SERVER_MISSING("libfaketime is not installed (Debian package faketime)");
    NightBackend backend(night, setup, database_url, schema, *library);
    ASSERT_TRUE(backend.ready()) << backend.err();

    const std::string year = std::to_string(static_cast<int>(night.local_day.year()));
    const std::string day = german_day_text(night.local_day);
    const std::string utc_day = german_day_text(night.utc_day);
    // At 01:30 on a winter night UTC has the same day: nothing to tell apart then.
    const bool days_differ = night.utc_day != night.local_day;
    const auto in_30_days = core::days_after(night.local_day, 30);

    const core::RecordId quote_id = id_after(
        location(backend.post("/quotes", {{"customer", "Muster AG"}, {"title", "Nachtschicht"}})),
        "/quotes/");
    ASSERT_NE(quote_id, 0);
    const std::string quote = "/quotes/" + std::to_string(quote_id);
    const core::RecordId invoice_id =
        id_after(location(backend.post(quote + "/invoice")), "/invoices/");
    ASSERT_NE(invoice_id, 0);
    const std::string invoice = "/invoices/" + std::to_string(invoice_id);
    const core::RecordId note_id =
        id_after(location(backend.post(quote + "/delivery")), "/delivery-notes/");
    ASSERT_NE(note_id, 0);
    const std::string note = "/delivery-notes/" + std::to_string(note_id);
    restamp(night.utc);

    // Pages.
    const std::string quote_page = backend.body(quote);
    EXPECT_NE(quote_page.find("OFF-" + year + "-0001"), std::string::npos);
    EXPECT_NE(quote_page.find("<dt>Erstellt</dt><dd>" + day + "</dd>"), std::string::npos);
    EXPECT_NE(quote_page.find("<dt>Gültig bis</dt><dd>" + german_day_text(in_30_days) + "</dd>"),
              std::string::npos);
    const std::string invoice_page = backend.body(invoice);
    EXPECT_NE(invoice_page.find("RE-" + year + "-0001"), std::string::npos);
    EXPECT_NE(invoice_page.find("<dt>Erstellt</dt><dd>" + day + "</dd>"), std::string::npos);
    EXPECT_NE(invoice_page.find("<dt>Fällig am</dt><dd>" + german_day_text(in_30_days) + "</dd>"),
              std::string::npos);
    const std::string note_page = backend.body(note);
    EXPECT_NE(note_page.find("<dt>Erstellt</dt><dd>" + day + "</dd>"), std::string::npos);
    for (const std::string& page : {quote_page, invoice_page, note_page})
        EXPECT_TRUE(!days_differ || page.find(utc_day) == std::string::npos)
            << "the UTC day is shown";
    for (const char* list : {"/quotes", "/invoices", "/delivery-notes", "/dashboard"}) {
        const std::string page = backend.body(list);
        EXPECT_NE(page.find(day), std::string::npos) << list;
        EXPECT_TRUE(!days_differ || page.find(utc_day) == std::string::npos) << list;
    }

    // PDFs.
    const std::string quote_pdf = pdf_text(backend.folder(), backend.body(quote + "/pdf"));
    EXPECT_NE(quote_pdf.find("Offertennummer: OFF-" + year + "-0001"), std::string::npos)
        << quote_pdf;
    EXPECT_NE(quote_pdf.find("Datum: " + day), std::string::npos) << quote_pdf;
    EXPECT_NE(quote_pdf.find("Gültig bis: " + german_day_text(in_30_days)), std::string::npos)
        << quote_pdf;
    const std::string invoice_pdf = pdf_text(backend.folder(), backend.body(invoice + "/pdf"));
    EXPECT_NE(invoice_pdf.find("Rechnungsnummer: RE-" + year + "-0001"), std::string::npos)
        << invoice_pdf;
    EXPECT_NE(invoice_pdf.find("Datum: " + day), std::string::npos) << invoice_pdf;
    const std::string note_pdf = pdf_text(backend.folder(), backend.body(note + "/pdf"));
    EXPECT_NE(note_pdf.find("Datum: " + day), std::string::npos) << note_pdf;
    for (const std::string& text : {quote_pdf, invoice_pdf, note_pdf})
        EXPECT_TRUE(!days_differ || text.find(utc_day) == std::string::npos) << text;

    // Word files ("Gültig bis" as stored: the ISO day).
    const std::string quote_word = word_text(backend.folder(), backend.body(quote + "/word"));
    EXPECT_NE(quote_word.find("Datum: " + day), std::string::npos) << quote_word;
    EXPECT_NE(quote_word.find("Gültig bis: " + iso_day_text(in_30_days)), std::string::npos)
        << quote_word;
    EXPECT_NE(quote_word.find("OFF-" + year + "-0001"), std::string::npos) << quote_word;
    const std::string invoice_word = word_text(backend.folder(), backend.body(invoice + "/word"));
    EXPECT_NE(invoice_word.find("Datum: " + day), std::string::npos) << invoice_word;
    EXPECT_NE(invoice_word.find("RE-" + year + "-0001"), std::string::npos) << invoice_word;
    const std::string note_word = word_text(backend.folder(), backend.body(note + "/word"));
    EXPECT_NE(note_word.find("Datum: " + day), std::string::npos) << note_word;
    for (const std::string& text : {quote_word, invoice_word, note_word})
        EXPECT_TRUE(!days_differ || text.find(utc_day) == std::string::npos) << text;

    // CSV exports: the local time of the stamp, 00:30 or 01:30 of the local day.
    const std::string local_stamp = iso_day_text(night.local_day) + " " + night.local_hour + ":";
    for (const char* csv : {"/quotes/export.csv", "/invoices/export.csv"}) {
        const std::string text = backend.body(csv);
        EXPECT_NE(text.find(local_stamp), std::string::npos) << csv << "\n" << text;
        EXPECT_TRUE(!days_differ || text.find(iso_day_text(night.utc_day)) == std::string::npos)
            << csv << "\n"
            << text;
    }
}

// The stamp the database wrote for each document, UTC as the database read it.
std::vector<sys_seconds> stored_stamps(core::Engine& engine, const std::string& schema) {
    core::DbSession session(engine.shared_from_this());
    std::vector<sys_seconds> stamps;
    const std::string prefix = schema.empty() ? "" : schema + ".";
    for (const char* table : {"zavovez_quotes", "zavovez_invoices", "zavovez_delivery_notes"}) {
        for (const auto& row : session.query("SELECT created_at FROM " + prefix + table)) {
            if (auto time = row.datetime(0)) stamps.push_back(*time);
        }
    }
    return stamps;
}

TEST(LocalDay, SqliteDocumentsCarryTheLocalDayAndYear) {
    for (const ZoneSetup& setup : ZONE_SETUPS) {
        for (const Night& night : NIGHTS) {
            TempDir dir("zelmo-local-day-db");
            const auto file = dir.path() / "zelmo.db";
            check_night(night, setup, "sqlite:///" + file.string(), "", [&](sys_seconds moment) {
                // SQLite's default is the program's own (faked) UTC clock: the night's moment.
                auto engine = core::Engine::create(core::testing::sqlite_settings(file));
                const auto stamps = stored_stamps(*engine, "");
                ASSERT_EQ(stamps.size(), 3u);
                for (const auto stamp : stamps) {
                    EXPECT_GE(stamp, moment);
                    EXPECT_LT(stamp, moment + 10min);
                }
            });
            if (HasFatalFailure()) return;
        }
    }
}

TEST(LocalDay, PostgresStoresUtcAndShowsTheLocalDay) {
    ZELMO_REQUIRE_POSTGRES(url);
    for (const ZoneSetup& setup : {ZONE_SETUPS[0], ZONE_SETUPS[1]}) {
        for (const Night& night : NIGHTS) {
            // The server's own zone far from UTC: only the session's UTC keeps the stamps UTC.
            const std::string far_zone_url = url +
                                             (url.find('?') == std::string::npos ? "?" : "&") +
                                             "options=-cTimeZone%3DPacific/Kiritimati";
            const auto settings = core::testing::postgres_settings(far_zone_url, "local_day");
            auto engine = core::Engine::create(settings);
            check_night(night, setup, far_zone_url, settings.db_schema, [&](sys_seconds moment) {
                // The database's clock is the real one: the stamps are now in UTC...
                const auto now = floor<seconds>(system_clock::now());
                const auto stamps = stored_stamps(*engine, settings.db_schema);
                ASSERT_EQ(stamps.size(), 3u);
                for (const auto stamp : stamps) {
                    EXPECT_GT(stamp, now - 10min);
                    EXPECT_LE(stamp, now + 1min);
                }
                // ...moved to the night's moment, as if the server had made them then.
                core::DbSession session(engine, core::Intent::write);
                for (const char* table :
                     {"zavovez_quotes", "zavovez_invoices", "zavovez_delivery_notes"}) {
                    session.execute(
                        "UPDATE " + settings.db_schema + "." + table + " SET created_at = :at",
                        {{"at", core::DateTime{moment}}});
                }
                session.commit();
            });
            if (HasFatalFailure()) return;
        }
    }
}

}  // namespace
}  // namespace zelmo::testing
