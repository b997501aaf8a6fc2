// "Neu berechnen" and posting the page unchanged make a quote of the same total, to the
// cent, whatever the calculation holds: the page carries every value of it as a field.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/records/models.h"
#include "app/core/records/record_store.h"
#include "app/core/values/formatters.h"
#include "support/backend_server.h"

namespace zelmo::calculation::testing {
namespace {

using json = nlohmann::ordered_json;
using core::testing::BackendServer;
using core::testing::TempDir;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Undoes HTML escaping in one pass from left to right. Text already written to the result is not
// read again, so "&amp;lt;" becomes "&lt;" and stays so, which is what the escaped source meant.
// An ampersand that starts none of the known entities is copied as it is.
std::string decoded(std::string text) {
    static const std::pair<std::string_view, std::string_view> ENTITIES[] = {
        {"&quot;", "\""}, {"&apos;", "'"}, {"&#39;", "'"},  {"&lt;", "<"},
        {"&gt;", ">"},    {"&#x2F;", "/"}, {"&#x60;", "`"}, {"&#x3D;", "="}};
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const auto& [entity, character] : ENTITIES) {
                // Near the end of the text the slice is shorter than the entity and simply
                // compares unequal, so no length check is needed here.
                if (std::string_view(text).substr(i, entity.size()) == entity) {
                    out += character;
                    i += entity.size();
                    replaced = true;
                    break;
                }
            }
            if (!replaced && std::string_view(text).substr(i, 5) == "&amp;") {
                out += '&';
                i += 5;
                replaced = true;
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

// The attribute of one tag ("name", "value"); no value when the tag has none.
std::optional<std::string> attribute(std::string_view tag, std::string_view name) {
    // The leading space keeps a longer attribute name from matching: looking for "value" does not
    // stop at data-value="5". The attribute must therefore follow a space and have its value in
    // double quotes.
    const std::string key = " " + std::string(name) + "=\"";
    const auto at = tag.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const auto start = at + key.size();
    // The value is cut at the next raw quote before it is decoded. Decoding first would turn a
    // &quot; inside the value into a quote and cut the value short.
    const auto end = tag.find('"', start);
    return decoded(std::string(tag.substr(start, end - start)));
}

// True when the tag holds the bare word as an attribute, such as checked or selected. The word
// must follow a space and end at a space, '>' or '/'; a longer word that merely begins the same
// way is passed over and the search goes on behind it.
bool has_flag(std::string_view tag, std::string_view flag) {
    const std::string key = " " + std::string(flag);
    for (auto at = tag.find(key); at != std::string_view::npos; at = tag.find(key, at + 1)) {
        // A word that ends exactly where the text ends counts as closed, as if '>' followed.
        const char after = at + key.size() < tag.size() ? tag[at + key.size()] : '>';
        if (after == ' ' || after == '>' || after == '/') return true;
    }
    return false;
}

// The fields a browser posts from the calculate form as the page stands: inputs (a
// checkbox only when ticked), text areas and the chosen option of each list.
Fields posted_fields(const std::string& html) {
    // The page must hold the calculate form. Without it both positions are npos and the substr
    // below throws std::out_of_range, which ends the test as a failure. The slice starts inside
    // the form's own opening tag, so the first '<' found belongs to the first element within the
    // form.
    const auto start = html.find("id=\"calculate-form\"");
    const auto end = html.find("</form>", start);
    const std::string_view form = std::string_view(html).substr(start, end - start);
    Fields fields;
    // Walks from one '<' to the next, so closing tags and the options of a list are visited as
    // well; they match none of the branches below and add nothing. The fields come out in page
    // order.
    for (std::size_t at = form.find('<'); at != std::string_view::npos;
         at = form.find('<', at + 1)) {
        // The tag ends at the first '>', so a '>' inside an attribute value has to be escaped on
        // the page for the tag to be read whole.
        const auto close = form.find('>', at);
        const std::string_view tag = form.substr(at, close - at + 1);
        const auto name = attribute(tag, "name");
        if (tag.starts_with("<input")) {
            if (!name) continue;
            // An input without a type counts as a text field, as in a browser. Just the checkbox
            // gets a condition of its own; hidden inputs are posted like typed ones, which is how
            // values that are not visible on the page get back to the server.
            const std::string type = attribute(tag, "type").value_or("text");
            if (type == "checkbox" && !has_flag(tag, "checked")) continue;
            // A ticked checkbox without a value posts "on", the HTML default; other inputs without
            // a value post an empty string.
            fields.emplace_back(*name,
                                attribute(tag, "value").value_or(type == "checkbox" ? "on" : ""));
        } else if (tag.starts_with("<textarea") && name) {
            // A text area keeps its value between its tags rather than in an attribute, so the
            // text after the opening tag is taken and decoded, line breaks included.
            const auto text_end = form.find("</textarea>", close);
            fields.emplace_back(*name,
                                decoded(std::string(form.substr(close + 1, text_end - close - 1))));
        } else if (tag.starts_with("<select") && name) {
            const auto select_end = form.find("</select>", close);
            const std::string_view options = form.substr(close, select_end - close);
            std::optional<std::string> chosen;
            for (auto option = options.find("<option"); option != std::string_view::npos;
                 option = options.find("<option", option + 1)) {
                const std::string_view option_tag =
                    options.substr(option, options.find('>', option) - option + 1);
                const std::string value = attribute(option_tag, "value").value_or("");
                // The first option is the fallback, as in a browser's drop-down list, and a
                // selected one replaces it. With options a, b (selected), c the choice is first a,
                // then b, and the loop stops before c.
                if (!chosen || has_flag(option_tag, "selected")) chosen = value;
                if (has_flag(option_tag, "selected")) break;
            }
            fields.emplace_back(*name, chosen.value_or(""));
        }
    }
    return fields;
}

core::CurvePoint point(double x, double y) {
    core::CurvePoint p;
    p.x_value = x;
    p.y_value = y;
    return p;
}

// Gives each test a server of its own on a fresh SQLite file with a single active user. GoogleTest
// builds a new fixture per test, so records of one test cannot change the totals, hidden articles
// or quote counts of another. Test data is written straight to the database, while quotes are made
// through HTTP requests.
class RecalculationRoundTrip : public ::testing::Test {
  protected:
    void SetUp() override {
        core::DbSession session = server.db();
        core::User user;
        // The password hash is a filler: the tests do not log in with it but send a session cookie
        // made for this user's id.
        user.username = "owner";
        user.password_hash = "x";
        user.is_active = true;
        core::save_record(session, user);
        session.commit();
        // The id is known once the record has been saved. save() and cookie() both use it, so they
        // belong after this step.
        owner = user.id;
    }

    template <class R>
    R save(R record) {
        // Saves in a session of its own and commits before returning, so that the server's later
        // requests find the record. The argument is a copy: the id is on the returned record, and
        // callers have to keep that one, as in folder = save(folder).
        core::DbSession session = server.db();
        record.owner_id = owner;
        core::save_record(session, record);
        session.commit();
        return record;
    }

    core::CalculationParameter parameter(const std::string& name,
                                         std::vector<core::CurvePoint> points,
                                         const std::string& mode = "",
                                         const std::string& formula = "direct") {
        // The returned parameter carries its own id, which the form's field names are built from,
        // and the ids of its points, which the price change further down needs for its path. Name,
        // mode, formula and points are what the tests vary; the rest is fixed.
        core::CalculationParameter p;
        p.name = name;
        p.parameter_type = "Material";
        p.category = "Druck";
        p.color = "#176b4d";
        p.calculation_mode = mode;
        p.formula_type = formula;
        p.points = std::move(points);
        return save(p);
    }

    // Makes a session that names the owner as its user, so requests count as logged in without
    // going through a login page.
    httplib::Headers cookie() { return {{"Cookie", server.session_cookie({{"user_id", owner}})}}; }

    // Posts the quote form; the quote made, or none.
    std::optional<core::Quote> create_quote(const Fields& fields) {
        // The parameters are a multimap: a name that occurs twice in the form is posted twice, as
        // a browser would do.
        httplib::Params form(fields.begin(), fields.end());
        // Cases about the calculation name no customer, so a missing or blank one is filled in
        // here. A test that must post a page exactly as offered therefore cannot go through this
        // method.
        if (!form.contains("customer") || form.find("customer")->second.empty()) {
            form.erase("customer");
            form.emplace("customer", "Muster AG");
        }
        auto client = server.same_origin_client();
        auto answer = client.Post("/quotes", cookie(), form);
        // ASSERT macros need a void function, so this method records the failure with EXPECT and
        // returns no quote; the callers then stop on the empty optional.
        EXPECT_TRUE(answer);
        if (!answer) return std::nullopt;
        EXPECT_EQ(answer->status, 303) << answer->body;
        // A stored quote is answered by a redirect whose path ends in the quote's id: from
        // "/quotes/12" the text after the last slash gives 12.
        const std::string location = answer->get_header_value("Location");
        const auto slash = location.rfind('/');
        if (answer->status != 303 || slash == std::string::npos) return std::nullopt;
        // Reads the quote back from the database, so the tests compare what was really stored and
        // not what a page shows.
        core::DbSession session = server.db();
        return core::find_record<core::Quote>(session, std::stoll(location.substr(slash + 1)));
    }

    // The page as served: its body, or "" when it did not answer 200.
    std::string page_body(const std::string& path) {
        auto client = server.same_origin_client();
        auto page = client.Get(path, cookie());
        EXPECT_TRUE(page);
        if (!page) return "";
        EXPECT_EQ(page->status, 200) << page->body;
        return page->status == 200 ? page->body : "";
    }

    // Opens the calculate page for an existing quote and returns its fields untouched. These
    // fields are all that is posted afterwards, so whatever ties the new calculation to the old
    // quote has to be among them. No answer gives an empty list; an answer other than 200 is
    // recorded as a failure, but its body is still read.
    Fields recalculation_page(core::RecordId quote_id) {
        auto client = server.same_origin_client();
        auto page =
            client.Get("/calculate?recalculate_quote_id=" + std::to_string(quote_id), cookie());
        EXPECT_TRUE(page);
        if (!page) return {};
        EXPECT_EQ(page->status, 200) << page->body;
        return posted_fields(page->body);
    }

    // Declared before the server on purpose: members are built in this order and destroyed in
    // reverse, so the directory exists when the database path is formed and outlives the server
    // that uses it.
    TempDir dir;
    BackendServer server{{{"DATABASE_URL", "sqlite:///" + (dir.path() / "web.db").string()},
                          {"SECRET_KEY", "round trip test secret"},
                          {"DATA_ENCRYPTION_KEY", "round trip test data key"}}};
    core::RecordId owner = 0;
};

std::int64_t cents(double amount) { return std::llround(amount * 100.0); }

TEST_F(RecalculationRoundTrip, ReCalculatingAndPostingThePageKeepsEveryTotalToTheCent) {
    // Quantities 15 and 25 in the cases lie between the points of this curve, so their price is
    // not simply a stored value. The parameters below have one or two points and cover the unit
    // price and total price modes and the time and area formulas.
    const auto print = parameter("Digitaldruck", {point(10, 100), point(20, 150), point(40, 200)});
    const auto hours = parameter("Montage", {point(1, 80)}, "unit_price", "time");
    const auto area = parameter("Folie", {point(1, 12.5)}, "unit_price", "area");
    const auto setup = parameter("Einrichten", {point(1, 40), point(10, 250)}, "total_price");
    const auto fold = parameter("Falzen", {point(1, 0.35)}, "unit_price");

    core::CalculationProduct folder;
    folder.name = "Mappe";
    // Two tiers, from 1 and from 100 pieces. The quantity 150 used below lies above the second
    // minimum.
    folder.tier_prices = json::array(
        {{{"min_quantity", 1}, {"unit_price", 5}}, {{"min_quantity", 100}, {"unit_price", 4.2}}});
    folder = save(folder);

    core::CalculationProduct kit;
    kit.name = "Flyer-Set";
    kit.price_source = "parameters";
    kit.base_quantity = 1;
    // The first save gives the product its id, which the links need as product_id. The second
    // save, after the loop, stores the links and gives them the ids that the field names below are
    // made of.
    kit = save(kit);
    // The order counts: the fold link comes first and the setup link second, and they are picked
    // by position below.
    for (const auto& [linked, factor] : {std::pair{fold.id, 2.5}, std::pair{setup.id, 1.0}}) {
        core::CalculationProductParameter link;
        link.product_id = kit.id;
        link.parameter_id = linked;
        link.quantity_factor = factor;
        kit.parameter_links.push_back(link);
    }
    kit = save(kit);
    const std::string K = std::to_string(kit.id);
    // Fields of a linked parameter end in product id and link id, joined by an underscore: product
    // 3 with link 7 gives "3_7".
    const std::string fold_link = K + "_" + std::to_string(kit.parameter_links.at(0).id);
    const std::string setup_link = K + "_" + std::to_string(kit.parameter_links.at(1).id);
    auto id = [](const core::CalculationParameter& p) { return std::to_string(p.id); };

    // A whole group travels as JSON text in one form field. Its amounts are strings as typed,
    // "12,5" with a decimal comma, and product_fields uses the same field names as the form
    // outside the group.
    const std::string groups =
        json::array({{{"id", "g1"},
                      {"name", "Broschüre"},
                      {"base_quantity", "250"},
                      {"items", json::array({{{"instance_id", "i1"},
                                              {"parameter_id", print.id},
                                              {"name", "Umschlag"},
                                              {"quantity", "12,5"}},
                                             {{"instance_id", "i2"},
                                              {"parameter_id", hours.id},
                                              {"quantity", "1"},
                                              {"formula", {{"hours", "1"}, {"minutes", "45"}}}}})},
                      {"product_fields", {{"product_quantity_" + K, "3"}}}}})
            .dump();

    struct Case {
        std::string what;
        Fields fields;
    };
    // Amounts are written as a user types them, such as 1'000 or 80,5, so the page has to offer
    // them back in a form that is read as the same number. The last case mixes parameters, linked
    // products, tiers and a surcharge, to catch values that survive alone but not together.
    const std::vector<Case> cases = {
        {"direct quantities with a custom name",
         {{"quantity_" + id(print), "15"},
          {"quantity_" + id(fold), "1'000"},
          {"calculation_parameter_name_" + id(fold), "Falzen Wickelfalz"}}},
        {"formulas",
         {{"quantity_" + id(hours), "1"},
          {"formula_" + id(hours) + "_hours", "2"},
          {"formula_" + id(hours) + "_minutes", "20"},
          {"quantity_" + id(area), "1"},
          {"formula_" + id(area) + "_length", "120"},
          {"formula_" + id(area) + "_width", "80,5"},
          {"formula_" + id(area) + "_count", "3"},
          {"formula_" + id(area) + "_unit", "cm"}}},
        {"tiers", {{"product_quantity_" + std::to_string(folder.id), "150"}}},
        {"parameter links with a factor and a manual total",
         {{"product_quantity_" + K, "40"},
          {"product_component_factor_" + fold_link, "3,5"},
          {"product_component_factor_" + setup_link, "6"},
          {"product_component_manual_" + setup_link, "1"}}},
        {"groups", {{"calculation_duplicates_json", groups}}},
        {"adjustments",
         {{"quantity_" + id(print), "25"},
          {"global_adjustment_kind", "discount"},
          {"global_adjustment_mode", "percent"},
          {"global_adjustment_value", "7,5"}}},
        {"everything at once",
         {{"quantity_" + id(print), "15"},
          {"product_quantity_" + K, "40"},
          {"product_component_factor_" + fold_link, "3,5"},
          {"product_quantity_" + std::to_string(folder.id), "150"},
          {"global_adjustment_kind", "surcharge"},
          {"global_adjustment_mode", "amount"},
          {"global_adjustment_value", "12,35"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto first = create_quote(c.fields);
        ASSERT_TRUE(first);
        // A total of zero would compare equal after each round even if the page had lost all
        // quantities, so it is ruled out first.
        ASSERT_GT(first->total, 0.0);
        // Re-calculated twice: the page of a re-calculated quote holds the same again. The
        // totals are compared to the cent; the quote holds them unrounded.
        core::Quote previous = *first;
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            const auto again = create_quote(recalculation_page(previous.id));
            ASSERT_TRUE(again);
            // Both rounds are compared with the first quote, not with the one before, so that a
            // small drift per round cannot go unnoticed.
            EXPECT_EQ(cents(again->total), cents(first->total));
            EXPECT_EQ(again->id, first->id) << "re-calculated in place";
            previous = *again;
        }
    }
}

// The details a re-calculation prices anew; every other field of the quote stays.
const std::vector<std::string> PRICED_DETAILS = {"calculation_subtotal", "global_adjustment_amount",
                                                 "global_adjustment_label"};

// "Nachkalkulieren" shows the quote's customer, texts, tax and validity in its form: posted
// exactly as offered, the stored quote is the same record again, field for field; after a
// price change only the prices differ.
TEST_F(RecalculationRoundTrip, PostingTheReCalculationPageAsOfferedKeepsEveryFieldOfTheQuote) {
    const auto print = parameter("Digitaldruck", {point(10, 100), point(20, 150)});
    const std::string P = "quantity_" + std::to_string(print.id);
    // The line break and the umlaut have to survive the text area and the encoding of the form.
    const std::string address = "Bahnhofstrasse 1\n8001 Zürich";
    struct Case {
        std::string what;
        Fields fields;
    };
    // Quotes and an ampersand in the name go through the escaping of the page and back, so a value
    // escaped twice or cut at a quote would change the stored customer.
    const Fields customer = {{"customer", "Druckerei \"Kopf & Zahl\" AG"},
                             {"customer_address", address},
                             {"customer_contact", "Anna Muster"},
                             {"customer_email", "anna@example.ch"},
                             {"customer_phone", "+41 44 123 45 67"}};
    // Puts the shared customer fields in front of the case's own. The list is taken by value, so
    // the insertion works on a copy.
    auto with = [&](Fields fields) {
        fields.insert(fields.begin(), customer.begin(), customer.end());
        return fields;
    };
    // The cases cover texts that are all filled in, texts deliberately left empty, which a
    // re-calculation must not fill later, and a quote where just the quantity and the customer are
    // typed.
    const std::vector<Case> cases = {
        {"every text of the quote", with({{P, "15"},
                                          {"title", "Jahresbericht 2027"},
                                          {"subject", "Druck <Jahresbericht> & Versand"},
                                          {"valid_until", "2027-03-31"},
                                          {"tax_mode", "vat_registered"},
                                          {"tax_rate", "2,6"},
                                          {"payment_terms", "10 Tage 2 % Skonto"},
                                          {"delivery_terms", "Ab Werk"},
                                          {"included_text", "Gestaltung\nKorrektur"},
                                          {"excluded_text", "Versand"},
                                          {"customer_requirements", "Druckdaten als PDF"},
                                          {"terms_text", "Es gelten die AGB."},
                                          {"acceptance_text", "Auftrag erteilt"},
                                          {"global_adjustment_kind", "discount"},
                                          {"global_adjustment_mode", "percent"},
                                          {"global_adjustment_value", "5"}})},
        {"no value-added tax, an empty subject and empty texts",
         with({{P, "12"},
               {"title", "Flyer"},
               {"subject", ""},
               {"valid_until", "2027-01-15"},
               {"tax_mode", "not_vat"},
               {"tax_rate", "0"},
               {"payment_terms", ""},
               {"delivery_terms", ""},
               {"included_text", ""}})},
        {"the defaults of a new quote", with({{P, "20"}})},
    };
    // The quote made from the calculate page's form with the case's fields typed in.
    auto made_on_the_page = [&](const Fields& typed) {
        // Starts from the fields of the empty calculate page, so the quote also gets the defaults
        // a browser would post. The first test posts bare fields instead and leaves the rest to
        // the server.
        Fields form = posted_fields(page_body("/calculate"));
        for (const auto& [name, value] : typed) {
            // A field the page already has is overwritten in place, and an unknown one is added at
            // the end. Adding it in both cases would post the default and the typed value under
            // the same name.
            auto field = std::find_if(form.begin(), form.end(),
                                      [&](const auto& posted) { return posted.first == name; });
            if (field != form.end()) {
                field->second = value;
            } else {
                form.emplace_back(name, value);
            }
        }
        return create_quote(form);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto first = made_on_the_page(c.fields);
        ASSERT_TRUE(first);
        ASSERT_TRUE(first->customer_id);
        core::Quote previous = *first;
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            const Fields offered = recalculation_page(previous.id);
            ASSERT_FALSE(offered.empty());
            auto client = server.same_origin_client();
            // Posts directly and not through create_quote, which would replace a blank customer;
            // here the page has to count exactly as it was offered.
            auto answer =
                client.Post("/quotes", cookie(), httplib::Params(offered.begin(), offered.end()));
            ASSERT_TRUE(answer);
            ASSERT_EQ(answer->status, 303) << answer->body;
            core::DbSession session = server.db();
            const auto again = core::find_record<core::Quote>(session, previous.id);
            ASSERT_TRUE(again);
            core::Quote expected = previous;
            // The first round alone may add keys to calculation_source. Each key that was there
            // must keep its value, and the extended source then becomes the expected one. In the
            // second round nothing may differ at all.
            if (round == 1) {
                // The first re-calculation spells out what the page took as given (the
                // parameters' names); what the quote's form held stays as it was.
                const json& source = again->details["calculation_source"];
                // A key that has gone missing is read as null and shows up as a mismatch under its
                // name.
                for (const auto& [key, value] : previous.details["calculation_source"].items())
                    EXPECT_EQ(source.value(key, json()), value) << key;
                expected.details["calculation_source"] = source;
            }
            // The details are compared as indented text first, because GoogleTest prints a line by
            // line difference for such strings; the comparison of the whole record after it covers
            // the other fields.
            EXPECT_EQ(again->details.dump(2), expected.details.dump(2));
            EXPECT_EQ(*again, expected);
            previous = *again;
        }
    }

    // A new price: the rows and totals follow it, everything else stays.
    const auto quote = made_on_the_page(cases.front().fields);
    ASSERT_TRUE(quote);
    auto client = server.same_origin_client();
    const std::string point_path = "/settings/parameters/" + std::to_string(print.id) + "/points/" +
                                   std::to_string(print.points.at(0).id);
    // Raises the price at quantity 10 from 100 to 130. The quote's quantity of 15 lies between
    // this point and the one at 20, so its price has to move. The page is fetched after this
    // change, otherwise it could still hold the old price.
    auto changed =
        client.Post(point_path, cookie(), httplib::Params{{"x_value", "10"}, {"y_value", "130"}});
    ASSERT_TRUE(changed);
    ASSERT_EQ(changed->status, 303) << changed->body;
    const Fields offered = recalculation_page(quote->id);
    auto answer = client.Post("/quotes", cookie(), httplib::Params(offered.begin(), offered.end()));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 303) << answer->body;
    core::DbSession session = server.db();
    auto again = core::find_record<core::Quote>(session, quote->id);
    ASSERT_TRUE(again);
    // If the total had stayed the same, the comparison below would say nothing about a price
    // change.
    EXPECT_NE(cents(again->total), cents(quote->total));
    // Builds the expected record from the old quote and takes over just the parts that follow the
    // price: source, rows, total and the priced details. A difference anywhere else, such as in a
    // text or the customer, makes the comparison fail.
    core::Quote expected = *quote;
    expected.details["calculation_source"] = again->details["calculation_source"];
    expected.items = again->items;
    expected.total = again->total;
    for (const auto& key : PRICED_DETAILS) expected.details[key] = again->details[key];
    EXPECT_EQ(again->details.dump(2), expected.details.dump(2));
    EXPECT_EQ(*again, expected);
}

// The text of the element that opens with `opening` (up to its first tag after it).
std::string text_after(const std::string& html, const std::string& opening) {
    const auto at = html.find(opening);
    // A missing element gives the same empty text as an empty one. The test on hidden articles
    // relies on this, as it accepts either when there is nothing to note.
    if (at == std::string::npos) return "";
    const auto start = at + opening.size();
    // The text is returned as it stands in the page, entities included; a caller that expects
    // escaped characters has to decode it.
    return html.substr(start, html.find('<', start) - start);
}

// Hundreds of rows near the limit of an amount add up to the cent in the preview, the
// page, the stored quote and its page.
TEST_F(RecalculationRoundTrip, ManyRowsAddUpToTheCentEverywhere) {
    struct Case {
        int rows;
        double price;
        std::string total;
    };
    // 200 times 4960540089.44 is 992108017888.00, and 500 times 1974809181.69 is 987404590845.00.
    // Near this size neighbouring doubles are about 0.00012 apart, so one addition can be off by
    // 0.00006 and 500 of them by up to 0.03, which is more than a cent.
    const std::vector<Case> cases = {{200, 4960540089.44, "CHF 992'108'017'888.00"},
                                     {500, 1974809181.69, "CHF 987'404'590'845.00"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.total);
        json preview_body = json::object();
        Fields fields;
        std::string query;
        // Creates a separate parameter per row, since one row with a large quantity would be a
        // single multiplication and not a long sum. The same quantities are collected three ways:
        // as JSON for the preview, as form fields for the quote and as a query for the page.
        for (int i = 0; i < c.rows; ++i) {
            const auto row =
                parameter("Posten " + std::to_string(i), {point(1, c.price)}, "unit_price");
            const std::string key = "quantity_" + std::to_string(row.id);
            preview_body[key] = "1";
            fields.emplace_back(key, "1");
            query += (query.empty() ? "" : "&") + key + "=1";
        }
        auto client = server.same_origin_client();
        auto preview =
            client.Post("/calculate/preview", cookie(), preview_body.dump(), "application/json");
        ASSERT_TRUE(preview);
        ASSERT_EQ(preview->status, 200) << preview->body;
        const json priced = json::parse(preview->body);
        // The number of rows is checked too, so that a right total cannot hide rows that were
        // merged or dropped.
        EXPECT_EQ(priced["items"].size(), static_cast<std::size_t>(c.rows));
        EXPECT_EQ(priced["subtotal_label"], c.total);
        EXPECT_EQ(priced["total_label"], c.total);

        const std::string html = page_body("/calculate?" + query);
        // Decoded first, because the apostrophes between the thousands may be escaped in the page.
        EXPECT_EQ(decoded(text_after(html, "id=\"calc-total-head\" data-total>")), c.total);

        const auto quote = create_quote(fields);
        ASSERT_TRUE(quote);
        EXPECT_EQ(core::format_money(quote->total, "CHF"), c.total);
        EXPECT_EQ(core::format_money(quote->details["calculation_subtotal"].get<double>(), "CHF"),
                  c.total);
        const std::string shown = page_body("/quotes/" + std::to_string(quote->id));
        // Looks for the amount anywhere on the quote's page, so this check does not depend on its
        // layout.
        EXPECT_NE(decoded(shown).find(c.total), std::string::npos);
    }
}

// The page as served shows the total its form stores, whatever the search and the
// filters leave out of its list, and says so beside the total when they hide an article
// that has a quantity.
TEST_F(RecalculationRoundTrip, ThePageShowsTheTotalItsFormStoresWhateverTheSearchHides) {
    core::CalculationProduct folder;
    folder.name = "Mappe";
    // Ten pieces reach the second tier: 10 times 64.83 is 648.30. Two signs at 12.50 add 25.00,
    // which gives the 673.30 of the cases below.
    folder.tier_prices = json::array(
        {{{"min_quantity", 1}, {"unit_price", 70}}, {{"min_quantity", 10}, {"unit_price", 64.83}}});
    folder = save(folder);
    core::CalculationProduct sign;
    sign.name = "Schild";
    sign.tier_prices = json::array({{{"min_quantity", 1}, {"unit_price", 12.5}}});
    sign = save(sign);
    const auto print = parameter("Digitaldruck", {point(10, 100), point(20, 150)});
    const std::string M = "product_quantity_" + std::to_string(folder.id);
    const std::string S = "product_quantity_" + std::to_string(sign.id);
    const std::string P = "quantity_" + std::to_string(print.id);

    struct Case {
        std::string query;  // with a search; the same calculation without it lists everything
        std::string calculation;
        int hidden;
        std::string total;  // "" where the page without the search gives it
    };
    // The hidden count covers products with a quantity that the search leaves out: "Schild" hides
    // the folder alone, "zzz" hides both. The parameter's quantity is not counted, nor is a
    // product with quantity 0. In the last case the discount takes 10 percent, 64.83, off 648.30
    // and leaves 583.47.
    const std::vector<Case> cases = {
        {"q=zzz", M + "=10", 1, "CHF 648.30"},
        {"q=Mappe", M + "=10", 0, "CHF 648.30"},
        {"q=Schild", M + "=10&" + S + "=2", 1, "CHF 673.30"},
        {"q=zzz", M + "=10&" + S + "=2", 2, "CHF 673.30"},
        {"q=zzz", M + "=3&" + P + "=15", 1, ""},
        {"q=Digitaldruck", P + "=15&" + M + "=0", 0, ""},
        {"q=zzz",
         M + "=10&global_adjustment_kind=discount&global_adjustment_mode=percent&"
             "global_adjustment_value=10",
         1, "CHF 583.47"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query + "&" + c.calculation);
        const std::string html = page_body("/calculate?" + c.query + "&" + c.calculation);
        ASSERT_FALSE(html.empty());
        // Where the curve sets the price, the expected total is read from the same calculation
        // without a search, so the case checks that the search changes nothing.
        const std::string total = c.total.empty()
                                      ? text_after(page_body("/calculate?" + c.calculation),
                                                   "id=\"calc-total-head\" data-total>")
                                      : c.total;
        // The total stands in two places on the page, in the head and in the summary, and both
        // have to agree.
        EXPECT_EQ(text_after(html, "id=\"calc-total-head\" data-total>"), total);
        EXPECT_EQ(text_after(html, "<dd id=\"calc-total\"><strong>"), total);
        const std::string note = c.hidden == 1
                                     ? "Darin enthalten: 1 ausgeblendeter Artikel mit Menge."
                                     : "Darin enthalten: " + std::to_string(c.hidden) +
                                           " ausgeblendete Artikel mit Menge.";
        // With nothing hidden the note must be empty or absent.
        EXPECT_EQ(text_after(html, "id=\"calc-hidden-articles\">"),
                  c.hidden > 0 ? note : std::string());
        // Posts the form of the filtered page. The total can come out right just if the quantities
        // of the hidden articles are still among its fields.
        const auto stored = create_quote(posted_fields(html));
        ASSERT_TRUE(stored);
        EXPECT_EQ(core::format_money(stored->total, "CHF"), total);
        // Keeps a case from passing merely because nothing was priced on either side.
        EXPECT_NE(total, "CHF 0.00");
    }
}

// A tier price and a quantity each at the typed cap make a line total beyond what is held
// to the cent: saving the quote, the calculate page and its preview refuse it, naming the
// article, and nothing is stored; within the cap the same article saves to the cent.
TEST_F(RecalculationRoundTrip, ALineTotalBeyondTheCapIsRefusedEverywhereAndNothingStored) {
    core::CalculationProduct bulk;
    bulk.name = "Grossauflage";
    // At this unit price a quantity of 1 stays just below the limit of 1'000'000'000'000, while 2
    // already makes 1'999'999'999'998.
    bulk.tier_prices = json::array({{{"min_quantity", 1}, {"unit_price", 999999999999.0}}});
    bulk = save(bulk);
    const std::string Q = "product_quantity_" + std::to_string(bulk.id);
    const std::string message =
        "Der Betrag für «Grossauflage» ist zu gross: höchstens 1'000'000'000'000 sind möglich.";
    // Counts the owner's quotes in the database itself, so a quote stored despite an error answer
    // would be found.
    auto quote_count = [&] {
        core::DbSession session = server.db();
        return core::find_records<core::Quote>(session, "owner_id = :owner", {{"owner", owner}})
            .size();
    };
    // From far beyond the limit down to 2, the smallest whole quantity that passes it, and with
    // and without separators between the thousands.
    for (const std::string quantity : {"999'999'999'999", "2", "1000000000000"}) {
        SCOPED_TRACE(quantity);
        auto client = server.same_origin_client();
        // Posted directly, since create_quote would record the expected 400 as a failure.
        auto saved = client.Post("/quotes", cookie(),
                                 httplib::Params{{"customer", "Druckerei AG"}, {Q, quantity}});
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->status, 400);
        EXPECT_NE(saved->body.find(message), std::string::npos) << saved->body;
        auto page = client.Get("/calculate?" + Q + "=" + quantity, cookie());
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 400);
        EXPECT_NE(page->body.find(message), std::string::npos);
        auto preview = client.Post("/calculate/preview", cookie(), json({{Q, quantity}}).dump(),
                                   "application/json");
        ASSERT_TRUE(preview);
        EXPECT_EQ(preview->status, 400);
        EXPECT_NE(preview->body.find(message), std::string::npos) << preview->body;
    }
    // Has to stand before the next request, which does store a quote.
    EXPECT_EQ(quote_count(), 0u);
    const auto one = create_quote({{Q, "1"}});
    ASSERT_TRUE(one);
    EXPECT_EQ(core::format_money(one->total, "CHF"), "CHF 999'999'999'999.00");
}

// An information parameter's option picked in a group, with or without a text of its own:
// re-calculated three times, the quote keeps the text it was saved with.
TEST_F(RecalculationRoundTrip, ReCalculatingKeepsAnInformationTextUnchanged) {
    core::CalculationParameter packing;
    packing.name = "Verpackung";
    packing.parameter_type = "Info";
    packing.parameter_role = "information";
    // The option's name, its three sizes with the unit and its multiplier are the parts the shown
    // text is put together from.
    packing.subparameters = json::array({{{"id", "k"},
                                          {"name", "Karton"},
                                          {"width", 30},
                                          {"height", 20},
                                          {"depth", 10},
                                          {"unit", "cm"},
                                          {"multiplier", 2}}});
    packing = save(packing);
    const auto print = parameter("Digitaldruck", {point(10, 100), point(20, 150)});
    const std::string I = std::to_string(packing.id);
    // The text expected for the option as it is set up: name, sizes joined by the multiplication
    // sign U+00D7, unit and factor.
    const std::string shown = "Karton, 30 \u00D7 20 \u00D7 10 cm, Faktor 2";
    // A group of the information parameter (with or without a text of its own) and a
    // priced one.
    auto groups = [&](const json& pdf_info) {
        return json::array({{{"id", "g1"},
                             {"name", "Versand"},
                             {"base_quantity", "1"},
                             {"items", json::array({{{"instance_id", "i1"},
                                                     {"parameter_id", packing.id},
                                                     {"is_pdf", true},
                                                     {"pdf_info", pdf_info}},
                                                    {{"instance_id", "i2"},
                                                     {"parameter_id", print.id},
                                                     {"quantity", "12"}}})}}})
            .dump();
    };
    struct Case {
        std::string what;
        Fields fields;
        std::string shown;
    };
    // A text of blanks counts as none. A text of its own replaces just the name, so sizes and
    // factor still follow it, and a multiplier of its own changes just the factor, here from 2 to
    // 3.
    const std::vector<Case> cases = {
        {"no text of its own", {{"calculation_duplicates_json", groups({{"option", "k"}})}}, shown},
        {"a blank text",
         {{"calculation_duplicates_json", groups({{"option", "k"}, {"text", " "}})}},
         shown},
        {"a text of its own",
         {{"calculation_duplicates_json", groups({{"option", "k"}, {"text", "Eigene Box"}})}},
         "Eigene Box, 30 \u00D7 20 \u00D7 10 cm, Faktor 2"},
        {"a factor of its own",
         {{"calculation_duplicates_json", groups({{"option", "k"}, {"multiplier", "3"}})}},
         "Karton, 30 \u00D7 20 \u00D7 10 cm, Faktor 3"},
    };
    // The information texts of the quote's rows and their components.
    auto texts = [](const core::Quote& quote) {
        std::vector<std::string> found;
        for (const auto& row : quote.items) {
            // The quote is const here, and reading a key that does not exist from a const JSON
            // object is not allowed, so its presence is checked first.
            const json& components = row.contains("components") ? row["components"] : json();
            // A row without components is treated as its own single component, so grouped and
            // plain rows run through the same loop.
            for (const auto& part : components.is_array() ? components : json::array({row})) {
                if (part.value("parameter_role", "") == "information")
                    found.push_back(part.value("information_value", ""));
            }
        }
        return found;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto first = create_quote(c.fields);
        ASSERT_TRUE(first);
        // Compares the complete list, so a missing text fails as well as a second one.
        EXPECT_EQ(texts(*first), std::vector<std::string>{c.shown});
        core::Quote previous = *first;
        for (int round = 1; round <= 3; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            const auto again = create_quote(recalculation_page(previous.id));
            ASSERT_TRUE(again);
            // The page could offer the finished text back as the text of its own, and sizes and
            // factor would then be added once more per round. Comparing with the fixed text in
            // each of the three rounds would show such growth.
            EXPECT_EQ(texts(*again), std::vector<std::string>{c.shown});
            previous = *again;
        }
    }
}

}  // namespace
}  // namespace zelmo::calculation::testing
