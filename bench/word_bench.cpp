// The Word document of a quote of 120 positions with a logo, built anew each time
// as the Word routes do.
//   word_bench                     Google Benchmark runs
//   word_bench median <n>          median milliseconds of n builds after a first one
//   word_bench write <file.docx>   the document itself, for a look in LibreOffice
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/rendering/word/word_document.h"

namespace {

using Json = nlohmann::ordered_json;
using namespace zelmo;

// Cairo calls this with successive chunks of the PNG; closure is the std::string they are appended
// to, and reporting success makes Cairo go on.
cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// Draws one filled circle and encodes it as PNG in memory, so the benchmark needs no image file. A
// new ARGB32 surface starts fully transparent, and so does the area around the circle.
std::string logo_png() {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 402, 107);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0.1, 0.45, 0.3);
    // 6.2832 is just over two pi, which closes the circle; its lower edge at 54 + 45 = 99 stays
    // inside the height of 107.
    cairo_arc(cr, 54, 54, 45, 0, 6.2832);
    cairo_fill(cr);
    cairo_destroy(cr);
    std::string png;
    cairo_surface_write_to_png_stream(surface, append_png, &png);
    cairo_surface_destroy(surface);
    return png;
}

core::PdfSettings settings() {
    core::PdfSettings s;
    s.id = 1;
    s.logo_data = logo_png();
    s.document_options = Json{{"provider_name", "Druckerei Muster AG"},
                              {"provider_address", "Industriestrasse 4\n8000 Zürich"}};
    return s;
}

core::Quote quote(int positions) {
    core::Quote q;
    q.number = "OF-2026-0120";
    q.customer = "Beispiel GmbH";
    for (int i = 0; i < positions; ++i) {
        q.items.push_back({{"item_kind", "article"},
                           {"product_id", i + 1},
                           {"name", "Broschüre [b]A4[/b] Nr. " + std::to_string(i + 1)},
                           {"description", "Digitaldruck, 4/4-farbig"},
                           {"quantity", 250 + i},
                           {"unit_label", "Stk"},
                           {"line_total", 120.5 + i}});
        // Adds the same amount as the line_total above, so total and lines agree: 120 positions
        // add 120 * 120.5 + 7140 = 21600.
        q.total += 120.5 + i;
    }
    return q;
}

// Logo and quote are made before the loop and not timed. The conversion by quote_word_input is
// timed here, whereas the median mode does it once beforehand.
void BM_QuoteWord120(benchmark::State& state) {
    const auto s = settings();
    const auto q = quote(120);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            rendering::word::editable_word_document(rendering::word::quote_word_input(q, &s)));
    }
}
BENCHMARK(BM_QuoteWord120)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "write") == 0) {
        const auto s = settings();
        const auto q = quote(120);
        const std::string bytes =
            rendering::word::editable_word_document(rendering::word::quote_word_input(q, &s));
        std::FILE* out = std::fopen(argv[2], "wb");
        if (out == nullptr) return 1;
        // A short write counts as failure, but the file is still closed below; fclose flushes the
        // buffer and can itself report a full disk.
        const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
        return std::fclose(out) == 0 && written ? 0 : 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "median") == 0) {
        // atoi gives 0 for text that is no number; at least one run keeps ms from being empty when
        // the median is read.
        const int n = std::max(1, std::atoi(argv[2]));
        const auto s = settings();
        const auto q = quote(120);
        const auto input = rendering::word::quote_word_input(q, &s);
        rendering::word::editable_word_document(input);
        std::vector<double> ms;
        for (int i = 0; i < n; ++i) {
            const auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(rendering::word::editable_word_document(input));
            ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
        }
        std::sort(ms.begin(), ms.end());
        // With n = 5 this is index 2, the middle value; with n = 4 it is also index 2, the upper
        // of the two middle values.
        std::printf("%.2f\n", ms[ms.size() / 2]);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
