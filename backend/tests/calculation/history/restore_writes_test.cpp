// Tests of what a restore writes: only the records that differ, and the versions kept per owner.

#include "app/calculation/history/restores.h"

#include <functional>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "app/calculation/catalogue/categories.h"
#include "app/calculation/history/history_areas.h"
#include "app/calculation/history/history_known_ids.h"
#include "app/calculation/history/history_queries.h"
#include "app/calculation/history/history_writers.h"
#include "app/calculation/history/scoped_snapshots.h"
#include "app/calculation/history/snapshot_rows.h"
#include "app/calculation/pricing/formula_config.h"
#include "app/core/db/query_observer.h"
#include "app/core/records/document_options.h"
#include "app/core/records/record_store.h"
#include "app/core/records/record_versions.h"
#include "app/core/records/row_locks.h"
#include "calculation/catalogue/calculation_db.h"
#include "calculation/history/restores_fixture.h"

namespace {

using namespace zelmo::calculation::testing::restores_fixture;

// Run on both databases by the instantiation in restores_test.cpp.

// Versions kept per version table: what a restore wrote.
std::map<std::string, std::int64_t> versions_in(DbSession& session) {
    // Tables whose names lack the suffix are passed over here; owner_version_counts reads those as
    // well. A table without versions still gets an entry of 0, so callers can look up a listed
    // table with at(), which throws for a missing key.
    std::map<std::string, std::int64_t> counts;
    for (const auto& table : record_version_tables())
        if (table.ends_with("_versions"))
            counts[table] =
                session.query_one("SELECT COUNT(*) FROM " + session.engine().table(table))
                    ->integer(0)
                    .value_or(0);
    return counts;
}

// Counts in a session of its own and so sees committed versions only. Where a transaction is still
// open, as in the one-list test below, versions_in is called on that session instead, since its
// uncommitted versions show nowhere else.
std::map<std::string, std::int64_t> version_counts(Engine& engine) {
    auto session = engine.session();
    return versions_in(session);
}

// A restore writes only the records that differ from the entry's state, and with
// them the records that link to one it writes anew.
TEST_P(Restores, ARestoreWritesOnlyTheRecordsThatDiffer) {
    // One change made after an entry was written, and what undoing it through a restore of the
    // area may write. A table that the map leaves out is expected to gain nothing, so an empty map
    // asks for a restore without a single version.
    struct Case {
        std::string name;
        std::function<void(DbSession&)> change;
        std::string area;
        std::map<std::string, std::int64_t> versions;  // added by the restore
    };
    // The keys have to match the names versions_in uses: the record's table name with the suffix.
    // A key that matched no table would never be compared.
    const std::string quotes = std::string(record_table<Quote>().name) + "_versions";
    const std::string invoices = std::string(record_table<Invoice>().name) + "_versions";
    const std::string notes = std::string(record_table<DeliveryNote>().name) + "_versions";
    const std::string orders = std::string(record_table<WorkOrder>().name) + "_versions";
    const std::string parameters =
        std::string(record_table<CalculationParameter>().name) + "_versions";
    const std::string points = std::string(record_table<CurvePoint>().name) + "_versions";
    const std::string products = std::string(record_table<CalculationProduct>().name) + "_versions";
    const std::string links =
        std::string(record_table<CalculationProductParameter>().name) + "_versions";
    const std::vector<Case> cases{
        {"a quote added",
         [&](DbSession& session) {
             // The entry does not hold this quote, so the restore takes it away again. That
             // removal leaves one version, and as no document names the quote, nothing else is
             // written.
             Quote added{.owner_id = user_.id, .number = "Eigen-Q-2"};
             save_record(session, added);
         },
         "quotes",
         {{quotes, 1}}},
        {"nothing changed", [](DbSession&) {}, "quotes", {}},
        {"a quote changed: its documents are written with it",
         [&](DbSession& session) {
             // Only the total differs, yet the restore writes four records: the quote itself and
             // the invoice, delivery note and work order that link to it, one version each.
             auto quote = *find_record<Quote>(session, mine_.quote.id);
             quote.total = 99.0;
             save_record(session, quote);
         },
         "quotes",
         {{quotes, 1}, {invoices, 1}, {notes, 1}, {orders, 1}}},
        {"a curve point changed: its articles are written with it",
         [&](DbSession& session) {
             // A single y value differs, but the points are replaced as a set. Six versions are
             // three points removed and three added; the article and its parameter link follow
             // with one version each.
             auto blech = *find_record<CalculationParameter>(session, mine_.blech.id);
             blech.points.back().y_value = 301.0;
             save_record(session, blech);
         },
         "parameters",
         // The points go and come back under new ids.
         {{parameters, 1}, {points, 6}, {products, 1}, {links, 1}}},
        {"a parameter changed that no article links",
         [&](DbSession& session) {
             // The counterpart to the case above: with no article linking this parameter, one
             // version is all that is expected, even though the restore covers all areas.
             auto schraube = *find_record<CalculationParameter>(session, mine_.schraube.id);
             schraube.unit_label = "Stück";
             save_record(session, schraube);
         },
         "all",
         {{parameters, 1}}},
    };
    // Record times to the second, as restored records have them (PostgreSQL keeps
    // fractions, which a snapshot row drops).
    restore(write_entry("Vor Stand", "all"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken ahead of the change, so it is the state the entry stands for and the one the
        // restore has to bring back.
        const json before = state();
        const auto entry = entry_before(c.area, c.change);
        // Read after the change and before the restore. Taken any earlier, the versions written by
        // the change itself would be counted as the restore's.
        const auto counts = version_counts(*engine_);
        restore(entry);
        EXPECT_EQ(state(), before);
        // Goes through every version table instead of only the expected ones, so an unneeded write
        // to some other table fails the case too. For a table with 4 versions before and 5 after,
        // the difference of 1 must stand in the case's map.
        for (const auto& [table, count] : version_counts(*engine_)) {
            const auto expected = c.versions.find(table);
            EXPECT_EQ(count - counts.at(table), expected == c.versions.end() ? 0 : expected->second)
                << table;
        }
    }
}

// The versions a restore added, per table (tables without any left out).
std::map<std::string, std::int64_t> added_versions(const std::map<std::string, std::int64_t>& from,
                                                   const std::map<std::string, std::int64_t>& to) {
    // Both maps must come from versions_in, which lists the same tables each time; at() throws
    // otherwise. Counts of 4 and then 6 give an entry of 2, equal counts give none, so an empty
    // result means that nothing was written.
    std::map<std::string, std::int64_t> added;
    for (const auto& [table, count] : to)
        if (count != from.at(table)) added[table] = count - from.at(table);
    return added;
}

// An entry of one business list is restored from the records changed since it (and
// the ones their links touch), and comes to what the restore of the entry's whole lists
// comes to: the same lists, the same records written. A record stored as it stood at
// the entry is neither compared nor written.
TEST_P(Restores, AnEntryOfOneListRestoresFromTheRecordsChangedSinceIt) {
    using Versions = std::map<std::string, std::int64_t>;
    struct Case {
        std::string name;
        std::string area;
        std::function<void(DbSession&)> change;
        // Added by the restore; none: as the restore of the whole lists.
        std::optional<Versions> versions;
        // Looked at for the area "quotes" only. False means that the restored invoice must name no
        // quote at all.
        bool invoice_keeps_its_quote = true;
        // False where the restored list cannot equal the one before the change, because something
        // it linked to is gone and lies outside the restored area.
        bool area_as_before = true;
    };
    auto versions_of = [](const TableDef& table) { return std::string(table.name) + "_versions"; };
    const std::string quotes = versions_of(record_table<Quote>());
    const std::string invoices = versions_of(record_table<Invoice>());
    const std::string notes = versions_of(record_table<DeliveryNote>());
    const std::string orders = versions_of(record_table<WorkOrder>());
    const std::string customers = versions_of(record_table<Customer>());
    const std::string texts = versions_of(record_table<TextTemplate>());
    const std::string settings = versions_of(record_table<PdfSettings>());
    // Points the invoice and the delivery note at the given quote. The work order is left as it
    // is, which is why the cases using this expect no version of it.
    auto point_documents = [&](DbSession& session, std::optional<RecordId> quote) {
        auto invoice = *find_record<Invoice>(session, mine_.invoice.id);
        invoice.quote_id = quote;
        save_record(session, invoice);
        auto note = *find_record<DeliveryNote>(session, mine_.note.id);
        note.quote_id = quote;
        save_record(session, note);
    };
    // The order matters, as each case starts from what the restore before it committed. The
    // customer's deletion has to come last: a restore of the quotes does not bring the customer
    // back, and the phone case needs that record.
    const std::vector<Case> cases{
        {"a quote saved again as it was: new tokens, same values", "quotes",
         [&](DbSession& session) {
             // Saving gives the enciphered fields new stored text for the same values, so the
             // restore must go by the values. The empty map demands zero versions, whereas no map
             // at all would leave out this check.
             auto quote = *find_record<Quote>(session, mine_.quote.id);
             save_record(session, quote);
         },
         Versions{}},
        {"one enciphered field of a quote changed: its documents are written with it", "quotes",
         [&](DbSession& session) {
             auto quote = *find_record<Quote>(session, mine_.quote.id);
             quote.title = "Dach neu";
             save_record(session, quote);
         },
         Versions{{quotes, 1}, {invoices, 1}, {notes, 1}, {orders, 1}}},
        {"a quote made again under another id: the documents take the old one, of the same "
         "number and time, not for it, and lose the link",
         "quotes",
         [&](DbSession& session) {
             // The links are cleared before the quote is deleted, and the id is set to 0 so that
             // the save stores a new row. The restore then removes that row and writes the old one
             // back, which makes the two quote versions.
             auto again = *find_record<Quote>(session, mine_.quote.id);
             clear_links_to_quote(session, user_.id, again.id);
             delete_record<Quote>(session, again.id);
             again.id = 0;
             save_record(session, again);
             point_documents(session, again.id);
         },
         // The work order's link was cleared, and work orders are not restored.
         Versions{{quotes, 2}, {invoices, 1}, {notes, 1}}, false},
        {"a quote added that documents name: their links are cleared", "quotes",
         [&](DbSession& session) {
             Quote added{.owner_id = user_.id, .number = "Eigen-Q-9"};
             save_record(session, added);
             point_documents(session, added.id);
         },
         Versions{{quotes, 1}, {invoices, 1}, {notes, 1}}, false},
        {"a customer's phone changed: its quote and documents are written with it", "customers",
         [&](DbSession& session) {
             auto kunde = *find_record<Customer>(session, mine_.kunde.id);
             kunde.phone = "044 000 00 00";
             save_record(session, kunde);
         },
         // The delivery note names no quote since the case before.
         Versions{{customers, 1}, {quotes, 1}, {invoices, 1}, {orders, 1}}},
        {"a text template changed: the PDF settings that name it are written with it",
         "text_templates",
         [&](DbSession& session) {
             auto text = *find_record<TextTemplate>(session, mine_.text.id);
             text.body = "Freundliche Grüsse";
             save_record(session, text);
         },
         Versions{{texts, 1}, {settings, 1}}},
        {"a customer deleted that the entry's quote names: the link is cleared", "quotes",
         // SQLite keeps the documents' links to it, which are cleared too.
         [&](DbSession& session) { delete_record<Customer>(session, mine_.kunde.id); },
         std::nullopt, true, false},
    };
    // Record times to the second, as restored records have them.
    restore(write_entry("Vor Stand", "all"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json before = state();
        const auto entry = entry_before(c.area, c.change);
        const HistoryArea& area = *find_history_area(c.area);
        auto lists_in = [&](DbSession& session) {
            json lists = pricing_snapshot_payload(session, user_, HISTORY_AREA_ALL);
            // The two restores build their payloads at different moments, so this time would
            // differ even where the lists are equal.
            lists.erase("created_at");
            return lists;
        };
        // The restore of the entry's whole lists, rolled back.
        json whole_lists;
        std::map<std::string, std::int64_t> whole_versions;
        {
            // The reference run. Its counts and lists are read inside the transaction, because the
            // rollback below discards them. The block also ends the session before the second
            // write session opens, which on SQLite could not write beside it.
            auto session = engine_->session(Intent::write);
            const auto counts = versions_in(session);
            const json snapshot = history_entry_snapshot(session, user_, entry);
            // Made before the lists are overwritten, since the reverse entry has to hold the state
            // that the restore replaces.
            create_reverse_history_snapshot(session, user_, snapshot, c.area, "x");
            restore_pricing_snapshot_area(session, user_, snapshot, c.area);
            whole_lists = lists_in(session);
            whole_versions = added_versions(counts, versions_in(session));
            // Puts the changed state back, so that the second restore starts from the same rows.
            // Otherwise it would find the entry's state already in place and have nothing to
            // write.
            session.rollback();
        }
        // The run under test, on the same entry and area. Unlike the first it is committed, and
        // the next case builds on its result.
        auto session = engine_->session(Intent::write);
        const auto counts = versions_in(session);
        restore_history_entry_area(session, user_, entry, area, "x");
        const json restored = lists_in(session);
        const auto written = added_versions(counts, versions_in(session));
        session.commit();
        EXPECT_EQ(restored, whole_lists);
        if (c.area_as_before) {
            EXPECT_EQ(restored[c.area], before[c.area]);
        }
        // Equal lists alone would not show a record written needlessly or left out; the versions
        // per table must agree as well.
        EXPECT_EQ(written, whole_versions);
        if (c.versions) {
            EXPECT_EQ(written, *c.versions);
        }
        // The invoice names the entry's quote again, or none.
        if (c.area == "quotes") {
            // A default json value is null, the value of a cleared link.
            EXPECT_EQ(restored["invoices"][0]["quote_id"],
                      c.invoice_keeps_its_quote ? before["invoices"][0]["quote_id"] : json());
        }
    }
}

// Versions and change numbers kept for an owner, per table.
std::map<std::string, std::int64_t> owner_version_counts(Engine& engine, RecordId owner) {
    auto session = engine.session();
    std::map<std::string, std::int64_t> counts;
    // The two kinds of table name the owner in different columns: version_owner in those ending in
    // "_versions", owner_id in the others. Here, too, a table without rows is listed with 0.
    for (const auto& table : record_version_tables())
        counts[table] =
            session
                .query_one("SELECT COUNT(*) FROM " + engine.table(table) + " WHERE " +
                               (table.ends_with("_versions") ? "version_owner" : "owner_id") +
                               " = :o",
                           {{"o", owner}})
                ->integer(0)
                .value_or(0);
    return counts;
}

// Two owners get the same changes and one of them is deleted. The other's counts and newest entry
// are compared with what they were before the deletion, so a cleanup that reached too far would
// show.
TEST_P(Restores, ADeletedOwnerTakesItsVersionsAlongAndLeavesOthersAlone) {
    auto change_all = [&](const User& user, const std::string& label) {
        auto session = engine_->session(Intent::write);
        // Written before the changes below, so the entry must go on giving the old totals and
        // names although the rows have moved on.
        create_pricing_history_snapshot(session, user, label, HISTORY_AREA_ALL);
        for (auto& quote : find_records<Quote>(session, "owner_id = :o", {{"o", user.id}})) {
            quote.total += 1.0;
            save_record(session, quote);
        }
        for (auto& p :
             find_records<CalculationParameter>(session, "owner_id = :o", {{"o", user.id}})) {
            p.name += " neu";
            save_record(session, p);
        }
        session.commit();
    };
    change_all(user_, "Vor Änderung");
    change_all(other_, "Vor Änderung");
    const json others_entry = [&] {
        auto session = engine_->session();
        return history_entry_snapshot(session, other_, newest_entry_of(other_));
    }();
    const auto others_counts = owner_version_counts(*engine_, other_.id);
    // Makes sure that the first owner has versions to lose. Without this, the zero counts checked
    // after the deletion would also hold for an owner who never had any.
    for (const auto& [table, count] : owner_version_counts(*engine_, user_.id))
        if (table == std::string(record_table<Quote>().name) + "_versions" ||
            table == std::string(record_table<CalculationParameter>().name) + "_versions") {
            ASSERT_GT(count, 0) << table;
        }
    {
        auto session = engine_->session(Intent::write);
        // A plain SQL deletion of the user row alone. No record function is called for the owner's
        // quotes, parameters or versions, so they have to go along with that row.
        session.execute(
            "DELETE FROM " + engine_->table(record_table<User>().name) + " WHERE id = :id",
            {{"id", user_.id}});
        session.commit();
    }
    for (const auto& [table, count] : owner_version_counts(*engine_, user_.id))
        EXPECT_EQ(count, 0) << table;
    EXPECT_EQ(owner_version_counts(*engine_, other_.id), others_counts);
    auto session = engine_->session();
    // The entry is read back in full after the deletion, as equal counts would not show a version
    // whose content had changed.
    EXPECT_EQ(history_entry_snapshot(session, other_, newest_entry_of(other_)), others_entry);
}

}  // namespace
