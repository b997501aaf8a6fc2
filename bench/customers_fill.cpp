// Fills a desktop data folder with customers for bench/customers_http.sh (after the
// first-run setup, COUNT customers through the record services), or writes a customer
// exchange file of COUNT new names for its import runs.
//
//   customers_fill DATA_DIR COUNT
//   customers_fill --file FILE COUNT [PREFIX]
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "app/assembly/backend_application.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/platform/runtime.h"
#include "app/core/records/record_store.h"
#include "app/core/web/form_data.h"
#include "desktop_backend.h"

using namespace zelmo::core;

namespace {

// Names of the kind a print shop keeps: company, town, a running number.
std::string name_of(const std::string& prefix, std::size_t i) {
    static const char* const towns[] = {"Zürich",     "Bern", "Luzern", "Basel",
                                        "St. Gallen", "Chur", "Thun",   "Biel"};
    // The running number keeps names apart when towns repeat: 1 and 9 both give Bern, as "Kunde 1
    // Bern" and "Kunde 9 Bern".
    return prefix + " " + std::to_string(i) + " " + towns[i % 8];
}

// A stream that fails stays failed and ignores further writes, so a file that cannot be opened is
// noticed by the one check at the end, which gives exit code 1.
int write_file(const std::filesystem::path& file, std::size_t count, const std::string& prefix) {
    std::ofstream out(file, std::ios::binary);
    // The comma goes before each entry but the first: prefix K and count 2 give K0 and K1 with one
    // comma between them, and count 0 gives an empty array.
    out << "{\"format\": \"zelmo_zavovez_customers\", \"version\": 1, \"customers\": [";
    // Short entries: 250,000 of them in 4.6 MB.
    for (std::size_t i = 0; i < count; ++i)
        out << (i == 0 ? "" : ",") << "{\"name\":\"" << prefix << i << "\"}";
    out << "]}";
    return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // This mode needs no backend and returns before one is assembled.
    if (argc >= 4 && std::string(argv[1]) == "--file")
        return write_file(argv[2], std::stoul(argv[3]), argc > 4 ? argv[4] : "K");
    if (argc != 3) {
        std::cerr << "usage: customers_fill DATA_DIR COUNT | --file FILE COUNT [PREFIX]\n";
        return 2;
    }
    const std::filesystem::path data = argv[1];
    const std::size_t count = std::stoul(argv[2]);
    FixedEnvironment env;
    env.set("HOME", data.parent_path().string());
    env.set("ZELMO_DATA_DIR", data.string());
    env.set("ZELMO_MODE", "desktop");
    // The key is worked out from the same env that the backend gets, and is installed before
    // assembly and startup.
    install_data_key(data_key_text(data_key_sources(env)));
    auto backend = zelmo::assemble_backend(env, [](const std::filesystem::path&) { return true; });
    backend->app->run_startup();

    // The first-run form is posted straight to the application. Content-Length is written by hand:
    // "company_name=Muster+AG" has 22 bytes, so another company name needs another number.
    Request request;
    request.method = "POST";
    request.path = "/setup";
    request.headers = {{"Host", "127.0.0.1"},
                       {"Origin", "http://127.0.0.1"},
                       {"Content-Type", "application/x-www-form-urlencoded"},
                       {"Content-Length", "22"}};
    zelmo::bench::StringBody setup("company_name=Muster+AG");
    // Only a status of 400 or more counts as failure, so a redirect after the form passes.
    if (backend->app->serve(request, setup).status >= 400) {
        std::cerr << "the first-run setup failed\n";
        return 1;
    }
    DbSession session = backend->engine->session(Intent::write);
    // The first user owns all the customers; at(0) throws if there is none.
    const User user = find_records<User>(session).at(0);
    std::vector<Customer> batch;
    for (std::size_t i = 0; i < count; ++i) {
        Customer customer;
        customer.owner_id = user.id;
        customer.name = name_of("Kunde", i);
        customer.email = "kunde" + std::to_string(i) + "@beispiel.ch";
        customer.address = "Bahnhofstrasse " + std::to_string(i % 200 + 1) + "\n8001 Zürich";
        customer.phone = "+41 44 000 00 00";
        batch.push_back(std::move(customer));
        // Flushes full batches and the last partial one: 2,500 customers go in as 1,000, 1,000 and
        // 500. With a count of 0 the loop never runs.
        if (batch.size() == 1000 || i + 1 == count) {
            insert_records(session, batch);
            batch.clear();
        }
    }
    // One commit for the whole run, so the customers appear together or not at all.
    session.commit();
    return 0;
}
