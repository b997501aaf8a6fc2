/*
 * Posts the forms of the categories page and checks the redirect address, the stored groups, the
 * parameters that carry their names, and the history. Parameters hold category and type as text,
 * so each rename, move or deletion must rewrite the matching parameters together with the group
 * records. A change that takes effect stores one history entry beforehand, while creating a group
 * or a request that changes nothing stores none. Tests put their starting records directly into
 * the database, and many requests build on the state left by the ones before.
 */
#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/core/records/catalogue.h"
#include "calculation/catalogue/article_pages_fixture.h"

namespace zelmo::calculation::testing {
namespace {

using core::CalculationCategory;
using core::CalculationParameter;
using core::CalculationSubcategory;

class CategoryPages : public CataloguePages {
  protected:
    // Posts the form and returns the address it is redirected to. Without a user the request is
    // the owner's.
    std::string location(const std::string& path, const Fields& fields,
                         const core::User* user = nullptr) {
        return location_on_the_wire(path, fields, user ? *user : owner_);
    }

    CalculationCategory add_category(const core::User& user, const std::string& name) {
        // Stored directly, so the routes' trimming and length cap do not apply. Tests use this to
        // plant names such as "Druck " or one of 70000 characters.
        CalculationCategory category;
        category.name = name;
        return save(category, user);
    }
    CalculationSubcategory add_subcategory(const core::User& user, const std::string& category,
                                           const std::string& name) {
        // Adds no record for the category itself, so a subcategory can stand under a category that
        // has none.
        CalculationSubcategory subcategory;
        subcategory.category = category;
        subcategory.name = name;
        return save(subcategory, user);
    }

    std::vector<std::string> active_categories(const core::User& user) {
        std::vector<std::string> names;
        // Deleted groups stay in the table as inactive records, so they are filtered out here.
        // Names come back exactly as stored, outer blanks included.
        for (const auto& c : records_of<CalculationCategory>(user))
            if (c.is_active) names.push_back(c.name);
        return names;
    }
    std::vector<std::string> active_subcategories(const core::User& user) {
        std::vector<std::string> names;
        for (const auto& s : records_of<CalculationSubcategory>(user))
            if (s.is_active) names.push_back(s.category + "/" + s.name);
        return names;
    }
    // The id must belong to a stored record, because the reloaded value is dereferenced unchecked.
    CalculationParameter parameter(core::RecordId id) { return *reload<CalculationParameter>(id); }
};

TEST_P(CategoryPages, CreateAnswersItsStatusesAndWritesNoHistory) {
    // The trailing blank is deliberate: the form's " druck " must still be recognised as this
    // category.
    add_category(owner_, "Druck ");
    struct Case {
        std::string path;
        Fields fields;
        std::string location;
    };
    // The cases run in order and build on each other: "ringe " exists only because the case before
    // it stored "Ringe". The address carries the submitted name, trimmed but not respelled, so it
    // says "druck" and not "Druck ". In it a blank becomes %20 and "Ä" its two UTF-8 bytes %C3%84,
    // while the slash stays.
    const std::vector<Case> cases = {
        {"/settings/categories", {{"name", "   "}}, "/categories?category_status=empty"},
        {"/settings/categories",
         {{"name", " druck "}},
         "/categories?category_status=category_exists&category=druck"},
        {"/settings/categories",
         {{"name", "Satz/Layout Ä"}},
         "/categories?category_status=category_created&category=Satz/Layout%20%C3%84"},
        {"/settings/subcategories",
         {{"category", "Bindung"}, {"name", " "}},
         "/categories?category_status=empty"},
        {"/settings/subcategories",
         {{"category", "Bindung"}, {"name", "Ringe"}},
         "/categories?category_status=subcategory_created&category=Bindung"},
        {"/settings/subcategories",
         {{"category", "bindung"}, {"name", "ringe "}},
         "/categories?category_status=subcategory_exists&category=bindung"},
    };
    for (const auto& c : cases) EXPECT_EQ(location(c.path, c.fields), c.location) << c.path;
    // The subcategory's missing category was created once.
    EXPECT_EQ(active_categories(owner_),
              (std::vector<std::string>{"Druck ", "Satz/Layout Ä", "Bindung"}));
    EXPECT_EQ(active_subcategories(owner_), std::vector<std::string>{"Bindung/Ringe"});
    // Creating a group alters no parameter, so there is no earlier state to keep.
    EXPECT_TRUE(history_labels(owner_).empty());

    // A missing field is treated differently from a blank one: it gets a plain 400 naming the
    // field, not a redirect with a status.
    auto missing = post("/settings/categories", {}, owner_);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 400);
    EXPECT_EQ(missing->body, "Angabe fehlt: Kategoriename");

    auto page = get("/categories?category_status=category_created&category=Bindung", owner_);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("Die Kategorie wurde erstellt."), std::string::npos);
    // The page joins category and subcategory with "||" in the form value, the same form that the
    // delete-selected route takes apart.
    EXPECT_NE(page->body.find("value=\"Bindung||Ringe\""), std::string::npos);
}

// A name of any length used to be stored, and the redirect that carried it back never
// arrived. Names now have a cap; a name stored before it stays out of the address.
TEST_P(CategoryPages, NamesLongerThanTheCapAreRefusedAndNothingIsStored) {
    std::string longest;
    // "ü" takes two bytes in UTF-8, so this name has twice as many bytes as the cap has
    // characters. It is accepted below, which shows that the cap counts characters, and one more
    // "ü" is refused.
    for (std::size_t i = 0; i < core::NAME_MAX_CHARS; ++i) longest += "ü";
    const std::string hostile(70000, 'k');
    struct Case {
        std::string path;
        Fields fields;
        std::string message;
    };
    // The cap holds for new names on each of these routes, renaming included, and the message says
    // which name was too long.
    const std::vector<Case> refused = {
        {"/settings/categories", {{"name", hostile}}, "Kategoriename ist zu lang."},
        {"/settings/categories", {{"name", longest + "ü"}}, "Kategoriename ist zu lang."},
        {"/settings/subcategories",
         {{"category", "Druck"}, {"name", hostile}},
         "Untergruppenname ist zu lang."},
        {"/settings/categories/rename",
         {{"old_category", "Druck"}, {"new_category", hostile}},
         "Kategoriename ist zu lang."},
    };
    add_category(owner_, "Druck");
    for (const auto& c : refused) {
        auto res = post(c.path, c.fields, owner_);
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, 400) << c.path;
        EXPECT_EQ(res->body, c.message) << c.path;
    }
    // The refused subcategory did not leave anything behind, and the refused rename left "Druck"
    // as it was.
    EXPECT_EQ(active_categories(owner_), std::vector<std::string>{"Druck"});
    EXPECT_TRUE(active_subcategories(owner_).empty());

    EXPECT_EQ(location("/settings/categories", {{"name", longest}}),
              "/categories?category_status=category_created&category=" + core::url_encode(longest));
    // Stored before the cap: it can still be found and deleted, without an address
    // that would carry it.
    add_category(owner_, hostile);
    // The first ten letters of the long stored name count as a new name, so names are compared
    // whole and not by their beginning.
    EXPECT_EQ(location("/settings/categories", {{"name", hostile.substr(0, 10)}}),
              "/categories?category_status=category_created&category=kkkkkkkkkk");
    // With a short category the address would carry it along; here the status stands alone.
    EXPECT_EQ(location("/settings/subcategories/rename",
                       {{"category", hostile}, {"old_type", "Alt"}, {"new_type", " "}}),
              "/categories?category_status=empty");
    EXPECT_EQ(location("/settings/categories/delete", {{"category", hostile}}), "/categories");
}

TEST_P(CategoryPages, RenameCategoryMovesSubcategoriesAndParametersInBulk) {
    add_category(owner_, "Papier");
    add_subcategory(owner_, "Papier", "Gestrichen");
    const auto paper = add_parameter(owner_, "Bilderdruck", "Gestrichen", "Papier");
    // An inactive parameter and another user's parameter carry the same category text, to show
    // that the bulk change leaves both out.
    const auto inactive = add_parameter(owner_, "Alt", "Gestrichen", "Papier", false);
    const auto foreign = add_parameter(stranger_, "Fremd", "Gestrichen", "Papier");

    // "papier " differs from "Papier" only in case and outer blanks, which counts as no change.
    // The address then carries the old name.
    EXPECT_EQ(location("/settings/categories/rename",
                       {{"old_category", "Papier"}, {"new_category", "papier "}}),
              "/categories?category_status=unchanged&category=Papier");
    add_category(owner_, "Karton");
    // "KARTON" matches the existing "Karton", so the rename is refused instead of merging the two
    // groups.
    EXPECT_EQ(location("/settings/categories/rename",
                       {{"old_category", "Papier"}, {"new_category", "KARTON"}}),
              "/categories?category_status=category_exists&category=Papier");
    EXPECT_EQ(
        location("/settings/categories/rename", {{"old_category", " "}, {"new_category", "x"}}),
        "/categories?category_status=empty");
    // None of the three refused renames may leave an entry, since nothing was changed.
    EXPECT_TRUE(history_labels(owner_).empty());

    // Outer blanks are cut from both names, while the blank inside "Bogen Papier" is kept and sent
    // as %20.
    EXPECT_EQ(location("/settings/categories/rename",
                       {{"old_category", " Papier "}, {"new_category", " Bogen Papier "}}),
              "/categories?category_status=category_renamed&category=Bogen%20Papier");
    // The record is renamed in place and keeps its position before "Karton"; a new record would
    // come after it.
    EXPECT_EQ(active_categories(owner_), (std::vector<std::string>{"Bogen Papier", "Karton"}));
    EXPECT_EQ(active_subcategories(owner_), std::vector<std::string>{"Bogen Papier/Gestrichen"});
    const auto renamed = parameter(paper.id);
    // The label and the index columns are derived from the category, so a bulk change must write
    // them too, or searches would go on using the old name. The search index is lower-cased name,
    // category and type: "bilderdruck", "bogen papier", "gestrichen".
    EXPECT_EQ(renamed.category, "Bogen Papier");
    EXPECT_EQ(renamed.category_label, "Bogen Papier");
    EXPECT_EQ(renamed.category_index, "bogen papier");
    EXPECT_EQ(renamed.search_index, "bilderdruck bogen papier gestrichen");
    EXPECT_EQ(renamed.search_index_version, core::SEARCH_INDEX_VERSION);
    EXPECT_EQ(parameter(inactive.id).category, "Papier");
    EXPECT_EQ(parameter(foreign.id).category, "Papier");

    const auto entries = records_of<core::PricingHistory>(owner_);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].label, "Vor Kategorie umbenennen: Papier");
    EXPECT_EQ(entries[0].snapshot["history_scope"], "category_assignment");
    // The snapshot holds the one parameter that the rename changes, without the inactive one.
    EXPECT_EQ(entries[0].snapshot["parameters"].size(), 1u);

    // The renamed parameter is found by its new category on the categories page.
    auto page = get("/categories", owner_);
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("Bogen Papier"), std::string::npos);
}

TEST_P(CategoryPages, RenameWithoutRecordCreatesOneForTheNewName) {
    // No category record named "Binderei" exists; the name stands only on this parameter. The
    // rename must work all the same and leave a record for the new name.
    const auto p = add_parameter(owner_, "Leim", "Klebstoff", "Binderei");
    EXPECT_EQ(location("/settings/categories/rename",
                       {{"old_category", "Binderei"}, {"new_category", "Buchbinderei"}}),
              "/categories?category_status=category_renamed&category=Buchbinderei");
    EXPECT_EQ(active_categories(owner_), std::vector<std::string>{"Buchbinderei"});
    EXPECT_EQ(parameter(p.id).category, "Buchbinderei");
}

TEST_P(CategoryPages, DeleteCategoryMovesItsParametersToGeneral) {
    add_category(owner_, "Allgemein");
    add_category(owner_, "Druck");
    add_subcategory(owner_, "Druck", "Offset");
    // This parameter has to move, while the next one is in the general category already and shows
    // what deleting that category does.
    const auto offset = add_parameter(owner_, "Offsetdruck", "Offset", "Druck");
    const auto general = add_parameter(owner_, "Porto", "Versand", "Allgemein");

    EXPECT_EQ(location("/settings/categories/delete", {{"category", " Druck "}}), "/categories");
    EXPECT_EQ(active_categories(owner_), std::vector<std::string>{"Allgemein"});
    // The subcategories of a deleted category go with it and are not moved to "Allgemein".
    EXPECT_TRUE(active_subcategories(owner_).empty());
    const auto moved = parameter(offset.id);
    EXPECT_EQ(moved.category, "Allgemein");
    // Only the category changes. The type "Offset" stays, although its subcategory record is now
    // inactive.
    EXPECT_EQ(moved.parameter_type, "Offset");
    EXPECT_EQ(moved.search_index, "offsetdruck allgemein offset");

    // Deleting "Allgemein" itself leaves a new record of that name.
    const auto before = records_of<CalculationCategory>(owner_);
    EXPECT_EQ(location("/settings/categories/delete", {{"category", "Allgemein"}}), "/categories");
    const auto after = records_of<CalculationCategory>(owner_);
    // One more row in total but still one active "Allgemein" means that the old record was
    // deactivated and a second one added.
    EXPECT_EQ(after.size(), before.size() + 1);
    EXPECT_EQ(active_categories(owner_), std::vector<std::string>{"Allgemein"});
    EXPECT_EQ(parameter(general.id).category, "Allgemein");
    // Deleting "Allgemein" gets its entry too, although its parameter ends with the same category
    // text as before.
    EXPECT_EQ(history_labels(owner_),
              (std::vector<std::string>{"Vor Kategorie entfernen: Druck",
                                        "Vor Kategorie entfernen: Allgemein"}));
    // A blank name changes nothing.
    EXPECT_EQ(location("/settings/categories/delete", {{"category", "  "}}), "/categories");
    EXPECT_EQ(history_labels(owner_).size(), 2u);
}

TEST_P(CategoryPages, DeleteSelectedCategoriesStoresAnEntryOnlyWhenSomethingChanged) {
    add_category(owner_, "Druck");
    add_category(owner_, "Satz");
    add_category(owner_, "Bleibt");
    // An unknown name and a blank one leave nothing to delete, so no entry is stored.
    EXPECT_EQ(location("/settings/categories/delete-selected",
                       {{"categories", "Gibtsnicht"}, {"categories", " "}}),
              "/categories");
    EXPECT_TRUE(history_labels(owner_).empty());
    // The request names three categories, but "Druck" comes twice and " Satz " is trimmed, so the
    // entry counts 2.
    EXPECT_EQ(
        location("/settings/categories/delete-selected",
                 {{"categories", "Druck"}, {"categories", " Satz "}, {"categories", "Druck"}}),
        "/categories");
    EXPECT_EQ(history_labels(owner_),
              std::vector<std::string>{"Vor ausgewählte Kategorien löschen (2)"});
    // The general category is added even though no parameter had to move into it.
    EXPECT_EQ(active_categories(owner_), (std::vector<std::string>{"Bleibt", "Allgemein"}));
}

TEST_P(CategoryPages, DeleteAllCategoriesLeavesOneGeneralCategoryAndSubcategory) {
    add_category(owner_, "Druck");
    add_category(owner_, "Allgemein");
    add_subcategory(owner_, "Druck", "Offset");
    add_subcategory(owner_, "Allgemein", "Allgemein");
    const auto a = add_parameter(owner_, "Offsetdruck", "Offset", "Druck");
    // "Logistik" exists only as text on this parameter and has no category record.
    const auto b = add_parameter(owner_, "Porto", "Versand", "Logistik");
    add_category(stranger_, "Fremd");

    EXPECT_EQ(location("/settings/categories/delete-all", {}), "/categories");
    EXPECT_EQ(active_categories(owner_), std::vector<std::string>{"Allgemein"});
    EXPECT_EQ(active_subcategories(owner_), std::vector<std::string>{"Allgemein/Allgemein"});
    for (const auto id : {a.id, b.id}) {
        const auto p = parameter(id);
        EXPECT_EQ(p.category, "Allgemein");
        // Unlike the deletion of a single category, this also resets the type, since no other
        // subcategory is left.
        EXPECT_EQ(p.parameter_type, "Allgemein");
        EXPECT_EQ(p.type_index, "allgemein");
    }
    // Name, category and type in that order, so "allgemein" appears twice.
    EXPECT_EQ(parameter(b.id).search_index, "porto allgemein allgemein");
    EXPECT_EQ(active_categories(stranger_), std::vector<std::string>{"Fremd"});
    const auto entries = records_of<core::PricingHistory>(owner_);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].label, "Vor alle Kategorien löschen (2)");
    EXPECT_EQ(entries[0].snapshot["target_parameter_ids"].size(), 2u);
    // "Druck" and "Allgemein" are the targets. "Logistik" has no record and therefore no id,
    // though its parameter is among the target parameters.
    EXPECT_EQ(entries[0].snapshot["target_category_ids"].size(), 2u);
    EXPECT_EQ(entries[0].snapshot["target_subcategory_ids"].size(), 2u);
}

TEST_P(CategoryPages, RenameSubcategoryChangesTheTypeOfTheCategorysParameters) {
    add_subcategory(owner_, "Druck", "Offset");
    add_subcategory(owner_, "Druck", "Digital");
    const auto in_category = add_parameter(owner_, "Bogen", "Offset", "Druck");
    // Same type in another category: a rename is confined to its own category, so this one must
    // keep "Offset".
    const auto elsewhere = add_parameter(owner_, "Rolle", "Offset", "Rollendruck");
    struct Case {
        Fields fields;
        std::string location;
    };
    // Blank, unchanged and already taken, in that order. "DIGITAL" meets "Digital" in the same
    // category, and a blank category still appears in the address as an empty value.
    const std::vector<Case> refused = {
        {{{"category", " "}, {"old_type", "a"}, {"new_type", "b"}},
         "/categories?category_status=empty&category="},
        {{{"category", "Druck"}, {"old_type", "Offset"}, {"new_type", "offset "}},
         "/categories?category_status=unchanged&category=Druck"},
        {{{"category", "Druck"}, {"old_type", "Offset"}, {"new_type", "DIGITAL"}},
         "/categories?category_status=subcategory_exists&category=Druck"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(location("/settings/subcategories/rename", c.fields), c.location);
    EXPECT_TRUE(history_labels(owner_).empty());

    EXPECT_EQ(
        location("/settings/subcategories/rename",
                 {{"category", "Druck"}, {"old_type", " Offset "}, {"new_type", "Bogenoffset"}}),
        "/categories?category_status=subcategory_renamed&category=Druck");
    const auto renamed = parameter(in_category.id);
    EXPECT_EQ(renamed.parameter_type, "Bogenoffset");
    EXPECT_EQ(renamed.type_label, "Bogenoffset");
    // The type is the last part of the search index, so only the end of the text changes.
    EXPECT_EQ(renamed.search_index, "bogen druck bogenoffset");
    EXPECT_EQ(parameter(elsewhere.id).parameter_type, "Offset");
    // Renamed in place, so "Bogenoffset" keeps the first position.
    EXPECT_EQ(active_subcategories(owner_),
              (std::vector<std::string>{"Druck/Bogenoffset", "Druck/Digital"}));
    EXPECT_EQ(history_labels(owner_),
              std::vector<std::string>{"Vor Untergruppe umbenennen: Offset"});
}

TEST_P(CategoryPages, MoveSubcategoryComparesParametersLowerCased) {
    add_subcategory(owner_, "Material", "Metal");
    // Both texts differ in case from the subcategory, so an exact comparison would leave this
    // parameter behind in the old category.
    const auto metal = add_parameter(owner_, "Stahl", "metal", "material");
    // Lower-casing does not remove accents: "métal" is not "metal", so this parameter must not
    // move.
    const auto accented = add_parameter(owner_, "Blech", "Métal", "Material");
    // A blank target is dropped without a status or a history entry.
    EXPECT_EQ(
        location("/settings/subcategories/move",
                 {{"category", "Material"}, {"parameter_type", "Metal"}, {"target_category", " "}}),
        "/categories");
    EXPECT_TRUE(history_labels(owner_).empty());
    EXPECT_EQ(location("/settings/subcategories/move", {{"category", " Material "},
                                                        {"parameter_type", "Metal"},
                                                        {"target_category", "Rohstoffe"}}),
              "/categories");
    EXPECT_EQ(parameter(metal.id).category, "Rohstoffe");
    EXPECT_EQ(parameter(metal.id).category_index, "rohstoffe");
    EXPECT_EQ(parameter(accented.id).category, "Material");
    // The subcategory record moves to the new category and keeps its name.
    EXPECT_EQ(active_subcategories(owner_), std::vector<std::string>{"Rohstoffe/Metal"});
    // The target category had no record before, so the move created it.
    EXPECT_EQ(active_categories(owner_), std::vector<std::string>{"Rohstoffe"});
    EXPECT_EQ(history_labels(owner_),
              std::vector<std::string>{"Vor Untergruppe verschieben: Metal"});
    const auto entries = records_of<core::PricingHistory>(owner_);
    EXPECT_EQ(entries[0].snapshot["history_area"], "parameters");
}

TEST_P(CategoryPages, DeleteSubcategoriesGiveTheirParametersTheGeneralType) {
    add_subcategory(owner_, "Druck", "Offset");
    add_subcategory(owner_, "Druck", "Digital");
    add_subcategory(owner_, "Druck", "Sieb");
    const auto offset = add_parameter(owner_, "Bogen", "Offset", "Druck");
    // Lower case in both fields, to show that deletion ignores case when it looks for parameters.
    const auto digital = add_parameter(owner_, "Laser", "digital", "druck");
    const auto sieb = add_parameter(owner_, "Sieb", "Sieb", "Druck");

    EXPECT_EQ(location("/settings/subcategories/delete",
                       {{"category", "Druck"}, {"parameter_type", "Offset"}}),
              "/categories");
    // Deleting a subcategory resets the type but leaves the parameter in its category, unlike
    // deleting the category.
    EXPECT_EQ(parameter(offset.id).parameter_type, "Allgemein");
    EXPECT_EQ(parameter(offset.id).category, "Druck");

    // Two in one request: "Allgemein" in Druck exists once.
    EXPECT_EQ(
        location("/settings/subcategories/delete-selected", {{"subcategories", "Druck||Digital"},
                                                             {"subcategories", "Sieb"},
                                                             {"subcategories", "Druck||  "},
                                                             {"category", "Druck"}}),
        "/categories");
    EXPECT_EQ(parameter(digital.id).parameter_type, "Allgemein");
    EXPECT_EQ(parameter(sieb.id).parameter_type, "Allgemein");
    // Both deletions need the general subcategory, and the single deletion before them had already
    // created it.
    EXPECT_EQ(active_subcategories(owner_), std::vector<std::string>{"Druck/Allgemein"});

    // Names that match nothing store nothing.
    EXPECT_EQ(location("/settings/subcategories/delete-selected",
                       {{"subcategories", "Druck||Gibtsnicht"}}),
              "/categories");
    EXPECT_EQ(history_labels(owner_),
              (std::vector<std::string>{"Vor Untergruppe entfernen: Offset",
                                        "Vor ausgewählte Untergruppen löschen (2)"}));
}

TEST_P(CategoryPages, DeleteSubcategoriesOfACategoryAndAll) {
    add_subcategory(owner_, "Druck", "Offset");
    add_subcategory(owner_, "Versand", "Post");
    const auto offset = add_parameter(owner_, "Bogen", "Offset", "Druck");
    const auto post_parameter = add_parameter(owner_, "Porto", "Post", "Versand");

    // Nothing is stored under this name, so no entry is written. The address still leads back to
    // the category, trimmed and with its slash kept.
    EXPECT_EQ(location("/settings/subcategories/delete-category", {{"category", " Leer/Kat "}}),
              "/categories?category=Leer/Kat");
    EXPECT_TRUE(history_labels(owner_).empty());

    // "DRUCK" finds the groups stored as "Druck", but the new general subcategory is stored with
    // the spelling that was sent.
    EXPECT_EQ(location("/settings/subcategories/delete-category", {{"category", "DRUCK"}}),
              "/categories?category=DRUCK");
    EXPECT_EQ(parameter(offset.id).parameter_type, "Allgemein");
    EXPECT_EQ(parameter(post_parameter.id).parameter_type, "Post");
    EXPECT_EQ(active_subcategories(owner_),
              (std::vector<std::string>{"Versand/Post", "DRUCK/Allgemein"}));

    EXPECT_EQ(location("/settings/subcategories/delete-all", {}), "/categories");
    // The category stays "Versand"; deleting all subcategories does not gather the parameters in
    // one category.
    EXPECT_EQ(parameter(post_parameter.id).parameter_type, "Allgemein");
    auto subs = active_subcategories(owner_);
    // Sorted because the order in which the general subcategories are created is not part of this
    // check.
    std::sort(subs.begin(), subs.end());
    EXPECT_EQ(subs, (std::vector<std::string>{"Druck/Allgemein", "Versand/Allgemein"}));
    // "Versand/Post" and "DRUCK/Allgemein" were the active subcategories before the second
    // request, which matches its count of 2.
    EXPECT_EQ(history_labels(owner_),
              (std::vector<std::string>{"Vor alle Untergruppen in Kategorie löschen: DRUCK",
                                        "Vor alle Untergruppen löschen (2)"}));
}

TEST_P(CategoryPages, AnotherUsersRoutesNeverTouchTheOwnersGroups) {
    add_category(owner_, "Druck");
    add_subcategory(owner_, "Druck", "Offset");
    const auto p = add_parameter(owner_, "Bogen", "Offset", "Druck");
    // One request per changing route, each with names that would match the owner's groups if the
    // route did not filter by user.
    const std::vector<std::pair<std::string, Fields>> requests = {
        {"/settings/categories/rename", {{"old_category", "Druck"}, {"new_category", "Weg"}}},
        {"/settings/subcategories/rename",
         {{"category", "Druck"}, {"old_type", "Offset"}, {"new_type", "Weg"}}},
        {"/settings/subcategories/move",
         {{"category", "Druck"}, {"parameter_type", "Offset"}, {"target_category", "Weg"}}},
        {"/settings/subcategories/delete", {{"category", "Druck"}, {"parameter_type", "Offset"}}},
        {"/settings/subcategories/delete-selected", {{"subcategories", "Druck||Offset"}}},
        {"/settings/subcategories/delete-category", {{"category", "Druck"}}},
        {"/settings/subcategories/delete-all", {}},
        {"/settings/categories/delete", {{"category", "Druck"}}},
        {"/settings/categories/delete-selected", {{"categories", "Druck"}}},
        {"/settings/categories/delete-all", {}},
    };
    // The redirects are ignored, because only the effect on the owner's data matters here.
    for (const auto& [path, fields] : requests) location(path, fields, &stranger_);
    EXPECT_EQ(active_categories(owner_), std::vector<std::string>{"Druck"});
    EXPECT_EQ(active_subcategories(owner_), std::vector<std::string>{"Druck/Offset"});
    // Compares the whole record with the copy taken before the requests, so a change to a derived
    // index column would show as well.
    EXPECT_EQ(parameter(p.id), p);
    EXPECT_TRUE(history_labels(owner_).empty());

    auto page = get("/categories", stranger_);
    ASSERT_TRUE(page);
    // The stranger's own page must not reveal the owner's subcategory name either.
    EXPECT_EQ(page->body.find("Offset"), std::string::npos);
}

TEST_P(CategoryPages, PageShowsGroupsWithCountsAndTheSelectedCategory) {
    add_category(owner_, "Leer");
    // "Druck" has no category record. It is shown because a subcategory and two parameters name
    // it.
    add_subcategory(owner_, "Druck", "Digital");
    add_parameter(owner_, "Bogen", "Offset", "Druck");
    add_parameter(owner_, "Rolle", "Offset", "Druck");
    auto res = get("/categories?category=Druck", owner_);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_NE(res->body.find("<h1>Kategorien</h1>"), std::string::npos);
    EXPECT_NE(res->body.find("2 Parameter"), std::string::npos);
    // "Digital" has no parameters but is listed, because its record alone is enough.
    EXPECT_NE(res->body.find("value=\"Druck||Digital\""), std::string::npos);
    EXPECT_NE(res->body.find("class=\"is-current\">Druck"), std::string::npos);
    // Only the selected group is shown in full.
    EXPECT_EQ(res->body.find("name=\"old_category\" value=\"Leer\""), std::string::npos);
    // The selection compares the spelling exactly: "druck" selects no group, so the page shows
    // them all in full and the form for "Leer" appears.
    auto all = get("/categories?category=druck", owner_);
    ASSERT_TRUE(all);
    EXPECT_NE(all->body.find("name=\"old_category\" value=\"Leer\""), std::string::npos);
}

ZELMO_BOTH_DIALECTS(CategoryPages);

}  // namespace
}  // namespace zelmo::calculation::testing
