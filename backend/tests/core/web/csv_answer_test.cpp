/*
 * Registers a route that answers with a small CSV table and reads the response as raw bytes, so
 * that headers, byte order mark, quoting and line ends are checked exactly as sent.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/core/web/page_helpers.h"
#include "support/frame_server.h"

namespace zelmo::core::testing {
namespace {

TEST(CsvAnswer, BytesOnTheWire) {
    ResourceFolder resources;
    ApplicationOptions options;
    options.resource_dir = resources.path();
    options.route_registrars.push_back([](RouteTable& routes) {
        routes.add(89, {"GET", "/quotes/export.csv", "export_quotes_csv", [](RequestContext&) {
                            return csv_download_response(
                                "zelmo-auftrag-offerten.csv", {"Nummer", "Kunde", "Total"},
                                {{"OF-2026-0001", "Müller, Söhne", 1250.5},
                                 {"OF-2026-0002", "Zeile\r\nzwei", nullptr}});
                        }});
    });
    FrameServer server(settings_from({}), std::move(options));
    auto answer = server.raw("GET /quotes/export.csv HTTP/1.1\r\nHost: " + server.host() +
                             "\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    EXPECT_NE(answer.find("\r\nContent-Type: text/csv; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(
        answer.find(
            "\r\nContent-Disposition: attachment; filename=\"zelmo-auftrag-offerten.csv\"\r\n"),
        std::string::npos);
    // The first blank line ends the headers; the 4 skips its "\r\n\r\n".
    const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    // The body starts with the UTF-8 byte order mark. A comma or a line break inside a value puts
    // that value in quotes, 1250.5 stays bare, and the null total becomes an empty field, so the
    // last row ends with a comma.
    EXPECT_EQ(body,
              "\xEF\xBB\xBFNummer,Kunde,Total\r\n"
              "OF-2026-0001,\"Müller, Söhne\",1250.5\r\n"
              "OF-2026-0002,\"Zeile\r\nzwei\",\r\n");
}

}  // namespace
}  // namespace zelmo::core::testing
