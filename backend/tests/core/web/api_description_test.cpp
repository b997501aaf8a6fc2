#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/assembly/api_description.h"
#include "support/backend_server.h"

namespace zelmo::core::testing {
namespace {

using json = nlohmann::ordered_json;

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

TEST(ApiDescription, ListsEveryRouteOfTheTableWithItsDeclaredInput) {
    TempDir dir;
    BackendServer server({{"DATABASE_URL", "sqlite:///" + (dir.path() / "web.db").string()},
                          {"SECRET_KEY", "api description test secret"},
                          {"DATA_ENCRYPTION_KEY", "api description test key"}});
    auto res = server.client().Get("/openapi.json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    json description = json::parse(res->body);  // not const: a missing key reads as null
    std::size_t listed = 0;
    for (const auto& route : server.backend().app->routes().listing()) {
        if (route.position > 1000) continue;  // the description's own paths
        ++listed;
        ASSERT_TRUE(description["paths"].contains(route.path)) << route.path;
        EXPECT_TRUE(description["paths"][route.path].contains(lower(route.method)))
            << route.method << " " << route.path;
        EXPECT_EQ(description["paths"][route.path][lower(route.method)]["summary"], route.name);
    }
    // Nothing beyond the table (the description's own paths are not in it).
    std::size_t described = 0;
    for (auto& [path, methods] : description["paths"].items()) described += methods.size();
    EXPECT_EQ(described, listed);

    json callback = description["paths"]["/auth/callback"]["get"];
    EXPECT_FALSE(callback.contains("parameters"));
    json backup = description["paths"]["/settings/backups/restore"]["post"];
    EXPECT_TRUE(backup["requestBody"]["content"].contains("multipart/form-data")) << backup;
    EXPECT_EQ(description["paths"]["/account/session.json"]["get"]["responses"]["200"]["content"],
              json({{"application/json", json::object()}}));
}

}  // namespace
}  // namespace zelmo::core::testing
