/*
 * Drives the settings pages for subparameter presets with form posts from anna_, while beat_ owns
 * the presets she must not reach. After a request the tests read the stored records again, because
 * the answer alone does not show whether a row was touched. Deleting clears is_active and leaves
 * the row in place, so records can still be loaded by id afterwards. The list page and the curve
 * editor are checked for showing active presets and leaving out deactivated ones.
 */
#include "calculation/catalogue/catalogue_server.h"

namespace zelmo::calculation::testing {
namespace {

using core::CalculationSubparameterPreset;
using json = nlohmann::ordered_json;

class SubparameterPresetPages : public CatalogueServer {
  protected:
    std::string path_of(const CalculationSubparameterPreset& preset) {
        return "/settings/subparameters/" + std::to_string(preset.id);
    }
    CalculationSubparameterPreset preset(const core::User& owner, const std::string& name) {
        CalculationSubparameterPreset p;
        // Saved directly, past the form's cleaning, so the value carries the same six keys that a
        // created preset has.
        p.value = {{"name", name}, {"width", 21.0},     {"height", 29.7},
                   {"depth", 0.0}, {"multiplier", 1.0}, {"unit", "cm"}};
        return save(p, owner);
    }
};

TEST_P(SubparameterPresetPages, CreateCleansTheValueAndBlankNamesStoreNothing) {
    auto answer = post(anna_, "/settings/subparameters",
                       {{"name", "  A4 quer "},
                        {"width", "29.7"},
                        {"height", "-21"},
                        {"multiplier", "0"},
                        {"unit", " MM "}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 303);
    EXPECT_EQ(location(answer), "/settings/subparameters");
    // A name made only of blanks stores nothing, whereas a request without the name field is
    // answered with an error message further down.
    post(anna_, "/settings/subparameters", {{"name", "   "}, {"width", "3"}});
    auto stored = records_of<CalculationSubparameterPreset>(anna_);
    ASSERT_EQ(stored.size(), 1u);
    // The name is trimmed and the unit trimmed and lower-cased. "-21" becomes 0.0, the multiplier
    // "0" stays 0.0 instead of falling back to 1.0, and the depth, which was not sent, is 0.0.
    EXPECT_EQ(stored[0].value, json::parse(R"({"name":"A4 quer","width":29.7,"height":0.0,
        "depth":0.0,"multiplier":0.0,"unit":"mm"})"));
    EXPECT_TRUE(stored[0].is_active);

    // Number parsers commonly accept "inf", so being parseable is not enough for a width.
    auto refused = post(anna_, "/settings/subparameters", {{"name", "B"}, {"width", "inf"}});
    EXPECT_EQ(refused->status, 400);
    EXPECT_NE(refused->body.find("Die Breite ist keine Zahl."), std::string::npos);
    refused = post(anna_, "/settings/subparameters", {{"width", "1"}});
    EXPECT_NE(refused->body.find("Angabe fehlt: Name"), std::string::npos);
    EXPECT_EQ(records_of<CalculationSubparameterPreset>(anna_).size(), 1u);
    EXPECT_TRUE(history_labels(anna_).empty());  // presets keep no history
}

TEST_P(SubparameterPresetPages, UpdateAndDeleteTouchOnlyTheOwnersActivePresets) {
    auto own = preset(anna_, "A5");
    auto foreign = preset(beat_, "Fremd");
    // The form replaces the whole value: height is not sent, so the 29.7 of the preset becomes 0.0
    // instead of being kept.
    post(anna_, path_of(own), {{"name", "A5 hoch"}, {"width", "14.8"}, {"unit", "m"}});
    auto stored = *record<CalculationSubparameterPreset>(own.id);
    EXPECT_EQ(stored.value["name"], "A5 hoch");
    EXPECT_EQ(stored.value["height"], 0.0);
    EXPECT_EQ(stored.value["unit"], "m");
    // A blank name drops the entire update, so the width 99 must not arrive either.
    post(anna_, path_of(own), {{"name", "  "}, {"width", "99"}});
    EXPECT_EQ(record<CalculationSubparameterPreset>(own.id)->value, stored.value);

    auto missing = post(anna_, path_of(foreign), {{"name", "Gekapert"}});
    EXPECT_EQ(missing->status, 404);
    EXPECT_NE(missing->body.find("Unterparameter-Vorlage nicht gefunden"), std::string::npos);
    // Deleting a foreign preset answers with the usual redirect, not a 404, so only the record
    // checks below show that nothing happened.
    EXPECT_EQ(location(post(anna_, path_of(foreign) + "/delete")), "/settings/subparameters");
    EXPECT_EQ(record<CalculationSubparameterPreset>(foreign.id)->value["name"], "Fremd");
    EXPECT_TRUE(record<CalculationSubparameterPreset>(foreign.id)->is_active);

    post(anna_, path_of(own) + "/delete");
    EXPECT_FALSE(record<CalculationSubparameterPreset>(own.id)->is_active);
    // An inactive preset cannot be edited any more.
    EXPECT_EQ(post(anna_, path_of(own), {{"name", "Wieder"}})->status, 404);

    auto second = preset(anna_, "A6");
    auto third = preset(anna_, "A3");
    auto page = get(anna_, "/settings/subparameters");
    ASSERT_EQ(page->status, 200);
    // A3 was saved after A6, so it has to stand earlier in the page.
    EXPECT_LT(page->body.find("value=\"A3\""), page->body.find("value=\"A6\""));  // newest first
    EXPECT_EQ(page->body.find("A5 hoch"), std::string::npos);
    EXPECT_EQ(location(post(anna_, "/settings/subparameters/all/delete")),
              "/settings/subparameters");
    EXPECT_FALSE(record<CalculationSubparameterPreset>(second.id)->is_active);
    EXPECT_FALSE(record<CalculationSubparameterPreset>(third.id)->is_active);
    EXPECT_TRUE(record<CalculationSubparameterPreset>(foreign.id)->is_active);
}

TEST_P(SubparameterPresetPages, CurveEditorOffersTheNamedActivePresets) {
    preset(anna_, "Vorlage Alpha");
    auto gone = preset(anna_, "Vorlage Beta");
    // Deactivated through the store, which leaves the same state as the delete route.
    gone.is_active = false;
    save(gone, anna_);
    preset(beat_, "Vorlage Fremd");
    auto p = parameter(anna_, "Papier");
    auto page = get(anna_, "/settings/parameters/" + std::to_string(p.id));
    ASSERT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("data-name=\"Vorlage Alpha\""), std::string::npos);
    EXPECT_EQ(page->body.find("Vorlage Beta"), std::string::npos);
    EXPECT_EQ(page->body.find("Vorlage Fremd"), std::string::npos);
}

ZELMO_CATALOGUE_DIALECTS(SubparameterPresetPages);

}  // namespace
}  // namespace zelmo::calculation::testing
