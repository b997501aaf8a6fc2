// The invoice PDF of 2 pages (one body page with 10 positions, the QR bill page),
// warm, and a hit of the PDF cache.
//   invoice_bench       Google Benchmark runs
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "app/core/records/document_options.h"
#include "app/rendering/cache/pdf_cache.h"
#include "app/rendering/pdf/documents.h"

namespace {

using Json = nlohmann::ordered_json;
using namespace zelmo;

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

}  // namespace

namespace {
void BM_InvoicePdfWithoutBill(benchmark::State& state) {
    zelmo::core::PdfSettings settings = bench_settings();
    settings.document_options.erase("bank_iban");
    const zelmo::core::Invoice invoice = bench_invoice();
    benchmark::DoNotOptimize(zelmo::rendering::pdf::invoice_pdf(invoice, &settings));
    for (auto _ : state) {
        benchmark::DoNotOptimize(zelmo::rendering::pdf::invoice_pdf(invoice, &settings));
    }
}
BENCHMARK(BM_InvoicePdfWithoutBill)->Unit(benchmark::kMillisecond);
}  // namespace
