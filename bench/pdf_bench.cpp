// Quote PDFs of 1 page (logo, header blocks, 10 positions with grid and shading,
// summary) and of several pages (120 positions), warm, cold and on 8 threads.
//   pdf_bench                      Google Benchmark runs (warm, threads)
//   pdf_bench cold <positions>     one render in a fresh process; prints milliseconds
//   pdf_bench warmed <positions>   the same after the server's font warm-up has run (its
//                                  own milliseconds first), as the first PDF request finds it
//   pdf_bench warm <positions> <n> [nologo]
//                                  median milliseconds of n renders after a first one
//   pdf_bench fixtures <folder>    writes logo.png and the two PDFs for the peer script
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/core/records/document_options.h"
#include "app/rendering/images/logo.h"
#include "app/rendering/pdf/documents.h"
#include "app/rendering/pdf/font_warmup.h"

namespace {

using Json = nlohmann::ordered_json;
using namespace zelmo;

// The calling thread's CPU time: the machine's other load does not count.
double thread_cpu_ms() {
    // CLOCK_THREAD_CPUTIME_ID counts the calling thread alone, so work that a render hands to
    // another thread would not show up in the result.
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    // Both parts become milliseconds before they are added: 2 s and 500,000 ns give 2000.5. main
    // subtracts two readings taken on the same thread.
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// 402 px wide: the width a 34 mm logo is embedded at, so no render shrinks it.
std::string logo_png() {
    const int width = 402;
    // At 34 mm wide, 107 px come to about 9 mm, which fits the 34 by 10 logo box that
    // bench_settings lays out.
    const int height = 107;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    // A new ARGB32 surface starts fully transparent, so the pixels that the disc and the bar leave
    // uncovered keep an alpha of zero and the PNG has a real alpha channel.
    cairo_set_source_rgb(cr, 0.1, 0.45, 0.3);
    cairo_arc(cr, 54, 54, 45, 0, 6.2832);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.08, 0.13, 0.11);
    cairo_rectangle(cr, 120, 30, 270, 47);
    cairo_fill(cr);
    // The context holds its own reference to the surface. Dropping it here leaves the surface
    // alive for the PNG writer below.
    cairo_destroy(cr);
    std::string png;
    // Cairo hands over the PNG in pieces, so the callback appends to the string passed as closure.
    // It captures nothing because the C interface takes a plain function pointer. The explicit
    // length keeps zero bytes in the data.
    cairo_surface_write_to_png_stream(
        surface,
        [](void* closure, const unsigned char* data, unsigned int length) {
            static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
            return CAIRO_STATUS_SUCCESS;
        },
        &png);
    cairo_surface_destroy(surface);
    return png;
}

// Starts from the application's default PDF layout and replaces the logo entry alone, so the other
// blocks stay where the defaults put them.
core::PdfSettings bench_settings() {
    core::PdfSettings s;
    s.id = 1;
    // The PNG is drawn and encoded on each call, which is why callers that measure renders alone
    // build the settings before their clock starts.
    s.logo_data = logo_png();
    Json layout = core::default_document_options()["pdf_layout"];
    layout["logo"] = {{"x", 158}, {"y", 8}, {"width", 34}, {"height", 10}};
    s.document_options = Json{{"provider_name", "Druckerei Muster AG"},
                              {"provider_address", "Bahnhofstrasse 12\n8001 Zürich"},
                              {"provider_phone", "044 123 45 67"},
                              {"provider_email", "info@druckerei-muster.ch"},
                              {"provider_website", ""},
                              {"classic_position_layout", false},
                              {"pdf_layout", layout}};
    return s;
}

// The result depends on the number of positions alone, so the benchmark runs, the one-shot modes
// and the fixtures all render the same quote for the same count.
core::Quote bench_quote(int positions) {
    core::Quote q;
    q.number = "OF-2026-0042";
    q.customer = "Bäckerei Sonnenschein GmbH";
    q.title = "Drucksachen Frühling";
    q.quantity = 500;
    // A fixed date keeps the rendered text the same on whatever day the benchmark runs.
    q.created_at = std::chrono::sys_days{std::chrono::year{2026} / 3 / 5};
    double total = 0;
    for (int n = 1; n <= positions; ++n) {
        // Line n costs n times 123.45, so amounts widen down the table. For 10 positions the total
        // is 123.45 * 55 = 6789.75, for 120 it is 896,247.
        const double line = 123.45 * n;
        total += line;
        // Numbering starts at 1, and each third position gets the longer brochure name: 3, 6 and 9
        // in the quote of 10.
        q.items.push_back({{"item_kind", "article"},
                           {"product_id", n},
                           {"item_number", "A-" + std::to_string(n)},
                           {"name", n % 3 == 0 ? "Broschüre A5, 16 Seiten" : "Flyer A4 beidseitig"},
                           {"quantity", 250 * n},
                           {"unit_label", "Stück"},
                           {"line_total", line}});
    }
    q.total = total;
    q.details = {{"subject", "Flyer und Broschüren für die Frühlingsaktion"},
                 {"customer_contact", "Frau R. Sonnenschein"},
                 {"customer_address", "Dorfstrasse 3\n3000 Bern"}};
    return q;
}

// Only the table and the summary: the peer page has no text sections.
core::PdfSettings page_settings() {
    core::PdfSettings s = bench_settings();
    for (const char* key :
         {"show_included", "show_excluded", "show_customer_requirements", "show_payment_terms",
          "show_delivery_terms", "show_terms", "show_acceptance", "show_valid_until"}) {
        // bench_settings sets none of these eight keys, so each assignment adds one and the result
        // does not rest on a default for it.
        s.document_options[key] = false;
    }
    return s;
}

// Counts page objects by searching the raw PDF bytes, so it finds pages whose dictionaries stand
// uncompressed in the file and returns 0 if there are none.
int page_count(const std::string& pdf) {
    int pages = 0;
    // The character after "/Page" keeps the page tree's "/Type /Pages" out of the count. The step
    // of one moves past the match just found, or find would return it again.
    for (std::size_t at = 0; (at = pdf.find("/Type /Page\n", at)) != std::string::npos; ++at)
        ++pages;
    // The spelling with a space is tried when the one with a line break found nothing, so the two
    // counts are not mixed.
    if (pages == 0) {
        for (std::size_t at = 0; (at = pdf.find("/Type /Page ", at)) != std::string::npos; ++at) {
            ++pages;
        }
    }
    return pages;
}

// Shared body of both benchmarks. Settings and quote are ready before the loop, which leaves their
// cost out of the timing.
void render(benchmark::State& state, int positions) {
    // Built once, by whichever thread arrives first, while the others wait. After that the threads
    // read the same constant settings, but each has its own quote.
    static const core::PdfSettings settings = page_settings();
    const core::Quote quote = bench_quote(positions);
    int pages = 0;
    for (auto _ : state) {
        const std::string pdf = rendering::pdf::quote_pdf(quote, &settings);
        benchmark::DoNotOptimize(pdf.data());
        // Counting happens inside the timed loop, but once a count is found the later iterations
        // skip it.
        if (pages == 0) pages = page_count(pdf);
    }
    // An item is a page, so the reported rate is pages per second, summed over the threads.
    state.SetItemsProcessed(state.iterations() * pages);
    // Counters are summed over threads by default. Averaging makes eight threads rendering a
    // one-page quote report 1 instead of 8.
    state.counters["pages"] = benchmark::Counter(pages, benchmark::Counter::kAvgThreads);
}

void BM_Quote1Page(benchmark::State& state) { render(state, 10); }
void BM_Quote120Positions(benchmark::State& state) { render(state, 120); }

BENCHMARK(BM_Quote1Page)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Quote120Positions)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
// With several threads the rate has to rest on wall time to show the throughput of the eight
// together, hence UseRealTime.
BENCHMARK(BM_Quote1Page)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Quote120Positions)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The first argument selects a mode. The one-shot modes return before Google Benchmark is
// initialised, and whatever matches none of them falls through to it as its own flags.
int main(int argc, char** argv) {
    zelmo::rendering::images::init_image_library();
    // The first render's milliseconds; "warmed" runs the server's font warm-up first and
    // prints its milliseconds, then the render's wall and CPU milliseconds.
    const bool warmed = argc >= 3 && std::strcmp(argv[1], "warmed") == 0;
    if (warmed || (argc >= 3 && std::strcmp(argv[1], "cold") == 0)) {
        const auto begin = std::chrono::steady_clock::now();
        // The join waits for the warm-up to end, so it does not overlap the render and its time is
        // exactly start - begin.
        if (warmed) rendering::pdf::start_font_warmup().join();
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = thread_cpu_ms();
        // Settings, logo PNG and quote are built after the clocks start, so both figures cover
        // them as well as quote_pdf.
        const core::PdfSettings settings = page_settings();
        const std::string pdf =
            rendering::pdf::quote_pdf(bench_quote(std::atoi(argv[2])), &settings);
        const double cpu = thread_cpu_ms() - cpu_start;
        const auto end = std::chrono::steady_clock::now();
        const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
        // Pages are counted after both clocks have stopped. A script reading the output finds four
        // columns for "warmed" and two for "cold".
        if (warmed)
            std::printf("%.3f %.3f %.3f %d\n", ms(start - begin), ms(end - start), cpu,
                        page_count(pdf));
        else
            std::printf("%.3f %d\n", ms(end - start), page_count(pdf));
        return 0;
    }
    if (argc >= 4 && std::strcmp(argv[1], "warm") == 0) {
        core::PdfSettings settings = page_settings();
        if (argc >= 5 && std::strcmp(argv[4], "nologo") == 0) settings.logo_data.clear();
        const core::Quote quote = bench_quote(std::atoi(argv[2]));
        // This render goes untimed, so what the first one sets up in the process does not weigh on
        // the samples.
        rendering::pdf::quote_pdf(quote, &settings);
        std::vector<double> times;
        for (int i = 0; i < std::atoi(argv[3]); ++i) {
            const auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(rendering::pdf::quote_pdf(quote, &settings).size());
            times.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
        }
        std::sort(times.begin(), times.end());
        // The middle of the sorted times: the third of 5 samples, and for an even count the upper
        // of the two middle ones, so the third of 4.
        std::printf("%.3f\n", times[times.size() / 2]);
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "fixtures") == 0) {
        const std::filesystem::path dir = argv[2];
        // An output stream does not create folders, so the target has to exist before the first
        // file is opened.
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "logo.png", std::ios::binary) << logo_png();
        const core::PdfSettings settings = page_settings();
        std::ofstream(dir / "quote-10.pdf", std::ios::binary)
            << rendering::pdf::quote_pdf(bench_quote(10), &settings);
        std::ofstream(dir / "quote-120.pdf", std::ios::binary)
            << rendering::pdf::quote_pdf(bench_quote(120), &settings);
        return 0;
    }
    // The benchmarks were registered during static initialisation. Initialize takes the flags it
    // knows out of argv before they run.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
