/*
 * Drives the pages for description parameters through HTTP requests of two users and then reads
 * the stored records to see what each request really did. The tests cover creating with default
 * rules, the limit on rules, ordering, updating, deleting and the suggestions offered on the page.
 * Most follow the same path: post a form, check the status or redirect, then compare the active
 * entries in their sort order. Anna owns most of the data, while Beat shows that another owner's
 * entries stay out of reach.
 */
#include "calculation/catalogue/catalogue_server.h"

#include "app/calculation/catalogue/catalogue_pages.h"

namespace zelmo::calculation::testing {
namespace {

using core::DescriptionParameter;
using json = nlohmann::ordered_json;

class DescriptionPages : public CatalogueServer {
  protected:
    std::string path_of(core::RecordId id) { return "/descriptions/" + std::to_string(id); }
    // Reads the stored records of the user, leaves out deactivated ones and sorts them by sort
    // order, then by id, so that equal numbers still give a stable sequence. The tests index into
    // this result, so its order matters to them.
    std::vector<DescriptionParameter> active_of(const core::User& user) {
        std::vector<DescriptionParameter> out;
        for (auto& d : records_of<DescriptionParameter>(user))
            if (d.is_active) out.push_back(d);
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
            return std::tie(a.sort_order, a.id) < std::tie(b.sort_order, b.id);
        });
        return out;
    }
    std::vector<std::string> names_in_order(const core::User& user) {
        std::vector<std::string> names;
        for (const auto& d : active_of(user)) names.push_back(d.name);
        return names;
    }
};

TEST_P(DescriptionPages, CreateChecksTheNameAndKeepsOnlyValidRules) {
    auto holz = parameter(anna_, "Eiche");
    auto foreign = parameter(beat_, "Fremd");
    // Three of these eight entries survive, in the order sent. The second shows the defaults: an
    // empty scope with a parameter id given as text becomes a parameter rule with a numeric id,
    // and an empty element becomes "name". The third has the spaces around its category removed.
    // The rule for Beat's parameter is among those dropped.
    const json rules = json::array({
        {{"scope", "parameter"}, {"parameter_id", holz.id}, {"element", "quantity"}},
        {{"scope", ""}, {"parameter_id", std::to_string(holz.id)}, {"element", ""}},
        {{"scope", "category"}, {"category", " Holz "}, {"element", "type"}},
        {{"scope", "parameter"}, {"parameter_id", foreign.id}, {"element", "name"}},
        {{"scope", "category"}, {"category", "holz"}, {"element", "name"}},
        {{"scope", "parameter"}, {"parameter_id", holz.id}, {"element", "farbe"}},
        {{"scope", "global"}, {"parameter_id", holz.id}, {"element", "name"}},
        "kein Objekt",
    });
    auto answer = post(anna_, "/descriptions",
                       {{"name", "  Materialliste "},
                        {"default_value", " Holz nach Wahl "},
                        {"default_elements_json", rules.dump()}});
    ASSERT_TRUE(answer);
    // A successful form post answers with a redirect, so reloading the page that follows does not
    // send the form again.
    EXPECT_EQ(answer->status, 303);
    EXPECT_EQ(location(answer), "/descriptions");
    auto stored = active_of(anna_);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].name, "Materialliste");
    EXPECT_EQ(stored[0].default_value, "Holz nach Wahl");
    EXPECT_EQ(stored[0].sort_order, 1);
    // The comparison with ordered_json depends on the order of keys as well as their values, so
    // scope, parameter_id, category and element must be stored in this sequence. A category rule
    // carries a null parameter_id, and a parameter rule an empty category.
    EXPECT_EQ(
        stored[0].default_elements,
        json::parse(
            R"([{"scope":"parameter","parameter_id":)" + std::to_string(holz.id) +
            R"(,"category":"","element":"quantity"},{"scope":"parameter","parameter_id":)" +
            std::to_string(holz.id) +
            R"(,"category":"","element":"name"},{"scope":"category","parameter_id":null,"category":"Holz","element":"type"}])"));

    // A second entry with a space inside its name, needed for the last case below: " holz
    // LISTE" must match it once outer spaces, repeated spaces and case are ignored.
    // "Matérialliste" does the same for accents against the first entry.
    post(anna_, "/descriptions", {{"name", "Holz Liste"}});
    struct Case {
        std::string name;
        int status;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{
             {"   ", 400, "Name der Beschreibung fehlt."},
             {"MATERIALLISTE", 400, "Dieser Beschreibungsparameter existiert bereits."},
             {"Matérialliste", 400, "Dieser Beschreibungsparameter existiert bereits."},
             {" holz    LISTE", 400, "Dieser Beschreibungsparameter existiert bereits."}}) {
        auto refused = post(anna_, "/descriptions", {{"name", c.name}});
        EXPECT_EQ(refused->status, c.status) << c.name;
        EXPECT_NE(refused->body.find(c.message), std::string::npos) << c.name;
    }
    // A form without a name field is refused like a blank name, and the count after it proves that
    // no refused post stored an entry.
    EXPECT_EQ(post(anna_, "/descriptions", {})->status, 400);
    EXPECT_EQ(active_of(anna_).size(), 2u);

    // Invalid JSON stores no rules; the other user may use the same name.
    post(beat_, "/descriptions", {{"name", "Materialliste"}, {"default_elements_json", "[{"}});
    ASSERT_EQ(active_of(beat_).size(), 1u);
    EXPECT_EQ(active_of(beat_)[0].default_elements, json::array());
}

TEST_P(DescriptionPages, OnlyTheFirstFiftyRulesAreRead) {
    auto p = parameter(anna_, "Eiche");
    json rules = json::array();
    // The 49 unusable entries still count towards the limit. The "unit" rule is therefore the 50th
    // and is read, while the "name" rule is the 51st and is ignored although it would be valid.
    for (int i = 0; i < 49; ++i) rules.push_back("x");
    rules.push_back({{"parameter_id", p.id}, {"element", "unit"}});
    rules.push_back({{"parameter_id", p.id}, {"element", "name"}});
    const auto kept = description_rules_from_form(rules.dump(), {p});
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]["element"], "unit");
    // Empty text, and a JSON object where an array is expected, give an empty list instead of an
    // error.
    EXPECT_TRUE(description_rules_from_form("", {p}).empty());
    EXPECT_TRUE(description_rules_from_form("{\"scope\":\"parameter\"}", {p}).empty());
}

TEST_P(DescriptionPages, SortOrderCountsDeactivatedEntriesAndMovesSwapNeighbours) {
    DescriptionParameter old;
    old.name = "Alt";
    // The deactivated entry holds the highest number, so the three new ones continue after it with
    // 8, 9 and 10 instead of starting at 1.
    old.sort_order = 7;
    old.is_active = false;
    save(old, anna_);
    for (const char* name : {"Erste", "Zweite", "Dritte"})
        post(anna_, "/descriptions", {{"name", name}});
    // A snapshot: after the moves below its ids still identify Erste, Zweite and Dritte, but its
    // positions and sort numbers are out of date.
    auto rows = active_of(anna_);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].sort_order, 8);
    EXPECT_EQ(rows[2].sort_order, 10);

    // First up and last down change nothing, not even the numbering.
    post(anna_, path_of(rows[0].id) + "/move", {{"direction", "up"}});
    post(anna_, path_of(rows[2].id) + "/move", {{"direction", "down"}});
    EXPECT_EQ(active_of(anna_)[0].sort_order, 8);

    // Dritte changes places with its neighbour Zweite, and the active entries are numbered anew. A
    // local return_to decides where the redirect leads.
    auto answer = post(anna_, path_of(rows[2].id) + "/move",
                       {{"direction", "up"}, {"return_to", "/calculate"}});
    EXPECT_EQ(location(answer), "/calculate");
    EXPECT_EQ(names_in_order(anna_), (std::vector<std::string>{"Erste", "Dritte", "Zweite"}));
    EXPECT_EQ(active_of(anna_)[0].sort_order, 0);  // renumbered from 0
    // An unknown direction acts as a move down, so Erste changes places with Dritte. A return_to
    // on another host is ignored in favour of the list page.
    answer = post(anna_, path_of(rows[0].id) + "/move",
                  {{"direction", "anything"}, {"return_to", "https://example.com"}});
    EXPECT_EQ(location(answer), "/descriptions");
    EXPECT_EQ(names_in_order(anna_), (std::vector<std::string>{"Dritte", "Erste", "Zweite"}));

    // Another user's id: nothing moves, nothing is deleted, the redirect is normal.
    EXPECT_EQ(location(post(beat_, path_of(rows[1].id) + "/move", {{"direction", "up"}})),
              "/descriptions");
    EXPECT_EQ(location(post(beat_, path_of(rows[1].id) + "/delete")), "/descriptions");
    EXPECT_EQ(names_in_order(anna_), (std::vector<std::string>{"Dritte", "Erste", "Zweite"}));

    post(anna_, path_of(rows[1].id) + "/delete");
    EXPECT_EQ(names_in_order(anna_), (std::vector<std::string>{"Dritte", "Erste"}));
}

TEST_P(DescriptionPages, UpdateFindsOnlyTheOwnersActiveEntry) {
    post(anna_, "/descriptions", {{"name", "Farbe"}});
    post(anna_, "/descriptions", {{"name", "Format"}});
    auto rows = active_of(anna_);
    auto answer =
        post(anna_, path_of(rows[0].id), {{"name", "Farbton"}, {"default_value", "RAL 9010"}});
    EXPECT_EQ(location(answer), "/descriptions");
    EXPECT_EQ(active_of(anna_)[0].name, "Farbton");
    EXPECT_EQ(active_of(anna_)[0].default_value, "RAL 9010");
    // Its own name again is no duplicate; another entry's is.
    EXPECT_EQ(post(anna_, path_of(rows[0].id), {{"name", "farbton"}})->status, 303);
    auto duplicate = post(anna_, path_of(rows[0].id), {{"name", "FORMAT"}});
    EXPECT_EQ(duplicate->status, 400);
    EXPECT_NE(duplicate->body.find("Dieser Beschreibungsparameter existiert bereits."),
              std::string::npos);
    // The refused update left the name from the last accepted one in place.
    EXPECT_EQ(active_of(anna_)[0].name, "farbton");

    // Beat has to come first: the entry is still active then, so his 404 comes from the ownership
    // alone. In Anna's turn the entry is deleted beforehand, and her own id gives the same 404.
    for (const auto& user : {beat_, anna_}) {
        if (user.id == anna_.id) post(anna_, path_of(rows[1].id) + "/delete");
        auto missing = post(user, path_of(rows[1].id), {{"name", "Gekapert"}});
        EXPECT_EQ(missing->status, 404);
        EXPECT_NE(missing->body.find("Beschreibungsparameter nicht gefunden"), std::string::npos);
    }
    // The record can still be read after its deletion, so deleting deactivates the row instead of
    // removing it, and neither refused update changed its name.
    EXPECT_EQ(record<DescriptionParameter>(rows[1].id)->name, "Format");

    auto page = get(anna_, "/descriptions");
    ASSERT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("value=\"farbton\""), std::string::npos);
    // The deactivated entry must not appear as an editable value on the page.
    EXPECT_EQ(page->body.find("value=\"Format\""), std::string::npos);
}

TEST_P(DescriptionPages, PageOffersParameterNamesInformationValuesAndRows) {
    auto info = parameter(anna_, "Lieferung", {}, "information");
    // The spaces around the value are there to be removed: the page has to offer "frei Haus"
    // without them.
    info.information_value = " frei Haus ";
    save(info, anna_);
    auto sheet = parameter(anna_, "Papier");
    // The name of a subparameter is offered as a suggestion too, labelled with the parameter it
    // belongs to.
    sheet.subparameters = json::parse(
        R"([{"id":"option-1","name":"A4","width":21,"height":29.7,"depth":0,"multiplier":1,"unit":"cm","is_default":true}])");
    save(sheet, anna_);
    // Present so that the last check can fail: Beat's parameter must not turn up among Anna's
    // suggestions.
    parameter(beat_, "Fremdparameter");
    auto page = get(anna_, "/descriptions");
    ASSERT_EQ(page->status, 200);
    const std::string& body = page->body;
    EXPECT_NE(body.find("<option value=\"Lieferung\">Parameter · Lieferung</option>"),
              std::string::npos);
    EXPECT_NE(body.find("<option value=\"frei Haus\">Lieferung · Informationswert</option>"),
              std::string::npos);
    EXPECT_NE(body.find("<option value=\"A4\">Papier · A4</option>"), std::string::npos);
    EXPECT_EQ(body.find("Fremdparameter"), std::string::npos);
}

ZELMO_CATALOGUE_DIALECTS(DescriptionPages);

}  // namespace
}  // namespace zelmo::calculation::testing
