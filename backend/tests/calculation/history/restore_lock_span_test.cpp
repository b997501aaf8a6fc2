// Lists restores on PostgreSQL beside the owner's edits. A restore held between its plan and
// its row locks (the pause every lists restore passes) leaves every row unlocked: an edit of
// a row it is about to lock and one of a row it leaves both commit without waiting (a lock
// they would wait for fails them after a bound instead of holding the test). What such an
// edit changed is then restored as by a restore run after it, and the reverse entry holds
// the state the edit left.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calculation/history/restores_fixture.h"

namespace {

using namespace zelmo::calculation::testing::restores_fixture;

class RestoreLockSpan : public Restores {
  protected:
    void TearDown() override {
        set_restore_lock_pause({});
        Restores::TearDown();
    }

    // An edit as the edits run it (the row locked first), committed; waiting for a lock
    // fails it (55P03) after 5 s instead of waiting for the held restore.
    void edit(const std::function<void(DbSession&)>& change) {
        auto session = engine_->session(Intent::write);
        session.execute("SET LOCAL lock_timeout = '5s'");
        change(session);
        session.commit();
    }

    template <class R>
    R locked(DbSession& session, RecordId id) {
        auto found = load_owned_for_update<R>(session, user_.id, id);
        EXPECT_TRUE(found) << id;
        return found ? *found : R{};
    }

    // The restore of an entry of the area (written now, unless given), with the edit committed
    // while the restore is held before its locks: the edit must not wait, the reverse entry
    // holds the state the edit left, and the outcome (state and reverse entry) is the one of
    // the same restore run after the edit.
    void restore_beside_edit(const std::string& area, const std::function<void(DbSession&)>& change,
                             std::optional<PricingHistory> given = std::nullopt) {
        const json start = state();
        const auto entry = given ? *given : write_entry("Vor Stand", area);
        json edited;
        int paused = 0;
        set_restore_lock_pause([&](RecordId owner) {
            ++paused;
            EXPECT_EQ(owner, user_.id);
            EXPECT_NO_THROW(edit(change));
            edited = state();
        });
        const auto reverse = restore(entry, area);
        set_restore_lock_pause({});
        ASSERT_EQ(paused, 1);
        ASSERT_NE(edited, start);
        const json restored = state();
        for (const auto key : SNAPSHOT_LISTS)
            if (reverse.snapshot.contains(std::string(key))) {
                EXPECT_EQ(reverse.snapshot[std::string(key)], edited[std::string(key)]) << key;
            }
        restore(reverse);
        ASSERT_EQ(state(), edited);
        const auto after = restore(entry, area);
        EXPECT_EQ(restored, state());
        EXPECT_EQ(lists_of(reverse.snapshot), lists_of(after.snapshot));
    }
};

// The edits a restore's plan cannot have seen: of rows the lists restores lock (the
// catalogue, its points and article links) and of a row they leave (a customer).
struct Edit {
    std::string label;
    std::function<void(DbSession&)> change;
};

TEST_P(RestoreLockSpan, EditsBesideAPlanningRestoreGoOnAndTheRestoreSeesThem) {
    if (IsSkipped() || HasFatalFailure()) return;
    int round = 0;
    const std::vector<Edit> edits = {
        {"Parameter umbenannt",
         [&](DbSession& s) {
             auto blech = locked<CalculationParameter>(s, mine_.blech.id);
             blech.name = "Blech " + std::to_string(round);
             save_record(s, blech);
         }},
        {"Kurvenpunkt hinzugefügt",
         [&](DbSession& s) {
             auto schraube = locked<CalculationParameter>(s, mine_.schraube.id);
             schraube.points.push_back(
                 CurvePoint{.parameter_id = schraube.id, .x_value = 500.0 + round, .y_value = 1});
             save_record(s, schraube);
         }},
        {"Artikel gelöscht",
         [&](DbSession& s) {
             locked<CalculationProduct>(s, mine_.tisch.id);
             delete_record<CalculationProduct>(s, mine_.tisch.id);
         }},
        {"Parameter neu",
         [&](DbSession& s) {
             CalculationParameter neu;
             neu.owner_id = user_.id;
             neu.name = "Neu " + std::to_string(round);
             neu.color = "#176b4d";
             neu.formula_config = clean_formula_config("direct");
             save_record(s, neu);
         }},
        {"Kunde umbenannt",
         [&](DbSession& s) {
             auto kunde = locked<Customer>(s, mine_.kunde.id);
             kunde.name = "Kunde " + std::to_string(round);
             save_record(s, kunde);
         }},
    };
    // Each round starts from the filled state.
    const auto filled = write_entry("Gefüllt", HISTORY_AREA_ALL);
    const json start = state();
    // The lists restores: whole, an area's lists, one business list from its changes.
    for (const std::string& area :
         {std::string(HISTORY_AREA_ALL), std::string("catalog"), std::string("parameters"),
          std::string("products"), std::string("customers")}) {
        for (const Edit& e : edits) {
            SCOPED_TRACE(area + ": " + e.label);
            ++round;
            restore(filled);
            ASSERT_EQ(state(), start);
            restore_beside_edit(area, e.change);
        }
    }
}

// An article restored from the entry finds its parameter by name, category and type where the
// id is gone: a rename of that parameter before the restore's locks leaves the link nowhere to
// go, as it would for a restore run after the rename.
TEST_P(RestoreLockSpan, ARenameBeforeTheLocksRepointsTheRestoredArticleLinksAnew) {
    if (IsSkipped() || HasFatalFailure()) return;
    CalculationParameter again;
    const auto entry = write_entry("Vor Stand", "products");
    {
        auto session = engine_->session(Intent::write);
        auto blech = *find_record<CalculationParameter>(session, mine_.blech.id);
        // The screw's link to it goes along (as the restores clear a link to a parameter
        // that is gone).
        auto schraube = *find_record<CalculationParameter>(session, mine_.schraube.id);
        schraube.linked_parameter_id.reset();
        save_record(session, schraube);
        delete_record<CalculationParameter>(session, blech.id);
        blech.id = 0;
        for (auto& point : blech.points) point.id = 0;
        save_record(session, blech);
        again = blech;
        session.commit();
    }
    ASSERT_NE(again.id, mine_.blech.id);
    restore_beside_edit(
        "products",
        [&](DbSession& s) {
            auto blech = locked<CalculationParameter>(s, again.id);
            blech.name = "Blech anders";
            save_record(s, blech);
        },
        entry);
}

// The restore of one business list leaves the catalogue to the whole restore where an article
// links to another owner's parameter: such a link made before the locks sends it there too.
TEST_P(RestoreLockSpan, AForeignLinkBeforeTheLocksSendsTheOneListRestoreToTheWholeOne) {
    if (IsSkipped() || HasFatalFailure()) return;
    RecordId foreign = 0;
    {
        auto session = engine_->session();
        foreign = find_records<CalculationParameter>(session, "owner_id = :o ORDER BY id",
                                                     {{"o", other_.id}})
                      .front()
                      .id;
    }
    const auto entry = write_entry("Vor Stand", "customers");
    {
        auto session = engine_->session(Intent::write);
        auto kunde = *find_record<Customer>(session, mine_.kunde.id);
        kunde.name = "Umbenannt AG";
        save_record(session, kunde);
        session.commit();
    }
    set_restore_lock_pause([&](RecordId) {
        EXPECT_NO_THROW(edit([&](DbSession& s) {
            auto tisch = locked<CalculationProduct>(s, mine_.tisch.id);
            tisch.parameter_links.push_back(CalculationProductParameter{
                .owner_id = user_.id, .parameter_id = foreign, .quantity_factor = 1.0});
            save_record(s, tisch);
        }));
    });
    restore(entry, "customers");
    set_restore_lock_pause({});
    auto session = engine_->session();
    EXPECT_EQ(find_record<Customer>(session, mine_.kunde.id)->name, mine_.kunde.name);
    // The whole restore drops the link the one-list restore would have kept.
    const auto tisch = *find_record<CalculationProduct>(session, mine_.tisch.id);
    ASSERT_EQ(tisch.parameter_links.size(), 1u);
    EXPECT_EQ(tisch.parameter_links.front().parameter_id, mine_.blech.id);
}

INSTANTIATE_TEST_SUITE_P(Dialects, RestoreLockSpan, ::testing::Values(Dialect::postgresql),
                         [](const auto& info) { return std::string(dialect_name(info.param)); });

}  // namespace
