/*
 * Checks the lookup and ensure functions for categories and subcategories directly on a database
 * session, with no server between. Lookups only read, while ensuring returns a matching record or
 * adds one inside the caller's session, which alone decides about the commit. The tests cover name
 * matching, ownership, inactive records and row order on both dialects.
 */
#include "app/calculation/catalogue/categories.h"

#include <gtest/gtest.h>

#include "calculation/catalogue/calculation_db.h"

using namespace zelmo;
using namespace zelmo::calculation;
using namespace zelmo::calculation::testing;
using core::CalculationCategory;
using core::CalculationSubcategory;

namespace {

class Categories : public CalculationDb {};

TEST_P(Categories, LookupsCompareSearchKeysOfActiveRecordsOfTheUser) {
    const auto druck = save(CalculationCategory{.name = "Druck"});
    save(CalculationCategory{.name = "Alt", .is_active = false});
    const auto other = add_user("other");
    save(CalculationCategory{.owner_id = other.id, .name = "Fremd"});
    save(CalculationSubcategory{.category = "Druck", .name = "Digital"});

    auto session = engine_->session();
    // Case and outer blanks are ignored, so "  DRUCK" finds "Druck". A blank name, an inactive
    // record and another user's record all give nothing.
    struct Case {
        const char* name;
        std::optional<core::RecordId> found;
    } cases[] = {{"druck ", druck.id}, {"  DRUCK", druck.id}, {"   ", std::nullopt},
                 {"", std::nullopt},   {"Alt", std::nullopt}, {"Fremd", std::nullopt}};
    for (const auto& c : cases) {
        auto found = find_category_record(session, user_, c.name);
        EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, c.found) << c.name;
    }
    EXPECT_TRUE(find_subcategory_record(session, user_, "druck", " digital"));
    // Both parts are needed: a blank category does not act as a wildcard.
    EXPECT_FALSE(find_subcategory_record(session, user_, "", "Digital"));
    EXPECT_FALSE(find_subcategory_record(session, user_, "Druck", " "));
    EXPECT_FALSE(ensure_category_record(session, user_, "  "));
    EXPECT_FALSE(ensure_subcategory_record(session, user_, "Druck", "  "));
    // The refused blank names above added no row; "Alt" is inactive and "Fremd" belongs to the
    // other user, which leaves "Druck".
    EXPECT_TRUE(category_rows(session, user_).size() == 1);
}

TEST_P(Categories, EnsuringSeesTheRequestsOwnEarlierChangesAndCommitsNothing) {
    {
        auto session = engine_->session(core::Intent::write);
        auto first = ensure_subcategory_record(session, user_, " Holz ", "Eiche");
        ASSERT_TRUE(first);
        // The stored name is trimmed but keeps its capital letter.
        EXPECT_EQ(first->category, "Holz");
        auto again = ensure_category_record(session, user_, "holz");
        auto second = ensure_subcategory_record(session, user_, "HOLZ", "eiche");
        ASSERT_TRUE(again && second);
        EXPECT_EQ(second->id, first->id);
        // Three calls with three spellings of one name end in one row, because each sees the
        // uncommitted rows of the calls before it.
        EXPECT_EQ(category_rows(session, user_).size(), 1u);
        EXPECT_EQ(subcategory_rows(session, user_).size(), 1u);
        // Left uncommitted: the session ends with a rollback.
    }
    // A second session sees committed data only, so an empty list proves that ensuring left the
    // commit to its caller.
    auto reader = engine_->session();
    EXPECT_TRUE(category_rows(reader, user_).empty());
}

TEST_P(Categories, ADeactivatedCategoryIsNotFoundAndEnsuringMakesANewOne) {
    auto session = engine_->session(core::Intent::write);
    auto metall = ensure_category_record(session, user_, "Metall");
    ASSERT_TRUE(metall);
    metall->is_active = false;
    core::save_record(session, *metall);
    EXPECT_FALSE(find_category_record(session, user_, "metall"));
    auto fresh = ensure_category_record(session, user_, "Metall");
    ASSERT_TRUE(fresh);
    // The inactive record is not revived; a new one with another id takes over the name.
    EXPECT_NE(fresh->id, metall->id);
    EXPECT_TRUE(fresh->is_active);
}

TEST_P(Categories, RowsAreTheActiveOnesOldestFirst) {
    // B is stored before A, so sorting by name would give the opposite order.
    const auto b = save(CalculationCategory{.name = "B"});
    const auto a = save(CalculationCategory{.name = "A"});
    save(CalculationCategory{.name = "C", .is_active = false});
    auto session = engine_->session();
    const auto rows = category_rows(session, user_);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, b.id);
    EXPECT_EQ(rows[1].id, a.id);
}

ZELMO_BOTH_DIALECTS(Categories);

}  // namespace
