/*
 * Fires groups of simultaneous form posts at one running backend, then reads the stored records to
 * see whether the changes answered 303 are still there. Each test first stores its records
 * straight through the database, so the rival writers are the requests themselves. Answers and
 * child rows are compared only after the whole group has been answered, on SQLite and on
 * PostgreSQL alike.
 */
#include <gtest/gtest.h>

#include <set>

#include "calculation/catalogue/catalogue_server.h"
#include "support/parallel_requests.h"

namespace zelmo::calculation::testing {
namespace {

using zelmo::testing::send_all_at_once;
using zelmo::testing::warm_connections;

// Parallel changes of one parameter or article: each is saved with its whole list of child
// rows (curve points, parameter links), so none may be written over a stale list.
class CatalogueParallelWrites : public CatalogueServer {
  protected:
    void SetUp() override {
        CatalogueServer::SetUp();
        // A return inside the base SetUp does not end this one. After a skip or a fatal failure
        // there may be no server and no user, so no request may be sent.
        if (IsSkipped() || HasFatalFailure()) return;
        warm_connections([this] { get(anna_, "/products"); });
    }
};

TEST_P(CatalogueParallelWrites, EveryCurvePointAddedAtOnceIsKept) {
    const auto p = parameter(anna_, "Blech", {{1000, 1}});
    const std::string path = "/settings/parameters/" + std::to_string(p.id) + "/points";
    // The added x values run from 1 to 50 and never meet the starting point at 1000, so a missing
    // value means a lost write and not a merged duplicate.
    const auto answers = send_all_at_once(50, [&](int i) {
        return post(anna_, path, {{"x_value", std::to_string(i + 1)}, {"y_value", "2"}});
    });
    for (const auto& answer : answers) EXPECT_EQ(answer.status, 303) << answer.body;
    std::set<double> quantities;
    const auto stored = record<core::CalculationParameter>(p.id);
    ASSERT_TRUE(stored);
    for (const auto& point : stored->points) quantities.insert(point.x_value);
    // 50 added points and the one at 1000 make 51.
    EXPECT_EQ(quantities.size(), 51u) << "points answered 303 were lost";
    for (int i = 1; i <= 50; ++i) EXPECT_TRUE(quantities.contains(i)) << i;
    // Each add leaves its own history entry, while storing the parameter through the fixture
    // leaves none, hence 50 and not 51.
    EXPECT_EQ(history_labels(anna_).size(), 50u);
}

TEST_P(CatalogueParallelWrites, LinksAddedBesideTierPriceSavesAreKept) {
    core::CalculationProduct article;
    article.name = "Schachtel";
    article.unit_label = "Stück";
    article = save(article, anna_);
    std::vector<core::RecordId> parameters;
    for (int i = 0; i < 20; ++i)
        parameters.push_back(parameter(anna_, "Karton " + std::to_string(i)).id);
    const std::string base = "/settings/products/" + std::to_string(article.id);
    const auto answers = send_all_at_once(40, [&](int i) {
        // Odd requests save tier prices and even ones add links: i = 0 links parameters[0] and i =
        // 38 links parameters[19], so 20 links compete with 20 saves.
        if (i % 2 == 1)
            return post(anna_, base + "/tier-prices",
                        {{"tier_min_quantity_1", "10"}, {"tier_unit_price_1", std::to_string(i)}});
        return post(
            anna_, base + "/parameters",
            {{"parameter_id", std::to_string(parameters[i / 2])}, {"quantity_factor", "2"}});
    });
    for (const auto& answer : answers) EXPECT_EQ(answer.status, 303) << answer.body;
    const auto stored = record<core::CalculationProduct>(article.id);
    std::set<core::RecordId> linked;
    for (const auto& link : stored->parameter_links) linked.insert(link.parameter_id);
    EXPECT_EQ(linked, std::set<core::RecordId>(parameters.begin(), parameters.end()))
        << "a link answered 303 was dropped by a save of the article";
    // A tier price save replaces the list instead of adding to it, so 20 saves of one tier leave a
    // single row, whichever came last.
    EXPECT_EQ(stored->tier_prices.size(), 1u);
}

// Deleting all parameters while points are added to them: delete-all changes every parameter
// it read, so it must read each one locked; a point answered 303 beside it is never written
// over by a stale list, and every parameter ends inactive.
TEST_P(CatalogueParallelWrites, DeleteAllKeepsEveryPointAddedBesideIt) {
    std::vector<core::RecordId> parameters;
    for (int i = 0; i < 10; ++i)
        parameters.push_back(parameter(anna_, "Folie " + std::to_string(i), {{1000, 1}}).id);
    const int adds = 40;
    const auto answers = send_all_at_once(adds + 1, [&](int i) {
        // Request 20 of 0 to 40 is the deletion. The others spread by remainder: parameter 3 gets
        // requests 3, 13, 23 and 33, which add the x values 4, 14, 24 and 34.
        if (i == adds / 2) return post(anna_, "/settings/parameters/delete-all", {});
        const core::RecordId id = parameters[static_cast<std::size_t>(i) % parameters.size()];
        return post(anna_, "/settings/parameters/" + std::to_string(id) + "/points",
                    {{"x_value", std::to_string(i + 1)}, {"y_value", "2"}});
    });
    EXPECT_EQ(answers[adds / 2].status, 303) << answers[adds / 2].body;
    for (std::size_t p = 0; p < parameters.size(); ++p) {
        const auto stored = record<core::CalculationParameter>(parameters[p]);
        ASSERT_TRUE(stored);
        EXPECT_FALSE(stored->is_active) << stored->name;
        std::set<double> quantities;
        for (const auto& point : stored->points) quantities.insert(point.x_value);
        for (int i = 0; i <= adds; ++i) {
            if (i == adds / 2 || static_cast<std::size_t>(i) % parameters.size() != p) continue;
            // Only an answer of 303 promises a stored point, so other answers are left out of the
            // check.
            if (answers[static_cast<std::size_t>(i)].status != 303) continue;
            EXPECT_TRUE(quantities.contains(i + 1))
                << stored->name << ": the point " << i + 1 << " answered 303 was lost";
        }
    }
}

ZELMO_CATALOGUE_DIALECTS(CatalogueParallelWrites);

}  // namespace
}  // namespace zelmo::calculation::testing
