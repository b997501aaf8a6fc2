// The preview's totals per parameter add up to the cent, however many rows a parameter has.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/calculation/calculate/calculate_page_view.h"

namespace zelmo::calculation {
namespace {

using json = nlohmann::ordered_json;

TEST(ParameterLineTotals, ManyRowsOfOneParameterAddUpToTheCent) {
    json rows = json::array();
    // 200 rows of parameter 7, half of them as components of article rows.
    for (int i = 0; i < 100; ++i) {
        rows.push_back({{"parameter_id", 7}, {"line_total", 4960540089.44}});
        rows.push_back(
            {{"product_id", 3},
             {"parameter_id", 0},
             {"components", json::array({{{"parameter_id", 7}, {"line_total", 4960540089.44}},
                                         {{"parameter_id", 8}, {"line_total", 0.1}}})}});
    }
    const auto totals = parameter_line_totals(rows);
    EXPECT_EQ(money(totals.at("7"), "CHF"), "CHF 992'108'017'888.00");
    EXPECT_EQ(totals.at("7"), 992108017888.0);
    EXPECT_EQ(totals.at("8"), 10.0);
    EXPECT_EQ(totals.size(), 2u);
}

}  // namespace
}  // namespace zelmo::calculation
