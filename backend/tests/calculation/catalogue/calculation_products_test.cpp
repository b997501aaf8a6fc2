/*
 * Checks how a calculation product is made from a list of parameters and their quantity factors,
 * and when none is made. The first test follows one successful call through the stored product,
 * its links, the history entry and the parameter index; the second makes three calls that must
 * each return nothing and leave no rows. Results are read in a new session after the commit, so
 * the checks see what the database holds and not the returned object.
 */
#include "app/calculation/catalogue/calculation_products.h"

#include <gtest/gtest.h>

#include "calculation/catalogue/calculation_db.h"

using namespace zelmo;
using namespace zelmo::core;
using namespace zelmo::calculation;
using namespace zelmo::calculation::testing;

namespace {

class CalculationProducts : public CalculationDb {};

// Four parameters go in and two links come out: note drops out by its information role although
// its factor is 1.0, and unused by its factor 0.0. The links keep the order of the parameter list,
// print before paper, which differs both from the order of saving and from that of the factors.
TEST_P(CalculationProducts, LinksThePricedParametersInOrder) {
    const auto paper = add_parameter("Papier", "material");
    const auto note = add_parameter("Hinweis", "material", {}, "information");
    const auto print = add_parameter("Druck", "arbeitszeit");
    const auto unused = add_parameter("Falz", "arbeitszeit");
    {
        auto warm = engine_->session();
        parameter_index(warm, user_);  // a fresh entry, to see the mark
    }
    // Without a fresh entry here, the last check would pass even if the call left the index
    // untouched.
    ASSERT_TRUE(stored_parameter_index(user_.id) && stored_parameter_index(user_.id)->fresh);

    auto session = engine_->session(Intent::write);
    auto product = create_calculation_product_from_parameters(
        session, user_, "  Flyer A5 ", {print, note, paper, unused},
        {{paper.id, 2.5}, {note.id, 1.0}, {print.id, 0.75}, {unused.id, 0.0}}, 0.0);
    ASSERT_TRUE(product);
    session.commit();

    auto read = engine_->session();
    auto stored = find_record<CalculationProduct>(read, product->id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->owner_id, user_.id);
    EXPECT_EQ(stored->name, "Flyer A5");
    EXPECT_EQ(stored->description, "Aus Kalkulationsparametern erstellt.");
    EXPECT_EQ(stored->item_number, "");
    EXPECT_EQ(stored->unit_label, "Stück");
    EXPECT_EQ(stored->price_source, "parameters");
    EXPECT_EQ(stored->tier_prices, nlohmann::ordered_json::array());
    EXPECT_EQ(stored->base_quantity, 1.0);  // 0 is stored as 1
    ASSERT_EQ(stored->parameter_links.size(), 2u);
    EXPECT_EQ(stored->parameter_links[0].parameter_id, print.id);
    EXPECT_EQ(stored->parameter_links[0].quantity_factor, 0.75);
    EXPECT_EQ(stored->parameter_links[1].parameter_id, paper.id);
    EXPECT_EQ(stored->parameter_links[1].quantity_factor, 2.5);
    EXPECT_EQ(stored->parameter_links[0].product_id, product->id);

    const auto history = find_records<PricingHistory>(read, "owner_id = :o", {{"o", user_.id}});
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].label, "Vor Artikel aus Kalkulation erstellen: Flyer A5");
    EXPECT_EQ(history[0].snapshot.value("history_area", ""), "products");
    // Either outcome will do: the entry is gone, or it is still there but no longer fresh.
    const auto mark = stored_parameter_index(user_.id);
    EXPECT_FALSE(mark && mark->fresh);
}

TEST_P(CalculationProducts, NothingWithoutNameOrPricedParameter) {
    const auto paper = add_parameter("Papier", "material");
    const auto note = add_parameter("Hinweis", "material", {}, "information");
    auto session = engine_->session(Intent::write);
    // The factor is valid here, so the blank name alone decides.
    EXPECT_FALSE(create_calculation_product_from_parameters(session, user_, "   ", {paper},
                                                            {{paper.id, 1.0}}));
    // paper fails by its negative factor and note by its role, whatever its factor.
    EXPECT_FALSE(create_calculation_product_from_parameters(session, user_, "Flyer", {paper, note},
                                                            {{paper.id, -1.0}, {note.id, 3.0}}));
    // A parameter with no factor listed counts as not priced.
    EXPECT_FALSE(create_calculation_product_from_parameters(session, user_, "Flyer", {paper}, {}));
    // Committed all the same, so that anything the refused calls had written would show in the
    // read below.
    session.commit();
    auto read = engine_->session();
    EXPECT_TRUE(find_records<CalculationProduct>(read).empty());
    EXPECT_TRUE(find_records<PricingHistory>(read).empty());
}

ZELMO_BOTH_DIALECTS(CalculationProducts);

}  // namespace
