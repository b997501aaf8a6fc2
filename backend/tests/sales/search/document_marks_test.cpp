// The owners' document mark on PostgreSQL beside a transaction left open (as in psql) after
// it changed a quote, a work order or a delivery note: every other writer of the same owner
// goes on at once, each finds its change in the next search of any session once it has
// committed, and the open transaction's change is found by the others only after its commit.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/sales/search/document_search_index.h"
#include "sales/customers/sales_pages.h"

namespace zelmo::sales::testing {
namespace {

// Both helpers search in a session opened for that one call. They therefore see committed work,
// and nothing that a session still open in the test has written.
class DocumentMarks : public SalesPages {
  protected:
    template <class R>
    std::vector<core::RecordId> found(const std::string& q, const core::User& of) {
        auto session = server->db();
        return matching_document_ids<R>(session, of.id, q);
    }

    // Looks for one id instead of counting hits, so other documents that match the same text do
    // not decide the answer.
    template <class R>
    bool finds(const std::string& q, core::RecordId id, const core::User& of) {
        const auto ids = found<R>(q, of);
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }
};

// Two endings times three open changes give six rounds, and each round runs the five writers while
// the change is uncommitted. The rounds build on each other: what was committed in one is still
// there in the next.
TEST_P(DocumentMarks, ATransactionLeftOpenDelaysNoOtherWriterOfItsOwner) {
    // SetUp leaves server null when it ends before starting one.
    if (!server) return;
    core::Quote quote;
    quote.number = "OFF-2026-0001";
    quote.customer = "Muster AG";
    quote.title = "Flyer";
    quote = save(quote);
    core::WorkOrder order;
    order.number = "AUF-2026-0001";
    order.customer = "Muster AG";
    order.title = "Flyer";
    order = save(order);
    // With the id back at 0 the copy is saved as a new row instead of overwriting the first order.
    // Two orders are needed because the open transaction keeps its changed row locked, and a
    // writer on that same row would wait whatever the marks do.
    core::WorkOrder second_order = order;
    second_order.id = 0;
    second_order.number = "AUF-2026-0002";
    second_order = save(second_order);
    // The first searches keep the keys, so what follows is read through the marks.
    ASSERT_EQ(found<core::Quote>("flyer", owner).size(), 1u);
    ASSERT_EQ(found<core::WorkOrder>("flyer", owner).size(), 2u);
    // Searched although there is no delivery note yet, so that this kind too has been read before
    // the first one is written.
    ASSERT_TRUE(found<core::DeliveryNote>("flyer", owner).empty());

    // Shared by the open changes and the writers, and not reset between rounds. The first round
    // uses offenq1, then quote number OFF-2026-1002 with title neuq3, and so on; the sixth ends at
    // 56. The bases 100 and 2000 therefore keep the two groups of delivery note numbers apart.
    int made = 0;  // makes every new number and text unlike the others
    const auto text = [&](const std::string& word) { return word + std::to_string(++made); };

    // What the open transaction changed, and the search that finds it afterwards.
    struct Open {
        std::string label;
        // Writes through the given session without committing and returns the search to run later.
        // The search text is made during the call, so the search can only be built there.
        std::function<std::function<bool()>(core::DbSession&)> change;
    };
    const std::vector<Open> opens = {
        {"Offerte geändert",
         [&](core::DbSession& s) {
             // Read again through the open session, because an earlier round may have committed
             // another title. The outer quote keeps its first title and serves for its id.
             core::Quote changed = *core::find_record<core::Quote>(s, quote.id);
             changed.title = text("offenq");
             core::save_record(s, changed);
             // Copied into the returned search, since changed is gone when the search runs. What
             // the search takes by reference, such as quote, lives as long as the test.
             const std::string q = changed.title;
             return std::function<bool()>(
                 [&, q] { return finds<core::Quote>(q, quote.id, owner); });
         }},
        {"Auftrag geändert",
         [&](core::DbSession& s) {
             core::WorkOrder changed = *core::find_record<core::WorkOrder>(s, order.id);
             changed.title = text("offenw");
             core::save_record(s, changed);
             const std::string q = changed.title;
             return std::function<bool()>(
                 [&, q] { return finds<core::WorkOrder>(q, order.id, owner); });
         }},
        {"neuer Lieferschein",
         [&](core::DbSession& s) {
             core::DeliveryNote note;
             note.owner_id = owner.id;
             note.number = "LS-2026-" + std::to_string(100 + ++made);
             note.customer = text("offenl");
             core::save_record(s, note);
             const std::string q = note.customer;
             // The id is known once the record is saved, even though the transaction is still
             // open.
             const core::RecordId id = note.id;
             return std::function<bool()>(
                 [&, q, id] { return finds<core::DeliveryNote>(q, id, owner); });
         }},
    };

    // The writers beside it, each in a transaction of its own that waits at most 5 s for a
    // lock: one that queued behind the open transaction would fail (55P03) instead.
    struct Writer {
        std::string label;
        // Same shape as in Open, but here the loop commits the change before it runs the returned
        // search.
        std::function<std::function<bool()>(core::DbSession&)> change;
    };
    const std::vector<Writer> writers = {
        {"neue Offerte",
         [&](core::DbSession& s) {
             core::Quote added;
             added.owner_id = owner.id;
             added.number = "OFF-2026-" + std::to_string(1000 + ++made);
             added.title = text("neuq");
             core::save_record(s, added);
             const std::string q = added.title;
             const core::RecordId id = added.id;
             return std::function<bool()>([&, q, id] { return finds<core::Quote>(q, id, owner); });
         }},
        {"anderer Auftrag geändert",
         [&](core::DbSession& s) {
             // Changes the second order, as the first may be locked by the open transaction.
             core::WorkOrder changed = *core::find_record<core::WorkOrder>(s, second_order.id);
             changed.title = text("andererw");
             core::save_record(s, changed);
             const std::string q = changed.title;
             return std::function<bool()>(
                 [&, q] { return finds<core::WorkOrder>(q, second_order.id, owner); });
         }},
        {"neuer Lieferschein",
         [&](core::DbSession& s) {
             core::DeliveryNote note;
             note.owner_id = owner.id;
             note.number = "LS-2026-" + std::to_string(2000 + ++made);
             note.customer = text("neul");
             core::save_record(s, note);
             const std::string q = note.customer;
             const core::RecordId id = note.id;
             return std::function<bool()>(
                 [&, q, id] { return finds<core::DeliveryNote>(q, id, owner); });
         }},
        {"neuer Kunde",
         [&](core::DbSession& s) {
             core::Customer customer;
             customer.owner_id = owner.id;
             customer.name = text("Kunde ");
             core::save_record(s, customer);
             // The searches here cover quotes, work orders and delivery notes, so a customer has
             // nothing to find. What counts is that its write and commit go through without
             // running into the lock timeout.
             return std::function<bool()>([] { return true; });
         }},
        {"anderer Besitzer, neue Offerte",
         [&](core::DbSession& s) {
             core::Quote added;
             added.owner_id = other.id;
             added.number = "OFF-2026-" + std::to_string(3000 + ++made);
             added.title = text("fremdq");
             core::save_record(s, added);
             const std::string q = added.title;
             const core::RecordId id = added.id;
             // Searched as the other owner, whose documents the first owner's search would not
             // look at.
             return std::function<bool()>([&, q, id] { return finds<core::Quote>(q, id, other); });
         }},
    };

    // The committing pass runs first. In the second pass the quote already bears offenq1 from the
    // first; the rollback discards offenq29 and leaves offenq1 in place.
    for (const bool commit_open : {true, false}) {
        for (const auto& open : opens) {
            SCOPED_TRACE(open.label + (commit_open ? ", danach bestätigt" : ", danach verworfen"));
            core::DbSession held = server->db();
            // Has to run before the writers, so that its locks and marks are already held when
            // they start.
            const auto open_found = open.change(held);
            for (const auto& writer : writers) {
                SCOPED_TRACE(writer.label);
                // Declared outside the block so that it outlives the writer's session, which is
                // closed before the search runs.
                std::function<bool()> writer_found;
                {
                    core::DbSession session = server->db();
                    // SET LOCAL ends with the transaction, so it has to come before the write in
                    // the same one, and it does not follow the connection into later sessions.
                    session.execute("SET LOCAL lock_timeout = '5s'");
                    // A lock timeout arrives as an exception. The write and the commit are checked
                    // apart, which shows at which of the two a writer got stuck.
                    ASSERT_NO_THROW(writer_found = writer.change(session));
                    ASSERT_NO_THROW(session.commit());
                }
                EXPECT_TRUE(writer_found()) << "the next search finds the committed change";
                // This search also reads past the writer's newer change while the older one is
                // still open. If a search then took everything up to that point as read, the open
                // change would be missed for good, which the check after the commit would show.
                EXPECT_FALSE(open_found()) << "nor any change of the open transaction";
            }
            if (commit_open) {
                held.commit();
                EXPECT_TRUE(open_found()) << "found once committed";
            } else {
                held.rollback();
                // The new delivery note's id now belongs to no row, and a changed document has its
                // former title back, so the search text matches neither.
                EXPECT_FALSE(open_found()) << "never found when rolled back";
            }
        }
    }
}

// PostgreSQL alone, because SQLite lets one transaction write at a time: a writer beside the open
// one would wait there in any case. The lock timeout statement is PostgreSQL's as well.
INSTANTIATE_TEST_SUITE_P(Dialects, DocumentMarks, ::testing::Values(core::Dialect::postgresql),
                         [](const auto& info) {
                             return std::string(core::dialect_name(info.param));
                         });

}  // namespace
}  // namespace zelmo::sales::testing
