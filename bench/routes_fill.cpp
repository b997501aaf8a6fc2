// Fills the database of the route walk (bench/routes_walk.sh) through the record services:
// QUOTES quotes, each with its work order, delivery note and invoice (items, a payment),
// and CUSTOMERS customers, for the first user. The settings come from the environment
// the walk gives it (the desktop edition's data folder, or the web edition's
// DATABASE_URL, DB_SCHEMA and keys); a desktop folder without a user gets the first-run
// setup first. Prints the ids the walk puts into the detail routes ("quote_id=7").
//
//   routes_fill QUOTES CUSTOMERS
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/assembly/backend_application.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/platform/runtime.h"
#include "app/core/records/record_store.h"
#include "string_body.h"

using namespace zelmo::core;
using json = nlohmann::ordered_json;

namespace {

constexpr std::size_t BATCH = 1000;

// Inserts the collected records together and empties the vector, so the caller can go on filling
// it and no record is inserted twice. An empty batch sends no statement, which lets main call it
// for the remainder without checking.
template <class R>
void flush(DbSession& session, std::vector<R>& batch) {
    if (batch.empty()) return;
    insert_records(session, batch);
    batch.clear();
}

// Returns the id of the owner's latest record of type R, or 0 if there is none.
template <class R>
RecordId newest_id(DbSession& session, RecordId owner) {
    // The condition text also carries the order and the limit, so a single row is read. The id
    // decides between records with the same creation time.
    const auto rows = find_records<R>(
        session, "owner_id = :o ORDER BY created_at DESC, id DESC LIMIT 1", {{"o", owner}});
    return rows.empty() ? 0 : rows.front().id;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: routes_fill QUOTES CUSTOMERS\n";
        return 2;
    }
    const int quotes = std::stoi(argv[1]);
    const int customers = std::stoi(argv[2]);
    const Environment& env = process_environment();
    // The key is installed before the backend is assembled and started, so it is there for
    // whatever startup reads or writes in enciphered columns.
    install_data_key(data_key_text(data_key_sources(env)));
    auto backend = zelmo::assemble_backend(env, [](const std::filesystem::path&) { return true; });
    backend->app->run_startup();
    bool has_user = false;
    {
        // The block closes this session before the setup request runs, which works with the
        // database through the application.
        DbSession session = backend->engine->session();
        has_user = !find_records<User>(session).empty();
    }
    if (!has_user) {
        // The setup goes through the application like a form sent by a browser. Host and Origin
        // name the same address for the origin check, and 22 is the exact length of the body
        // below.
        Request request;
        request.method = "POST";
        request.path = "/setup";
        request.headers = {{"Host", "127.0.0.1"},
                           {"Origin", "http://127.0.0.1"},
                           {"Content-Type", "application/x-www-form-urlencoded"},
                           {"Content-Length", "22"}};
        zelmo::bench::StringBody setup("company_name=Muster+AG");
        if (backend->app->serve(request, setup).status >= 400) {
            std::cerr << "the first-run setup failed\n";
            return 1;
        }
    }
    // Opened after the setup, so the new user is visible. The writes that follow share this one
    // transaction, and a failure before the commit at the end leaves none of them stored.
    DbSession session = backend->engine->session(Intent::write);
    // The condition is true for each row and is there to carry the ordering, so the user with the
    // lowest id is taken.
    const User user = find_records<User>(session, "1 = 1 ORDER BY id").at(0);
    static const char* const towns[] = {"Zürich",     "Bern", "Luzern", "Basel",
                                        "St. Gallen", "Chur", "Thun",   "Biel"};
    std::vector<Customer> people;
    for (int i = 0; i < customers; ++i) {
        Customer customer;
        customer.owner_id = user.id;
        customer.name = "Kunde " + std::to_string(i) + " " + towns[i % 8];
        customer.email = "kunde" + std::to_string(i) + "@beispiel.ch";
        customer.address = "Bahnhofstrasse " + std::to_string(i % 200 + 1) + "\n8001 Zürich";
        customer.phone = "+41 44 000 00 00";
        people.push_back(std::move(customer));
        // With 2,500 customers, 1,000 are written at i = 999 and again at i = 1999. The flush
        // after the loop writes the other 500.
        if (people.size() == BATCH) flush(session, people);
    }
    flush(session, people);

    // A year: the documents spread over 2026, newest last.
    const auto start = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};
    std::vector<Quote> quote_batch;
    std::vector<WorkOrder> order_batch;
    std::vector<DeliveryNote> note_batch;
    std::vector<Invoice> invoice_batch;
    for (int i = 0; i < quotes; ++i) {
        // 525,600 is the number of minutes in 365 days. Of 10,000 quotes, number 1 falls at 00:52
        // on 1 January and the last at 23:07 on 31 December. The LL suffix makes the product 64
        // bits wide, as an int would overflow from about 4,086 quotes on.
        const auto created = start + std::chrono::minutes(i * 525600LL / std::max(quotes, 1));
        // Quotes take the customers in turn. The lower bound of 1 keeps the modulus from dividing
        // by zero when CUSTOMERS is 0.
        const std::string customer =
            "Kunde " + std::to_string(i % std::max(customers, 1)) + " " + towns[i % 8];
        // The four documents of one pass share this suffix, which is how they refer to each other.
        // Starting at 10000 keeps it five digits long for up to 90,000 quotes, so numbers also
        // sort correctly as text.
        const std::string suffix = std::to_string(10000 + i);
        // The two line totals add up to 137.5, the base amount of the quote and invoice totals
        // below.
        const json items = json::array(
            {{{"name", "Flyer A5"}, {"quantity", 500}, {"unit_price", 0.25}, {"line_total", 125.0}},
             {{"name", "Versand"}, {"quantity", 1}, {"unit_price", 12.5}, {"line_total", 12.5}}});
        Quote quote;
        quote.owner_id = user.id;
        quote.number = "OF-2026-" + suffix;
        quote.customer = customer;
        quote.title = "Offerte " + std::to_string(i);
        quote.total = 137.5 + i % 50;
        quote.items = items;
        // Each third quote, starting with the first, stays a draft and the others are accepted.
        quote.status = i % 3 ? "Angenommen" : "Entwurf";
        quote.created_at = created;
        quote.details = {{"subject", "Druck Flyer"},
                         {"customer_email", "kunde" + std::to_string(i) + "@beispiel.ch"}};
        quote_batch.push_back(std::move(quote));
        WorkOrder order;
        order.owner_id = user.id;
        order.number = "AU-2026-" + suffix;
        order.customer = customer;
        order.title = "Offerte " + std::to_string(i);
        order.created_at = created;
        // The order refers to its quote by number, not by id, since the quote may still be waiting
        // in its batch without one.
        order.details = {{"quote_number", "OF-2026-" + suffix}, {"items", items}};
        order_batch.push_back(std::move(order));
        DeliveryNote note;
        note.owner_id = user.id;
        note.number = "LI-2026-" + suffix;
        note.customer = customer;
        note.title = "Offerte " + std::to_string(i);
        note.created_at = created;
        note.details = {{"quote_number", "OF-2026-" + suffix},
                        {"items", items},
                        {"quote_details", {{"customer_contact", "Frau Muster"}}}};
        note_batch.push_back(std::move(note));
        Invoice invoice;
        invoice.owner_id = user.id;
        invoice.number = "RE-2026-" + suffix;
        invoice.customer = customer;
        invoice.title = "Offerte " + std::to_string(i);
        invoice.total = 137.5 + i % 50;
        invoice.created_at = created;
        // The invoice names both the quote and the delivery note of the same pass and carries one
        // part payment of 50.
        invoice.details = {
            {"quote_number", "OF-2026-" + suffix},
            {"delivery_number", "LI-2026-" + suffix},
            {"items", items},
            {"payments",
             json::array(
                 {{{"id", 1}, {"date", "2026-06-30"}, {"amount", 50.0}, {"note", "Anzahlung"}}})}};
        invoice_batch.push_back(std::move(invoice));
        // Each pass adds one record to each of the four batches, so they fill in step and the size
        // of one stands for all. Clearing them together keeps memory use level for large counts.
        if (quote_batch.size() == BATCH) {
            flush(session, quote_batch);
            flush(session, order_batch);
            flush(session, note_batch);
            flush(session, invoice_batch);
        }
    }
    flush(session, quote_batch);
    flush(session, order_batch);
    flush(session, note_batch);
    flush(session, invoice_batch);
    // The queries run in the writing session and therefore see its uncommitted rows. This program
    // adds no calculation parameters itself, so parameter_id is that of one already stored, or 0.
    std::cout << "quote_id=" << newest_id<Quote>(session, user.id) << "\n"
              << "order_id=" << newest_id<WorkOrder>(session, user.id) << "\n"
              << "note_id=" << newest_id<DeliveryNote>(session, user.id) << "\n"
              << "invoice_id=" << newest_id<Invoice>(session, user.id) << "\n"
              << "customer_id=" << newest_id<Customer>(session, user.id) << "\n"
              << "parameter_id=" << newest_id<CalculationParameter>(session, user.id) << "\n";
    session.commit();
    return 0;
}
