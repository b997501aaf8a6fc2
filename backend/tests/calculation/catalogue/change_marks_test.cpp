// The owners' change marks on PostgreSQL, beside a transaction left open (as in psql) after
// it changed a curve point, a parameter or a quote: every other writer, of the same owner or
// another, goes on; and every reader of the marks still learns of each change once it is
// committed, and never keeps what an open transaction of its own has changed.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/calculation/catalogue/calculation_queries.h"
#include "app/core/db/schema_upkeep.h"
#include "app/core/db/shared_state_queries.h"
#include "app/core/general/dashboard_kept.h"
#include "app/core/records/record_store.h"
#include "calculation/catalogue/catalogue_server.h"

namespace zelmo::calculation::testing {
namespace {

using core::CalculationParameter;
using core::CurvePoint;
using core::DbSession;

class ChangeMarks : public CatalogueServer {
  protected:
    // A writer that waits at most 5 s for a lock: one that queues behind the open
    // transaction fails (55P03) instead of waiting until the test ends it.
    static void bounded(DbSession& session) { session.execute("SET LOCAL lock_timeout = '5s'"); }

    core::Quote new_quote(DbSession& session, const core::User& owner, const std::string& number) {
        core::Quote quote;
        quote.owner_id = owner.id;
        quote.number = number;
        core::save_record(session, quote);
        return quote;
    }

    std::string table(std::string_view name) {
        DbSession session = server_->db();
        return session.engine().table(name);
    }

    std::int64_t mark(std::string_view marks, const core::User& owner) {
        DbSession session = server_->db();
        const auto row = session.query_one(
            "SELECT changed_by FROM " + session.engine().table(marks) + " WHERE owner_id = :o",
            {{"o", owner.id}});
        return row ? row->integer(0).value_or(0) : 0;
    }
};

TEST_P(ChangeMarks, ATransactionLeftOpenDelaysNoOtherWriterAndTheMarksStayTrue) {
    if (!server_) return;
    const auto holz = parameter(anna_, "Holz", {{10, 100}, {20, 150}});
    const auto stahl = parameter(anna_, "Stahl", {{1, 5}});
    const auto fremd = parameter(beat_, "Fremd", {{1, 7}});
    {
        DbSession session = server_->db();
        new_quote(session, anna_, "Q-2026-0001");
        session.commit();
    }
    const std::string points = table(core::record_table<CurvePoint>().name);
    const std::string quotes = table(core::QUOTES_TABLE);

    int made = 0;  // makes each new point and quote number unlike the others
    // What the open transaction changed, and leaves open.
    struct Open {
        std::string label;
        std::function<void(DbSession&)> change;
    };
    const std::vector<Open> opens = {
        {"Punkt geändert",
         [&](DbSession& s) {
             s.execute(
                 "UPDATE " + points + " SET y_encrypted = y_encrypted WHERE parameter_id = :p",
                 {{"p", holz.id}});
         }},
        {"Punkt hinzugefügt",
         [&](DbSession& s) {
             auto p = *core::find_record<CalculationParameter>(s, holz.id);
             CurvePoint point;
             point.x_value = 30;
             point.y_value = 170;
             p.points.push_back(point);
             core::save_record(s, p);
         }},
        {"Offerte geändert",
         [&](DbSession& s) {
             s.execute(
                 "UPDATE " + quotes + " SET title_encrypted = title_encrypted WHERE owner_id = :o",
                 {{"o", anna_.id}});
         }},
        {"neue Offerte",
         [&](DbSession& s) { new_quote(s, anna_, "Q-2026-" + std::to_string(500 + ++made)); }},
    };
    // The writers beside it, each in a transaction of its own.
    struct Writer {
        std::string label;
        const core::User* owner;
        std::string_view marks;
        std::function<void(DbSession&)> change;
    };
    const auto add_point = [&](core::RecordId parameter) {
        return [&, parameter](DbSession& s) {
            auto p = *core::find_record<CalculationParameter>(s, parameter);
            CurvePoint point;
            point.x_value = 100 + ++made;
            point.y_value = 1;
            p.points.push_back(point);
            core::save_record(s, p);
        };
    };
    const std::vector<Writer> writers = {
        {"derselbe Besitzer, Punkt eines anderen Parameters", &anna_, core::CATALOGUE_CHANGES_TABLE,
         add_point(stahl.id)},
        {"derselbe Besitzer, Parameter umbenannt", &anna_, core::CATALOGUE_CHANGES_TABLE,
         [&](DbSession& s) {
             auto p = *core::find_record<CalculationParameter>(s, stahl.id);
             p.name = "Stahl " + std::to_string(++made);
             core::save_record(s, p);
         }},
        {"derselbe Besitzer, neue Offerte", &anna_, core::QUOTE_CHANGES_TABLE,
         [&](DbSession& s) { new_quote(s, anna_, "Q-2026-" + std::to_string(1000 + ++made)); }},
        {"anderer Besitzer, Punkt", &beat_, core::CATALOGUE_CHANGES_TABLE, add_point(fremd.id)},
        {"anderer Besitzer, neue Offerte", &beat_, core::QUOTE_CHANGES_TABLE,
         [&](DbSession& s) { new_quote(s, beat_, "Q-2026-" + std::to_string(2000 + ++made)); }},
    };

    for (const bool commit_open : {true, false}) {
        for (const auto& open : opens) {
            SCOPED_TRACE(open.label + (commit_open ? ", danach bestätigt" : ", danach verworfen"));
            const bool quote_change = open.label.find("Offerte") != std::string::npos;
            const std::string_view open_marks =
                quote_change ? core::QUOTE_CHANGES_TABLE : core::CATALOGUE_CHANGES_TABLE;
            DbSession held = server_->db();
            open.change(held);
            // The open transaction's own readers keep nothing while it has changed the owner.
            if (!quote_change) {
                EXPECT_FALSE(core::catalogue_stamp(held, anna_.id).has_value());
            }
            EXPECT_FALSE(core::dashboard_state(held, anna_.id).stamp.has_value());

            for (const auto& writer : writers) {
                SCOPED_TRACE(writer.label);
                const std::int64_t before = mark(writer.marks, *writer.owner);
                {
                    DbSession session = server_->db();
                    bounded(session);
                    ASSERT_NO_THROW(writer.change(session));
                    ASSERT_NO_THROW(session.commit());
                }
                // Committed: every reader sees the writer's new mark.
                EXPECT_NE(mark(writer.marks, *writer.owner), before);
                DbSession reader = server_->db();
                if (writer.marks == core::CATALOGUE_CHANGES_TABLE) {
                    const auto stamp = core::catalogue_stamp(reader, writer.owner->id);
                    ASSERT_TRUE(stamp.has_value());
                    EXPECT_EQ(stamp->mark, mark(writer.marks, *writer.owner));
                }
            }
            // The open transaction's changes are in no mark until it ends.
            const std::int64_t at_end = mark(open_marks, anna_);
            if (commit_open) {
                held.commit();
                EXPECT_NE(mark(open_marks, anna_), at_end) << "its commit marks the owner";
            } else {
                held.rollback();
                EXPECT_EQ(mark(open_marks, anna_), at_end) << "a rollback marks nothing";
            }
            DbSession reader = server_->db();
            EXPECT_TRUE(core::dashboard_state(reader, anna_.id).stamp.has_value());
            // Nothing is left pending once the transactions have ended.
            for (const std::string_view pending :
                 {core::CATALOGUE_PENDING_MARKS_TABLE, core::QUOTE_PENDING_MARKS_TABLE}) {
                const auto left =
                    reader.query_one("SELECT COUNT(*) FROM " + reader.engine().table(pending));
                EXPECT_EQ(left->integer(0), 0) << pending;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Dialects, ChangeMarks, ::testing::Values(core::Dialect::postgresql),
                         [](const auto& info) {
                             return std::string(core::dialect_name(info.param));
                         });

}  // namespace
}  // namespace zelmo::calculation::testing
