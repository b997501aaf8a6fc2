/*
 * Checks how posted form keys become a CalculationInput and what is then derived from it: the
 * formula inputs of one parameter, the source to store, the description rows and the formula
 * summary. Most tests start at read_calculation_input, which reads single values out by key and
 * also keeps the whole posted object in fields. Small builders make the parameters, descriptions
 * and rules that the description tests combine with posted keys.
 */
#include "app/calculation/pricing/calculation_input.h"

#include <gtest/gtest.h>

#include "app/calculation/calculate/calculate_catalogue.h"
#include "app/calculation/calculate/formula_summary.h"

namespace zelmo::calculation {
namespace {

using json = nlohmann::ordered_json;

TEST(CalculationInput, ReadsTheDocumentAndDescriptionKeysOnce) {
    const json source = {{"currency", "EUR"},
                         {"calculation_product_name", "  Flyer A5 "},
                         {"calculation_product_base_quantity", "250"},
                         {"pdf_parameter_4", "1"},
                         {"pdf_parameter_5", ""},
                         {"pdf_parameter_06", "1"},
                         {"description_parameter_8", ""},
                         {"description_parameter_9", " Karton "},
                         {"description_parameter_x", "nichts"},
                         {"formula_3_option", "b"},
                         {"formula_3_hours", "2"},
                         {"formula_3_minutes", ""}};
    const CalculationInput input = read_calculation_input(source);
    EXPECT_EQ(input.currency, "EUR");
    // The product name is trimmed on reading, while the description texts below keep their blanks.
    EXPECT_EQ(input.product_name, "Flyer A5");
    EXPECT_EQ(input.base_quantity, 250.0);
    // Only a canonical id with a value counts; "06" names nothing, as a look-up would not.
    EXPECT_EQ(input.pdf_parameters_with_value, (std::set<core::RecordId>{4}));
    // A posted empty description is kept: it clears the default.
    EXPECT_EQ(input.description_texts,
              (std::map<core::RecordId, std::string>{{8, ""}, {9, " Karton "}}));
    // The formula inputs come back in the order of the input keys, empty ones left out.
    EXPECT_EQ(input_formula_inputs(input, 3), (json{{"hours", "2"}, {"option", "b"}}));
    // A parameter without posted inputs yields an empty object rather than null, a form that
    // formula_inputs_summary also accepts.
    EXPECT_EQ(input_formula_inputs(input, 4), json::object());
    EXPECT_EQ(input.fields, source);

    const CalculationInput nothing = read_calculation_input(json::object());
    // An absent base quantity reads as 1, but an absent typed quantity reads as 0.
    EXPECT_EQ(nothing.base_quantity, 1.0);
    EXPECT_TRUE(nothing.currency.empty());
    EXPECT_EQ(input_typed_quantity(nothing, 3), 0.0);
}

TEST(CalculationInput, TheStoredSourceHoldsOnlyTheCalculationKeys) {
    const CalculationInput input = read_calculation_input({{"customer", "Müller AG"},
                                                           {"title", "Flyer"},
                                                           {"quantity_3", "1000"},
                                                           {"currency", ""},
                                                           {"formula_3_hours", ""}});
    // The empty currency is kept while the empty formula input is dropped. An ordered_json
    // compares its objects as sequences, so the posted key order must survive as well.
    EXPECT_EQ(input_calculation_source(input), (json{{"quantity_3", "1000"}, {"currency", ""}}));
}

core::CalculationParameter used_parameter(core::RecordId id, std::string name,
                                          std::string category) {
    core::CalculationParameter parameter;
    parameter.id = id;
    parameter.name = std::move(name);
    parameter.category = std::move(category);
    parameter.unit_label = "Stk.";
    // The blanks around Glanz show whether a subparameter name is trimmed on its way into a
    // description.
    parameter.subparameters =
        json::array({{{"id", "a"}, {"name", "Matt"}}, {{"id", "b"}, {"name", " Glanz "}}});
    return parameter;
}

core::DescriptionParameter description(core::RecordId id, json rules,
                                       std::string default_value = "") {
    core::DescriptionParameter d;
    d.id = id;
    d.name = "Beschreibung " + std::to_string(id);
    d.default_value = std::move(default_value);
    d.default_elements = std::move(rules);
    return d;
}

// The scope decides under which name the key is stored: rule("parameter", "quantity", 1) sets
// parameter_id to 1, and any other scope sets category. The key is json because it holds a number
// in one case and a text in the other.
json rule(std::string scope, std::string element, json key) {
    json r = {{"scope", scope}, {"element", element}};
    r[scope == "parameter" ? "parameter_id" : "category"] = std::move(key);
    return r;
}

TEST(DescriptionValues, RulesReadTheCalculationAndPostedTextsWin) {
    const std::vector<core::CalculationParameter> parameters{
        used_parameter(1, "Papier", "Material"), used_parameter(2, "Karton", "Material"),
        used_parameter(3, "Folie", "Veredelung"), used_parameter(4, "Lack", "Veredelung")};
    const std::vector<core::DescriptionParameter> descriptions{
        // Parameter 1 typed, 2 not typed, 3 only ticked for the PDF, 4 untouched.
        description(10, json::array({rule("category", "name", "Material"),
                                     rule("category", "name", "Veredelung")})),
        description(11, json::array({rule("parameter", "quantity", 1)})),
        description(12, json::array({rule("parameter", "subparameter", 3)})),
        description(13, json::array({rule("parameter", "name", 4)}), " Vorgabe "),
        description(14, json::array({rule("parameter", "name", 1)})),
        description(15, json::array(), " Ohne Regel ")};
    // Parameter 2 posts "0", which does not count as typed, so Karton stays out of the Material
    // names. The option " b" must be trimmed before it matches the subparameter id "b".
    const CalculationInput input =
        read_calculation_input({{"quantity_1", "1500"},
                                {"quantity_2", "0"},
                                {"pdf_parameter_3", "1"},
                                {"formula_3_option", " b"},
                                {"calculation_parameter_name_1", " Offset "},
                                {"description_parameter_14", ""}});
    int reads = 0;
    // The parameters arrive through a callback, and the counter pins that all six descriptions
    // share one load.
    const json rows = input_description_values(input, descriptions, [&] {
        ++reads;
        return parameters;
    });
    EXPECT_EQ(reads, 1);
    // Row 10 joins the posted name of parameter 1 and the name of the ticked parameter 3 with a
    // line break. Description 13 has no row: its rule finds parameter 4 unused, and its default
    // does not step in. Description 14 has none either, because its posted empty text beats the
    // rule that would give Offset. Description 15 has no rules and shows its trimmed default.
    EXPECT_EQ(rows,
              json::array({{{"id", 10}, {"name", "Beschreibung 10"}, {"value", "Offset\nFolie"}},
                           {{"id", 11}, {"name", "Beschreibung 11"}, {"value", "1500.00 Stk."}},
                           {{"id", 12}, {"name", "Beschreibung 12"}, {"value", "Glanz"}},
                           {{"id", 15}, {"name", "Beschreibung 15"}, {"value", "Ohne Regel"}}}));
}

TEST(DescriptionValues, WithoutParametersTheDefaultsStand) {
    const std::vector<core::DescriptionParameter> descriptions{
        description(10, json::array({rule("parameter", "name", 1)}), " Karton ")};
    // With no parameters loaded at all, the default stands even though the description has a rule.
    // This differs from description 13 above, where parameters exist but the rule yields nothing.
    const json rows =
        input_description_values(read_calculation_input({{"quantity_1", "5"}}), descriptions,
                                 [] { return std::vector<core::CalculationParameter>{}; });
    EXPECT_EQ(rows, json::array({{{"id", 10}, {"name", "Beschreibung 10"}, {"value", "Karton"}}}));
}

TEST(FormulaSummary, TheInputsOfOneParameterGiveTheSummaryOfItsFormKeys) {
    core::CalculationParameter time;
    time.id = 7;
    time.formula_type = "time";
    const CalculationInput input =
        read_calculation_input({{"formula_7_hours", "2"}, {"formula_7_minutes", "30"}});
    EXPECT_EQ(formula_inputs_summary(time, input_formula_inputs(input, 7)), "2 Stunden 30 Minuten");
    // Both routes must agree: one takes the inputs with their prefix already removed, the other
    // looks up the full formula_7_ keys in the posted fields.
    EXPECT_EQ(formula_inputs_summary(time, input_formula_inputs(input, 7)),
              formula_selection_summary(time, input.fields));
    EXPECT_EQ(formula_inputs_summary(time, json::object()), "");
}

}  // namespace
}  // namespace zelmo::calculation
