/*
 * Drives the router over real HTTP, from matching a request to a route up to the values and limits
 * the route declares for it. One options builder registers a table of small handlers that echo
 * what they received, so a reply body shows both which route ran and how its parameters were
 * converted. The fixture starts a server with that table, and the tests post tables of cases
 * against it, comparing status and text. Where a request is refused, the expected text is the
 * German message instead of an echo, which shows that the handler did not answer. One test works
 * on the route table alone, without a server.
 */
#include <gtest/gtest.h>

#include "app/core/values/text/percent_encoding.h"
#include "support/frame_server.h"

namespace zelmo::core::testing {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Joins the fields into an urlencoded body, in the given order and with repeated names kept, which
// list parameters rely on. The separator is added only once the body holds something: {name, a}
// and {tag, abc} become "name=a&tag=abc". Names and values are both encoded, so raw UTF-8 bytes
// and control characters such as a carriage return survive the trip.
std::string encoded(const Fields& fields) {
    std::string body;
    for (const auto& [name, value] : fields)
        body += (body.empty() ? "" : "&") + url_encode(name, true) + "=" + url_encode(value, true);
    return body;
}

// Answers the handler's name and its path parameters.
Handler echo(std::string name, std::vector<std::string> ids = {}) {
    // Name and ids are captured by copy, because the handler runs long after echo has returned.
    // Each id is dereferenced without a test, so ids may list only integer parameters that the
    // path template holds; a segment that is no integer is expected to be answered with 400 before
    // this runs.
    return [name, ids](RequestContext& ctx) {
        std::string text = name;
        for (const auto& id : ids) text += " " + id + "=" + std::to_string(*ctx.params.integer(id));
        return Response::text(text);
    };
}

// Builds the options for the fixture's server: the resource folder's path and one registrar that
// fills the route table. The positions passed to add decide which of two matching templates wins,
// so changing a number can change the outcome of the path tests below.
ApplicationOptions routing_options(const ResourceFolder& resources) {
    ApplicationOptions options;
    options.resource_dir = resources.path();
    // Registered out of table order: the positions decide.
    options.route_registrars.push_back([](RouteTable& routes) {
        // Position 90 lies behind the CSV export at 89, although it is added first. If it were
        // tried earlier, "export.csv" would be taken for a quote_id and refused as no integer.
        routes.add(
            90, {"GET", "/quotes/{quote_id}", "quote_detail", echo("quote_detail", {"quote_id"})});
        routes.add(89,
                   {"GET", "/quotes/export.csv", "export_quotes_csv", echo("export_quotes_csv")});
        // Same trap as with the quotes: "all" also fits {preset_id}, so the fixed path at 35 has
        // to come before this one at 37.
        routes.add(
            37, {"POST", "/settings/subparameters/{preset_id}/delete", "delete_subparameter_preset",
                 echo("delete_subparameter_preset", {"preset_id"})});
        routes.add(35,
                   {"POST", "/settings/subparameters/all/delete", "delete_all_subparameter_presets",
                    echo("delete_all_subparameter_presets")});
        routes.add(75, {"GET", "/settings/parameters/{parameter_id}", "curve_editor",
                        echo("curve_editor", {"parameter_id"})});
        // The file name is read as text, so "restore" is a valid value here. The next route has
        // that same path for POST, and the method alone decides between the two.
        routes.add(
            45, {"GET", "/settings/backups/{filename}", "download_backup", [](RequestContext& ctx) {
                     return Response::text("download_backup " + ctx.params.text("filename"));
                 }});
        routes.add(46, {"POST", "/settings/backups/restore", "restore_backup_route",
                        echo("restore_backup_route")});
        // Defaults are written as text and go through the declared type: "1" arrives as the
        // integer 1. That is why page can be dereferenced without a test, even when the query
        // leaves it out.
        routes.add(
            20, {"GET",
                 "/products",
                 "products_page",
                 [](RequestContext& ctx) {
                     return Response::text("page=" + std::to_string(*ctx.params.integer("page")) +
                                           " q=" + ctx.params.text("q"));
                 },
                 {query_param("q", ParamType::text, ""),
                  query_param("page", ParamType::integer, "1")}});
        // A parameter without a default is required, one with a default is not: a missing username
        // is refused, while a missing password becomes the empty text.
        routes.add(6, {"POST",
                       "/login",
                       "login_submit",
                       [](RequestContext& ctx) {
                           return Response::text("user=" + ctx.params.text("username"));
                       },
                       {form_param("username", ParamType::text),
                        form_param("password", ParamType::text, "")}});
        // Covers the kinds of form parameter side by side: a required decimal, a flag with a
        // default, an optional integer and a list.
        routes.add(300,
                   {"POST",
                    "/typed",
                    "typed",
                    [](RequestContext& ctx) {
                        std::string text = "amount=" + std::to_string(*ctx.params.number("amount"));
                        text += " active=" + std::string(*ctx.params.flag("active") ? "yes" : "no");
                        // An optional parameter has no default to fall back on, so it is tested
                        // before it is dereferenced; "none" in the reply stands for a field that
                        // was not sent.
                        text += " count=" + (ctx.params.integer("count")
                                                 ? std::to_string(*ctx.params.integer("count"))
                                                 : std::string("none"));
                        for (const auto& tag : ctx.params.list("tag")) text += " tag=" + tag;
                        return Response::text(text);
                    },
                    {form_param("amount", ParamType::decimal),
                     form_param("active", ParamType::boolean, "false"),
                     form_optional("count", ParamType::integer), form_list("tag")}});
        // Declares no parameters and reads the form directly. It answers with the length of "long"
        // instead of its text, followed by "after", or "-" when that field is absent.
        routes.add(301, {"POST", "/raw-form", "raw_form", [](RequestContext& ctx) {
                             auto value = ctx.request.form.get("long");
                             return Response::text(std::to_string(value ? value->size() : 0) + " " +
                                                   ctx.request.form.get("after").value_or("-"));
                         }});
        // Two limits apply here: 4000 bytes for the whole body and 1000 for the file in logo_file.
        // Both refuse with 400, so the tests tell them apart by the message.
        routes.add(
            302,
            {"POST",
             "/upload",
             "upload",
             [](RequestContext& ctx) {
                 // The pointer is null when the body has no logo_file part. A part that is present
                 // but empty still gives a file, with an empty name and size 0, so the null test
                 // does not mean "has content".
                 const UploadedFile* file = ctx.params.upload("logo_file");
                 std::string text = "note=" + ctx.request.form.get("note").value_or("-");
                 if (file)
                     text += " file=" + file->filename + ":" + std::to_string(file->content.size());
                 return Response::text(text);
             },
             {upload_param("logo_file")},
             BodyLimit{.max_bytes = 4000, .status = 400, .message = "Die Sendung ist zu gross."},
             {UploadLimit{
                 .field = "logo_file", .max_bytes = 1000, .message = "Logo ist zu gross."}}});
        // Three ways to cap a text: name_param with its own label, capped around a list, where the
        // 3 characters count per entry, and a TextCap for "customer", a field that is not declared
        // as a parameter.
        routes.add(304,
                   {"POST",
                    "/named",
                    "named",
                    [](RequestContext& ctx) {
                        // This is the size in bytes, while the caps count characters: 240 times
                        // "ä" passes a cap of 240 and is reported as 480.
                        std::string text = "name=" + std::to_string(ctx.params.text("name").size());
                        for (const auto& tag : ctx.params.list("tag")) text += " tag=" + tag;
                        return Response::text(text);
                    },
                    {name_param("name", "Kategoriename"), capped(form_list("tag"), 3, "Stichwort")},
                    BodyLimit{},
                    {},
                    {TextCap{"customer", NAME_MAX_CHARS, "Kundenname"}}});
        // A form_text_max_chars of 0 switches the route's general text cap off, so 300000
        // characters in "notes" pass. The cap named for "title" still holds and refuses 11
        // characters.
        routes.add(305, {.method = "POST",
                         .path = "/uncapped",
                         .name = "uncapped",
                         .handler = [](RequestContext&) { return Response::text("ok"); },
                         .text_caps = {TextCap{"title", 10, "Titel"}},
                         .form_text_max_chars = 0});
        // Answers with the number of body bytes it received. Its limit of 100 uses status 413,
        // unlike the upload route, so the tests see that the status comes from the route's own
        // BodyLimit.
        routes.add(303, {"POST",
                         "/capped",
                         "capped",
                         [](RequestContext& ctx) {
                             return Response::text(std::to_string(ctx.request.body.size()));
                         },
                         {},
                         BodyLimit{.max_bytes = 100, .status = 413, .message = "Zu gross."}});
    });
    return options;
}

// Googletest builds a new fixture for each test, so each one gets its own server. The folder must
// be declared before the server: members are initialised in that order and the server's options
// take the folder's path.
class RoutingTest : public ::testing::Test {
  protected:
    ResourceFolder resources;
    FrameServer server{settings_from({}), routing_options(resources)};

    // Names the server itself as the origin of the request. Posts need this to reach their route,
    // since a post without an Origin header is answered with 403.
    httplib::Headers same_origin() const { return {{"Origin", server.origin()}}; }
};

// Checks which route wins when several templates fit, and that an id in the path is converted as a
// whole.
TEST_F(RoutingTest, TableOrderAndTypedPathParameters) {
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* body;  // prefix of the body; null: not checked
    };
    // The refusals differ by how far matching got. A known path with the wrong method gives 405,
    // as for POST /quotes/12. An unknown path gives 404, and so do a trailing slash and an empty
    // segment, so "/quotes//" is not read as a quote with an empty id. A path that fits but holds
    // a bad id gives 400.
    const std::vector<Case> cases = {
        {"POST", "/settings/subparameters/all/delete", 200, "delete_all_subparameter_presets"},
        {"POST", "/settings/subparameters/5/delete", 200, "delete_subparameter_preset preset_id=5"},
        {"POST", "/settings/subparameters/abc/delete", 400,
         "Ungültiger Wert für «Nummer in der Adresse»"},
        {"GET", "/quotes/export.csv", 200, "export_quotes_csv"},
        {"GET", "/quotes/12", 200, "quote_detail quote_id=12"},
        {"GET", "/quotes/abc", 400, nullptr},
        // An id is the whole segment, never its leading digits.
        {"GET", "/quotes/12abc", 400, "Ungültiger Wert für «Nummer in der Adresse»"},
        {"GET", "/quotes/12.5", 400, "Ungültiger Wert für «Nummer in der Adresse»"},
        {"GET", "/quotes/1e3", 400, "Ungültiger Wert für «Nummer in der Adresse»"},
        {"GET", "/quotes/0x1", 400, "Ungültiger Wert für «Nummer in der Adresse»"},
        {"GET", "/settings/parameters/abc", 400, nullptr},
        {"GET", "/settings/parameters/12", 200, "curve_editor parameter_id=12"},
        {"GET", "/settings/backups/restore", 200, "download_backup restore"},
        {"POST", "/settings/backups/restore", 200, "restore_backup_route"},
        {"POST", "/quotes/12", 405, nullptr},
        {"GET", "/quotes/export.csv/", 404, nullptr},
        {"GET", "/quotes//", 404, nullptr},
        {"GET", "/nirgends", 404, nullptr},
    };
    auto client = server.client();
    for (const auto& c : cases) {
        // Whatever is not "GET" in the table is sent as a POST, with an empty plain text body so
        // that no form is involved.
        auto res = std::string(c.method) == "GET"
                       ? client.Get(c.path, same_origin())
                       : client.Post(c.path, same_origin(), "", "text/plain");
        // The result is empty when no answer came back, so it is asserted before the checks
        // dereference it.
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.method << " " << c.path << ": " << res->body;
        if (c.body) {
            // Comparing the start is enough here: the refusals go on after the label with the kind
            // of value expected, which the query parameter test compares in full.
            EXPECT_TRUE(res->body.starts_with(c.body)) << c.path << ": " << res->body;
        }
    }
}

// Mistakes in a route must surface as std::logic_error while the table is being filled, not when a
// request arrives.
TEST(RouteTableTest, RefusesATakenPositionAndMalformedTemplates) {
    RouteTable routes;
    auto handler = [](RequestContext&) { return Response::text(""); };
    routes.add(1, {"GET", "/a", "a", handler});
    EXPECT_THROW(routes.add(1, {"GET", "/b", "b", handler}), std::logic_error);
    // Positions 2 and 3 are still free, so these two throws can come only from the templates: an
    // opened brace that is never closed, and a path without its leading slash.
    EXPECT_THROW(routes.add(2, {"GET", "/c/{x", "c", handler}), std::logic_error);
    EXPECT_THROW(routes.add(3, {"GET", "d", "d", handler}), std::logic_error);
}

// Missing and empty values of page both fall back to the default, and a name sent twice keeps the
// last value, so "Kleister" replaces "Holz leim".
TEST_F(RoutingTest, DeclaredQueryParameters) {
    const std::vector<std::tuple<std::string, int, std::string>> cases = {
        {"/products", 200, "page=1 q="},
        {"/products?page=3&q=Holz%20leim&q=Kleister", 200, "page=3 q=Kleister"},
        {"/products?page=", 200, "page=1 q="},
        {"/products?page=x", 400, "Ungültiger Wert für «Seite»: erwartet wird eine ganze Zahl."},
        {"/products?page=2.5", 400, "Ungültiger Wert für «Seite»: erwartet wird eine ganze Zahl."},
    };
    auto client = server.client();
    for (const auto& [target, status, body] : cases) {
        auto res = client.Get(target);
        ASSERT_TRUE(res) << target;
        EXPECT_EQ(res->status, status) << target;
        EXPECT_EQ(res->body, body) << target;
    }
}

// Empty input is judged by type: "username=" is an accepted empty text, whereas "amount=" counts
// as missing. A list keeps the posted order and its empty entries.
TEST_F(RoutingTest, DeclaredFormFields) {
    // Decimals accept a comma as the decimal mark and an apostrophe, sent as %27, between
    // thousands: 1,5 is 1.5 and 1'000 is 1000. The six decimals in the answers come from
    // std::to_string. "inf" is refused as no number, and 2000000000000 is one but lies above the
    // allowed 1'000'000'000'000.
    const std::vector<std::tuple<std::string, std::string, int, std::string>> cases = {
        {"/login", "password=x", 400, "Angabe fehlt: Benutzername"},
        {"/login", "username=anna", 200, "user=anna"},
        {"/login", "username=", 200, "user="},
        {"/typed", "amount=1.5&tag=b&tag=a&tag=", 200,
         "amount=1.500000 active=no count=none tag=b tag=a tag="},
        {"/typed", "amount=2&active=on&count=7", 200, "amount=2.000000 active=yes count=7"},
        {"/typed", "amount=1,5", 200, "amount=1.500000 active=no count=none"},
        {"/typed", "amount=1%27000", 200, "amount=1000.000000 active=no count=none"},
        {"/typed", "amount=inf", 400, "Eine Eingabe ist keine Zahl."},
        {"/typed", "amount=1,2,3", 400, "Eine Eingabe ist keine Zahl."},
        {"/typed", "amount=2000000000000", 400,
         "Eine Eingabe ist zu gross: höchstens 1'000'000'000'000 sind möglich."},
        {"/typed", "amount=1&active=vielleicht", 400,
         "Ungültiger Wert für «Eine Eingabe»: erwartet wird ja oder nein."},
        {"/typed", "amount=", 400, "Eine Eingabe fehlt."},
    };
    auto client = server.client();
    for (const auto& [path, body, status, answer] : cases) {
        auto res = client.Post(path, same_origin(), body, "application/x-www-form-urlencoded");
        ASSERT_TRUE(res) << body;
        EXPECT_EQ(res->status, status) << body;
        EXPECT_EQ(res->body, answer) << body;
    }
}

// Texts are counted in characters after the posted-text cleaning, and a refused text
// never reaches the handler.
TEST_F(RoutingTest, TextsLongerThanTheirCapAreRefusedBeforeTheHandler) {
    // The three texts have 240 characters each but take 2, 4 and 3 bytes per character, hence the
    // 480, 960 and 720 in the answers. A cap that counted bytes would refuse all of them.
    std::string name240;
    for (int i = 0; i < 240; ++i) name240 += "ä";
    std::string emoji240;
    for (int i = 0; i < 240; ++i) emoji240 += "\xF0\x9F\x98\x80";
    std::string euro240;
    for (int i = 0; i < 240; ++i) euro240 += "\xE2\x82\xAC";
    // 480 code points as posted, 240 characters once composed.
    std::string decomposed240;
    // Each pair is "a" followed by a combining diaeresis, 3 bytes in all. Cleaning composes it
    // into the 2-byte "ä", so 720 posted bytes are reported as 480.
    for (int i = 0; i < 240; ++i) decomposed240 += "a\xCC\x88";
    // Exactly as long as the general cap allows, so this text passes in "notes" and one more "n"
    // is refused.
    const std::string long_text(LONG_TEXT_MAX_CHARS, 'n');
    // Most caps are tried at the limit and one character above it. The name ending in "\r" has 241
    // characters as posted, yet passes with 480 bytes, because cleaning removes the carriage
    // return before the count.
    const std::vector<std::tuple<std::string, Fields, int, std::string>> cases = {
        {"/named", {{"name", name240}}, 200, "name=480"},
        {"/named", {{"name", emoji240}}, 200, "name=960"},
        {"/named", {{"name", name240 + "\r"}}, 200, "name=480"},
        {"/named", {{"name", name240 + "ä"}}, 400, "Kategoriename ist zu lang."},
        {"/named", {{"name", euro240}}, 200, "name=720"},
        {"/named", {{"name", euro240 + "\xE2\x82\xAC"}}, 400, "Kategoriename ist zu lang."},
        {"/named", {{"name", emoji240 + "\xF0\x9F\x98\x80"}}, 400, "Kategoriename ist zu lang."},
        {"/named", {{"name", decomposed240}}, 200, "name=480"},
        {"/named", {{"name", decomposed240 + "a"}}, 400, "Kategoriename ist zu lang."},
        {"/named", {{"name", "a"}, {"tag", "abc"}, {"tag", "de"}}, 200, "name=1 tag=abc tag=de"},
        {"/named", {{"name", "a"}, {"tag", "abcd"}}, 400, "Stichwort ist zu lang."},
        // A field the handler reads itself: its own cap, else the route's general one.
        {"/named",
         {{"name", "a"}, {"customer", std::string(241, 'k')}},
         400,
         "Kundenname ist zu lang."},
        {"/named", {{"name", "a"}, {"notes", long_text}}, 200, "name=1"},
        {"/named", {{"name", "a"}, {"notes", long_text + "n"}}, 400, "Eine Eingabe ist zu lang."},
        {"/uncapped", {{"notes", std::string(300000, 'n')}}, 200, "ok"},
        {"/uncapped", {{"title", std::string(11, 't')}}, 400, "Titel ist zu lang."},
    };
    auto client = server.client();
    for (const auto& [path, fields, status, answer] : cases) {
        auto res =
            client.Post(path, same_origin(), encoded(fields), "application/x-www-form-urlencoded");
        ASSERT_TRUE(res) << path;
        // In these cases the last field is the one under test, so its name is enough to find a
        // failing row without printing thousands of characters.
        EXPECT_EQ(res->status, status) << path << " " << fields.back().first;
        EXPECT_EQ(res->body, answer) << path << " " << fields.back().first;
    }
}

// The body is 20014 bytes: 5 for "long=", 20000 for the value and 9 for "&after=ok". Putting
// "after" last shows that the form was read to its end and not cut off inside the long value.
TEST_F(RoutingTest, UrlencodedBodiesOverEightKilobytesAreRead) {
    std::string body = "long=" + std::string(20000, 'x') + "&after=ok";
    auto res =
        server.client().Post("/raw-form", same_origin(), body, "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "20000 ok");
}

TEST_F(RoutingTest, MultipartUploadsWithinTheirLimits) {
    // Sends a note and a file of the given sizes. With the default note of 2 bytes the total stays
    // well under 4000, so the file's own limit is the one being tried.
    auto post = [&](std::size_t file_size, std::size_t note_size = 2) {
        httplib::MultipartFormDataItems items = {
            {"note", std::string(note_size, 'n'), "", ""},
            {"logo_file", std::string(file_size, '\x89'), "logo.png", "image/png"},
        };
        return server.client().Post("/upload", same_origin(), items);
    };
    // A file of exactly max_bytes is still accepted; the limit is inclusive.
    auto exact = post(1000);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->status, 200);
    EXPECT_EQ(exact->body, "note=nn file=logo.png:1000");

    auto over = post(1001);
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 400);
    EXPECT_EQ(over->body, "Logo ist zu gross.");

    // Here the file is far below its limit, but the 5000 bytes of the note push the whole body
    // over 4000, so the body's message answers.
    auto whole_body = post(10, 5000);
    ASSERT_TRUE(whole_body);
    EXPECT_EQ(whole_body->status, 400);
    EXPECT_EQ(whole_body->body, "Die Sendung ist zu gross.");

    // This is what a browser sends for a file input left blank: a part with no file name and no
    // content. The handler still sees a file, shown as ":0".
    httplib::MultipartFormDataItems empty_file = {
        {"logo_file", "", "", "application/octet-stream"}};
    auto empty = server.client().Post("/upload", same_origin(), empty_file);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->body, "note=- file=:0");

    // Without the part the pointer is null, and the reply has no "file=" at all.
    httplib::MultipartFormDataItems no_file = {{"note", "x", "", ""}};
    auto absent = server.client().Post("/upload", same_origin(), no_file);
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->body, "note=x");
}

TEST_F(RoutingTest, ABodyOfExactlyTheLimitIsReadAndOneByteMoreIsRefused) {
    struct Case {
        std::size_t size;
        int status;
        const char* body;
    };
    // Tries the limit of 100 from both sides. The reply repeats the byte count, so a body cut down
    // to the limit would not pass for one that was refused.
    for (const Case& c :
         {Case{99, 200, "99"}, Case{100, 200, "100"}, Case{101, 413, "Zu gross."}}) {
        auto res = server.client().Post("/capped", same_origin(), std::string(c.size, 'x'),
                                        "application/octet-stream");
        ASSERT_TRUE(res) << c.size;
        EXPECT_EQ(res->status, c.status) << c.size;
        EXPECT_EQ(res->body, c.body) << c.size;
    }
}

// The raw form route names no BodyLimit, so the general one applies, and 9 MiB lies above it. The
// answer has to be the frame's own German text.
TEST_F(RoutingTest, DefaultBodyLimitAnswersInGerman) {
    auto res = server.client().Post("/raw-form", same_origin(), std::string(9 * 1024 * 1024, 'x'),
                                    "application/octet-stream");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    EXPECT_EQ(res->body, "Die Anfrage ist zu gross.");
    // The server keeps serving afterwards.
    EXPECT_EQ(server.client().Get("/health")->status, 200);
}

}  // namespace
}  // namespace zelmo::core::testing
