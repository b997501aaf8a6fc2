// The catalogue exchange on an SQLite file: 5,000 parameters with 20 curve points each and
// 2,000 articles with two parameter links each. Export writes the whole file; import reads
// back a file in which every tenth parameter has other points (rolled back after each run,
// so every run imports into the same state).
#include <filesystem>
#include <memory>

#include <benchmark/benchmark.h>

#include "app/calculation/catalogue/catalogue_exchange.h"
#include "app/calculation/pricing/formula_config.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/db/startup.h"
#include "app/core/records/record_store.h"
#include "app/core/values/json_text.h"
#include "bench_temp.h"

using namespace zelmo::core;
using namespace zelmo::calculation;
using json = nlohmann::ordered_json;

namespace {

constexpr int PARAMETERS = 5000;
constexpr int POINTS = 20;
constexpr int ARTICLES = 2000;

// dir comes first because file is built from it; it is also destroyed last, after engine has been
// released.
struct Catalogue {
    zelmo::bench::BenchTempDir dir{"exchange-bench"};
    std::filesystem::path file = dir / "bench.db";
    DatabaseSettings settings;
    std::shared_ptr<Engine> engine;
    User user;
    std::string changed_file;

    Catalogue() {
        install_data_key("exchange benchmark key");
        settings.raw_database_url = settings.database_url = "sqlite:///" + file.string();
        engine = Engine::create(settings);
        StartupSettings startup;
        startup.desktop_mode = false;
        startup_event(*engine, settings, startup);
        DbSession session = engine->session(Intent::write);
        user.username = "bench";
        user.password_hash = "x";
        save_record(session, user);
        std::vector<RecordId> ids;
        for (int i = 0; i < PARAMETERS; ++i) {
            CalculationParameter p;
            p.owner_id = user.id;
            p.name = "Parameter " + std::to_string(i);
            // Every third parameter, from 0 on, is "Arbeitszeit", the others "Material"; the 25
            // categories hold 200 parameters each.
            p.parameter_type = i % 3 ? "Material" : "Arbeitszeit";
            p.category = "Kategorie " + std::to_string(i % 25);
            p.color = "#285f8f";
            p.formula_config = clean_formula_config("direct");
            // x runs from 0 to 190 and y from 5 to 71.5.
            for (int k = 0; k < POINTS; ++k)
                p.points.push_back(CurvePoint{.x_value = k * 10.0, .y_value = 5.0 + k * 3.5});
            save_record(session, p);
            // The articles link to parameters by id, which is known only after the save.
            ids.push_back(p.id);
        }
        for (int i = 0; i < ARTICLES; ++i) {
            CalculationProduct a;
            a.owner_id = user.id;
            a.name = "Artikel " + std::to_string(i);
            a.item_number = "A-" + std::to_string(i);
            a.tier_prices = json::array({{{"min_quantity", 1.0}, {"unit_price", 12.5}}});
            // Article 1 links parameters 1 and 7; article 800 links 800 and 600, as 5,600 wraps at
            // 5,000. Article 0 names parameter 0 in both links.
            a.parameter_links = {
                CalculationProductParameter{.parameter_id = ids[i % PARAMETERS]},
                CalculationProductParameter{.parameter_id = ids[(i * 7) % PARAMETERS]}};
            save_record(session, a);
        }
        // The export runs in the session that wrote the records, so it sees them before the
        // commit.
        json payload = *parse_json(catalog_export_text(session, user));
        // Entries 0, 10, 20 and so on get a new y in their first point, 500 of 5,000, so the
        // import meets changed and unchanged parameters.
        for (std::size_t i = 0; i < payload["parameters"].size(); i += 10)
            payload["parameters"][i]["points"][0]["y"] = 99.0;
        // Kept as text, so each import run also pays for decoding the file.
        changed_file = write_json(payload, {.indent = 2});
        session.commit();
    }
};

Catalogue& catalogue() {
    static Catalogue instance;
    return instance;
}

// The session is opened inside the timed loop. The counter reports the size of the last export,
// which helps to relate time to file size.
void BM_ExportCatalogue(benchmark::State& state) {
    auto& c = catalogue();
    std::size_t bytes = 0;
    for (auto _ : state) {
        DbSession session = c.engine->session();
        const std::string text = catalog_export_text(session, c.user);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["file_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ExportCatalogue)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ImportCatalogue(benchmark::State& state) {
    auto& c = catalogue();
    for (auto _ : state) {
        DbSession session = c.engine->session(Intent::write);
        import_catalog_payload(session, c.user, decode_catalog_upload(c.changed_file));
        state.PauseTiming();
        // Undone while the clock is stopped, so the time covers opening the session, decoding and
        // importing, but neither the rollback nor a commit.
        session.rollback();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ImportCatalogue)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
