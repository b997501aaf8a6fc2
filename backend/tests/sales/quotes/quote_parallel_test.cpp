/*
 * Fifty requests change fifty different rows of one quote at the same moment, and every change
 * must still be there afterwards. The rows share one stored items list, so a request that writes
 * back a list it read too early would undo a neighbour's change. The test stores the quote, warms
 * the connections, sends the burst and then reads the quote once. It is registered for both
 * database dialects.
 */
#include <gtest/gtest.h>

#include "app/core/values/form_readers.h"
#include "sales/sales_test_support.h"
#include "support/parallel_requests.h"

namespace zelmo::sales::testing {
namespace {

using zelmo::testing::send_all_at_once;
using zelmo::testing::warm_connections;

class QuoteParallelWrites : public SalesServerTest {};

TEST_P(QuoteParallelWrites, EveryItemQuantityChangeIsKept) {
    // Fifty rows; each request changes its own row, so each change must survive the others.
    constexpr int ROWS = 50;
    core::Quote quote = quote_fixture();
    quote.items = Json::array();
    for (int i = 0; i < ROWS; ++i) {
        quote.items.push_back({{"item_kind", "article"},
                               {"name", "Zeile " + std::to_string(i)},
                               {"quantity", 1},
                               {"unit_price", 1.5},
                               {"line_total", 1.5}});
    }
    quote = store(quote);
    warm_connections([this] { get("/quotes"); });
    const std::string path = "/quotes/" + std::to_string(quote.id) + "/item-quantities";
    const auto answers = send_all_at_once(ROWS, [&](int i) {
        // Request i sets row i to i + 2, so no row keeps its starting quantity of 1 and a lost
        // change is visible.
        return post(path, {{"item_quantity_" + std::to_string(i), std::to_string(i + 2)}});
    });
    for (const auto& answer : answers) EXPECT_EQ(answer.status, 303) << answer.body;
    const core::Quote stored = *find<core::Quote>(quote.id);
    ASSERT_EQ(stored.items.size(), static_cast<std::size_t>(ROWS));
    int lost = 0;
    double expected_total = 0;
    for (int i = 0; i < ROWS; ++i) {
        const Json& row = stored.items[i];
        if (core::safe_number(row["quantity"], 0.0) != i + 2) ++lost;
        expected_total += 1.5 * (i + 2);
    }
    EXPECT_EQ(lost, 0) << "changes answered 303 were overwritten";
    EXPECT_NEAR(stored.total, expected_total, 0.005);
    EXPECT_EQ(history().size(), static_cast<std::size_t>(ROWS));
}

ZELMO_BOTH_DIALECTS(QuoteParallelWrites);

}  // namespace
}  // namespace zelmo::sales::testing
