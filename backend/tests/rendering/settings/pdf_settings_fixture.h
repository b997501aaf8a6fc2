/*
 * Gives a test a running backend and a client for it. A test builds its request with form, appends
 * uploads with add_file, sends it with post, and then reads the effect straight from the database
 * through stored, history and owner. Those readers open a session of their own on every call, so
 * none is held while a request runs.
 */
#pragma once

// The web server and a client of the PDF settings page, with the form the page posts.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/core/records/document_options.h"
#include "app/core/records/models.h"
#include "app/core/records/record_store.h"
#include "app/rendering/qr_bill/address.h"
#include "rendering/pdf/pdf_tools.h"
#include "support/backend_server.h"

namespace zelmo::rendering::settings::pdf_settings_fixture {

using core::testing::BackendServer;
using Json = nlohmann::ordered_json;
using Fields = std::vector<std::pair<std::string, std::string>>;

inline httplib::MultipartFormDataItems form(const Fields& fields) {
    httplib::MultipartFormDataItems items;
    // The empty file name and content type make the part a plain text field.
    for (const auto& [name, value] : fields) items.push_back({name, value, "", ""});
    return items;
}

inline void add_file(httplib::MultipartFormDataItems& items, std::string field, std::string bytes,
                     std::string filename) {
    items.push_back(
        {std::move(field), std::move(bytes), std::move(filename), "application/octet-stream"});
}

class PdfSettingsPage : public ::testing::Test {
  protected:
    // EXPECT_EQ records a failure but goes on, so the default record keeps front() from running on
    // an empty list.
    core::PdfSettings stored() {
        auto session = server.db();
        auto all = core::find_records<core::PdfSettings>(session);
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? core::PdfSettings{} : all.front();
    }
    // The condition is true for every row; it only carries the ordering, so back() is the entry
    // with the highest id.
    std::vector<core::PricingHistory> history() {
        auto session = server.db();
        return core::find_records<core::PricingHistory>(session, "1 = 1 ORDER BY id");
    }
    core::RecordId owner() {
        auto session = server.db();
        return core::find_records<core::User>(session).front().id;
    }
    httplib::Result post(const std::string& path, const httplib::MultipartFormDataItems& items) {
        return client.Post(path, items);
    }

    BackendServer server;
    // Must stay below server: it is initialised from it and destroyed before it.
    httplib::Client client = server.same_origin_client();
};

}  // namespace zelmo::rendering::settings::pdf_settings_fixture
