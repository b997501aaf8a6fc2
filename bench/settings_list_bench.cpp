// The parameter list /settings over 10,000 calculation parameters of one user, served by the
// assembled application (router, frame, index, template) without the transport: page 1 of
// the whole list and page 1 of a search with a category filter. Only the shown page's
// parameters are read and deciphered; the list filters the per-user index.
#include <filesystem>
#include <memory>

#include <benchmark/benchmark.h>

#include "app/assembly/backend_application.h"
#include "app/calculation/catalogue/parameter_index.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/platform/runtime.h"
#include "app/core/records/record_store.h"
#include "app/core/web/form_data.h"
#include "bench_temp.h"
#include "string_body.h"

using namespace zelmo::core;

namespace {

constexpr int PARAMETERS = 10000;

// Members are destroyed in reverse order, so the temporary folder outlives the environment and the
// backend that use it.
struct SettingsBackend {
    zelmo::bench::BenchTempDir temp{"settings-list-bench"};
    std::filesystem::path dir = temp.path();
    FixedEnvironment env;
    std::unique_ptr<zelmo::BackendApplication> backend;

    SettingsBackend() {
        // These settings must be complete before the key sources are read and the backend is
        // assembled, as both take them from env.
        env.set("HOME", dir.string());
        env.set("ZELMO_DATA_DIR", (dir / "daten").string());
        env.set("ZELMO_MODE", "desktop");
        install_data_key(data_key_text(data_key_sources(env)));
        backend = zelmo::assemble_backend(env, [](const std::filesystem::path&) { return true; });
        backend->app->run_startup();
        get("/settings");  // the local user and its standard parameters
        DbSession session = backend->engine->session(Intent::write);
        const auto users = find_records<User>(session);
        const char* words[] = {"Blech", "Papier", "Türschild", "Schraube", "Karton",
                               "Folie", "Lack",   "Montage",   "Druck",    "Zuschnitt"};
        for (int i = 0; i < PARAMETERS; ++i) {
            CalculationParameter p;
            p.owner_id = users.front().id;
            // The name repeats every 10 rows and the category every 25. "Schraube" and "Kategorie
            // 3" meet where i % 50 is 3, which gives the filtered page 200 matches.
            p.name = std::string(words[i % 10]) + " " + std::to_string(i);
            p.parameter_type = i % 3 ? "Material" : "Arbeitszeit";
            p.category = "Kategorie " + std::to_string(i % 25);
            p.color = "#285f8f";
            CurvePoint a, b;
            a.x_value = 1;
            a.y_value = 10;
            b.x_value = 100;
            b.y_value = 400;
            p.points = {a, b};
            save_record(session, p);
        }
        session.commit();
        // The first request may have left an index without the new rows. It is dropped after the
        // commit, so the next request builds one that holds them, outside the timing.
        zelmo::calculation::reset_parameter_index_state();
        get("/settings");  // builds the index
    }
    // Index threads are waited for while the backend still exists. Releasing it first could take
    // the database away from a thread at work.
    ~SettingsBackend() {
        zelmo::calculation::wait_for_parameter_index_threads();
        backend.reset();
    }

    // Does the part of the transport: "/settings?page=101" is split at the question mark into the
    // path and the query text, which is then parsed. Without a question mark the whole target is
    // the path and the query stays empty.
    Response get(const std::string& target) {
        Request request;
        request.method = "GET";
        const auto question = target.find('?');
        request.path = target.substr(0, question);
        if (question != std::string::npos) request.raw_query = target.substr(question + 1);
        request.query = parse_urlencoded(request.raw_query);
        request.headers = {{"Host", "127.0.0.1"}};
        zelmo::bench::StringBody body;
        return backend->app->serve(request, body);
    }
};

// Built on first use and shared by the four benchmarks, so the 10,000 parameters are written once.
// Callers fetch it ahead of their loop, which keeps the setup out of the figures.
SettingsBackend& settings_backend() {
    static SettingsBackend instance;
    return instance;
}

void serve_page(benchmark::State& state, const std::string& target) {
    auto& backend = settings_backend();
    std::size_t bytes = 0;
    for (auto _ : state) {
        Response response = backend.get(target);
        if (response.status != 200) {
            // The loop is left at once, so an error page does not count as a fast answer.
            state.SkipWithError("the page did not answer 200");
            return;
        }
        bytes = response.body.size();
        benchmark::DoNotOptimize(response.body.data());
    }
    // The size of the last page served, to show whether two runs compare pages of the same length.
    state.counters["page_bytes"] = static_cast<double>(bytes);
}

void BM_SettingsFirstPage(benchmark::State& state) { serve_page(state, "/settings"); }
void BM_SettingsFilteredPage(benchmark::State& state) {
    // The plus sign decodes to a space, so the filter asks for "Kategorie 3".
    serve_page(state, "/settings?q=schraube&category=Kategorie+3&page=1");
}
// The 10,000 added parameters fill 100 pages of 100, and the user's standard parameters push the
// list on to page 101.
void BM_SettingsLastPage(benchmark::State& state) { serve_page(state, "/settings?page=101"); }

// The share of page 1 that reads and deciphers the 100 shown parameters with their points.
void BM_LoadShownParameters(benchmark::State& state) {
    auto& backend = settings_backend();
    DbSession session = backend.backend->engine->session();
    const auto users = find_records<User>(session);
    // The index is fetched before the loop, so the timing covers loading the rows by id and not
    // finding them.
    const auto index = zelmo::calculation::parameter_index(session, users.front());
    std::vector<RecordId> ids;
    // The first 100 index entries stand for one page of the list. The ids stay the same for each
    // iteration and are read through the one open session.
    for (std::size_t i = 0; i < 100; ++i) ids.push_back(index->summaries[i].id);
    for (auto _ : state) {
        auto rows = zelmo::calculation::parameter_rows_by_ids(session, users.front(), ids);
        benchmark::DoNotOptimize(rows.data());
    }
}

}  // namespace

BENCHMARK(BM_LoadShownParameters)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SettingsFirstPage)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SettingsFilteredPage)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SettingsLastPage)->Unit(benchmark::kMillisecond)->MinTime(2.0);
