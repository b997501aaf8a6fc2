// Quote creation through the whole request frame (origin check, session, router, handler)
// with 50 priced rows, and the quote list over 10,000 quotes, both on an SQLite file of
// the desktop edition. No network: requests go straight to Application::serve.
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/assembly/backend_application.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/platform/runtime.h"
#include "app/core/records/record_store.h"
#include "app/core/web/form_data.h"
#include "bench_temp.h"

using namespace zelmo::core;

namespace {

constexpr int PORT = 8000;

// A body held in memory, as the transport would hand it over.
class StringBody final : public BodySource {
  public:
    explicit StringBody(std::string body) : body_(std::move(body)) {}
    bool has_body() const override { return !body_.empty(); }
    std::optional<std::uint64_t> content_length() const override { return body_.size(); }
    bool is_multipart() const override { return false; }
    bool read(const DataSink& on_data) override { return body_.empty() || on_data(body_); }
    bool read_multipart(const std::function<bool(const Part&)>&, const DataSink&) override {
        return false;
    }

  private:
    std::string body_;
};

struct Backend {
    zelmo::bench::BenchTempDir temp;
    std::filesystem::path dir = temp.path();
    FixedEnvironment env;
    std::unique_ptr<zelmo::BackendApplication> backend;
    User user;

    explicit Backend(const std::string& name) : temp("quote-bench-" + name) {
        env.set("HOME", dir.string());
        env.set("ZELMO_DATA_DIR", (dir / "daten").string());
        env.set("ZELMO_MODE", "desktop");
        install_data_key(data_key_text(data_key_sources(env)));
        backend = zelmo::assemble_backend(env, [](const std::filesystem::path&) { return true; });
        backend->app->run_startup();
        backend->app->set_port(PORT);
        if (serve("GET", "/quotes").status != 200) throw std::runtime_error("no quote list");
        DbSession session = backend->engine->session();
        user = find_records<User>(session).at(0);
    }
    ~Backend() { backend.reset(); }

    Response serve(const std::string& method, const std::string& path, std::string body = {}) {
        Request request;
        request.method = method;
        const auto query = path.find('?');
        request.path = path.substr(0, query);
        if (query != std::string::npos) request.raw_query = path.substr(query + 1);
        request.query = parse_urlencoded(request.raw_query);
        request.headers = {{"Host", "127.0.0.1:" + std::to_string(PORT)},
                           {"Origin", "http://127.0.0.1:" + std::to_string(PORT)}};
        if (!body.empty()) {
            request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
            request.headers.emplace_back("Content-Length", std::to_string(body.size()));
        }
        StringBody source(std::move(body));
        return backend->app->serve(request, source);
    }
};

// 40 tier-priced articles and 10 directly priced parameters: 50 priced rows.
struct Creation : Backend {
    std::string form = "customer=Muster+AG&customer_email=info%40muster.ch&title=Schilder";
    Creation() : Backend("creation") {
        DbSession session = backend->engine->session(Intent::write);
        for (int i = 0; i < 40; ++i) {
            CalculationProduct article;
            article.owner_id = user.id;
            article.name = "Artikel " + std::to_string(i);
            article.tier_prices =
                nlohmann::ordered_json::array({{{"min_quantity", 1.0}, {"unit_price", 10.0 + i}},
                                               {{"min_quantity", 100.0}, {"unit_price", 8.0 + i}}});
            save_record(session, article);
            form += "&product_quantity_" + std::to_string(article.id) + "=" + std::to_string(i + 1);
        }
        for (int i = 0; i < 10; ++i) {
            CalculationParameter parameter;
            parameter.owner_id = user.id;
            parameter.name = "Arbeit " + std::to_string(i);
            parameter.parameter_type = "Arbeitszeit";
            parameter.color = "#336699";
            parameter.points = {{.x_value = 0, .y_value = 90}, {.x_value = 10, .y_value = 80}};
            save_record(session, parameter);
            form += "&quantity_" + std::to_string(parameter.id) + "=2.5";
        }
        form +=
            "&calculation_product_name=Montage&global_adjustment_kind=discount"
            "&global_adjustment_mode=percent&global_adjustment_value=5";
        session.commit();
    }
};

void BM_CreateQuoteFiftyRows(benchmark::State& state) {
    static Creation bench;
    for (auto _ : state) {
        Response response = bench.serve("POST", "/quotes", bench.form);
        if (response.status != 303) state.SkipWithError("creation failed");
        benchmark::DoNotOptimize(response);
    }
}
// Every creation first snapshots the owner's quote list into the change history, so the
// time grows with the quotes already stored: a fixed count keeps runs comparable.
BENCHMARK(BM_CreateQuoteFiftyRows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

// 10,000 quotes of three positions each.
struct List : Backend {
    List() : Backend("list") {
        DbSession session = backend->engine->session(Intent::write);
        for (int i = 0; i < 10000; ++i) {
            Quote quote;
            quote.owner_id = user.id;
            char number[32];
            std::snprintf(number, sizeof number, "OFF-2026-%04d", i + 1);
            quote.number = number;
            quote.customer = "Kunde " + std::to_string(i % 300);
            quote.title = "Schilder " + std::to_string(i);
            quote.total = 1234.5 + i;
            for (int row = 0; row < 3; ++row)
                quote.items.push_back({{"item_kind", "article"},
                                       {"name", "Position " + std::to_string(row)},
                                       {"quantity", 2},
                                       {"unit_price", 100.0},
                                       {"line_total", 200.0}});
            quote.details = {{"subject", "Beschriftung"},
                             {"customer_email", "kunde" + std::to_string(i % 300) + "@muster.ch"},
                             {"customer_contact", "Frau Muster"},
                             {"valid_until", "2026-12-31"}};
            save_record(session, quote);
        }
        session.commit();
    }
};

void BM_QuoteList(benchmark::State& state) {
    static List bench;
    for (auto _ : state) {
        Response response = bench.serve("GET", state.range(0) ? "/quotes?q=kunde%207" : "/quotes");
        if (response.status != 200) state.SkipWithError("list failed");
        benchmark::DoNotOptimize(response);
    }
}
BENCHMARK(BM_QuoteList)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
