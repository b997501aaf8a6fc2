// The calculate page's work on an SQLite file, without HTTP: the preview's pricing of a
// source with 50 priced parameters (mixed methods and modes, 20 points each) and 3
// groups, and the page's pricing of the first list page over a catalogue of 10,000
// parameters (index filter, 100 parameters loaded and priced).
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/calculation/calculate/calculate_catalogue.h"
#include "app/calculation/calculate/calculate_source.h"
#include "app/calculation/catalogue/parameter_index.h"
#include "app/calculation/pricing/calculation_input.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/db/startup.h"
#include "app/core/records/record_store.h"
#include "bench_temp.h"

using namespace zelmo::core;
using namespace zelmo::calculation;
using json = nlohmann::ordered_json;

namespace {

constexpr int PRICED = 50;
constexpr int CATALOGUE = 10000;
constexpr int POINTS = 20;

// Members are set up in the order they are declared: file is built from dir, and on destruction
// engine lets go of the database before dir deletes the folder.
struct Database {
    zelmo::bench::BenchTempDir dir;
    std::filesystem::path file;
    DatabaseSettings settings;
    std::shared_ptr<Engine> engine;
    User user;
    json preview_source = json::object();

    // Fills the file once, in one write session. The key is installed before any record is
    // written, and both databases of this process use the same key text, so building the second
    // does not change the key under the first.
    explicit Database(int parameters, const char* name) : dir(name), file(dir / "bench.db") {
        install_data_key("calculate benchmark key");
        settings.raw_database_url = settings.database_url = "sqlite:///" + file.string();
        engine = Engine::create(settings);
        StartupSettings startup;
        startup.desktop_mode = false;
        startup_event(*engine, settings, startup);
        DbSession session = engine->session(Intent::write);
        user.username = "bench";
        user.password_hash = "x";
        // Saved ahead of the parameters because each of them takes user.id as its owner.
        save_record(session, user);
        const char* methods[] = {"linear",      "step_previous", "step_next", "nearest",
                                 "exponential", "logarithmic",   "power"};
        json groups = json::array();
        for (int i = 0; i < parameters; ++i) {
            CalculationParameter p;
            p.owner_id = user.id;
            p.name = "Parameter " + std::to_string(i);
            p.parameter_type = i % 2 ? "Material" : "Arbeitszeit";
            // Seven methods against two alternating types: as 7 is odd, each method meets both.
            // Parameter 0 is linear with "Arbeitszeit", parameter 7 linear with "Material".
            p.curve_method = methods[i % 7];
            p.color = "#336699";
            for (int k = 1; k <= POINTS; ++k) {
                CurvePoint point;
                // x runs from 10 to 200 and y from 54.5 to 140, so no point has a zero, for which
                // a logarithm is undefined.
                point.x_value = k * 10.0;
                point.y_value = 50.0 + k * 4.5;
                p.points.push_back(point);
            }
            save_record(session, p);
            // The id exists only after the save, and the form key is made from it. Quantities run
            // from 5 to 152, and the larger database also gets just the first 50.
            if (i < PRICED) {
                preview_source["quantity_" + std::to_string(p.id)] = std::to_string(5 + i * 3);
            }
            if (i < 3 * 10) {
                // Parameters 0, 10 and 20 each open a group, which must happen before
                // groups.back() is used. The 30 items get quantities 12 to 41.
                if (i % 10 == 0) groups.push_back({{"name", "Gruppe"}, {"items", json::array()}});
                groups.back()["items"].push_back({{"parameter_id", p.id}, {"quantity", 12 + i}});
            }
        }
        session.commit();
        preview_source["global_adjustment_kind"] = "discount";
        preview_source["global_adjustment_value"] = "10";
        // Copied once the adjustment is set, so both sources carry the same discount and differ
        // only in the groups, which go in as JSON text, not as a nested array.
        grouped_source = preview_source;
        grouped_source["calculation_duplicates_json"] = groups.dump();
    }

    // Although declared below the constructor, it is initialised before the constructor's body
    // assigns to it.
    json grouped_source;
};

// Built on the first call and kept for the process. The callers fetch it before their timed loop,
// so the filling is not measured.
Database& priced_database() {
    static Database instance(PRICED, "calculate-bench");
    return instance;
}

Database& large_database() {
    static Database instance(CATALOGUE, "calculate-bench-large");
    return instance;
}

// Session, article catalogue and input are made anew in each round, so their cost is part of the
// result.
void price(benchmark::State& state, const json& source, Database& db) {
    for (auto _ : state) {
        DbSession session = db.engine->session();
        ArticleCatalogue articles = article_catalogue(session, db.user);
        // The preview reads its input once, at the edge, as the route does.
        const CalculationInput input = read_calculation_input(source);
        auto priced =
            price_calculation_source(session, db.user, input, articles.articles, articles, "CHF");
        benchmark::DoNotOptimize(priced);
    }
}

void BM_PreviewFiftyParameters(benchmark::State& state) {
    price(state, priced_database().preview_source, priced_database());
}
BENCHMARK(BM_PreviewFiftyParameters)->Unit(benchmark::kMillisecond);

void BM_PreviewThreeGroups(benchmark::State& state) {
    price(state, priced_database().grouped_source, priced_database());
}
BENCHMARK(BM_PreviewThreeGroups)->Unit(benchmark::kMillisecond);

// The first list page of 10,000 parameters: index (fresh), filter, 100 loaded and priced.
void BM_PageOfTenThousand(benchmark::State& state) {
    // The index cache is built in a session of its own, closed before the timing starts.
    Database& db = large_database();
    {
        DbSession session = db.engine->session();
        build_parameter_index_cache(session, db.user);
    }
    for (auto _ : state) {
        DbSession session = db.engine->session();
        const auto index = parameter_index(session, db.user);
        const auto filtered = filter_parameter_index(*index, "", "", "", "calculation");
        std::vector<RecordId> page;
        // Takes at most 100 ids; a shorter filter result gives a shorter page.
        for (std::size_t i = 0; i < filtered.size() && i < 100; ++i) page.push_back(filtered[i].id);
        ArticleCatalogue articles = article_catalogue(session, db.user);
        // The input comes from an empty object, so no quantities are given, and the page's ids are
        // passed as the last argument, which the preview leaves out.
        auto priced =
            price_calculation_source(session, db.user, read_calculation_input(json::object()),
                                     articles.articles, articles, "CHF", page);
        benchmark::DoNotOptimize(priced);
    }
}
BENCHMARK(BM_PageOfTenThousand)->Unit(benchmark::kMillisecond);

}  // namespace
