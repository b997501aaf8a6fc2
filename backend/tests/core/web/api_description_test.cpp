/*
 * Starts a whole backend on a temporary SQLite database and reads its /openapi.json over HTTP. One
 * test walks the route table of the same running app, looks up every listed route in the
 * description and then compares the counts, so a route too few or too many fails. The other
 * compares three complete operations with literal JSON text. Both parse into ordered_json, which
 * keeps the keys in the order the server wrote them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/assembly/api_description.h"
#include "support/backend_server.h"

namespace zelmo::core::testing {
namespace {

using json = nlohmann::ordered_json;

// Route methods are upper-case while the description keys its operations in lower case, so "GET"
// is looked up as "get". The cast to unsigned char is needed because std::tolower is undefined for
// negative char values.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

class ApiDescription : public ::testing::Test {
  protected:
    // Declared before the server because members are built in this order and destroyed in reverse:
    // the folder must exist when the database path is formed and must outlast the server that uses
    // it.
    TempDir dir;
    BackendServer server{{{"DATABASE_URL", "sqlite:///" + (dir.path() / "web.db").string()},
                          {"SECRET_KEY", "api description test secret"},
                          {"DATA_ENCRYPTION_KEY", "api description test key"}}};
};

TEST_F(ApiDescription, ListsEveryRouteOfTheTableWithItsDeclaredInput) {
    auto res = server.client().Get("/openapi.json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    json description = json::parse(res->body);  // not const: a missing key reads as null
    std::size_t listed = 0;
    for (const auto& route : server.backend().app->routes().listing()) {
        if (route.position > 1000) continue;  // the description's own paths
        ++listed;
        // The contains checks come before the indexing below, since operator[] on a non-const json
        // inserts a missing key. The fatal assert on the path stops the test before such an
        // insertion could add a path to the description.
        ASSERT_TRUE(description["paths"].contains(route.path)) << route.path;
        EXPECT_TRUE(description["paths"][route.path].contains(lower(route.method)))
            << route.method << " " << route.path;
        EXPECT_EQ(description["paths"][route.path][lower(route.method)]["summary"], route.name);
    }
    // Nothing beyond the table (the description's own paths are not in it).
    std::size_t described = 0;
    // Each path maps to an object with one entry per method, so a path with both get and post adds
    // two, just as it takes up two rows in the table.
    for (auto& [path, methods] : description["paths"].items()) described += methods.size();
    EXPECT_EQ(described, listed);

    json callback = description["paths"]["/auth/callback"]["get"];
    // The key has to be absent altogether; an empty parameter list would fail here too.
    EXPECT_FALSE(callback.contains("parameters"));
    json backup = description["paths"]["/settings/backups/restore"]["post"];
    EXPECT_TRUE(backup["requestBody"]["content"].contains("multipart/form-data")) << backup;
    EXPECT_EQ(description["paths"]["/account/session.json"]["get"]["responses"]["200"]["content"],
              json({{"application/json", json::object()}}));
}

// Whole operations as the description writes them: path values, query values with their
// defaults, a form with its required fields, an upload and the answer of each.
TEST_F(ApiDescription, WritesEachOperationWhole) {
    auto res = server.client().Get("/openapi.json");
    ASSERT_TRUE(res);
    // Const, so indexing cannot insert anything. A lookup then requires that the key exists, which
    // is why the path is asserted before it is used below.
    const json paths = json::parse(res->body)["paths"];
    const struct {
        const char* path;
        const char* method;
        const char* operation;
    } cases[] = {
        {"/invoices", "get",
         R"({"operationId":"invoices_page_GET","summary":"invoices_page","parameters":[)"
         R"({"name":"q","in":"query","required":false,"schema":{"type":"string","default":""}},)"
         R"({"name":"page","in":"query","required":false,"schema":{"type":"integer","default":1}}],)"
         R"("responses":{"200":{"description":"Antwort","content":{"text/html":{}}}}})"},
        {"/settings/parameters/{parameter_id}/points/{point_id}", "post",
         R"({"operationId":"update_point_POST","summary":"update_point","parameters":[)"
         R"({"name":"parameter_id","in":"path","required":true,"schema":{"type":"integer"}},)"
         R"({"name":"point_id","in":"path","required":true,"schema":{"type":"integer"}}],)"
         R"("requestBody":{"content":{"application/x-www-form-urlencoded":{"schema":{)"
         R"("type":"object","properties":{"x_value":{"type":"number"},"y_value":{"type":"number"},)"
         R"("note":{"type":"string","default":""}},"required":["x_value","y_value"]}}}},)"
         R"("responses":{"303":{"description":"Weiterleitung"}}})"},
        {"/settings/backups/restore", "post",
         R"({"operationId":"restore_backup_route_POST","summary":"restore_backup_route",)"
         R"("requestBody":{"content":{"multipart/form-data":{"schema":{"type":"object",)"
         R"("properties":{"backup_file":{"type":"string","format":"binary"}},)"
         R"("required":["backup_file"]}}}},"responses":{"303":{"description":"Weiterleitung"}}})"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(paths.contains(c.path)) << c.path;
        // dump() without arguments writes compact JSON with no blanks or line breaks, so the
        // expected text has to match in key order and spacing as well as in content.
        EXPECT_EQ(paths[c.path][c.method].dump(), c.operation) << c.path;
    }
}

}  // namespace
}  // namespace zelmo::core::testing
