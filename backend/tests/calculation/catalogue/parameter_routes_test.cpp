/*
 * Drives the parameter settings pages through get and post as two users, anna_ and beat_, and
 * compares status, redirect and page text with the records read back from the store and with the
 * history labels. Setup goes through parameter and save, which write past the routes and leave no
 * history entry, so a label found later comes from a posted form. The tests on reading cost place
 * a RecordReads around single requests and look at the statements and the numbers bound to them.
 * Many expected values depend on the order of the steps before them, such as how many records
 * exist or which ids are newest.
 */
#include <algorithm>
#include <cmath>

#include "calculation/catalogue/catalogue_server.h"
#include "calculation/catalogue/record_reads.h"

namespace zelmo::calculation::testing {
namespace {

using core::CalculationParameter;
using core::CurvePoint;
using json = nlohmann::ordered_json;
using Form = std::vector<std::pair<std::string, std::string>>;

class ParameterPages : public CatalogueServer {
  protected:
    // The result serves both as the address to request and as the redirect target to expect. The
    // point routes hang off it, for example /settings/parameters/7/points/3/delete.
    std::string path_of(const CalculationParameter& p) {
        return "/settings/parameters/" + std::to_string(p.id);
    }
    // Reads the record afresh on each call, so it shows the state after the latest post, not that
    // of a copy held by the test. Sorting by quantity, then price, makes comparisons independent
    // of the stored order. Ids and notes are dropped, and the id has to belong to a stored
    // parameter.
    std::vector<std::pair<double, double>> points_of(core::RecordId id) {
        std::vector<std::pair<double, double>> out;
        auto p = record<CalculationParameter>(id);
        for (const auto& point : p->points) out.emplace_back(point.x_value, point.y_value);
        std::sort(out.begin(), out.end());
        return out;
    }
    // Compares the exact, case-sensitive name and takes the first match, so tests that use it give
    // their parameters distinct names.
    CalculationParameter only_parameter_named(const core::User& user, const std::string& name) {
        for (auto& p : records_of<CalculationParameter>(user))
            if (p.name == name) return p;
        // ASSERT macros need a function returning void. ADD_FAILURE marks the test as failed but
        // lets it run on, so the caller continues with a default record and may report further
        // failures that only follow from this one.
        ADD_FAILURE() << "no parameter " << name;
        return {};
    }
};

// Posts a form in which many fields are padded, blank, out of range or unknown, and checks what
// each becomes. Nothing here is refused: the values are trimmed, limited or replaced.
TEST_P(ParameterPages, CreateStoresTheCleanedFieldsTheStartPointAndOneHistoryEntry) {
    auto answer = post(anna_, "/settings/parameters",
                       {{"name", "  Eichenbrett  "},
                        {"parameter_type", "Material"},
                        {"custom_type", "  Holzwerk "},
                        {"category", ""},
                        {"unit_label", " "},
                        {"value_label", "CHF"},
                        {"curve_method", "Linear"},
                        {"calculation_mode", "unit_price"},
                        {"decimal_places", "9"},
                        {"calculation_unit", "-2"},
                        {"count_partial_unit", "on"},
                        {"formula_type", "sheet_yield"},
                        {"formula_parent_width", "-4"},
                        {"formula_waste_percent", "1500"},
                        {"formula_dimension_unit", "km"},
                        {"parameter_role", "information"},
                        {"information_value", "Geheim"},
                        {"color", "#ffffff"},
                        {"first_x", "2.55555"},
                        {"first_y", "12.5"}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 303);
    const auto p = only_parameter_named(anna_, "Eichenbrett");
    EXPECT_EQ(location(answer), path_of(p));
    // The typed custom type, once trimmed, wins over the selected "Material".
    EXPECT_EQ(p.parameter_type, "Holzwerk");
    EXPECT_EQ(p.category, "Holzwerk");  // the chosen type
    // A label of blanks counts as empty and gets the standard word, while the filled value label
    // below is kept.
    EXPECT_EQ(p.unit_label, "Menge");
    EXPECT_EQ(p.value_label, "CHF");
    EXPECT_EQ(p.curve_method, "linear");  // only the exact key counts
    EXPECT_EQ(p.calculation_mode, "unit_price");
    // The nine posted places are limited to four, and the start point further down is rounded with
    // that limited number.
    EXPECT_EQ(p.decimal_places, 4);
    EXPECT_EQ(p.calculation_unit, 1.0);
    EXPECT_TRUE(p.count_partial_unit);
    EXPECT_EQ(p.formula_type, "sheet_yield");
    // The negative width becomes 0, the height that was not posted is also 0, the unknown unit
    // "km" turns into "cm", and 1500 percent is cut to 1000.
    EXPECT_EQ(p.formula_config, json::parse(R"({"formula_type":"sheet_yield","parent_width":0.0,
        "parent_height":0.0,"dimension_unit":"cm","waste_percent":1000.0})"));
    // The posted role and information text have no effect on this route, which creates calculation
    // parameters.
    EXPECT_EQ(p.parameter_role, "calculation");
    EXPECT_EQ(p.information_value, "");
    // The posted white is not accepted. A new parameter has no stored colour to fall back on, so
    // it gets a standard one; the update test shows the other case.
    EXPECT_EQ(p.color, "#176b4d");
    EXPECT_TRUE(p.is_active);
    ASSERT_EQ(p.points.size(), 1u);
    // With four places 2.55555 becomes 2.5556. Had the posted nine places been used, the quantity
    // would have stayed as typed.
    EXPECT_DOUBLE_EQ(p.points[0].x_value, 2.5556);
    EXPECT_DOUBLE_EQ(p.points[0].y_value, 12.5);
    EXPECT_EQ(p.points[0].note, "Startwert");
    // One entry covers the whole request, although it also stored a point, a category and a
    // subcategory. The label carries the trimmed name.
    EXPECT_EQ(history_labels(anna_),
              std::vector<std::string>{"Vor Parameter erstellen: Eichenbrett"});
    // The category and subcategory records of the new pair exist.
    auto categories = records_of<core::CalculationCategory>(anna_);
    // The blank category took over the type, so the category and its subcategory bear the same
    // name, with exactly one record of each.
    ASSERT_EQ(categories.size(), 1u);
    EXPECT_EQ(categories[0].name, "Holzwerk");
    auto subcategories = records_of<core::CalculationSubcategory>(anna_);
    ASSERT_EQ(subcategories.size(), 1u);
    EXPECT_EQ(subcategories[0].name, "Holzwerk");

    // No start values, no point.
    post(anna_, "/settings/parameters", {{"name", "Leer"}, {"first_x", "0"}, {"first_y", "0"}});
    // Both start fields are posted here, so it is the pair of zeros itself that leads to no point.
    EXPECT_TRUE(only_parameter_named(anna_, "Leer").points.empty());
}

// Each case has one reason to be refused, so the expected message tells which check answered. The
// stored state is compared once after the loop and thus covers all the cases together.
TEST_P(ParameterPages, RefusedFormsStoreNothing) {
    // The one parameter and its one point are the baseline for the checks at the end, and the
    // point's id is needed for the edit case.
    const auto p = parameter(anna_, "Blech", {{1, 10}});
    const std::string number_refusal = "Die Menge des Punktes ist keine Zahl.";
    struct Case {
        std::string path;
        Form form;
        std::string message;
    };
    // The cases cover creating a parameter, adding a point and editing one. Exponents such as
    // 1e300 are answered as not being a number, while plain digits above the limit get the message
    // with the limit: 1000000000000.5 exceeds it by just a half. "1,000.50" is refused because it
    // mixes comma and point, although the next test accepts an apostrophe together with a point.
    const std::vector<Case> cases = {
        {"/settings/parameters", {{"unit_label", "m"}}, "Angabe fehlt: Name"},
        {"/settings/parameters",
         {{"name", "X"}, {"decimal_places", "2.5"}},
         "Ungültiger Wert für «Nachkommastellen»: erwartet wird eine ganze Zahl."},
        {"/settings/parameters",
         {{"name", "X"}, {"first_x", "nan"}},
         "Die Menge des ersten Punktes ist keine Zahl."},
        {path_of(p) + "/points", {{"y_value", "3"}}, "Die Menge des Punktes fehlt."},
        {path_of(p) + "/points", {{"x_value", "nan"}, {"y_value", "3"}}, number_refusal},
        {path_of(p) + "/points", {{"x_value", "inf"}, {"y_value", "3"}}, number_refusal},
        {path_of(p) + "/points", {{"x_value", "-Infinity"}, {"y_value", "3"}}, number_refusal},
        {path_of(p) + "/points", {{"x_value", "1e400"}, {"y_value", "3"}}, number_refusal},
        {path_of(p) + "/points",
         {{"x_value", "2"}, {"y_value", "NaN"}},
         "Der Preis des Punktes ist keine Zahl."},
        {path_of(p) + "/points",
         {{"x_value", "2"}, {"y_value", "1,000.50"}},
         "Der Preis des Punktes ist keine Zahl."},
        {path_of(p) + "/points",
         {{"x_value", "2"}, {"y_value", "1e300"}},
         "Der Preis des Punktes ist keine Zahl."},
        {path_of(p) + "/points",
         {{"x_value", "2"}, {"y_value", "1000000000000.5"}},
         "Der Preis des Punktes ist zu gross: höchstens 1'000'000'000'000 sind möglich."},
        {path_of(p) + "/points",
         {{"x_value", "2'000'000'000'000"}, {"y_value", "1"}},
         "Die Menge des Punktes ist zu gross: höchstens 1'000'000'000'000 sind möglich."},
        {"/settings/parameters",
         {{"name", "X"}, {"first_x", "1"}, {"first_y", "abc"}},
         "Der Preis des ersten Punktes ist keine Zahl."},
        {path_of(p) + "/points/" + std::to_string(p.points[0].id),
         {{"x_value", "infinity"}, {"y_value", "3"}},
         number_refusal},
    };
    for (const auto& c : cases) {
        auto answer = post(anna_, c.path, c.form);
        ASSERT_TRUE(answer) << c.path;
        EXPECT_EQ(answer->status, 400) << c.path;
        // The page text is part of the failure output, because the status alone would not show
        // which message came instead.
        EXPECT_NE(answer->body.find(c.message), std::string::npos) << c.path << "\n"
                                                                   << answer->body;
    }
    // Still one parameter, its point unchanged and no history: a refused form must not leave an
    // entry for a change that did not happen.
    EXPECT_EQ(records_of<CalculationParameter>(anna_).size(), 1u);
    EXPECT_EQ(points_of(p.id), (std::vector<std::pair<double, double>>{{1, 10}}));
    EXPECT_TRUE(history_labels(anna_).empty());
}

// Sends each spelling through the three routes that take a price: adding a point, editing it, and
// the start point of a new parameter. They have to agree on the stored number.
TEST_P(ParameterPages, CurvePricesReadSwissMoney) {
    struct Case {
        std::string price;
        double stored;
    };
    // A comma is read as the decimal sign, so "0,45" is 0.45. The straight and the typographic
    // apostrophe both group thousands, and surrounding blanks are ignored.
    const std::vector<Case> cases = {
        {"0,45", 0.45}, {"1'000", 1000.0}, {"1’000.50", 1000.5}, {" 2,5 ", 2.5}, {"3.25", 3.25}};
    // Serves only as a counter for the names of the created parameters, not as a quantity.
    double x = 1;
    for (const auto& c : cases) {
        const auto p = parameter(anna_, "Preis " + c.price);
        const std::string points = path_of(p) + "/points";
        ASSERT_EQ(post(anna_, points, {{"x_value", "1"}, {"y_value", c.price}})->status, 303);
        EXPECT_EQ(points_of(p.id), (std::vector<std::pair<double, double>>{{1, c.stored}}))
            << c.price;
        // The copy in p dates from before the point was posted, so the id of the point has to come
        // from a fresh read.
        const auto stored = record<CalculationParameter>(p.id);
        // The edit also moves the quantity from 1 to 2. The expected single pair at 2 then proves
        // that the point was changed and not joined by a second one.
        ASSERT_EQ(post(anna_, points + "/" + std::to_string(stored->points.at(0).id),
                       {{"x_value", "2"}, {"y_value", c.price}})
                      ->status,
                  303);
        EXPECT_EQ(points_of(p.id), (std::vector<std::pair<double, double>>{{2, c.stored}}))
            << c.price;

        // The counter is a double, so the names read "Start 1.000000", "Start 2.000000" and so on.
        // They only need to differ, as the lookup takes the first match.
        const std::string name = "Start " + std::to_string(x++);
        ASSERT_EQ(post(anna_, "/settings/parameters",
                       {{"name", name}, {"first_x", "1"}, {"first_y", c.price}})
                      ->status,
                  303);
        const auto created = only_parameter_named(anna_, name);
        ASSERT_EQ(created.points.size(), 1u) << c.price;
        EXPECT_DOUBLE_EQ(created.points[0].y_value, c.stored) << c.price;
    }
}

// Separates the fields that keep their stored value when the form is blank or wrong from those
// that fall back to a standard, and checks which parameters may be linked.
TEST_P(ParameterPages, UpdateKeepsOrResetsFieldsAsTheFormSays) {
    auto linked = parameter(anna_, "Leim");
    auto information = parameter(anna_, "Hinweis", {}, "information");
    auto foreign = parameter(beat_, "Fremd");
    auto p = parameter(anna_, "Blech");
    // A label other than the standard has to be stored first; otherwise the "Menge" expected below
    // could not be told from a label that was simply kept.
    p.unit_label = "kg";
    p = save(p, anna_);
    // Repeated subparameter fields belong together by position: the second name, unit and so on
    // form the second row. The lone width therefore goes to row one, and the default "2" is an
    // index counted from zero, which means the third row.
    auto update = [&](std::string link, std::string name = " ") {
        return post(anna_, path_of(p),
                    {{"name", name},
                     {"unit_label", ""},
                     {"color", "#000000"},
                     {"linked_parameter_id", link},
                     {"subparameter_name", "A"},
                     {"subparameter_name", " "},
                     {"subparameter_name", "B"},
                     {"subparameter_unit", "cm"},
                     {"subparameter_unit", "cm"},
                     {"subparameter_unit", " MM "},
                     {"subparameter_width", "21"},
                     {"subparameter_default", "2"}});
    };
    auto answer = update(std::to_string(linked.id));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 303);
    EXPECT_EQ(location(answer), path_of(p));
    auto stored = *record<CalculationParameter>(p.id);
    EXPECT_EQ(stored.name, "Blech");        // a blank name keeps the name
    EXPECT_EQ(stored.unit_label, "Menge");  // the stored label is no fallback
    EXPECT_EQ(stored.color, "#285f8f");     // an unknown colour keeps the stored one
    EXPECT_EQ(stored.category, "Holz");
    EXPECT_EQ(stored.linked_parameter_id, linked.id);
    // Three rows were posted, but the middle one has a blank name and is dropped.
    ASSERT_EQ(stored.subparameters.size(), 2u);
    EXPECT_EQ(stored.subparameters[0]["id"], "option-1");
    EXPECT_EQ(stored.subparameters[0]["width"], 21.0);
    EXPECT_EQ(stored.subparameters[0]["is_default"], false);
    // The number in the id comes from the position in the form, counted from one, and not from the
    // position in the stored list. "B" was the third row, so the dropped row leaves a gap between
    // option-1 and option-3.
    EXPECT_EQ(stored.subparameters[1]["id"], "option-3");
    EXPECT_EQ(stored.subparameters[1]["unit"], "mm");
    // The default index is also resolved against the posted rows: 2 still means "B", although "B"
    // is stored at index 1.
    EXPECT_EQ(stored.subparameters[1]["is_default"], true);
    EXPECT_EQ(history_labels(anna_), std::vector<std::string>{"Vor Parameter bearbeiten: Blech"});

    // The candidates are the parameter itself, an information parameter, another owner's parameter
    // and an id that does not exist. None is refused with an error; the link ends up empty. The
    // first round starts with the link to "Leim" in place, so it also shows that an unusable
    // choice clears the old link.
    for (auto id : {p.id, information.id, foreign.id, core::RecordId{999}}) {
        update(std::to_string(id));
        EXPECT_EQ(record<CalculationParameter>(p.id)->linked_parameter_id, std::nullopt) << id;
    }

    // An information parameter posted here becomes a calculation parameter.
    post(anna_, path_of(information), {{"name", "Hinweis neu"}, {"information_value", "x"}});
    auto turned = *record<CalculationParameter>(information.id);
    EXPECT_EQ(turned.parameter_role, "calculation");
    EXPECT_EQ(turned.information_value, "");
    EXPECT_EQ(turned.name, "Hinweis neu");
}

// Two points of a curve may not share a quantity after rounding. The test follows one curve
// through additions, a merge, an edit and a deletion, and each expected list builds on the one
// before.
TEST_P(ParameterPages, PointsFollowTheEqualQuantityRule) {
    auto p = parameter(anna_, "Schrauben", {{1, 10}});
    // Without decimals each posted quantity is rounded to a whole number, which makes it easy to
    // let two of them meet.
    p.decimal_places = 0;
    p = save(p, anna_);
    const std::string points = path_of(p) + "/points";
    using Points = std::vector<std::pair<double, double>>;

    EXPECT_EQ(location(post(anna_, points, {{"x_value", "2.5"}, {"y_value", "7"}})), path_of(p));
    // 2.5 is rounded up to 3.
    EXPECT_EQ(points_of(p.id), (Points{{1, 10}, {3, 7}}));
    post(anna_, points, {{"x_value", "2.4"}, {"y_value", "-5"}, {"note", " neu "}});
    // 2.4 is rounded down to 2, and the negative price is raised to 0.
    EXPECT_EQ(points_of(p.id), (Points{{1, 10}, {2, 0}, {3, 7}}));
    post(anna_, points, {{"x_value", "3.2"}, {"y_value", "8"}});  // rounds onto 3
    // The point at 3 gets the new price 8 in place of 7, and no second point appears.
    EXPECT_EQ(points_of(p.id), (Points{{1, 10}, {2, 0}, {3, 8}}));
    post(anna_, points, {{"x_value", "-4"}, {"y_value", "1"}});
    // A negative quantity is raised to 0.
    EXPECT_EQ(points_of(p.id), (Points{{0, 1}, {1, 10}, {2, 0}, {3, 8}}));

    // The lookup below works on this copy, so it knows the ids as they were before the merge.
    auto stored = *record<CalculationParameter>(p.id);
    // Comparing doubles with == is enough here because the quantities were rounded to whole
    // numbers. The result 0 stands for no match.
    auto id_at = [&](double x) {
        for (const auto& point : stored.points)
            if (point.x_value == x) return point.id;
        return core::RecordId{0};
    };
    const auto two = id_at(2);
    EXPECT_EQ(record<CalculationParameter>(p.id)->points.size(), 4u);
    // Editing the point at 2 onto 1 merges it into the point at 1.
    post(anna_, points + "/" + std::to_string(two),
         {{"x_value", "1"}, {"y_value", "11"}, {"note", "m"}});
    EXPECT_EQ(points_of(p.id), (Points{{0, 1}, {1, 11}, {3, 8}}));
    auto merged = *record<CalculationParameter>(p.id);
    // The iterator points into merged, a copy that later posts do not touch. Its id therefore
    // stays usable below, even after the point has moved to 5 and been deleted.
    const auto survivor = std::find_if(merged.points.begin(), merged.points.end(),
                                       [](const CurvePoint& point) { return point.x_value == 1; });
    EXPECT_EQ(survivor->note, "m");
    // In a merge the point already at the target quantity keeps its id and takes over price and
    // note; the edited point is the one that disappears.
    EXPECT_NE(survivor->id, two);
    // Plain edit.
    post(anna_, points + "/" + std::to_string(survivor->id), {{"x_value", "5"}, {"y_value", "4"}});
    EXPECT_EQ(points_of(p.id), (Points{{0, 1}, {3, 8}, {5, 4}}));

    // The merge removed the point with this id, which makes it a handy unknown id: editing it
    // answers 404, while deleting it redirects as if it had worked.
    const auto before = history_labels(anna_).size();
    auto missing =
        post(anna_, points + "/" + std::to_string(two), {{"x_value", "1"}, {"y_value", "1"}});
    EXPECT_EQ(missing->status, 404);
    EXPECT_NE(missing->body.find("Punkt nicht gefunden"), std::string::npos);
    EXPECT_EQ(location(post(anna_, points + "/" + std::to_string(two) + "/delete")), path_of(p));
    EXPECT_EQ(history_labels(anna_).size(), before);  // nothing changed, nothing noted

    post(anna_, points + "/" + std::to_string(survivor->id) + "/delete");
    EXPECT_EQ(points_of(p.id), (Points{{0, 1}, {3, 8}}));
    const auto labels = history_labels(anna_);
    // Labels are listed from oldest to newest, so back() is the entry of the latest change.
    EXPECT_EQ(labels.back(), "Vor Kurvenpunkt löschen: Schrauben");
    // Four points were posted, and the one that landed on an existing quantity counts as an
    // addition too. The two edits below are the merge and the move to 5; the edit answered with
    // 404 left no label.
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "Vor Kurvenpunkt hinzufügen: Schrauben"), 4);
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "Vor Kurvenpunkt bearbeiten: Schrauben"), 2);
}

// Requests ids of anna_ while signed in as beat_. An id of another owner has to look the same as
// one that does not exist.
TEST_P(ParameterPages, AnotherOwnersIdsAnswerNotFoundAndChangeNothing) {
    auto own = parameter(anna_, "Eigen", {{1, 1}});
    const std::string foreign_path = path_of(own);
    const std::string point = foreign_path + "/points/" + std::to_string(own.points[0].id);
    const Form point_form = {{"x_value", "2"}, {"y_value", "2"}};
    struct Case {
        std::string path;
        Form form;
        bool is_get = false;
    };
    for (const auto& c : std::vector<Case>{{foreign_path, {}, true},
                                           {foreign_path, {{"name", "Gekapert"}}},
                                           {foreign_path + "/points", point_form},
                                           {point, point_form},
                                           {point + "/delete", {}}}) {
        auto answer = c.is_get ? get(beat_, c.path) : post(beat_, c.path, c.form);
        ASSERT_TRUE(answer) << c.path;
        EXPECT_EQ(answer->status, 404) << c.path;
        // The point routes give the parameter's message as well, not "Punkt nicht gefunden",
        // although the point in the path does exist.
        EXPECT_NE(answer->body.find("Parameter nicht gefunden"), std::string::npos) << c.path;
    }
    // The delete routes redirect in any case, so the answer says nothing about the effect. Only
    // the record checks below show that the parameter was left alone.
    EXPECT_EQ(location(post(beat_, foreign_path + "/delete")), "/settings");
    EXPECT_EQ(location(post(beat_, "/settings/parameters/delete-all")), "/settings");
    const auto stored = *record<CalculationParameter>(own.id);
    EXPECT_EQ(stored.name, "Eigen");
    EXPECT_TRUE(stored.is_active);
    EXPECT_EQ(points_of(own.id), (std::vector<std::pair<double, double>>{{1, 1}}));
    // Neither side may get an entry: not the owner, whose data stayed the same, nor the user who
    // sent the requests.
    EXPECT_TRUE(history_labels(anna_).empty());
    EXPECT_TRUE(history_labels(beat_).empty());
}

// Deleting means switching is_active off; the record and its points remain stored. The counts
// below rest on the exact set of parameters made here.
TEST_P(ParameterPages, DeleteAndDeleteAllDeactivateOnlyTheOwnersParameters) {
    auto one = parameter(anna_, "Eins", {{1, 1}});
    // An information parameter takes part in delete-all too and is one of the five in the label
    // below.
    parameter(anna_, "Info", {}, "information");
    auto other = parameter(beat_, "Beats");
    EXPECT_EQ(location(post(anna_, path_of(one) + "/delete")), "/settings");
    auto stored = *record<CalculationParameter>(one.id);
    EXPECT_FALSE(stored.is_active);
    EXPECT_EQ(stored.points.size(), 1u);  // the points stay
    EXPECT_EQ(history_labels(anna_), std::vector<std::string>{"Vor Parameter deaktivieren: Eins"});
    // A deactivated parameter still opens and takes points; it stays inactive.
    EXPECT_EQ(get(anna_, path_of(one))->status, 200);
    post(anna_, path_of(one) + "/points", {{"x_value", "2"}, {"y_value", "2"}});
    EXPECT_FALSE(record<CalculationParameter>(one.id)->is_active);
    EXPECT_EQ(record<CalculationParameter>(one.id)->points.size(), 2u);

    // This has to come before delete-all so that the standards exist and are deactivated along
    // with the rest.
    ASSERT_EQ(get(anna_, "/settings")->status, 200);  // creates the four standards
    EXPECT_EQ(location(post(anna_, "/settings/parameters/delete-all")), "/settings");
    for (const auto& p : records_of<CalculationParameter>(anna_))
        EXPECT_FALSE(p.is_active) << p.name;
    // Five are the information parameter and the four standards. "Eins" was already inactive and
    // is not counted.
    EXPECT_EQ(history_labels(anna_).back(), "Vor alle Parameter löschen (5)");
    EXPECT_TRUE(record<CalculationParameter>(other.id)->is_active);
    // The standards are not created again.
    ASSERT_EQ(get(anna_, "/settings")->status, 200);
    // Six are "Eins", "Info" and the four standards. Inactive standards still count as present, so
    // opening the list does not bring them back.
    EXPECT_EQ(records_of<CalculationParameter>(anna_).size(), 6u);
    // Nothing active: no entry.
    const auto entries = history_labels(anna_).size();
    post(anna_, "/settings/parameters/delete-all");
    EXPECT_EQ(history_labels(anna_).size(), entries);
}

// Opening the editor cleans up the curve for display only. The repeated points stay in the store
// until a change of the points is saved.
TEST_P(ParameterPages, CurveEditorShowsRepeatedQuantitiesOnceAndStoresNothing) {
    // These push the ids upwards, so that other.id cannot be confused with the id of a user among
    // the bound numbers searched below.
    for (int i = 0; i < 3; ++i) parameter(beat_, "Fremd " + std::to_string(i));
    const auto other = parameter(anna_, "Andere", {{2, 3}});
    ASSERT_GT(other.id, beat_.id);
    // The larger of the two nearly equal quantities is put first, so keeping 1.0000001 shows that
    // the quantity decides there and not the order. For the exact pair at 10 the price 50, put
    // first, has to stay.
    auto p = parameter(anna_, "Kurve", {{1.0000004, 5}, {1.0000001, 4}, {10, 50}, {10, 60}});
    const auto before = *record<CalculationParameter>(p.id);
    // Placed after the setup, whose own reads of curves must not mix with those of the request.
    RecordReads reads;
    auto answer = get(anna_, path_of(p) + "?preview_x=5");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200);
    // The link choice names the other parameter without reading its curve.
    EXPECT_NE(answer->body.find("Holz · Andere</option>"), std::string::npos);
    EXPECT_FALSE(reads.numbers_bound_with("x_encrypted").contains(other.id));
    // A plain read: the stored row, its points and the history stay as they were.
    auto stored = *record<CalculationParameter>(p.id);
    // Ids, quantities and prices are compared position by position, so a reordered or rewritten
    // list would be noticed as well as a shortened one.
    ASSERT_EQ(stored.points.size(), 4u);
    for (std::size_t i = 0; i < stored.points.size(); ++i) {
        EXPECT_EQ(stored.points[i].id, before.points[i].id);
        EXPECT_DOUBLE_EQ(stored.points[i].x_value, before.points[i].x_value);
        EXPECT_DOUBLE_EQ(stored.points[i].y_value, before.points[i].y_value);
    }
    EXPECT_TRUE(history_labels(anna_).empty());
    // Shown once each: the smaller quantity stays, among equals the lowest id.
    EXPECT_NE(answer->body.find("value=\"1.0000001\""), std::string::npos);
    EXPECT_EQ(answer->body.find("value=\"1.0000004\""), std::string::npos);
    EXPECT_EQ(answer->body.find("value=\"60\""), std::string::npos);

    const std::string& page = answer->body;
    EXPECT_NE(page.find("<svg class=\"curve-chart\" viewBox=\"0 0 640.0 320.0\" width=\"100%\""),
              std::string::npos);
    EXPECT_NE(page.find("class=\"curve-chart__curve\" d=\"M"), std::string::npos);
    std::size_t circles = 0;
    for (auto at = page.find("<circle"); at != std::string::npos; at = page.find("<circle", at + 1))
        ++circles;
    // If the repeated points were drawn too, there would be five circles.
    EXPECT_EQ(circles, 3u);  // two points and the preview
    // Linear between (1, 4) and (10, 50) at 5: 4 + 46 * 4 / 9.
    EXPECT_NE(page.find("Kurvenwert <strong>24.44</strong>"), std::string::npos) << page;

    auto information = parameter(anna_, "Nur Text", {}, "information");
    // An information parameter has no curve to edit, so its address leads back to the list,
    // whereas an unknown id is answered with 404.
    EXPECT_EQ(location(get(anna_, path_of(information))), "/settings");
    EXPECT_EQ(get(anna_, "/settings/parameters/987654")->status, 404);

    // The next change of the points stores the cleaned list with it.
    post(anna_, path_of(p) + "/points", {{"x_value", "20"}, {"y_value", "70"}});
    // Four stored points and one new one give three, because the repeated ones are dropped in the
    // same save.
    EXPECT_EQ(points_of(p.id),
              (std::vector<std::pair<double, double>>{{1.0000001, 4}, {10, 50}, {20, 70}}));
}

// The option a browser posts for a select: the one marked selected, else the first.
std::string posted_option(const std::string& page, const std::string& select_name) {
    // Only the text from the name attribute to the next closing tag is searched, so options of
    // other selects on the page cannot match. If the select is not there, the result is an empty
    // string.
    const auto begin = page.find("name=\"" + select_name + "\"");
    const auto end = page.find("</select>", begin);
    if (begin == std::string::npos || end == std::string::npos) return "";
    const std::string select = page.substr(begin, end - begin);
    auto value_at = [&](std::size_t option) {
        // Seven is the length of the text value=" before the actual value. The value is returned
        // as it stands in the page, without decoding entities.
        const auto start = select.find("value=\"", option) + 7;
        return select.substr(start, select.find('"', start) - start);
    };
    // Expects selected as the last attribute of the option. The search then goes back to the start
    // of that option: from <option value="Lasern" selected> it returns Lasern.
    const auto chosen = select.find(" selected>");
    if (chosen != std::string::npos) return value_at(select.rfind("<option", chosen));
    const auto first = select.find("<option");
    return first == std::string::npos ? "" : value_at(first);
}

// The owner's own change is on the owner's next page: the index is not left to a
// background rebuild.
TEST_P(ParameterPages, ANewParameterAndItsNewTypeAreOnTheNextPage) {
    const auto older = parameter(anna_, "Blech");
    // Both lists must have been opened before the change. Otherwise their first request afterwards
    // would build the index from scratch and would prove nothing about an outdated one.
    ASSERT_EQ(get(anna_, "/settings")->status, 200);  // the index is built
    ASSERT_EQ(get(anna_, "/calculate")->status, 200);

    auto created = post(anna_, "/settings/parameters",
                        {{"name", "Laserschnitt"},
                         {"custom_type", "Lasern"},
                         {"category", "Zuschnitt"},
                         {"first_x", "1"},
                         {"first_y", "2"}});
    ASSERT_EQ(created->status, 303);
    const auto fresh = only_parameter_named(anna_, "Laserschnitt");

    // Another parameter's editor offers the new type at once.
    auto other_editor = get(anna_, path_of(older));
    ASSERT_EQ(other_editor->status, 200);
    // The bracket directly after the value means that the type is offered here but not selected,
    // as this parameter has another type.
    EXPECT_NE(other_editor->body.find("<option value=\"Lasern\">"), std::string::npos);
    // The new parameter's editor has its type chosen; saving it keeps the type.
    auto editor = get(anna_, path_of(fresh));
    ASSERT_EQ(editor->status, 200);
    // Sends back what a browser would. If the editor did not have the new type selected, the first
    // option would be posted instead and a plain save would silently change the type.
    const std::string type = posted_option(editor->body, "parameter_type");
    EXPECT_EQ(type, "Lasern");
    ASSERT_EQ(
        post(anna_, path_of(fresh), {{"name", "Laserschnitt"}, {"parameter_type", type}})->status,
        303);
    EXPECT_EQ(record<CalculationParameter>(fresh.id)->parameter_type, "Lasern");

    // The lists have it as well.
    EXPECT_NE(get(anna_, "/settings?q=Laserschnitt")->body.find(path_of(fresh)), std::string::npos);
    EXPECT_NE(get(anna_, "/calculate?q=Laserschnitt")->body.find("Laserschnitt"),
              std::string::npos);
    // A changed type of an existing parameter (the count stays) shows too.
    ASSERT_EQ(post(anna_, path_of(older), {{"name", "Blech"}, {"custom_type", "Kanten"}})->status,
              303);
    EXPECT_NE(get(anna_, "/settings?parameter_type=Kanten")->body.find(path_of(older)),
              std::string::npos);

    // A deactivated parameter is in no index: its editor still offers its own type.
    auto retired = parameter(anna_, "Alt");
    // No other parameter has this type, so the editor can only take the option from the record
    // itself.
    retired.parameter_type = "Einzelstück";
    retired.is_active = false;
    retired = save(retired, anna_);
    auto retired_editor = get(anna_, path_of(retired));
    ASSERT_EQ(retired_editor->status, 200);
    EXPECT_EQ(posted_option(retired_editor->body, "parameter_type"), "Einzelstück");
}

// The totals depend on the number of parameters made here: 131 by the test and three standards
// added by the first request.
TEST_P(ParameterPages, SettingsListCreatesTheStandardsOnceAndPagesThroughTheIndex) {
    // The lower-case name is deliberate: it has to count as the standard "Zeitberechnung", so that
    // one is not created a second time.
    parameter(anna_, "zeitberechnung");
    for (int i = 0; i < 130; ++i) parameter(anna_, "Platte " + std::to_string(i));
    auto first = get(anna_, "/settings");
    ASSERT_EQ(first->status, 200);
    auto own = records_of<CalculationParameter>(anna_);
    EXPECT_EQ(own.size(), 134u);  // only three standards: Zeitberechnung is there
    // Counts the exact spelling of the standard. Zero proves that the lower-case parameter took
    // its place.
    EXPECT_EQ(std::count_if(own.begin(), own.end(),
                            [](const auto& p) { return p.name == "Zeitberechnung"; }),
              0);
    const auto sheet = only_parameter_named(anna_, "Nutzenberechnung");
    EXPECT_EQ(sheet.category, "Allgemeine Berechnungen");
    EXPECT_EQ(sheet.parameter_type, "Rechenhilfe");
    EXPECT_EQ(sheet.color, "#b94a48");
    EXPECT_EQ(sheet.decimal_places, 0);
    EXPECT_FALSE(sheet.count_partial_unit);
    ASSERT_EQ(sheet.subparameters.size(), 3u);
    EXPECT_EQ(sheet.subparameters[2]["name"], "A6");
    EXPECT_EQ(sheet.subparameters[2]["is_default"], true);
    EXPECT_EQ(sheet.formula_config["parent_width"], 46.0);
    EXPECT_EQ(only_parameter_named(anna_, "Flächenberechnung").unit_label, "m²");
    bool has_subcategory = false;
    for (const auto& s : records_of<core::CalculationSubcategory>(anna_))
        has_subcategory |= s.category == "Allgemeine Berechnungen" && s.name == "Rechenhilfe";
    EXPECT_TRUE(has_subcategory);
    // Standards appear by merely opening the page, without a change by the user, and so leave no
    // history entry.
    EXPECT_TRUE(history_labels(anna_).empty());
    ASSERT_EQ(get(anna_, "/settings")->status, 200);
    EXPECT_EQ(records_of<CalculationParameter>(anna_).size(), 134u);

    EXPECT_NE(first->body.find("134 von 134"), std::string::npos);
    // A page holds a hundred rows, so the 134 parameters need two pages.
    EXPECT_NE(first->body.find("1–100 von 134"), std::string::npos);
    auto second = get(anna_, "/settings?q=platte&page=2");
    ASSERT_EQ(second->status, 200);
    EXPECT_NE(second->body.find("101–130 von 130"), std::string::npos);
    // The link to the other page has to carry the search along, otherwise paging would lead out of
    // the result. The ampersand is escaped as it stands in an attribute.
    EXPECT_NE(second->body.find("href=\"/settings?q=platte&amp;page=1\""), std::string::npos);
    // Newest first: page 2 of "platte" ends with the oldest one.
    EXPECT_NE(second->body.find(">Platte 0<"), std::string::npos);
    EXPECT_EQ(second->body.find(">Platte 129<"), std::string::npos);
    auto filtered = get(anna_, "/settings?category=allgemeine%20berechnungen");
    // The filter ignores case and finds the three created standards. The test's own
    // "zeitberechnung" lies in another category.
    EXPECT_NE(filtered->body.find("3 von 134"), std::string::npos);
    EXPECT_EQ(filtered->body.find(">Platte"), std::string::npos);
    // The other user sees only their own list.
    auto theirs = get(beat_, "/settings?q=platte");
    // Opening the list gave beat_ four standards of his own, and none of them matches the search.
    EXPECT_NE(theirs->body.find("0 von 4"), std::string::npos);
}

// The list reads the parameters of the shown page alone, and of their curves only how
// many points each has.
TEST_P(ParameterPages, SettingsReadsOnlyTheShownPageAndCountsItsPoints) {
    // Ids above the users' ids, which the statements bind too.
    for (int i = 0; i < 3; ++i) parameter(beat_, "Fremd " + std::to_string(i));
    std::vector<CalculationParameter> older;
    // Created first, these six are the oldest and must fall off the first page, which is what the
    // checks on bound numbers rely on.
    for (int i = 0; i < 6; ++i) older.push_back(parameter(anna_, "Alt " + std::to_string(i)));
    ASSERT_GT(older.front().id, beat_.id);
    const auto three = parameter(anna_, "Drei Punkte", {{1, 1}, {2, 2}, {3, 3}});
    for (int i = 0; i < 100; ++i) parameter(anna_, "Neu " + std::to_string(i), {{1, 5}});
    // Has to run before the reads are watched, because creating the standards and building the
    // index touch far more records than one page.
    ASSERT_EQ(get(anna_, "/settings")->status, 200);  // the standards and the index
    const auto newest = get(anna_, "/settings?q=neu");
    ASSERT_EQ(newest->status, 200);
    EXPECT_EQ(newest->body.find(">Drei Punkte<"), std::string::npos);

    RecordReads reads;
    auto page = get(anna_, "/settings?q=punkte");
    ASSERT_EQ(page->status, 200);
    EXPECT_NE(page->body.find(">Drei Punkte<"), std::string::npos);
    EXPECT_NE(page->body.find("<td class=\"number\">3</td>"), std::string::npos) << page->body;
    EXPECT_EQ(reads.statements_with("x_encrypted"), 0u);  // no point is read
    const auto read = reads.numbers_bound_with("name_encrypted");
    // The counterpart to the checks on the older ones: it shows that ids of records that are read
    // do turn up among the bound numbers, so their absence means something.
    EXPECT_TRUE(read.contains(three.id));
    for (const auto& p : older) EXPECT_FALSE(read.contains(p.id)) << p.name;

    // The first page: the newest hundred.
    reads.clear();
    auto first = get(anna_, "/settings");
    ASSERT_EQ(first->status, 200);
    EXPECT_EQ(reads.statements_with("x_encrypted"), 0u);
    const auto first_read = reads.numbers_bound_with("name_encrypted");
    for (const auto& p : older) EXPECT_FALSE(first_read.contains(p.id)) << p.name;
    EXPECT_EQ(first->body.find(">Alt 0<"), std::string::npos);
    std::size_t ones = 0;
    for (auto at = first->body.find("<td class=\"number\">1</td>"); at != std::string::npos;
         at = first->body.find("<td class=\"number\">1</td>", at + 1))
        ++ones;
    // There are 111 parameters in all. The standards were created last and take four of the
    // hundred rows, which leaves 96 for "Neu" rows with one point each.
    EXPECT_GE(ones, 96u);  // the newest "Neu" rows below the four standards
}

// An unchanged catalogue lets the list be shown again without reading or counting its rows, yet a
// change in the store must show on the very next request.
TEST_P(ParameterPages, SettingsReadsItsPageAgainOnlyAfterTheCatalogueChanged) {
    // An id above the users' ids, which the statements bind too.
    for (int i = 0; i < 3; ++i) parameter(beat_, "Fremd " + std::to_string(i));
    const auto three = parameter(anna_, "Drei Punkte", {{1, 1}, {2, 2}, {3, 3}});
    ASSERT_EQ(get(anna_, "/settings")->status, 200);  // the standards and the index
    // The first request still changes the catalogue by adding the standards. This second one
    // leaves a settled state, so the watched third request has nothing new to read.
    ASSERT_EQ(get(anna_, "/settings")->status, 200);

    RecordReads reads;
    auto again = get(anna_, "/settings");
    ASSERT_EQ(again->status, 200);
    EXPECT_NE(again->body.find(">Drei Punkte<"), std::string::npos);
    EXPECT_NE(again->body.find("<td class=\"number\">3</td>"), std::string::npos);
    EXPECT_FALSE(reads.numbers_bound_with("name_encrypted").contains(three.id));
    EXPECT_EQ(reads.statements_with("points.parameter_id"), 0u);  // nothing counted

    // A point and a name stored past the routes (as another process would) show on the
    // next page.
    auto changed = *record<CalculationParameter>(three.id);
    changed.name = "Vier Punkte";
    CurvePoint point;
    point.x_value = 4;
    point.y_value = 4;
    changed.points.push_back(point);
    save(changed, anna_);
    // Reading and saving the record above ran statements of their own, which must not count
    // towards the next request.
    reads.clear();
    auto after = get(anna_, "/settings");
    ASSERT_EQ(after->status, 200);
    EXPECT_NE(after->body.find(">Vier Punkte<"), std::string::npos);
    EXPECT_NE(after->body.find("<td class=\"number\">4</td>"), std::string::npos);
    // One statement counts the points for the whole page, which lists five parameters here, and
    // not one statement per row.
    EXPECT_EQ(reads.statements_with("points.parameter_id"), 1u);
}

// The bodies of TEST_P only run once their suite is instantiated, which happens here for the whole
// fixture.
ZELMO_CATALOGUE_DIALECTS(ParameterPages);

}  // namespace
}  // namespace zelmo::calculation::testing
