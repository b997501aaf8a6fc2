// Inserting and reading back 10,000 calculation parameters with their
// enciphered columns on an SQLite file, and the short statements a page runs
// (one record by id, a count), each in a session of its own as a request has.
#include <filesystem>

#include <benchmark/benchmark.h>

#include "app/core/crypto/field_encryption.h"
#include "app/core/db/startup.h"
#include "app/core/records/record_store.h"
#include "bench_temp.h"

using namespace zelmo::core;

namespace {

constexpr int RECORDS = 10000;

// A fresh database file with one owner for each benchmark call. The engine is declared after dir
// and so is released before it, while the folder is still there.
struct Database {
    zelmo::bench::BenchTempDir dir{"records-bench"};
    std::filesystem::path file = dir / "bench.db";
    DatabaseSettings settings;
    std::shared_ptr<Engine> engine;

    Database() {
        // The key has to be in place before the first record with enciphered columns is saved.
        install_data_key("records benchmark key");
        // The path follows three slashes. An absolute path brings its own leading slash, so the
        // URL then shows four.
        settings.raw_database_url = settings.database_url = "sqlite:///" + file.string();
        engine = Engine::create(settings);
        StartupSettings startup;
        startup.desktop_mode = false;
        startup_event(*engine, settings, startup);
        // The parameters' owner: SQLite holds their owner link like PostgreSQL.
        DbSession session = engine->session(Intent::write);
        User owner;
        owner.username = "bench";
        owner.password_hash = "x";
        save_record(session, owner);
        session.commit();
        // The id exists once save_record has run. The member's initial 0 is set before the
        // constructor body, so it does not overwrite this value.
        owner_id = owner.id;
    }
    RecordId owner_id = 0;
};

// The fields follow from i alone, so runs are comparable: i = 21 gives "Blech 21", type Material
// and "Kategorie 1". The record has no id yet, so saving it inserts a row.
CalculationParameter sample(int i, RecordId owner) {
    CalculationParameter p;
    p.owner_id = owner;
    p.name = "Blech " + std::to_string(i);
    p.parameter_type = i % 2 ? "Material" : "Arbeitszeit";
    p.category = "Kategorie " + std::to_string(i % 20);
    p.color = "#336699";
    p.formula_config = {{"width", 1.25}, {"height", 2.0}};
    return p;
}

void BM_InsertParameters(benchmark::State& state) {
    Database db;
    for (auto _ : state) {
        // Emptying the table is not timed, and each iteration then inserts into an empty table.
        // The inner block ends the clearing session before the timed one opens.
        state.PauseTiming();
        {
            DbSession clear = db.engine->session();
            clear.execute("DELETE FROM zavovez_calculation_parameters");
            clear.commit();
        }
        state.ResumeTiming();
        DbSession session = db.engine->session();
        for (int i = 0; i < RECORDS; ++i) {
            auto p = sample(i, db.owner_id);
            save_record(session, p);
        }
        // The commit belongs to the timed part, so the figure includes writing the whole
        // transaction to the file.
        session.commit();
    }
    state.SetItemsProcessed(state.iterations() * RECORDS);
}
BENCHMARK(BM_InsertParameters)->Unit(benchmark::kMillisecond);

void BM_ReadParametersBack(benchmark::State& state) {
    Database db;
    {
        DbSession session = db.engine->session();
        for (int i = 0; i < RECORDS; ++i) {
            auto p = sample(i, db.owner_id);
            save_record(session, p);
        }
        session.commit();
    }
    for (auto _ : state) {
        // A new session per iteration means that the records are read and deciphered again, not
        // taken over from the iteration before.
        DbSession session = db.engine->session();
        auto records =
            find_records<CalculationParameter>(session, "owner_id = :o", {{"o", db.owner_id}});
        // A short result would look like a fast one, so the count is checked on each pass.
        if (records.size() != RECORDS) state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(records);
    }
    state.SetItemsProcessed(state.iterations() * RECORDS);
}
BENCHMARK(BM_ReadParametersBack)->Unit(benchmark::kMillisecond);

// A request's pattern: a fresh session, a handful of short statements, the end.
void BM_ShortStatementsPerSession(benchmark::State& state) {
    Database db;
    const RecordId id = db.owner_id;
    for (auto _ : state) {
        DbSession session = db.engine->session();
        // This benchmark stores no parameters for the owner, so the counts come to 0 and the time
        // is that of running a statement, not of scanning rows.
        for (int i = 0; i < 5; ++i) {
            auto count = session.query_one(
                "SELECT COUNT(*) FROM zavovez_calculation_parameters WHERE owner_id = :o",
                {{"o", id}});
            benchmark::DoNotOptimize(count);
        }
        auto user = find_record<User>(session, id);
        if (!user) state.SkipWithError("user not found");
        benchmark::DoNotOptimize(user);
    }
    // Six items per iteration: the five counts and the one lookup by id.
    state.SetItemsProcessed(state.iterations() * 6);
}
BENCHMARK(BM_ShortStatementsPerSession)->Unit(benchmark::kMicrosecond);

}  // namespace
