// Fills a desktop data folder with the page benchmarks' data through the record services
// (the first-run setup, then 10,000 parameters of 20 points and 10,000 quotes), for
// bench/pages_http.sh, which then starts zelmo_backend on it. Writes the body of the
// calculate preview to the given file.
//
//   pages_fill DATA_DIR PREVIEW_BODY_FILE
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "app/assembly/backend_application.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/platform/runtime.h"
#include "app/core/records/record_store.h"
#include "app/core/web/form_data.h"
#include "desktop_backend.h"
#include "pages_data.h"

using namespace zelmo::core;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: pages_fill DATA_DIR PREVIEW_BODY_FILE\n";
        return 2;
    }
    const std::filesystem::path data = argv[1];
    FixedEnvironment env;
    env.set("HOME", data.parent_path().string());
    env.set("ZELMO_DATA_DIR", data.string());
    env.set("ZELMO_MODE", "desktop");
    install_data_key(data_key_text(data_key_sources(env)));
    auto backend = zelmo::assemble_backend(env, [](const std::filesystem::path&) { return true; });
    backend->app->run_startup();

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
    DbSession session = backend->engine->session(Intent::write);
    const User user = find_records<User>(session).at(0);
    const std::string body = zelmo::bench::fill_page_data(session, user);
    session.commit();
    std::ofstream(argv[2]) << body;
    return 0;
}
