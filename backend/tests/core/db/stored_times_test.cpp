// Times an earlier build stored on a PostgreSQL database whose zone was not UTC (its session
// kept the database's zone, so the created_at defaults wrote local times) are moved to UTC
// once at the upgrade, and every shown date stays what it was. A database already under
// the UTC rule, or whose zone is UTC, keeps its times.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/core/db/startup.h"
#include "app/core/db/stored_times.h"
#include "app/core/db/upkeep_marks.h"
#include "app/core/records/record_store.h"
#include "app/core/values/time_text.h"
#include "app/core/values/time_zone.h"
#include "core/db/db_test_support.h"
#include "core/db/zone_database.h"
#include "support/business_zone.h"

namespace zelmo::core::testing {
namespace {

using namespace std::chrono;

StartupSettings web_start() {
    StartupSettings settings;
    settings.desktop_mode = false;
    return settings;
}

// One quote an earlier build made: the local time it stored, and what it is in UTC.
struct Made {
    const char* local;  // as stored under the database's zone
    sys_seconds utc;
    const char* shown;  // "Erstellt" and "Datum:" in Zürich
};

const std::vector<Made> MADE_IN_ZURICH{
    {"2026-12-17 23:48:00", sys_days{2026y / 12 / 17} + 22h + 48min, "17.12.2026"},
    {"2027-01-01 00:30:00", sys_days{2026y / 12 / 31} + 23h + 30min, "01.01.2027"},
    {"2027-01-01 01:30:00", sys_days{2027y / 1 / 1} + 0h + 30min, "01.01.2027"},
    {"2027-07-16 00:30:00", sys_days{2027y / 7 / 15} + 22h + 30min, "16.07.2027"},
    {"2027-07-16 01:30:00", sys_days{2027y / 7 / 15} + 23h + 30min, "16.07.2027"},
    {"2027-03-28 03:30:00", sys_days{2027y / 3 / 28} + 1h + 30min, "28.03.2027"},
    {"2027-10-30 23:59:59", sys_days{2027y / 10 / 30} + 21h + 59min + 59s, "30.10.2027"},
};

struct Filled {
    std::vector<RecordId> quotes;  // in the order of MADE_IN_ZURICH
    RecordId by_default = 0;       // made with the database's own clock
};

// Quotes as an earlier build stored them: each its local time, one by the database's
// default for a new row (LOCALTIMESTAMP on the database's zone); then the mark of the UTC
// rule taken away, as that build never set it. The builds before the UTC sessions had no
// kept counts either; the builds since (`with_kept_counts`) have them.
enum class Build { before_utc_sessions, with_kept_counts };

Filled fill_as_earlier_build(Engine& engine, const ZoneDatabase& database,
                             const std::string& schema, Build build = Build::before_utc_sessions) {
    Filled filled;
    {
        DbSession session(engine.shared_from_this(), Intent::write);
        User owner;
        owner.username = unique_name("owner");
        save_record(session, owner);
        for (std::size_t i = 0; i <= MADE_IN_ZURICH.size(); ++i) {
            Quote quote;
            quote.owner_id = owner.id;
            quote.number = "OFF-2027-" + std::to_string(1000 + i);
            save_record(session, quote);
            if (i < MADE_IN_ZURICH.size()) {
                filled.quotes.push_back(quote.id);
            } else {
                filled.by_default = quote.id;
            }
        }
        session.commit();
    }
    auto earlier_session = database.earlier_build_session(schema);
    soci::session& earlier = *earlier_session;
    for (std::size_t i = 0; i < MADE_IN_ZURICH.size(); ++i) {
        const std::string local = MADE_IN_ZURICH[i].local;
        const long long id = filled.quotes[i];
        earlier << "UPDATE zavovez_quotes SET created_at = CAST(:at AS timestamp) WHERE id = :id",
            soci::use(local), soci::use(id);
    }
    const long long id = filled.by_default;
    earlier << "UPDATE zavovez_quotes SET created_at = LOCALTIMESTAMP WHERE id = :id",
        soci::use(id);
    if (build == Build::before_utc_sessions)
        mark_as_before_utc_sessions(earlier);
    else
        earlier << "DELETE FROM zavovez_upkeep_marks WHERE name = 'stored_times_utc'";
    return filled;
}

sys_seconds stored(Engine& engine, RecordId id) {
    DbSession session(engine.shared_from_this());
    auto quote = find_record<Quote>(session, id);
    EXPECT_TRUE(quote && quote->created_at);
    return quote && quote->created_at ? *quote->created_at : sys_seconds{};
}

class StoredTimes : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override { install_data_key(TEST_KEY_TEXT); }
    // With a schema of its own (DB_SCHEMA) or in the database's public schema.
    DatabaseSettings settings_for(const ZoneDatabase& database) const {
        if (GetParam()) return postgres_settings(database.url(), "zone_tenant");
        DatabaseSettings settings;
        settings.raw_database_url = settings.database_url = database.url();
        return settings;
    }
    zelmo::testing::BusinessZone zurich_{"Europe/Zurich"};
};

TEST_P(StoredTimes, ALocalZoneDatabaseOfAnEarlierBuildKeepsEveryShownDate) {
    ZELMO_REQUIRE_POSTGRES(url);
    ZoneDatabase database(url, "Europe/Zurich");
    const auto settings = settings_for(database);
    auto engine = Engine::create(settings);
    startup_event(*engine, settings, web_start());
    const auto before = floor<seconds>(system_clock::now());
    const Filled filled = fill_as_earlier_build(*engine, database, settings.db_schema);
    const auto after = floor<seconds>(system_clock::now());
    {
        // Read as UTC, as the build before this one did: an hour or two late.
        DbSession session(engine);
        EXPECT_FALSE(upkeep_mark(session, STORED_TIMES_UTC_MARK));
        EXPECT_EQ(stored(*engine, filled.quotes[0]), MADE_IN_ZURICH[0].utc + 1h);
    }

    // The upgrade; and the next start finds the mark and moves nothing again.
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        startup_event(*engine, settings, web_start());
        for (std::size_t i = 0; i < MADE_IN_ZURICH.size(); ++i) {
            const Made& made = MADE_IN_ZURICH[i];
            SCOPED_TRACE(made.local);
            const auto time = stored(*engine, filled.quotes[i]);
            EXPECT_EQ(time, made.utc);
            EXPECT_EQ(created_date_text(time), made.shown);
            EXPECT_EQ(time_text(time, "%Y-%m-%d %H:%M:%S", ClockZone::local), made.local);
        }
        const auto by_default = stored(*engine, filled.by_default);
        EXPECT_GE(by_default, before - 1s);
        EXPECT_LE(by_default, after + 1s);
        DbSession session(engine);
        EXPECT_EQ(upkeep_mark(session, STORED_TIMES_UTC_MARK), 1);
    }
}

// A database whose zone is UTC, one already under the UTC rule (its mark set), and one that
// the builds since the UTC sessions wrote (their kept counts there, no mark yet) keep their
// stored times whatever the zone; so do tables beside the data model's.
TEST_P(StoredTimes, UtcAndMarkedDatabasesAndOtherTablesAreLeftAlone) {
    ZELMO_REQUIRE_POSTGRES(url);
    struct Case {
        const char* zone;
        bool marked;  // the mark stays, as a database under the UTC rule has it
        Build build;
    };
    const Build before = Build::before_utc_sessions;
    for (const Case& c :
         {Case{"UTC", false, before}, Case{"Etc/UTC", false, before}, Case{"GMT", false, before},
          Case{"Europe/Zurich", true, before}, Case{"America/New_York", true, before},
          Case{"Europe/Zurich", false, Build::with_kept_counts}}) {
        SCOPED_TRACE(std::string(c.zone) + (c.build == before ? "" : ", the previous release"));
        ZoneDatabase database(url, c.zone);
        const auto settings = settings_for(database);
        auto engine = Engine::create(settings);
        startup_event(*engine, settings, web_start());
        Filled filled = fill_as_earlier_build(*engine, database, settings.db_schema, c.build);
        auto earlier_session = database.earlier_build_session(settings.db_schema);
        soci::session& earlier = *earlier_session;
        if (c.marked)
            earlier << "INSERT INTO zavovez_upkeep_marks (name, version) VALUES "
                       "('stored_times_utc', 1)";
        earlier << "CREATE TABLE their_notes (id INTEGER, created_at TIMESTAMP)";
        earlier << "INSERT INTO their_notes VALUES (1, '2026-12-17 23:48:00')";
        std::vector<sys_seconds> kept;
        for (RecordId id : filled.quotes) kept.push_back(stored(*engine, id));

        startup_event(*engine, settings, web_start());
        for (std::size_t i = 0; i < kept.size(); ++i)
            EXPECT_EQ(stored(*engine, filled.quotes[i]), kept[i]) << MADE_IN_ZURICH[i].local;
        std::string theirs;
        earlier << "SELECT to_char(created_at, 'YYYY-MM-DD HH24:MI:SS') FROM their_notes",
            soci::into(theirs);
        EXPECT_EQ(theirs, "2026-12-17 23:48:00");
        DbSession session(engine);
        EXPECT_EQ(upkeep_mark(session, STORED_TIMES_UTC_MARK), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Schemas, StoredTimes, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OwnSchema" : "Public"; });

TEST(StoredTimesZoneNames, NamesOfUtc) {
    for (const char* name : {"UTC", "utc", "Etc/UTC", "GMT", "Etc/GMT", "Zulu", "UCT", " UTC "})
        EXPECT_TRUE(is_utc_zone_name(name)) << name;
    for (const char* name :
         {"Europe/Zurich", "Europe/London", "Etc/GMT+1", "GMT+1", "America/New_York", ""})
        EXPECT_FALSE(is_utc_zone_name(name)) << name;
}

}  // namespace
}  // namespace zelmo::core::testing
