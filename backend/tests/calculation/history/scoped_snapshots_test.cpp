/*
 * Checks the history entries that cover one parameter or one set of categories, by comparing their
 * snapshot JSON with the rows saved just before. The two snapshot tests save catalogue rows, build
 * the parameter index, then create entries inside a single write session. The index has to be
 * built first, because they go on to check that taking a snapshot leaves it stored but no longer
 * fresh. The last test calls the subcategory selection directly and creates no entry.
 */
#include "app/calculation/history/scoped_snapshots.h"

#include <gtest/gtest.h>

#include "calculation/catalogue/calculation_db.h"

using namespace zelmo;
using namespace zelmo::calculation;
using namespace zelmo::calculation::testing;
using namespace zelmo::core;
using json = nlohmann::ordered_json;

namespace {

class ScopedSnapshots : public CalculationDb {
  protected:
    // Reads through a session of its own, so what it returns does not depend on the session that
    // created the entries.
    std::vector<PricingHistory> stored_entries() {
        auto session = engine_->session();
        return find_records<PricingHistory>(session, "owner_id = :o ORDER BY id",
                                            {{"o", user_.id}});
    }
    // A marked index is still stored, with its fresh flag off. ASSERT_TRUE leaves only this
    // helper, so the calling test runs on after a missing index.
    void expect_index_marked() {
        auto stored = stored_parameter_index(user_.id);
        ASSERT_TRUE(stored);
        EXPECT_FALSE(stored->fresh);
    }
    void build_index() {
        auto session = engine_->session();
        build_parameter_index_cache(session, user_);
    }
};

// ordered_json keeps insertion order, so comparing these lists checks the order of the keys as
// well as their names.
std::vector<std::string> keys_of(const json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

TEST_P(ScopedSnapshots, AParameterEntryHoldsThatParameterWithItsPoints) {
    CalculationParameter blech;
    blech.owner_id = user_.id;
    blech.name = "Blech";
    blech.color = "#176b4d";
    blech.points = {CurvePoint{.x_value = 2.0, .y_value = 5.5}};
    blech = save(blech);
    // A second parameter that must stay out of the entry; the size check of 1 below depends on it.
    add_parameter("Anderes", "Material");
    build_index();

    auto session = engine_->session(Intent::write);
    auto entry =
        create_parameter_history_snapshot(session, user_, "Vor Parameter bearbeiten: Blech", blech);
    const json& s = entry.snapshot;
    EXPECT_EQ(keys_of(s),
              (std::vector<std::string>{"format", "version", "created_at", "history_area",
                                        "history_scope", "target_parameter_id", "parameters"}));
    EXPECT_EQ(s["version"], 4);
    EXPECT_EQ(s["history_area"], "parameters");
    EXPECT_EQ(s["history_scope"], "parameter");
    EXPECT_EQ(s["target_parameter_id"], blech.id);
    ASSERT_EQ(s["parameters"].size(), 1u);
    EXPECT_EQ(s["parameters"][0]["name"], "Blech");
    // Compared as text because a number comparison would also accept the integer 2.
    EXPECT_EQ(s["parameters"][0]["points"][0]["x"].dump(), "2.0");
    EXPECT_FALSE(s["parameters"][0]["points"][0].contains("id"));
    expect_index_marked();

    // Before a creation there is no row to keep, so the target id is stored as passed in and the
    // parameter list stays empty.
    auto created = create_parameter_creation_history_snapshot(session, user_,
                                                              "Vor Parameter erstellen: Neu", 41);
    EXPECT_EQ(created.snapshot["history_scope"], "parameter_create");
    EXPECT_EQ(created.snapshot["target_parameter_id"], 41);
    EXPECT_EQ(created.snapshot["parameters"], json::array());
    // Both entries vanish with the rollback, which shows that creating a snapshot does not commit
    // by itself.
    session.rollback();
    EXPECT_TRUE(stored_entries().empty());
}

TEST_P(ScopedSnapshots, CategoryEntriesSelectByNameKeysOrIds) {
    const auto druck = save(CalculationCategory{.name = "Druck"});
    // Differs from "Druck" by a leading space, by case and by being inactive, and is still
    // expected in the selection.
    const auto alt = save(CalculationCategory{.name = " druck", .is_active = false});
    save(CalculationCategory{.name = "Metall"});
    const auto digital = save(CalculationSubcategory{.category = "Druck", .name = "Digital"});
    save(CalculationSubcategory{.category = "Metall", .name = "Rohr"});
    const auto p1 = add_parameter("Papier", "Material", "DRUCK");
    add_parameter("Blech", "Material", "Metall");
    // Inactive parameters are left out although inactive categories are kept: only p1 appears
    // among the target parameters.
    auto inactive = add_parameter("Alt", "Material", "Druck");
    inactive.is_active = false;
    save(inactive);
    build_index();

    auto session = engine_->session(Intent::write);
    // "druck " and "Druck" reduce to one key and the blank name adds nothing, so the ids appear
    // once each.
    auto by_name = create_category_assignment_history_snapshot(
        session, user_, "Vor Kategorie entfernen: Druck",
        std::vector<std::string>{"druck ", "Druck", "  "});
    const json& s = by_name.snapshot;
    EXPECT_EQ(keys_of(s),
              (std::vector<std::string>{"format", "version", "created_at", "history_area",
                                        "history_scope", "target_parameter_ids",
                                        "target_category_ids", "target_subcategory_ids",
                                        "categories", "subcategories", "parameters"}));
    EXPECT_EQ(s["history_scope"], "category_assignment");
    EXPECT_EQ(s["target_category_ids"], json({druck.id, alt.id}));
    EXPECT_EQ(s["target_subcategory_ids"], json({digital.id}));
    EXPECT_EQ(s["target_parameter_ids"], json({p1.id}));
    // Names are matched in a normalised form but stored as they are, here with the leading space.
    EXPECT_EQ(s["categories"][1], json({{"id", alt.id}, {"name", " druck"}, {"is_active", false}}));
    EXPECT_EQ(
        s["subcategories"][0],
        json(
            {{"id", digital.id}, {"category", "Druck"}, {"name", "Digital"}, {"is_active", true}}));
    EXPECT_EQ(
        s["parameters"][0],
        json({{"id", p1.id}, {"category", "DRUCK"}, {"type", "Material"}, {"is_active", true}}));
    expect_index_marked();

    // Id lists as a caller may send them. In the first case the text id and the id plus 0.7 both
    // read as druck.id, and "abc" is dropped, which leaves one id. Repeated ids come back once,
    // with druck before alt whatever order was asked for.
    struct Case {
        const char* name;
        json ids;
        json expected;
    } cases[] = {
        {"text and fraction", json({std::to_string(druck.id), druck.id + 0.7, "abc"}),
         json({druck.id})},
        {"repeats", json({alt.id, druck.id, alt.id}), json({druck.id, alt.id})},
        {"none readable", json({"abc", nullptr}), json::array()},
        {"empty list", json::array(), json::array()},
    };
    // "Metall" would match a category, a subcategory and a parameter, yet none of them appears: a
    // given id list replaces the names, even when it is empty.
    for (const auto& c : cases) {
        auto entry = create_category_assignment_history_snapshot(
            session, user_, "Vor alle Kategorien löschen (2)", std::vector<std::string>{"Metall"},
            json::array(), c.ids, json::array());
        EXPECT_EQ(entry.snapshot["target_category_ids"], c.expected) << c.name;
        EXPECT_EQ(entry.snapshot["target_subcategory_ids"], json::array()) << c.name;
        EXPECT_EQ(entry.snapshot["target_parameter_ids"], json::array()) << c.name;
    }

    // Names that are all blank select nothing, rather than the rows without a category or the
    // whole catalogue.
    auto blank = create_category_assignment_history_snapshot(session, user_, "Vor X",
                                                             std::vector<std::string>{" ", ""});
    EXPECT_EQ(blank.snapshot["categories"], json::array());
    EXPECT_EQ(blank.snapshot["parameters"], json::array());
    auto none = create_category_assignment_history_snapshot(session, user_, "Vor X", std::nullopt);
    EXPECT_EQ(none.snapshot["subcategories"], json::array());
}

// The stored category "druck" matches the name "Druck" here too. Without the last argument the
// inactive "Offset" counts, giving 2 rows; with true only "Digital" is left.
TEST_P(ScopedSnapshots, SubcategorySelectionCanAskForActiveOnes) {
    save(CalculationSubcategory{.category = "Druck", .name = "Offset", .is_active = false});
    const auto digital = save(CalculationSubcategory{.category = "druck", .name = "Digital"});
    auto session = engine_->session();
    const std::vector<std::string> names{"Druck"};
    EXPECT_EQ(category_assignment_subcategory_rows(session, user_, names, std::nullopt).size(), 2u);
    const auto active =
        category_assignment_subcategory_rows(session, user_, names, std::nullopt, true);
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].id, digital.id);
}

ZELMO_BOTH_DIALECTS(ScopedSnapshots);

}  // namespace
