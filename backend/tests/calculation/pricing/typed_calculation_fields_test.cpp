/*
 * Checks the step that reads typed numbers in a calculation form and rewrites them in place as
 * plain decimal text, both in the flat fields and in the groups stored as JSON text inside one
 * field. A refused value raises an HttpError with status 400 and a message that names the field,
 * and the form stays unchanged. Names are looked up through callbacks, needed only for such a
 * message, so the tests count the calls.
 */
#include "app/calculation/pricing/typed_calculation_fields.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/core/web/http_error.h"

namespace zelmo::calculation {
namespace {

using json = nlohmann::ordered_json;

// Names that count their look-ups: each costs a statement in the routes.
struct CountedNames {
    int asked = 0;
    // Both callbacks capture this, so a copied object would go on counting in the original. Only
    // parameter 7 and article 3 have names; other ids give an empty string.
    TypedFieldNames names{.parameter =
                              [this](core::RecordId id) {
                                  ++asked;
                                  return id == 7 ? std::string("Druck") : std::string();
                              },
                          .article =
                              [this](core::RecordId id) {
                                  ++asked;
                                  return id == 3 ? std::string("Mappe") : std::string();
                              }};
};

TEST(TypedCalculationFields, ReadsEveryNumberWithoutLookingUpAName) {
    const json groups = json::array(
        {{{"name", ""},
          {"base_quantity", "1'000"},
          {"items",
           json::array(
               {{{"parameter_id", 7}, {"quantity", "2,5"}, {"formula", {{"hours", "1,5"}}}}})}}});
    // The keys carry the ids, and a component factor's key holds the article before the parameter.
    // The groups are passed as text, so they must be parsed, corrected and written back as text.
    json source = {{"quantity_7", "1'000"},
                   {"product_quantity_3", "2,5"},
                   {"product_component_factor_3_7", "0,5"},
                   {"formula_7_hours", "3"},
                   {"pdf_info_7_width", "12,5"},
                   {"quantity", 4},
                   {"calculation_duplicates_json", groups.dump()}};
    CountedNames counted;
    read_typed_calculation_fields(source, counted.names);
    // When each number can be read, no name is needed and no look-up is paid for.
    EXPECT_EQ(counted.asked, 0);
    EXPECT_EQ(source["quantity_7"], "1000");
    EXPECT_EQ(source["product_quantity_3"], "2.5");
    EXPECT_EQ(source["product_component_factor_3_7"], "0.5");
    EXPECT_EQ(source["pdf_info_7_width"], "12.5");
    const json read_groups = json::parse(source["calculation_duplicates_json"].get<std::string>());
    EXPECT_EQ(read_groups[0]["base_quantity"], "1000");
    EXPECT_EQ(read_groups[0]["items"][0]["quantity"], "2.5");
    EXPECT_EQ(read_groups[0]["items"][0]["formula"]["hours"], "1.5");
}

TEST(TypedCalculationFields, ARefusalNamesItsFieldAndLeavesTheSourceAlone) {
    struct Case {
        json source;
        std::string message;
    };
    const std::string too_large = " ist zu gross: höchstens 1'000'000'000'000 sind möglich.";
    // "1e3" is refused although a general number parser would accept it, and parameter 8, having
    // no name, is called by its id. A JSON number is held to the same cap as text. In the last
    // case the name comes from the group itself.
    const std::vector<Case> cases = {
        {{{"quantity_7", "abc"}}, "Die Menge für «Druck» ist keine Zahl."},
        {{{"quantity_8", "1e3"}}, "Die Menge für «Parameter 8» ist keine Zahl."},
        {{{"product_quantity_3", 1e14}}, "Die Menge für «Mappe»" + too_large},
        {{{"formula_7_hours", "100000000000000"}}, "Die Angabe «Stunden» für «Druck»" + too_large},
        {{{"calculation_duplicates_json",
           json::array({{{"name", "Flyer"},
                         {"items", json::array({{{"parameter_id", 7}, {"quantity", "x"}}})}}})
               .dump()}},
         "Die Menge für «Druck» ist keine Zahl."},
        {{{"calculation_duplicates_json",
           json::array({{{"name", "Flyer"}, {"base_quantity", "-1e400"}}}).dump()}},
         "Die Stückzahl für «Flyer» ist keine Zahl."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source.dump());
        // The reader changes its argument, so it gets a copy, and the constant case stays
        // available for the comparison at the end.
        json source = c.source;
        CountedNames counted;
        try {
            read_typed_calculation_fields(source, counted.names);
            // Reached when nothing was thrown; without it a missing refusal would skip the checks
            // of status and message.
            ADD_FAILURE() << "not refused";
        } catch (const core::HttpError& refused) {
            EXPECT_EQ(refused.status(), 400);
            EXPECT_EQ(refused.message(), c.message);
        }
        // No partial result may remain after a refusal.
        EXPECT_EQ(source, c.source);
        // One look-up at most, for the refused field alone.
        EXPECT_LE(counted.asked, 1);
    }
}

}  // namespace
}  // namespace zelmo::calculation
