// Every refusal of the route table names its field by the German label the page shows,
// never by the field's internal name: each route's declared inputs are refused one by one
// (missing, unreadable, too long) and every message is checked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/core/web/field_labels.h"
#include "app/core/web/http_error.h"
#include "support/backend_server.h"

namespace zelmo::core::testing {
namespace {

// Plain ASCII on purpose: the bytes of an umlaut are not name characters, so a name next to one
// counts as standing alone.
bool is_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The internal name standing as a word of its own ("Kategoriename" holds no "name").
bool names_internally(std::string_view message, std::string_view name) {
    // Goes on one character after each hit, since an early hit inside a longer word must not hide
    // a later one. In "Kategoriename name" the hit at 9 follows an "e" and is passed over, while
    // the one at 14 stands alone and gives true.
    for (std::size_t at = message.find(name); at != std::string_view::npos;
         at = message.find(name, at + 1)) {
        const bool starts = at == 0 || !is_name_character(message[at - 1]);
        const std::size_t end = at + name.size();
        const bool ends = end == message.size() || !is_name_character(message[end]);
        if (starts && ends) return true;
    }
    return false;
}

// A valid value for every declared input, so only the one under test is refused.
Request filled_request(const Route& route, const std::string& path) {
    Request request;
    request.method = route.method;
    request.path = path;
    for (const auto& decl : route.params) {
        // An upload is looked up among the files, not the form fields, so it gets a small file and
        // no text value.
        if (decl.type == ParamType::upload) {
            request.files.push_back({decl.name, "datei.bin", "application/octet-stream", "x"});
            continue;
        }
        FormData& target = decl.source == ParamSource::query ? request.query : request.form;
        // "1" can be read as an integer, a decimal, an amount, a boolean and a text, so one value
        // serves all the declared types.
        target.add(decl.name, "1");
    }
    return request;
}

// Works on a copy and rebuilds the fields without the declared name, which drops repeated values
// as well. Files of that name go too, so the same helper serves uploads.
Request without(const Request& request, const ParamDecl& decl) {
    Request changed = request;
    FormData& source = decl.source == ParamSource::query ? changed.query : changed.form;
    FormData kept;
    for (const auto& field : source.fields())
        if (field.name != decl.name) kept.add(field.name, field.value);
    source = kept;
    std::erase_if(changed.files, [&](const UploadedFile& file) { return file.field == decl.name; });
    return changed;
}

Request with(const Request& request, const ParamDecl& decl, const std::string& value) {
    // The valid "1" has to go first; otherwise the request would hold two values under the name
    // and the good one might be the one that is read.
    Request changed = without(request, decl);
    (decl.source == ParamSource::query ? changed.query : changed.form).add(decl.name, value);
    return changed;
}

// The message of the refusal, or empty when the request passes.
std::string refusal(const Route& route, const RouteMatch& match, const Request& request) {
    try {
        // Calls the check directly, without sending a request. Only HttpError counts as a refusal;
        // any other exception leaves this helper and fails the test.
        RouteTable::validate(route, match, request);
    } catch (const HttpError& error) {
        return error.message();
    }
    return "";
}

TEST(RefusalLabels, NoRefusalOfAnyRouteNamesAnInternalField) {
    // Declared before the server, so the folder outlives it and the database file stays in place
    // until the server is gone.
    TempDir dir;
    BackendServer server({{"DATABASE_URL", "sqlite:///" + (dir.path() / "web.db").string()},
                          {"SECRET_KEY", "refusal label test secret"},
                          {"DATA_ENCRYPTION_KEY", "refusal label test key"}});
    const RouteTable& routes = server.backend().app->routes();
    std::size_t refused = 0;
    for (const auto& listed : routes.listing()) {
        if (listed.position > 1000) continue;  // the API description's own paths
        // Path parameters as a valid number, and one id that is no number.
        std::string path, bad_path;
        std::string id_name;
        // Builds two paths side by side. "/a/{b_id}/{n}" becomes "/a/1/1" and "/a/x/1": only
        // parameters whose name ends in _id get the unreadable "x". id_name keeps the first of
        // them, the one the message is checked for.
        for (const auto segment : split_path(listed.path)) {
            const bool parameter = segment.starts_with('{');
            const std::string name(parameter ? segment.substr(1, segment.size() - 2) : segment);
            path += "/" + (parameter ? std::string("1") : name);
            const bool id = parameter && name.ends_with("_id");
            if (id && id_name.empty()) id_name = name;
            bad_path += "/" + (id ? std::string("x") : parameter ? std::string("1") : name);
        }
        const RouteMatch match = routes.match(listed.method, path);
        ASSERT_NE(match.route, nullptr) << listed.method << " " << path;
        const Route& route = *match.route;
        // The base of the checks below. Each one changes a single input of it, so a refusal can be
        // put down to that input.
        const Request filled = filled_request(route, path);
        // An empty message means the request passed, which is a failure here. "Eingabe" is the
        // word refusal_label falls back on for a field without a label, so finding it shows that a
        // declared field has none. The counter feeds the check at the end of the test.
        auto expect_labelled = [&](const std::string& message, const std::string& name,
                                   const std::string& what) {
            SCOPED_TRACE(listed.method + " " + listed.path + ": " + name + " " + what);
            EXPECT_FALSE(message.empty());
            EXPECT_FALSE(names_internally(message, name)) << message;
            EXPECT_EQ(message.find("Eingabe"), std::string::npos) << message;
            ++refused;
        };

        if (!id_name.empty()) {
            const RouteMatch bad = routes.match(listed.method, bad_path);
            // With "x" in place of the number the path may match another route or none, and then
            // there is no refusal of this route to check.
            if (bad.route == &route)
                expect_labelled(refusal(route, bad, filled), id_name, "no number in the path");
        }
        for (const auto& decl : route.params) {
            if (decl.required)
                expect_labelled(refusal(route, match, without(filled, decl)), decl.name, "missing");
            // Numbers, amounts and booleans are tried with a value that cannot be read, texts with
            // one character more than max_chars. Uploads have no text to spoil, so for them only
            // the missing case above applies.
            switch (decl.type) {
                case ParamType::integer:
                case ParamType::decimal:
                case ParamType::money:
                case ParamType::boolean:
                    expect_labelled(refusal(route, match, with(filled, decl, "x!")), decl.name,
                                    "unreadable");
                    break;
                case ParamType::text:
                case ParamType::text_list:
                    expect_labelled(
                        refusal(route, match,
                                with(filled, decl, std::string(decl.max_chars + 1, 'a'))),
                        decl.name, "too long");
                    break;
                case ParamType::upload:
                    break;
            }
        }
        for (const auto& cap : route.text_caps) {
            // The long text is added to the filled request without removing anything, since a
            // capped field need not be among the declared params.
            Request request = filled;
            request.form.add(cap.field, std::string(cap.max_chars + 1, 'a'));
            expect_labelled(refusal(route, match, request), cap.field, "too long");
        }
        // Zero means the route sets no general limit for form texts, so there is nothing to
        // exceed.
        if (route.form_text_max_chars != 0) {
            // A numbered field of a form and one the route knows nothing of.
            for (const std::string name : {"tier_min_quantity_1", "zz_internal_field"}) {
                Request request = filled;
                request.form.add(name, std::string(route.form_text_max_chars + 1, 'a'));
                const std::string message = refusal(route, match, request);
                SCOPED_TRACE(listed.method + " " + listed.path + ": " + name);
                EXPECT_FALSE(message.empty());
                // Unlike expect_labelled, this allows the general "Eingabe" wording, because an
                // unknown field has no label to show. These refusals are not counted either.
                EXPECT_FALSE(names_internally(message, name)) << message;
            }
        }
    }
    // Without this the test would pass even if the listing were empty or nearly all routes were
    // skipped.
    EXPECT_GT(refused, 100u);
}

// A numbered field takes its row number into the label, so tier_unit_price_12 speaks of "Zeile
// 12"; with "x" in place of the number it is unknown and gets an empty label. refusal_label keeps
// a label it is given, and uses the general wording only when there is none and the field is
// unknown too.
TEST(RefusalLabels, MessagesReadAsSentencesWithTheLabel) {
    const struct {
        std::string name;
        std::string label;
    } cases[] = {
        {"page", "Seite"},
        {"q", "Suchbegriff"},
        {"tier_min_quantity_1", "Ab Menge in Zeile 1 der Mengenstaffel"},
        {"tier_unit_price_12", "Einzelpreis in Zeile 12 der Mengenstaffel"},
        {"tier_unit_price_x", ""},
        {"unknown_field", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(field_label(c.name), c.label) << c.name;
    EXPECT_EQ(refusal_label("Die Breite", "width"), "Die Breite");
    EXPECT_EQ(refusal_label("", "unknown_field"), "Eine Eingabe");
}

}  // namespace
}  // namespace zelmo::core::testing
