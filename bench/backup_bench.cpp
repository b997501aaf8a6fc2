// Time to back up and to restore a desktop installation whose database is about 50 MB.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "app/core/backup/local_backups.h"
#include "app/core/crypto/digest.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/db/engine.h"
#include "app/core/db/schema.h"
#include "app/core/records/models.h"
#include "app/core/records/record_store.h"
#include "bench_temp.h"

namespace {

namespace fs = std::filesystem;
using namespace zelmo::core;

// A desktop installation in a temporary folder, filled once and used by both benchmarks. root is
// initialised from dir, so dir must stay declared before it.
struct Installation {
    zelmo::bench::BenchTempDir dir{"backup-bench"};
    fs::path root = dir.path();
    FixedEnvironment env;
    std::shared_ptr<Engine> engine;
    std::unique_ptr<LocalBackups> backups;
    std::string archive;

    Installation() {
        env.set("ZELMO_MODE", "desktop").set("ZELMO_DATA_DIR", root.string());
        const auto dirs = ensure_app_data_dirs(env);
        // The data key belongs to this installation's environment, so the environment is filled
        // first.
        install_data_key(data_key_text(data_key_sources(env)));
        DatabaseSettings settings;
        settings.raw_database_url = settings.database_url =
            "sqlite:///" + (dirs.data / "zelmo.db").string();
        engine = Engine::create(settings);
        create_all_tables(*engine);
        // About 50 MB of enciphered-looking text (Base64 of random bytes compresses like tokens).
        DbSession session = engine->session();
        User owner;
        owner.username = "bench";
        save_record(session, owner);
        // 720 random bytes make 960 Base64 characters, and 51,200 rows of them give about 49 MB.
        for (int i = 0; i < 50 * 1024; ++i) {
            session.execute(
                "INSERT INTO zavovez_customers (owner_id, name_encrypted, notes_encrypted, "
                "is_active, created_at) "
                "VALUES (:owner, :name, :notes, 1, CURRENT_TIMESTAMP)",
                {{"owner", static_cast<std::int64_t>(owner.id)},
                 {"name", std::string("Kunde ") + std::to_string(i)},
                 {"notes", base64_encode(random_bytes(720))}});
        }
        // One commit for all rows: a transaction per row would make the set-up far slower.
        session.commit();
        session.close();
        backups = std::make_unique<LocalBackups>(env, engine);
    }
};

// Built on the first call and kept until the program ends. Both benchmarks call it before their
// timed loop, so filling the database is not measured.
Installation& installation() {
    static Installation shared;
    return shared;
}

void BM_CreateBackup(benchmark::State& state) {
    auto& inst = installation();
    state.counters["database_MB"] =
        static_cast<double>(fs::file_size(*inst.engine->sqlite_path())) / 1e6;
    for (auto _ : state) {
        const fs::path path = inst.backups->create_backup();
        // Reading the archive and deleting its file are kept out of the measured time. The bytes
        // of the last round stay in inst.archive for the restore benchmark.
        state.PauseTiming();
        std::ifstream in(path, std::ios::binary);
        inst.archive.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        fs::remove(path);
        state.ResumeTiming();
    }
    state.counters["archive_MB"] = static_cast<double>(inst.archive.size()) / 1e6;
}
// A fixed five rounds, instead of letting the library repeat until its minimum time is reached.
BENCHMARK(BM_CreateBackup)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RestoreBackup(benchmark::State& state) {
    auto& inst = installation();
    // The archive is empty when this benchmark is run alone through a filter; it is then made
    // here, before timing starts.
    if (inst.archive.empty()) {
        const fs::path path = inst.backups->create_backup();
        std::ifstream in(path, std::ios::binary);
        inst.archive.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        fs::remove(path);
    }
    for (auto _ : state) {
        // The restore runs every check of the upload again before it changes anything.
        benchmark::DoNotOptimize(inst.backups->restore_backup(inst.archive));
    }
}
// Each round restores the same archive, so the rounds do the same work and can be compared.
BENCHMARK(BM_RestoreBackup)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
