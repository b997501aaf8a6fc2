// The ready-made formula parameters a reading page makes on a first visit are written in
// a transaction of their own: the page's transaction stays a reader, and another
// request's write in between does not make the visit fail.
#include <gtest/gtest.h>

#include "app/calculation/catalogue/standard_parameters.h"
#include "calculation/catalogue/calculation_db.h"

namespace zelmo::calculation::testing {
namespace {

using core::Intent;

class StandardParameters : public CalculationDb {
  protected:
    std::size_t standards() {
        auto session = engine_->session();
        std::size_t found = 0;
        for (const auto& parameter : core::find_records<core::CalculationParameter>(
                 session, "owner_id = :owner", {{"owner", user_.id}}))
            if (parameter.parameter_type == STANDARD_PARAMETER_TYPE) ++found;
        return found;
    }
    void another_request_writes(const std::string& name) {
        core::Customer customer;
        customer.name = name;
        save(customer);
    }
};

TEST_P(StandardParameters, AFirstVisitCommitsThemOnItsOwnWhileOthersWrite) {
    struct Case {
        const char* name;
        bool other_writes_first;
    } cases[] = {{"alone", false}, {"after another request's commit", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto cleanup = engine_->session(Intent::write);
            cleanup.execute("DELETE FROM " +
                            engine_->table(core::record_table<core::CalculationParameter>().name));
            cleanup.commit();
        }
        auto visit = engine_->session(Intent::read);
        // The page has read already (its user), so its transaction holds a snapshot.
        ASSERT_EQ(core::find_records<core::User>(visit, "id = :id", {{"id", user_.id}}).size(), 1u);
        if (c.other_writes_first) another_request_writes(std::string("Kunde ") + c.name);
        EXPECT_TRUE(ensure_standard_formula_parameters_committed(visit, user_));
        // The page reads on and sees them.
        EXPECT_EQ(core::find_records<core::CalculationParameter>(visit, "owner_id = :owner",
                                                                 {{"owner", user_.id}})
                      .size(),
                  4u);
        visit.rollback();  // a reading page ends without a commit
        EXPECT_EQ(standards(), 4u);
        auto again = engine_->session(Intent::read);
        EXPECT_FALSE(ensure_standard_formula_parameters_committed(again, user_));
        EXPECT_EQ(standards(), 4u);
    }
}

ZELMO_BOTH_DIALECTS(StandardParameters);

}  // namespace
}  // namespace zelmo::calculation::testing
