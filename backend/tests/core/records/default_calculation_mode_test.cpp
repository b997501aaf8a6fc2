/*
 * Checks that hourly types default to unit_price, whatever their letter case and surrounding white
 * space, U+00A0 and U+3000 included, and that the other texts tried get total_price.
 */
#include "app/core/records/catalogue.h"

#include <gtest/gtest.h>

namespace zelmo::core {
namespace {

TEST(DefaultCalculationMode, HourlyTypesPricePerUnit) {
    EXPECT_EQ(default_calculation_mode("Arbeitszeit"), "unit_price");
    EXPECT_EQ(default_calculation_mode(" BETRIEBSMITTEL\t"), "unit_price");
    EXPECT_EQ(default_calculation_mode("Maschinenstunden"), "unit_price");
    EXPECT_EQ(default_calculation_mode("\u00A0Stunde\u3000"), "unit_price");
    EXPECT_EQ(default_calculation_mode("Material"), "total_price");
    // The whole text must match, not its beginning.
    EXPECT_EQ(default_calculation_mode("Arbeitszeit extern"), "total_price");
    EXPECT_EQ(default_calculation_mode(""), "total_price");
}

}  // namespace
}  // namespace zelmo::core
