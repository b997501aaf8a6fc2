// "A year of a print shop": the change history under a year of ordinary use in the
// desktop edition. Filled through the services and the quote route: 500 parameters of
// 20 curve points, 2,000 customers, 5,000 quotes of 10 positions (POST /quotes, each
// with its history entry), 4,000 invoices with 6,000 payments, 3,000 catalogue changes
// and 200 PDF-settings saves, each change after its history entry. Then: one quote
// creation at the server, the history page, the area restore of the quotes, the size
// of the database and of its backup, and the restore of that backup.
//
// ZELMO_YEAR_SCALE (default 1) scales every count, e.g. 0.1 for a tenth of a year.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/assembly/backend_application.h"
#include "app/calculation/history/history_writers.h"
#include "app/calculation/history/scoped_snapshots.h"
#include "app/calculation/pricing/formula_config.h"
#include "app/core/backup/local_backups.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/platform/runtime.h"
#include "app/core/records/record_store.h"
#include "app/core/web/form_data.h"
#include "app/core/web/page_helpers.h"
#include "desktop_backend.h"

using namespace zelmo::core;
using namespace zelmo::calculation;
using json = nlohmann::ordered_json;

namespace {

// Never gives less than 1: at scale 0.1, 500 becomes 50, while at 0.001, 200 becomes 0 and is
// raised to 1. A text that is not a number reads as 0, so each count is then 1.
int scaled(int count) {
    const char* text = std::getenv("ZELMO_YEAR_SCALE");
    const double scale = text ? std::atof(text) : 1.0;
    return std::max(1, static_cast<int>(count * scale));
}

// Adds the shop's data to the backend. add_parameters must run before post_quote and year, since
// it builds the quote form and fills the list of ids that the catalogue changes pick from.
struct Shop : zelmo::bench::DesktopBackend {
    std::string quote_form;
    std::vector<RecordId> parameters;
    int quotes = 0;
    // Total fill time by kind of work, added up by timed().
    std::map<std::string, double> seconds;

    explicit Shop(const std::string& name) : DesktopBackend(name) {}

    // 10 parameters priced on the quote form: a quote of 10 positions.
    void add_parameters(int count, int points) {
        DbSession session = backend->engine->session(Intent::write);
        for (int i = 0; i < count; ++i) {
            CalculationParameter p;
            p.owner_id = user.id;
            p.name = "Parameter " + std::to_string(i);
            p.parameter_type = i % 2 ? "Material" : "Arbeitszeit";
            p.category = "Kategorie " + std::to_string(i % 12);
            p.color = "#336699";
            // As the parameter pages store it.
            p.formula_config = clean_formula_config("direct");
            // x rises from 0 in steps of 10 while y falls from 100 by 1, so with 20 points the
            // last is 190 and 81.
            for (int k = 0; k < points; ++k)
                p.points.push_back({.x_value = 10.0 * k, .y_value = 100.0 - k, .note = "Stufe"});
            save_record(session, p);
            parameters.push_back(p.id);
        }
        // Committed before a quote is posted, so that the request, which does not use this
        // session, finds the parameters.
        session.commit();
        // The body is already URL-encoded, with + for a space and %40 for @. The first parameter
        // gets quantity 2, the tenth 11; with fewer than ten parameters the quote has fewer
        // positions.
        quote_form = "customer=Muster+AG&customer_email=info%40muster.ch&title=Flyer";
        for (int i = 0; i < 10 && i < count; ++i)
            quote_form +=
                "&quantity_" + std::to_string(parameters[i]) + "=" + std::to_string(i + 2);
    }

    // Expects the redirect (303) that follows a created quote. Any other status throws, so a
    // failing request cannot pass as a fast one.
    void post_quote() {
        if (serve("POST", "/quotes", quote_form).status != 303)
            throw std::runtime_error("quote not created");
        ++quotes;
    }

    // Median wall time and median CPU time of the serving thread (the request runs on
    // it; the difference is mostly waiting for the disk at each commit).
    std::pair<double, double> post_quote_ms(int samples) {
        // samples must be at least 1, as the middle element is read from both lists. With 15
        // samples that is index 7, with seven values on each side, so a single slow commit does
        // not shift the result.
        std::vector<double> ms, cpu;
        for (int i = 0; i < samples; ++i) {
            const double cpu_start = thread_cpu_ms();
            const auto start = std::chrono::steady_clock::now();
            post_quote();
            ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
            cpu.push_back(thread_cpu_ms() - cpu_start);
        }
        std::sort(ms.begin(), ms.end());
        std::sort(cpu.begin(), cpu.end());
        return {ms[ms.size() / 2], cpu[cpu.size() / 2]};
    }

    // Counts the calling thread alone, so it fits only work done on that thread. 1 s and
    // 500,000,000 ns give 1,500 ms.
    static double thread_cpu_ms() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
    }

    template <class F>
    void timed(const std::string& what, F&& f) {
        const auto start = std::chrono::steady_clock::now();
        f();
        // Added rather than assigned: the same label is timed thousands of times during the fill.
        seconds[what] +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    // The rest of the year, through the services, each change after its entry.
    void year() {
        const int customers = scaled(2000), quotes_total = scaled(5000), invoices = scaled(4000),
                  payments = scaled(6000), catalogue = scaled(3000), pdf_saves = scaled(200);
        std::vector<RecordId> invoice_ids;
        auto& engine = *backend->engine;
        // The quotes set the pace and the other changes are spread evenly between them, so the
        // history grows as a mixture and not in blocks of one kind.
        for (int q = 0; q < quotes_total; ++q) {
            // Compares the shares by multiplying instead of dividing, so nothing is lost to
            // rounding. With 2,000 customers for 5,000 quotes, one is written at q = 0, none at q
            // = 1 and the next at q = 2; after the last quote exactly 2,000 exist. The products
            // grow with the square of the scale; the largest at scale 1 is 30 million, well within
            // int.
            while (customers_written * quotes_total < customers * (q + 1)) {
                timed("customers", [&] {
                    DbSession session = engine.session(Intent::write);
                    Customer customer;
                    customer.owner_id = user.id;
                    customer.name = "Kunde " + std::to_string(customers_written);
                    // The entry is made before the customer is saved, and one commit stores both.
                    create_pricing_history_snapshot(
                        session, user, "Vor Kunde erstellen: " + customer.name, "customers");
                    save_record(session, customer);
                    session.commit();
                });
                ++customers_written;
            }
            timed("quotes", [&] { post_quote(); });
            // At most one invoice per quote. 4,000 for 5,000 quotes means four in every five: q =
            // 0, 2, 3 and 4 make one, q = 1 does not, as 4,000 / 5,000 rounds down to 0 with one
            // invoice already there.
            if (invoice_ids.size() < static_cast<std::size_t>(invoices) &&
                q * invoices / quotes_total >= static_cast<int>(invoice_ids.size()))
                timed("invoices", [&] {
                    DbSession session = engine.session(Intent::write);
                    create_pricing_history_snapshot(
                        session, user, "Vor Rechnung aus Offerte erstellen: " + std::to_string(q),
                        "invoices");
                    Invoice invoice;
                    invoice.owner_id = user.id;
                    invoice.number = "RE-2026-" + std::to_string(invoice_ids.size() + 1);
                    invoice.total = 1234.5;
                    // Starts as an empty array, to which the payments below are appended.
                    invoice.details = {{"payments", json::array()}};
                    save_record(session, invoice);
                    session.commit();
                    invoice_ids.push_back(invoice.id);
                });
            // 6,000 payments for 5,000 quotes are 1.2 each: q = 0 writes two, q = 1 one. The first
            // quote always brings an invoice, so the check for an empty list holds nothing back
            // after it.
            while (payments_written * quotes_total < payments * (q + 1) && !invoice_ids.empty()) {
                timed("payments", [&] {
                    DbSession session = engine.session(Intent::write);
                    // Goes round the invoices that exist so far. The result is a copy, which has
                    // to be saved again below.
                    auto invoice = *find_record<Invoice>(
                        session, invoice_ids[static_cast<std::size_t>(payments_written) %
                                             invoice_ids.size()]);
                    HistoryDocument document;
                    // Points at the local copy while it still lacks the new payment, so the entry
                    // is made from the earlier state.
                    document.invoice = &invoice;
                    create_document_history_snapshot(session, user,
                                                     "Vor Zahlung erfassen: " + invoice.number,
                                                     "invoice", document);
                    invoice.details["payments"].push_back({{"amount", 100.0}});
                    save_record(session, invoice);
                    session.commit();
                });
                ++payments_written;
            }
            while (catalogue_written * quotes_total < catalogue * (q + 1)) {
                timed("catalogue", [&] {
                    DbSession session = engine.session(Intent::write);
                    create_pricing_history_snapshot(session, user, "Vor Kategorie umbenennen",
                                                    "parameters");
                    // Change 523 takes parameter 23 and point 3. As 500 is a multiple of 20, a
                    // parameter has the same point raised each time; over 3,000 changes that is
                    // six times by 1.
                    auto p = *find_record<CalculationParameter>(
                        session, parameters[static_cast<std::size_t>(catalogue_written) %
                                            parameters.size()]);
                    p.points[static_cast<std::size_t>(catalogue_written) % p.points.size()]
                        .y_value += 1.0;
                    save_record(session, p);
                    session.commit();
                });
                ++catalogue_written;
            }
            while (pdf_written * quotes_total < pdf_saves * (q + 1)) {
                timed("pdf_settings", [&] {
                    DbSession session = engine.session(Intent::write);
                    auto settings = pdf_settings_for(session, user);
                    create_pdf_settings_history_snapshot(session, user, "Vor PDF-Layout speichern",
                                                         settings);
                    // Cycles through 9, 10 and 11, so two saves in a row always differ.
                    settings.body_size = 9.0 + pdf_written % 3;
                    save_record(session, settings);
                    session.commit();
                });
                ++pdf_written;
            }
        }
    }

    // Progress of year(), never reset: a second call on the same Shop would add quotes and
    // invoices, but find these four targets already reached.
    int customers_written = 0, payments_written = 0, catalogue_written = 0, pdf_written = 0;
};

double megabytes(std::uintmax_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// One round is the whole story in order: fill, measure, a year of use, measure again, then page,
// restore and backup on the grown database. The results are the counters, since the round's own
// time includes the filling.
void BM_YearOfAPrintShop(benchmark::State& state) {
    for (auto _ : state) {
        Shop shop("year");
        shop.add_parameters(scaled(500), 20);
        // Ten quotes come first, so the early samples are quotes 11 to 25 and the very first
        // requests are left out.
        for (int i = 0; i < 10; ++i) shop.post_quote();
        const auto [at_ten, cpu_at_ten] = shop.post_quote_ms(15);
        shop.year();
        const auto [at_year, cpu_at_year] = shop.post_quote_ms(15);

        std::vector<double> page;
        for (int i = 0; i < 9; ++i) {
            const auto start = std::chrono::steady_clock::now();
            // SkipWithError marks the run as failed but does not leave the function; the steps
            // below still run.
            if (shop.serve("GET", "/settings/history").status != 200)
                state.SkipWithError("history page");
            page.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
        }
        // Sorted for the median: of nine times, index 4.
        std::sort(page.begin(), page.end());

        // The area restore of the quotes: the newest quote entry.
        RecordId quote_entry = 0;
        {
            // The block closes this reading session before the restore begins.
            DbSession session = shop.backend->engine->session();
            // Highest id first, so the first match is the newest. The 15 quotes posted last put
            // such entries near the top, well within the 200 read; without a match the id stays 0.
            for (const auto& entry : find_records<PricingHistory>(
                     session, "owner_id = :o ORDER BY id DESC LIMIT 200", {{"o", shop.user.id}}))
                if (entry.label == "Vor Offerte erstellen") {
                    quote_entry = entry.id;
                    break;
                }
        }
        const auto restore_start = std::chrono::steady_clock::now();
        if (shop.serve("POST",
                       "/settings/history/" + std::to_string(quote_entry) + "/restore/quotes")
                .status != 303)
            state.SkipWithError("area restore");
        const double restore_ms = std::chrono::duration<double, std::milli>(
                                      std::chrono::steady_clock::now() - restore_start)
                                      .count();

        // The folder "daten" is the data directory set by DesktopBackend. The size is that of the
        // database file alone, taken after the area restore.
        const auto database = shop.dir / "daten" / "data" / "zelmo.db";
        const double database_mb = megabytes(std::filesystem::file_size(database));
        const auto archive = shop.backend->backups->create_backup();
        const double backup_mb = megabytes(std::filesystem::file_size(archive));
        // The archive is read into memory before the clock starts, so reading it from disk is not
        // part of the restore time.
        std::ifstream in(archive, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        const auto restore_backup_start = std::chrono::steady_clock::now();
        shop.backend->backups->restore_backup(bytes.str());
        const double backup_restore_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - restore_backup_start)
                .count();
        // Shows that the application still answers on the restored database.
        if (shop.serve("GET", "/settings/history").status != 200)
            state.SkipWithError("history page after the backup restore");

        state.counters["quotes"] = shop.quotes;
        state.counters["post_quote_ms_at_10"] = at_ten;
        state.counters["post_quote_ms_at_year"] = at_year;
        // 1.0 means a quote costs the same after a year as at the start; 8 ms growing to 12 ms
        // gives 1.5.
        state.counters["post_quote_ratio"] = at_year / at_ten;
        state.counters["post_quote_cpu_ms_at_10"] = cpu_at_ten;
        state.counters["post_quote_cpu_ms_at_year"] = cpu_at_year;
        state.counters["post_quote_cpu_ratio"] = cpu_at_year / cpu_at_ten;
        state.counters["history_page_ms"] = page[page.size() / 2];
        state.counters["area_restore_quotes_ms"] = restore_ms;
        state.counters["database_mb"] = database_mb;
        state.counters["backup_mb"] = backup_mb;
        state.counters["backup_restore_s"] = backup_restore_s;
        for (const auto& [what, s] : shop.seconds) state.counters["fill_s_" + what] = s;
    }
}
// A single iteration, because each one fills a whole year. Real time is used so that waiting for
// the disk counts.
BENCHMARK(BM_YearOfAPrintShop)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
