// The parameter index over 10,000 parameters of one owner on an SQLite file: building an
// entry (one query of plain columns, nothing deciphered), filtering it with a two-letter
// query, and reading a fresh entry (one counting query).
#include <filesystem>
#include <memory>

#include <benchmark/benchmark.h>

#include "app/calculation/catalogue/parameter_index.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/db/startup.h"
#include "app/core/records/record_store.h"
#include "bench_temp.h"

using namespace zelmo::core;
using namespace zelmo::calculation;

namespace {

// The fill writes this many records once per process, so a larger value lengthens the setup as
// well as the measured calls.
constexpr int PARAMETERS = 10000;

// Members are initialised in this order and destroyed in reverse: file is derived from dir, and
// engine lets go of the database before dir is destroyed.
struct Catalogue {
    zelmo::bench::BenchTempDir dir{"index-bench"};
    std::filesystem::path file = dir / "bench.db";
    DatabaseSettings settings;
    std::shared_ptr<Engine> engine;
    User user;

    Catalogue() {
        install_data_key("index benchmark key");
        settings.raw_database_url = settings.database_url = "sqlite:///" + file.string();
        engine = Engine::create(settings);
        StartupSettings startup;
        startup.desktop_mode = false;
        startup_event(*engine, settings, startup);
        // One write session takes the user and all parameters and commits once at the end. The
        // user is saved first because each parameter copies user.id as its owner.
        DbSession session = engine->session(Intent::write);
        user.username = "bench";
        user.password_hash = "x";
        save_record(session, user);
        const char* words[] = {"Blech", "Papier", "Türschild", "Schraube", "Karton",
                               "Folie", "Lack",   "Montage",   "Druck",    "Zuschnitt"};
        for (int i = 0; i < PARAMETERS; ++i) {
            CalculationParameter p;
            p.owner_id = user.id;
            // The word repeats every ten records and the counter keeps names distinct: i = 13
            // gives "Schraube 13". Each word therefore starts 1,000 names.
            p.name = std::string(words[i % 10]) + " " + std::to_string(i);
            // Multiples of 3 become "Arbeitszeit", the others "Material": 3,334 against 6,666
            // records.
            p.parameter_type = i % 3 ? "Material" : "Arbeitszeit";
            p.category = "Kategorie " + std::to_string(i % 25);
            p.color = "#336699";
            save_record(session, p);
        }
        session.commit();
    }
};

Catalogue& catalogue() {
    // Built on the first call and then shared by the benchmarks here. Each one calls this before
    // its loop, so the fill is not timed.
    static Catalogue instance;
    return instance;
}

void BM_BuildIndex(benchmark::State& state) {
    Catalogue& c = catalogue();
    for (auto _ : state) {
        DbSession session = c.engine->session();
        auto entry = build_parameter_index_cache(session, c.user);
        benchmark::DoNotOptimize(entry);
    }
}
BENCHMARK(BM_BuildIndex)->Unit(benchmark::kMillisecond);

void BM_FilterTwoLetters(benchmark::State& state) {
    Catalogue& c = catalogue();
    DbSession session = c.engine->session();
    const auto entry = build_parameter_index_cache(session, c.user);
    // Filtering needs only the entry, so the session is closed before the timed loop.
    session.close();
    std::size_t found = 0;
    for (auto _ : state) {
        auto rows = filter_parameter_index(*entry, "bl");
        found = rows.size();
        benchmark::DoNotOptimize(rows);
    }
    state.counters["matches"] = static_cast<double>(found);
}
BENCHMARK(BM_FilterTwoLetters)->Unit(benchmark::kMillisecond);

void BM_ReadFreshEntry(benchmark::State& state) {
    Catalogue& c = catalogue();
    {
        DbSession session = c.engine->session();
        // The result is dropped; the call puts an entry in place before the first timed read.
        build_parameter_index_cache(session, c.user);
    }
    for (auto _ : state) {
        DbSession session = c.engine->session();
        auto entry = parameter_index(session, c.user);
        benchmark::DoNotOptimize(entry);
    }
}
BENCHMARK(BM_ReadFreshEntry)->Unit(benchmark::kMicrosecond);

}  // namespace
