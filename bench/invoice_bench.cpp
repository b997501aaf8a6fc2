// The invoice PDF of 2 pages (one body page with 10 positions, the QR bill page),
// warm, a hit of the PDF cache, and a hit through the whole request frame and router.
//   invoice_bench                 Google Benchmark runs
//   invoice_bench warm <n>        median milliseconds of n renders after a first one
//   invoice_bench cold            milliseconds of the first render of the process
//   invoice_bench payments <n>... median milliseconds of one payment posted through the
//                                 router on an invoice that holds n payments (SQLite)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/assembly/backend_application.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/records/document_options.h"
#include "app/core/records/record_store.h"
#include "app/rendering/cache/pdf_cache.h"
#include "app/rendering/images/logo.h"
#include "app/rendering/pdf/documents.h"
#include "bench_temp.h"
#include "string_body.h"

namespace {

using Json = nlohmann::ordered_json;
using namespace zelmo;

// The bank_iban entry decides between the two render benchmarks: the one without a bill erases
// just this key.
core::PdfSettings bench_settings() {
    core::PdfSettings s;
    s.id = 1;
    s.document_options = Json{{"provider_name", "Druckerei Muster AG"},
                              {"provider_address", "Bahnhofstrasse 12\n8001 Zürich"},
                              {"bank_iban", "CH44 3199 9123 0008 8901 2"},
                              {"bank_creditor_name", "Druckerei Muster AG"},
                              {"bank_creditor_address", "Bahnhofstrasse 12\n8001 Zürich"}};
    return s;
}

core::Invoice bench_invoice() {
    core::Invoice invoice;
    invoice.id = 42;
    invoice.owner_id = 1;
    invoice.number = "RE-2026-0042";
    invoice.customer = "Bäckerei Sonnenschein GmbH";
    Json items = Json::array();
    double total = 0;
    for (int i = 0; i < 10; ++i) {
        // Positions rise from 120.00 by 15.50 to 259.50, which makes the invoice total 1,897.50.
        // The total is summed here and stored beside the positions, so a changed price formula
        // carries through to both.
        const double line = 120.0 + i * 15.5;
        total += line;
        items.push_back({{"item_kind", "article"},
                         {"product_id", i + 1},
                         {"item_number", "A-" + std::to_string(100 + i)},
                         {"name", "Flyer A5, 4/4-farbig, Variante " + std::to_string(i + 1)},
                         {"description", "Aus Kalkulationsparametern erstellt."},
                         {"quantity", 500},
                         {"unit_label", "Stück"},
                         {"line_total", line}});
    }
    invoice.total = total;
    invoice.details = {{"items", items}, {"customer_address", "Seestrasse 4\n8800 Thalwil"}};
    return invoice;
}

void BM_InvoicePdfWithBill(benchmark::State& state) {
    const core::PdfSettings settings = bench_settings();
    const core::Invoice invoice = bench_invoice();
    // The first render happens outside the loop, so one-time costs of a first call stay out of the
    // timing.
    benchmark::DoNotOptimize(rendering::pdf::invoice_pdf(invoice, &settings));  // warm
    for (auto _ : state) {
        benchmark::DoNotOptimize(rendering::pdf::invoice_pdf(invoice, &settings));
    }
    state.counters["pages"] = 2;
}
BENCHMARK(BM_InvoicePdfWithBill)->Unit(benchmark::kMillisecond);

void BM_PdfCacheHit(benchmark::State& state) {
    rendering::cache::PdfBytesCache cache;
    const std::string bytes(60000, 'x');
    // The lookup runs against a populated cache: 95 other keys go in first, then the one looked
    // up, each with 60,000 bytes, about 5.8 MB together. The cache is local, so each run of the
    // benchmark starts from an empty one.
    for (int i = 0; i < 95; ++i) {
        cache.get_or_render(rendering::cache::pdf_cache_key("quote", 1, i, "s"),
                            [&] { return bytes; });
    }
    const std::string key = rendering::cache::pdf_cache_key("invoice", 1, 42, "s");
    cache.get_or_render(key, [&] { return bytes; });
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.get_or_render(key, [&] { return bytes; }));
    }
}
BENCHMARK(BM_PdfCacheHit)->Unit(benchmark::kMicrosecond);

// Serves one GET in-process with an empty body and hands back the whole response; checking the
// status is left to the caller.
core::Response get(const core::Application& app, const std::string& path) {
    core::Request request;
    request.method = "GET";
    request.path = path;
    request.headers = {{"Host", "127.0.0.1"}};
    bench::StringBody body;
    return app.serve(request, body);
}

// The assembled desktop backend in `dir`, started, its local user made by a first request
// to `first`.
struct DesktopBackend {
    // The order matters: the environment is filled before the key sources are read from it, the
    // key is installed before the backend is assembled, and startup runs before the first request.
    // HOME and the data folder both point into dir, so each backend works on its own data.
    DesktopBackend(const std::filesystem::path& dir, const std::string& first) {
        env.set("HOME", dir.string());
        env.set("ZELMO_DATA_DIR", (dir / "daten").string());
        env.set("ZELMO_MODE", "desktop");
        core::install_data_key(core::data_key_text(core::data_key_sources(env)));
        backend = assemble_backend(env, [](const std::filesystem::path&) { return true; });
        backend->app->run_startup();
        get(*backend->app, first);  // the local user
    }
    // Lets callers write backend->engine and backend->app as if they held the BackendApplication
    // itself.
    BackendApplication* operator->() const { return backend.get(); }

    // Members are destroyed in reverse order, so env has to stay declared above backend.
    core::FixedEnvironment env;  // outlives the application
    std::unique_ptr<BackendApplication> backend;
};

// The assembled desktop backend in a temporary data folder, the invoice stored; every
// request after the first is served from the cache: frame, router, the document query,
// the key's digest and the answer.
void BM_InvoicePdfCacheHitThroughRouter(benchmark::State& state) {
    namespace fs = std::filesystem;
    // Declared before the backend, so that the session, then the backend and last the folder are
    // destroyed.
    const zelmo::bench::BenchTempDir temp("invoice-bench");
    const fs::path& dir = temp.path();
    {
        // The invoice named in this path is not stored yet. The answer is ignored, as the request
        // is made only for the user it creates, which the lookup below takes with at(0); at(0)
        // throws if there is none.
        const DesktopBackend backend(dir, "/invoices/1/pdf");
        {
            auto db = backend->engine->session();
            core::Invoice invoice = bench_invoice();
            // The fixed id 42 is cleared so that the record is saved as a new one. The path below
            // reads invoice.id after save_record, so it has to be built after the save.
            invoice.id = 0;
            invoice.owner_id = core::find_records<core::User>(db).at(0).id;
            invoice.details["due_date"] = "2099-12-31";
            core::save_record(db, invoice);
            core::PdfSettings settings = bench_settings();
            settings.id = 0;
            settings.owner_id = invoice.owner_id;
            core::save_record(db, settings);
            // The records are committed before the first request, which has to find them.
            db.commit();
            const std::string path = "/invoices/" + std::to_string(invoice.id) + "/pdf";
            // The counter belongs to the process-wide cache and may already stand above zero, so
            // only the difference counts. It is read before the untimed request that fills the
            // cache.
            const std::size_t renders = rendering::cache::pdf_bytes_cache().renders();
            // An error set before the loop makes the loop run no iterations, so a failed answer is
            // not timed.
            if (get(*backend->app, path).status != 200) state.SkipWithError("no PDF");
            for (auto _ : state) {
                benchmark::DoNotOptimize(get(*backend->app, path));
            }
            // Exactly one render is expected, the one of the untimed request: a count of 3 before
            // must be 4 now. A higher count means that a timed request rendered again.
            if (rendering::cache::pdf_bytes_cache().renders() != renders + 1)
                state.SkipWithError("the hits rendered");
        }
    }
}
BENCHMARK(BM_InvoicePdfCacheHitThroughRouter)->Unit(benchmark::kMicrosecond);

// One payment through the whole request frame: form, lock, summary, history entry, the
// invoice written again, commit. The invoice holds `held` payments beforehand.
double payment_ms(std::size_t held) {
    namespace fs = std::filesystem;
    const zelmo::bench::BenchTempDir temp("invoice-payments");
    const fs::path& dir = temp.path();
    const DesktopBackend backend(dir, "/invoices/1");
    core::Invoice invoice = bench_invoice();
    {
        // The block ends the session before the posts start writing to the same database.
        auto db = backend->engine->session();
        invoice.id = 0;
        invoice.owner_id = core::find_records<core::User>(db).at(0).id;
        invoice.total = 900'000'000'000.0;  // never paid off here
        // The list is built in full and stored with the invoice in one save, so preparing many
        // payments does not go through the router.
        Json payments = Json::array();
        for (std::size_t i = 0; i < held; ++i)
            payments.push_back(
                {{"id", i + 1}, {"date", "2026-03-02"}, {"amount", 12.35}, {"note", ""}});
        invoice.details["payments"] = std::move(payments);
        invoice.details["due_date"] = "2099-12-31";
        core::save_record(db, invoice);
        db.commit();
    }
    const std::string form = "amount=12.35&payment_date=2026-03-05&note=Bank";
    // Request and body are built before the clock starts and the status is checked after it stops,
    // so the time covers serve alone. The lambda reads invoice.id, which is set by the save above.
    auto post = [&] {
        core::Request request;
        request.method = "POST";
        request.path = "/invoices/" + std::to_string(invoice.id) + "/payments";
        request.headers = {{"Host", "127.0.0.1"},
                           {"Origin", "http://127.0.0.1"},
                           {"Content-Type", "application/x-www-form-urlencoded"},
                           {"Content-Length", std::to_string(form.size())}};
        bench::StringBody body(form);
        const auto start = std::chrono::steady_clock::now();
        const int status = backend->app->serve(request, body).status;
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        // A redirect with 303 is the answer to an accepted payment. Anything else ends the process
        // with code 1, so no median is printed from refused posts.
        if (status != 303) {
            std::fprintf(stderr, "payment answered %d\n", status);
            std::exit(1);
        }
        return ms;
    };
    // One untimed post takes the first-request costs. Every post adds a payment, so with held =
    // 100 the timed ones find 101 to 121 on the invoice.
    post();
    std::vector<double> ms;
    for (int i = 0; i < 21; ++i) ms.push_back(post());
    std::sort(ms.begin(), ms.end());
    // With 21 sorted values, index 10 is the true middle: ten lie below it and ten above.
    return ms[ms.size() / 2];
}

}  // namespace

namespace {
void BM_InvoicePdfWithoutBill(benchmark::State& state) {
    zelmo::core::PdfSettings settings = bench_settings();
    // Settings are taken as a non-const copy for this erase; invoice and loop match the benchmark
    // with the bill, so the two results can be compared.
    settings.document_options.erase("bank_iban");
    const zelmo::core::Invoice invoice = bench_invoice();
    benchmark::DoNotOptimize(zelmo::rendering::pdf::invoice_pdf(invoice, &settings));
    for (auto _ : state) {
        benchmark::DoNotOptimize(zelmo::rendering::pdf::invoice_pdf(invoice, &settings));
    }
}
BENCHMARK(BM_InvoicePdfWithoutBill)->Unit(benchmark::kMillisecond);
}  // namespace

int main(int argc, char** argv) {
    using zelmo::core::Invoice;
    // The own modes are handled before Google Benchmark sees the arguments, and each returns from
    // its branch.
    if (argc >= 2 && (std::strcmp(argv[1], "warm") == 0 || std::strcmp(argv[1], "cold") == 0)) {
        // Done before any clock starts, so the cold figure does not include it.
        zelmo::rendering::images::init_image_library();
        const auto settings = bench_settings();
        const Invoice invoice = bench_invoice();
        auto render_ms = [&] {
            const auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(zelmo::rendering::pdf::invoice_pdf(invoice, &settings));
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                             start)
                .count();
        };
        if (std::strcmp(argv[1], "cold") == 0) {
            // Nothing may render before this call, or the figure would no longer be that of a
            // first render. The 2 is fixed text in the output and is not measured.
            std::printf("%.3f 2\n", render_ms());
            return 0;
        }
        // Without a number 50 renders are timed. Text that atoi reads as 0, or a negative number,
        // becomes 1, so the vector is never empty when the median is taken.
        const int n = argc >= 3 ? std::max(1, std::atoi(argv[2])) : 50;
        render_ms();
        std::vector<double> ms;
        for (int i = 0; i < n; ++i) ms.push_back(render_ms());
        std::sort(ms.begin(), ms.end());
        // For an even n this is the upper of the two middle values: with 50 renders, index 25, the
        // 26th smallest.
        std::printf("%.3f\n", ms[ms.size() / 2]);
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "payments") == 0) {
        for (int i = 2; i < argc; ++i) {
            // Clamped before the cast, because a negative number would turn into a huge
            // std::size_t. "-5" is measured as 0 held payments.
            const auto held = static_cast<std::size_t>(std::max(0, std::atoi(argv[i])));
            // Each count gets its own folder, backend and invoice, so payments posted for one do
            // not add to the next.
            std::printf("%zu %.3f\n", held, payment_ms(held));
        }
        return 0;
    }
    // Also reached by "payments" without a count, since that mode needs at least three arguments.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
