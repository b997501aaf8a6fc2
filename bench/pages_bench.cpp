// The pages a user waits on, with a year of data, served by the assembled desktop
// application (router, frame, database, deciphering, template) without the transport:
// 10,000 parameters with 20 points each and 10,000 quotes of one user, filled through
// the record services. Each page at one thread and at 64 (requests/s shows whether it
// uses the cores), with the process's CPU time per request, beside the empty dashboard
// of a fresh installation; the decipher cache's hit rate after the run.
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/assembly/backend_application.h"
#include "app/calculation/catalogue/parameter_index.h"
#include "app/core/crypto/decipher_cache.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/platform/runtime.h"
#include "app/core/records/record_store.h"
#include "app/core/web/form_data.h"
#include "bench_temp.h"
#include "pages_data.h"
#include "string_body.h"

using namespace zelmo::core;
using json = nlohmann::ordered_json;

namespace {

struct PagesBackend {
    zelmo::bench::BenchTempDir temp;
    FixedEnvironment env;
    std::unique_ptr<zelmo::BackendApplication> backend;
    std::string preview_body;

    explicit PagesBackend(bool filled) : temp(filled ? "pages-bench" : "pages-bench-empty") {
        env.set("HOME", temp.path().string());
        env.set("ZELMO_DATA_DIR", (temp / "daten").string());
        env.set("ZELMO_MODE", "desktop");
        install_data_key(data_key_text(data_key_sources(env)));
        backend = zelmo::assemble_backend(env, [](const std::filesystem::path&) { return true; });
        backend->app->run_startup();
        // The first-run setup, which also makes the local user.
        if (serve("POST", "/setup", "company_name=Muster+AG", FORM).status >= 400)
            throw std::runtime_error("the first-run setup failed");
        if (filled) {
            fill();
            settle();
        }
    }

    void fill() {
        DbSession session = backend->engine->session(Intent::write);
        const User user = find_records<User>(session).at(0);
        preview_body = zelmo::bench::fill_page_data(session, user);
        session.commit();
    }

    // Each filled page served once and the index rebuilds it starts finished, so no
    // background work of the fill counts in the CPU time of the first benchmark.
    void settle() {
        for (const char* page : {"/settings", "/calculate", "/quotes", "/dashboard"})
            serve("GET", page);
        serve("POST", "/calculate/preview", preview_body);
        zelmo::calculation::wait_for_parameter_index_threads();
    }

    static constexpr const char* FORM = "application/x-www-form-urlencoded";

    Response serve(const std::string& method, const std::string& target, std::string body = {},
                   const char* content_type = "application/json") {
        Request request;
        request.method = method;
        const auto question = target.find('?');
        request.path = target.substr(0, question);
        if (question != std::string::npos) request.raw_query = target.substr(question + 1);
        request.query = parse_urlencoded(request.raw_query);
        request.headers = {{"Host", "127.0.0.1"}, {"Origin", "http://127.0.0.1"}};
        if (!body.empty()) {
            request.headers.emplace_back("Content-Type", content_type);
            request.headers.emplace_back("Content-Length", std::to_string(body.size()));
        }
        zelmo::bench::StringBody source(std::move(body));
        return backend->app->serve(request, source);
    }
};

PagesBackend& filled_backend() {
    static PagesBackend instance(true);
    return instance;
}

PagesBackend& empty_backend() {
    static PagesBackend instance(false);
    return instance;
}

void serve_page(benchmark::State& state, PagesBackend& backend, const std::string& method,
                const std::string& target, bool preview = false) {
    for (auto _ : state) {
        Response response = backend.serve(method, target, preview ? backend.preview_body : "");
        if (response.status != 200) {
            state.SkipWithError("the page did not answer 200");
            return;
        }
        benchmark::DoNotOptimize(response.body.data());
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        const DecipherCacheStats stats = decipher_cache_stats();
        if (stats.hits + stats.misses > 0)
            state.counters["cache_hit_rate"] =
                static_cast<double>(stats.hits) / static_cast<double>(stats.hits + stats.misses);
    }
}

void BM_EmptyDashboard(benchmark::State& state) {
    serve_page(state, empty_backend(), "GET", "/dashboard");
}
void BM_Settings(benchmark::State& state) {
    serve_page(state, filled_backend(), "GET", "/settings");
}
void BM_Calculate(benchmark::State& state) {
    serve_page(state, filled_backend(), "GET", "/calculate");
}
void BM_Preview(benchmark::State& state) {
    serve_page(state, filled_backend(), "POST", "/calculate/preview", true);
}
void BM_Quotes(benchmark::State& state) { serve_page(state, filled_backend(), "GET", "/quotes"); }
void BM_Dashboard(benchmark::State& state) {
    serve_page(state, filled_backend(), "GET", "/dashboard");
}

#define PAGE_BENCHMARK(name) \
    BENCHMARK(name)->Threads(1)->Threads(64)->UseRealTime()->MeasureProcessCPUTime()

PAGE_BENCHMARK(BM_EmptyDashboard);
PAGE_BENCHMARK(BM_Settings);
PAGE_BENCHMARK(BM_Calculate);
PAGE_BENCHMARK(BM_Preview);
PAGE_BENCHMARK(BM_Quotes);
PAGE_BENCHMARK(BM_Dashboard);

}  // namespace
