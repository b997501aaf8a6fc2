/*
 * Changes a small catalogue through the server's own forms and checks that the category tree kept
 * with the parameter index still matches the stored rows. The fixture offers two views of the
 * tree, one counted from the rows and one built from the index entry, and both pass through the
 * same text function so that they compare as strings. The steps share one database and build on
 * each other, so their order matters. After each step a page is loaded first, because the entry is
 * examined as that page left it.
 */
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/calculation/catalogue/categories.h"
#include "calculation/catalogue/catalogue_server.h"

namespace zelmo::calculation::testing {
namespace {

using core::CalculationParameter;
using Form = std::vector<std::pair<std::string, std::string>>;

// Gives a group as "Holz=2(Kleinteil=1 Vollholz=1 ) ", with the spaces after each type and group
// belonging to the format. Groups and types keep the order they come in, so a tree with the right
// counts in another order compares as different.
std::string tree_text(const std::vector<IndexGroup>& groups) {
    std::string out;
    for (const auto& group : groups) {
        out += group.name + "=" + std::to_string(group.count) + "(";
        for (const auto& type : group.types)
            out += type.name + "=" + std::to_string(type.count) + " ";
        out += ") ";
    }
    return out;
}

class ParameterTree : public CatalogueServer {
  protected:
    // The tree the lists show, counted afresh from the deciphered parameters, categories
    // and subcategories as stored.
    std::string tree_from_scratch() {
        core::DbSession session = server_->db();
        std::map<std::string, std::map<std::string, std::int64_t>> counts;
        for (const auto& p : parameter_rows(session, anna_, ParameterPoints::left_out)) {
            if (p.parameter_role != "calculation") continue;
            // The type's fallback is settled before the category's, because an empty category
            // takes the type's name. A parameter with type "Stahl" and no category counts under
            // Stahl/Stahl, one with neither under Allgemein/Allgemein.
            const std::string type = p.parameter_type.empty() ? "Allgemein" : p.parameter_type;
            const std::string category = p.category.empty() ? type : p.category;
            ++counts[category][type];
        }
        // Indexing alone inserts a missing category with no types and leaves existing counts
        // untouched, so a category without parameters still appears, as in "Leer=0()".
        for (const auto& category : category_rows(session, anna_))
            counts[category.name.empty() ? "Allgemein" : category.name];
        // Adding 0 creates a subcategory that no parameter uses and keeps the count of one that is
        // used.
        for (const auto& sub : subcategory_rows(session, anna_))
            counts[sub.category.empty() ? "Allgemein" : sub.category]
                  [sub.name.empty() ? "Allgemein" : sub.name] += 0;
        std::vector<IndexGroup> groups;
        // The maps iterate in key order, so groups and types come out sorted by the bytes of their
        // names. A group's count is the sum over its types.
        for (const auto& [category, types] : counts) {
            IndexGroup group{category, 0, {}};
            for (const auto& [type, count] : types) {
                group.count += count;
                group.types.push_back({type, count});
            }
            groups.push_back(std::move(group));
        }
        return tree_text(groups);
    }
    // The tree of the entry the page just read, with the stored categories.
    std::string tree_the_page_used() {
        // Call this after loading a page. A missing entry becomes a text that matches no tree, so
        // the comparison fails instead of a null being dereferenced.
        const auto stored = stored_parameter_index(anna_.id);
        if (!stored) return "no entry";
        core::DbSession session = server_->db();
        const auto categories = category_rows(session, anna_);
        const auto subcategories = subcategory_rows(session, anna_);
        return tree_text(
            parameter_index_group_tree(*stored->entry, &categories, &subcategories, "calculation"));
    }
    // The recorded failure does not stop the caller, which goes on with a default parameter.
    CalculationParameter named(const std::string& name) {
        for (auto& p : records_of<CalculationParameter>(anna_))
            if (p.name == name && p.is_active) return p;
        ADD_FAILURE() << "no active parameter " << name;
        return {};
    }
    std::string path_of(const std::string& name) {
        return "/settings/parameters/" + std::to_string(named(name).id);
    }
    // A failed assertion here leaves only this helper; the test itself runs on.
    void add(const std::string& name, const std::string& type, const std::string& category) {
        ASSERT_EQ(post(anna_, "/settings/parameters",
                       {{"name", name},
                        {"custom_type", type},
                        {"category", category},
                        {"first_x", "1"},
                        {"first_y", "2"}})
                      ->status,
                  303)
            << name;
    }
};

// After every kind of change the tree kept beside the index is the one counted afresh,
// on both pages that show it.
TEST_P(ParameterTree, EveryKindOfChangeLeavesTheTreeOfAFreshCount) {
    if (!server_) return;
    add("Blech", "Stahl", "Metall");
    add("Rohr", "Stahl", "Metall");
    add("Eiche", "Massiv", "Holz");
    // An information parameter is no part of the lists' tree.
    parameter(anna_, "Hinweis", {}, "information");

    struct Step {
        const char* label;
        std::function<void()> change;
    } steps[] = {
        {"nichts geändert", [] {}},
        {"hinzugefügt", [&] { add("Schraube", "Kleinteil", "Metall"); }},
        {"Parameter umbenannt",
         [&] {
             // The type has to change along with the name: names are not part of the tree, so a
             // new name alone would leave it equal to the step before.
             EXPECT_EQ(
                 post(anna_, path_of("Rohr"), {{"name", "Vierkantrohr"}, {"custom_type", "Profil"}})
                     ->status,
                 303);
         }},
        {"Kategorie umbenannt",
         [&] {
             EXPECT_EQ(post(anna_, "/settings/categories/rename",
                            {{"old_category", "Metall"}, {"new_category", "Stahlbau"}})
                           ->status,
                       303);
         }},
        {"Untergruppe umbenannt",
         [&] {
             EXPECT_EQ(
                 post(anna_, "/settings/subcategories/rename",
                      {{"category", "Holz"}, {"old_type", "Massiv"}, {"new_type", "Vollholz"}})
                     ->status,
                 303);
         }},
        {"Untergruppe verschoben",
         [&] {
             // One parameter, Schraube, moves: Stahlbau falls from 3 to 2 and Holz rises from 1 to
             // 2.
             EXPECT_EQ(post(anna_, "/settings/subcategories/move",
                            {{"category", "Stahlbau"},
                             {"parameter_type", "Kleinteil"},
                             {"target_category", "Holz"}})
                           ->status,
                       303);
         }},
        {"leere Kategorie",
         [&] {
             EXPECT_EQ(post(anna_, "/settings/categories", {{"name", "Leer"}})->status, 303);
         }},
        {"gelöscht", [&] { EXPECT_EQ(post(anna_, path_of("Blech") + "/delete")->status, 303); }},
        {"wiederhergestellt",
         [&] {
             // The deletion just before must be the last record here, since back() picks what is
             // restored.
             const auto history = records_of<core::PricingHistory>(anna_);
             ASSERT_FALSE(history.empty());
             EXPECT_EQ(
                 post(anna_, "/settings/history/" + std::to_string(history.back().id) + "/restore")
                     ->status,
                 303);
             // Called for its check alone: it records a failure unless Blech is active again.
             named("Blech");
         }},
    };
    std::string before;
    for (const auto& step : steps) {
        step.change();
        // The first page makes the standard parameters.
        ASSERT_EQ(get(anna_, "/calculate")->status, 200) << step.label;
        // Counted after the first page has run, so the parameters that page creates are included.
        // The same count then serves for both pages.
        const std::string expected = tree_from_scratch();
        EXPECT_EQ(tree_the_page_used(), expected) << step.label << " /calculate";
        ASSERT_EQ(get(anna_, "/settings")->status, 200) << step.label;
        EXPECT_EQ(tree_the_page_used(), expected) << step.label << " /settings";
        // Each change shows in the tree (nothing but the first step leaves it as it was).
        if (!before.empty()) {
            EXPECT_NE(expected, before) << step.label;
        }
        // Only neighbouring steps are compared, so restoring may bring back the tree from before
        // the deletion.
        before = expected;
    }
    // A fixed text also catches a mistake that both ways of counting share. Hinweis is absent
    // because of its role, and Stahl=1 is the restored Blech.
    EXPECT_EQ(before,
              "Allgemeine Berechnungen=4(Rechenhilfe=4 ) Holz=2(Kleinteil=1 Vollholz=1 ) "
              "Leer=0() Stahlbau=2(Profil=1 Stahl=1 ) ");
}

ZELMO_CATALOGUE_DIALECTS(ParameterTree);

}  // namespace
}  // namespace zelmo::calculation::testing
