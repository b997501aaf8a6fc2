// The kind of every route of the table, and so its time limit: a kind that changes, in the
// table or in the rule that reads it from the path, shows here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/assembly/route_positions.h"
#include "app/core/web/route_limits.h"
#include "app/core/web/route_table.h"

namespace zelmo::core::testing {
namespace {

using namespace std::chrono_literals;

// One expected route. The rows stand in the same order as ROUTE_TABLE, because the test pairs them
// by index and not by a search for the path: a route added, removed or moved there needs the same
// change at the same place here.
struct KindRow {
    // Runs from 1 without gaps in the list below, so the row at index i carries position i + 1; a
    // route put in the middle renumbers every row after it.
    int position;
    std::string method;
    // The template with its placeholders, compared as plain text: renaming {quote_id} to another
    // word fails the test even if the route still matches the same requests.
    std::string path;
    // Written out by hand for each row and not worked out from the path, so the list stays an
    // independent statement that a changed rule is measured against.
    RouteKind kind;
};

// Short names for the enumerators, so that a row of the list fits on one line and its kind stands
// out at the end.
constexpr RouteKind page = RouteKind::page;
constexpr RouteKind exchange = RouteKind::exchange;
constexpr RouteKind backup = RouteKind::backup;

// clang-format off
const std::vector<KindRow> EXPECTED_KINDS = {
    {1, "GET", "/robots.txt", page},
    {2, "GET", "/sitemap.xml", page},
    {3, "GET", "/health/", page},
    {4, "GET", "/health", page},
    {5, "GET", "/login", page},
    {6, "POST", "/login", page},
    {7, "GET", "/register", page},
    {8, "GET", "/auth/login", page},
    {9, "GET", "/auth/callback", page},
    {10, "GET", "/account/return", page},
    {11, "OPTIONS", "/account/session.json", page},
    {12, "GET", "/account/session.json", page},
    {13, "GET", "/local-logout", page},
    {14, "GET", "/logout", page},
    {15, "GET", "/", page},
    {16, "GET", "/setup", page},
    {17, "POST", "/setup", page},
    {18, "GET", "/dashboard", page},
    {19, "GET", "/categories", page},
    {20, "GET", "/products", page},
    {21, "POST", "/settings/categories", page},
    {22, "POST", "/settings/subcategories", page},
    {23, "POST", "/settings/categories/rename", page},
    {24, "POST", "/settings/categories/delete", page},
    {25, "POST", "/settings/categories/delete-selected", page},
    {26, "POST", "/settings/categories/delete-all", page},
    {27, "POST", "/settings/subcategories/rename", page},
    {28, "POST", "/settings/subcategories/move", page},
    {29, "POST", "/settings/subcategories/delete", page},
    {30, "POST", "/settings/subcategories/delete-selected", page},
    {31, "POST", "/settings/subcategories/delete-category", page},
    {32, "POST", "/settings/subcategories/delete-all", page},
    {33, "GET", "/settings/subparameters", page},
    {34, "POST", "/settings/subparameters", page},
    {35, "POST", "/settings/subparameters/all/delete", page},
    {36, "POST", "/settings/subparameters/{preset_id}", page},
    {37, "POST", "/settings/subparameters/{preset_id}/delete", page},
    {38, "GET", "/descriptions", page},
    {39, "POST", "/descriptions", page},
    {40, "POST", "/descriptions/{description_id}/move", page},
    {41, "POST", "/descriptions/{description_id}", page},
    {42, "POST", "/descriptions/{description_id}/delete", page},
    {43, "GET", "/settings/backups", backup},
    {44, "POST", "/settings/backups/create", backup},
    {45, "GET", "/settings/backups/{filename}", backup},
    {46, "POST", "/settings/backups/restore", backup},
    {47, "GET", "/settings/about/open/{folder_name}", page},
    {48, "GET", "/settings/about", page},
    {49, "GET", "/settings", page},
    {50, "POST", "/settings/parameters/delete-all", page},
    {51, "GET", "/settings/history", page},
    {52, "POST", "/settings/history/delete-old", page},
    {53, "POST", "/settings/history/{history_id}/restore", exchange},
    {54, "POST", "/settings/history/{history_id}/restore/{area_key}", exchange},
    {55, "GET", "/settings/pdf", page},
    {56, "POST", "/settings/pdf", page},
    {57, "POST", "/settings/pdf/logo/delete", page},
    {58, "POST", "/settings/pdf/font/delete", page},
    {59, "POST", "/settings/pdf/templates", page},
    {60, "POST", "/settings/pdf/templates/{template_id}", page},
    {61, "POST", "/settings/pdf/templates/{template_id}/delete", page},
    {62, "POST", "/settings/products", page},
    {63, "GET", "/settings/products/export", exchange},
    {64, "GET", "/settings/products/export.csv", exchange},
    {65, "POST", "/settings/products/import", exchange},
    {66, "POST", "/settings/products/delete-all", page},
    {67, "GET", "/settings/products/{product_id}", page},
    {68, "POST", "/settings/products/{product_id}", page},
    {69, "POST", "/settings/products/{product_id}/parameters", page},
    {70, "POST", "/settings/products/{product_id}/parameters/{link_id}", page},
    {71, "POST", "/settings/products/{product_id}/parameters/{link_id}/delete", page},
    {72, "POST", "/settings/products/{product_id}/tier-prices", page},
    {73, "POST", "/settings/products/{product_id}/delete", page},
    {74, "POST", "/settings/parameters", page},
    {75, "GET", "/settings/parameters/{parameter_id}", page},
    {76, "POST", "/settings/parameters/{parameter_id}", page},
    {77, "GET", "/settings/export", exchange},
    {78, "POST", "/settings/import", exchange},
    {79, "POST", "/settings/parameters/{parameter_id}/points", page},
    {80, "POST", "/settings/parameters/{parameter_id}/points/{point_id}", page},
    {81, "POST", "/settings/parameters/{parameter_id}/points/{point_id}/delete", page},
    {82, "POST", "/settings/parameters/{parameter_id}/delete", page},
    {83, "POST", "/calculate/preview", page},
    {84, "POST", "/calculate/products", page},
    {85, "GET", "/calculate", page},
    {86, "POST", "/quotes", page},
    {87, "GET", "/quotes/{quote_id}/recalculate", page},
    {88, "GET", "/quotes", page},
    {89, "GET", "/quotes/export.csv", exchange},
    {90, "GET", "/quotes/{quote_id}", page},
    {91, "POST", "/quotes/{quote_id}/item-quantities", page},
    {92, "POST", "/quotes/{quote_id}/details", page},
    {93, "POST", "/documents/{document_type}/{document_id}/pdf-components", page},
    {94, "POST", "/documents/{document_type}/{document_id}/pdf/refresh", page},
    {95, "POST", "/quotes/{quote_id}/delete", page},
    {96, "POST", "/quotes/{quote_id}/pdf/refresh", page},
    {97, "GET", "/quotes/{quote_id}/pdf", page},
    {98, "GET", "/quotes/{quote_id}/pdf/download", page},
    {99, "GET", "/quotes/{quote_id}/word", page},
    {100, "POST", "/quotes/{quote_id}/invoice", page},
    {101, "POST", "/quotes/{quote_id}/delivery", page},
    {102, "POST", "/delivery-notes/{note_id}/invoice", page},
    {103, "GET", "/delivery-notes", page},
    {104, "GET", "/delivery-notes/{note_id}", page},
    {105, "POST", "/delivery-notes/{note_id}/delete", page},
    {106, "GET", "/delivery-notes/{note_id}/pdf", page},
    {107, "GET", "/delivery-notes/{note_id}/pdf/download", page},
    {108, "GET", "/delivery-notes/{note_id}/word", page},
    {109, "GET", "/customers", page},
    {110, "POST", "/customers", page},
    {111, "GET", "/customers/export", exchange},
    {112, "GET", "/customers/export.csv", exchange},
    {113, "POST", "/customers/import", exchange},
    {114, "GET", "/customers/{customer_id}", page},
    {115, "POST", "/customers/{customer_id}", page},
    {116, "POST", "/customers/{customer_id}/delete", page},
    {117, "GET", "/document-presets", page},
    {118, "POST", "/document-presets", page},
    {119, "POST", "/document-presets/{preset_id}", page},
    {120, "POST", "/document-presets/{preset_id}/delete", page},
    {121, "POST", "/quotes/{quote_id}/work-order", page},
    {122, "GET", "/work-orders", page},
    {123, "GET", "/work-orders/export.csv", exchange},
    {124, "GET", "/work-orders/{order_id}", page},
    {125, "GET", "/work-orders/{order_id}/pdf", page},
    {126, "GET", "/work-orders/{order_id}/pdf/download", page},
    {127, "GET", "/work-orders/{order_id}/word", page},
    {128, "POST", "/work-orders/{order_id}", page},
    {129, "POST", "/work-orders/{order_id}/delete", page},
    {130, "GET", "/invoices", page},
    {131, "GET", "/invoices/export.csv", exchange},
    {132, "GET", "/invoices/{invoice_id}", page},
    {133, "GET", "/invoices/{invoice_id}/pdf", page},
    {134, "GET", "/invoices/{invoice_id}/pdf/download", page},
    {135, "GET", "/invoices/{invoice_id}/word", page},
    {136, "POST", "/invoices/{invoice_id}/remaining-invoice", page},
    {137, "POST", "/invoices/{invoice_id}/payments", page},
    {138, "POST", "/invoices/{invoice_id}/payments/{payment_id}/delete", page},
    {139, "POST", "/invoices/{invoice_id}/due-date", page},
    {140, "POST", "/invoices/{invoice_id}/status", page},
    {141, "POST", "/invoices/{invoice_id}/delete", page},
    {142, "GET", "/search", page},
    {143, "GET", "/agb", page},
    {144, "GET", "/datenschutz", page},
};
// clang-format on

const char* kind_name(RouteKind kind) {
    // The names serve the comparison of kinds as well as its failure message, so two kinds must
    // not share one. A further RouteKind needs its own case: without it the value falls through to
    // "page" and the test can't tell the two apart.
    switch (kind) {
        case RouteKind::exchange:
            return "exchange";
        case RouteKind::backup:
            return "backup";
        case RouteKind::page:
            break;
    }
    // Reached by the page case through its break. Standing after the switch, it also gives the
    // function a return value for a kind that no case names.
    return "page";
}

// A path the template matches: whole numbers for the ids, a word for the rest.
std::string concrete(std::string_view path_template) {
    // Built segment by segment: "/documents/{document_type}/{document_id}/pdf/refresh" becomes
    // "/documents/x/7/pdf/refresh", and "/settings/history/{history_id}/restore/{area_key}"
    // becomes "/settings/history/7/restore/x".
    std::string path;
    for (auto segment : split_path(path_template)) {
        // The slash goes before the segment, so a path of one or more segments starts with a slash
        // and ends without one, unless its last segment is empty. With no segments at all the
        // result is an empty string.
        path += '/';
        // Only a segment that opens with a brace is replaced; literal ones such as "export.csv"
        // are copied. The ending "_id}" decides for the number, so {product_id} gives "7", while
        // {filename} and {folder_name} give "x". A new numeric placeholder has to end in _id to be
        // filled with a number.
        if (segment.starts_with('{'))
            path += segment.ends_with("_id}") ? "7" : "x";
        else
            path += segment;
    }
    // The segments are views or copies of the template's text, but the result owns its characters
    // and outlives the template.
    return path;
}

// Goes through both lists in step. Each row is first compared as data, then registered in a table
// of its own and looked up with a filled-in path, which shows the kind a real request to that
// route would get.
TEST(RouteKinds, EveryRouteOfTheTableHasItsKind) {
    // Must stop the test, not just report: the loop counts up to the size of the expected list and
    // indexes ROUTE_TABLE with it, so a shorter table would be read past its end, and the extra
    // rows of a longer one would go unchecked.
    ASSERT_EQ(EXPECTED_KINDS.size(), zelmo::ROUTE_TABLE.size());
    for (std::size_t i = 0; i < EXPECTED_KINDS.size(); ++i) {
        const KindRow& expected = EXPECTED_KINDS[i];
        const RouteRow& row = zelmo::ROUTE_TABLE[i];
        // Names the row in every failure below, for example "45 GET /settings/backups/{filename}",
        // since the index alone says little among this many routes.
        SCOPED_TRACE(std::to_string(row.position) + " " + std::string(row.method) + " " +
                     std::string(row.path));
        // These comparisons go on after a failure, so one run shows all fields that differ. After
        // a route inserted in one list only, the rows behind it are shifted too; the first one
        // reported marks the place.
        EXPECT_EQ(row.position, expected.position);
        EXPECT_EQ(row.method, expected.method);
        EXPECT_EQ(row.path, expected.path);
        // The kind the table gives the route when a module binds it.
        RouteTable table;
        // The table holds this one route, so the match can't come from another row's template. The
        // route is added without naming a kind, which keeps the expected value out of what is read
        // back. The handler only fills its field; matching is all that happens here.
        table.add(row.position, Route{.method = std::string(row.method),
                                      .path = std::string(row.path),
                                      .name = std::string(row.handler),
                                      .handler = [](RequestContext&) { return Response{}; }});
        // Looks up the table's own path, not the expected one, so the kind is still checked for
        // the real route when the two texts differ.
        const RouteMatch match = table.match(row.method, concrete(row.path));
        // The pointer and then the optional are dereferenced below, so an empty one ends the test
        // here, and the remaining rows are not looked at.
        ASSERT_NE(match.route, nullptr);
        ASSERT_TRUE(match.route->kind.has_value());
        // Compared by name so that a failure prints "exchange" against "page" instead of bare
        // enumerator values. EXPECT_STREQ compares the characters, not the addresses of the two
        // literals.
        EXPECT_STREQ(kind_name(*match.route->kind), kind_name(expected.kind));
    }
}

// Pins the limit behind each kind, where the test above pins only which kind a route has; together
// they fix the time a route may take.
TEST(RouteKinds, EachKindHasItsTimeLimit) {
    // Built without arguments, so the values checked are the defaults, which apply wherever a
    // server's options don't set a limit of their own.
    const RouteTimeLimits limits;
    // Durations compare by length whatever their unit, so 5min below would equal 300s as well.
    EXPECT_EQ(limits.of(RouteKind::page), 60s);
    EXPECT_EQ(limits.of(RouteKind::exchange), 5min);
    EXPECT_EQ(limits.of(RouteKind::backup), 30min);
}

}  // namespace
}  // namespace zelmo::core::testing
