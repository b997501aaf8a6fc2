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
#include "desktop_backend.h"

using namespace zelmo::core;

namespace {

using Backend = zelmo::bench::DesktopBackend;

// 40 tier-priced articles and 10 directly priced parameters: 50 priced rows.
struct Creation : Backend {
    // The constructor extends this form with one field per saved row, so it names ids that exist
    // in this database.
    std::string form = "customer=Muster+AG&customer_email=info%40muster.ch&title=Schilder";
    Creation() : Backend("creation") {
        DbSession session = backend->engine->session(Intent::write);
        for (int i = 0; i < 40; ++i) {
            CalculationProduct article;
            article.owner_id = user.id;
            article.name = "Artikel " + std::to_string(i);
            // Article i costs 10 + i from 1 piece and 8 + i from 100. The form asks for 1 to 40
            // pieces, which stays below the second tier: article 5 is ordered 6 times at 15.00.
            article.tier_prices =
                nlohmann::ordered_json::array({{{"min_quantity", 1.0}, {"unit_price", 10.0 + i}},
                                               {{"min_quantity", 100.0}, {"unit_price", 8.0 + i}}});
            // Saving comes first because it gives the article the id that the field name needs.
            save_record(session, article);
            form += "&product_quantity_" + std::to_string(article.id) + "=" + std::to_string(i + 1);
        }
        for (int i = 0; i < 10; ++i) {
            CalculationParameter parameter;
            parameter.owner_id = user.id;
            parameter.name = "Arbeit " + std::to_string(i);
            parameter.parameter_type = "Arbeitszeit";
            parameter.color = "#336699";
            // The form's quantity of 2.5 lies between these two points, so the price has to be
            // worked out from the curve instead of read off a point.
            parameter.points = {{.x_value = 0, .y_value = 90}, {.x_value = 10, .y_value = 80}};
            save_record(session, parameter);
            form += "&quantity_" + std::to_string(parameter.id) + "=2.5";
        }
        form +=
            "&calculation_product_name=Montage&global_adjustment_kind=discount"
            "&global_adjustment_mode=percent&global_adjustment_value=5";
        // The rows must be committed before the first request, which reads them through a session
        // of its own.
        session.commit();
    }
};

void BM_CreateQuoteFiftyRows(benchmark::State& state) {
    // Built on the first call, ahead of the loop, so the setup is not timed. Being static, it
    // would also serve repeated runs, with the quotes of earlier runs still stored.
    static Creation bench;
    for (auto _ : state) {
        Response response = bench.serve("POST", "/quotes", bench.form);
        // Success answers with a redirect to the next page. Checking for 303 keeps a form returned
        // with an error from being timed as a creation.
        if (response.status != 303) state.SkipWithError("creation failed");
        benchmark::DoNotOptimize(response);
    }
}
// Every creation first snapshots the owner's quote list into the change history, so the
// time grows with the quotes already stored: a fixed count keeps runs comparable.
BENCHMARK(BM_CreateQuoteFiftyRows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

// 10,000 quotes of three positions each.
struct List : Backend {
    // Writes the quotes as records, without the request frame, in one transaction, which spares a
    // commit per quote.
    List() : Backend("list") {
        DbSession session = backend->engine->session(Intent::write);
        for (int i = 0; i < 10000; ++i) {
            Quote quote;
            quote.owner_id = user.id;
            char number[32];
            // Padded to four digits: the first number is OFF-2026-0001, and the last,
            // OFF-2026-10000, grows to 14 characters and still fits the buffer.
            std::snprintf(number, sizeof number, "OFF-2026-%04d", i + 1);
            quote.number = number;
            // 300 names share the 10,000 quotes, 33 or 34 each. Apart from case, the search text
            // "kunde 7" occurs in the names 7 and 70 to 79, which is 374 quotes.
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
    // Google Benchmark calls this function several times, for both arguments and while it settles
    // the iteration count. The static keeps the 10,000 quotes from being written again.
    static List bench;
    for (auto _ : state) {
        // Argument 0 asks for the plain list and 1 for the search, so the two results show what
        // filtering costs.
        Response response = bench.serve("GET", state.range(0) ? "/quotes?q=kunde%207" : "/quotes");
        if (response.status != 200) state.SkipWithError("list failed");
        benchmark::DoNotOptimize(response);
    }
}
BENCHMARK(BM_QuoteList)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
