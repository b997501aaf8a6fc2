// Tests of document restores: their relations, their undo and the locks they take.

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

// A quote deleted since the entry and given out again under its id and number is told apart
// by its creation time: the quotes restore brings the entry's quote back, and the invoice
// that linked to the newer one loses the link instead of hanging on the older one.
TEST_P(Restores, AListRestoreTellsAQuoteThatTookTheIdAndNumberApartByItsTime) {
    restore(entry_before("quotes", [&](DbSession& session) {
        Quote newer = *find_record<Quote>(session, mine_.quote.id);
        delete_record<Quote>(session, mine_.quote.id);
        newer.created_at = *newer.created_at + std::chrono::hours(1);
        insert_record_with_id(session, newer);
        auto invoice = *find_record<Invoice>(session, mine_.invoice.id);
        invoice.quote_id = newer.id;
        save_record(session, invoice);
    }));
    auto session = engine_->session();
    EXPECT_EQ(find_record<Quote>(session, mine_.quote.id)->created_at, mine_.quote.created_at);
    EXPECT_EQ(find_record<Invoice>(session, mine_.invoice.id)->quote_id, std::nullopt);
}

TEST(RestoreRelations, LinksAreRepointedByIdentityOrCleared) {
    json merged = {
        {"parameters",
         json::array({{{"id", 7}, {"name", "Blech"}, {"category", "M"}, {"type", "T"}}})},
        {"products", json::array({{{"id", 1},
                                   {"parameter_links", json::array({{{"parameter_id", 7}},
                                                                    {{"parameter_id", 3},
                                                                     {"parameter_name", " blech "},
                                                                     {"parameter_category", "m"},
                                                                     {"parameter_type", "t"}},
                                                                    {{"parameter_id", 4},
                                                                     {"parameter_name", ""},
                                                                     {"parameter_category", ""},
                                                                     {"parameter_type", ""}},
                                                                    {{"parameter_id", 5}},
                                                                    "kein Objekt"})}}})},
        {"customers", json::array({{{"id", 20}, {"name", "Muster AG"}, {"email", "x@y.ch"}}})},
        {"quotes",
         json::array({{{"id", 30}, {"number", "Q-1"}, {"customer_id", 11}},
                      {{"id", 31}, {"number", "Q-2"}, {"customer_id", 12}},
                      {{"id", 32}, {"number", "Q-3"}, {"customer_id", nullptr}},
                      {{"id", 33}, {"number", "Q-4"}, {"customer_id", 20}},
                      {{"id", 34}, {"number", "Q-5"}, {"created_at", "2026-01-02T10:00:00"}},
                      {{"id", 35}, {"number", "Q-6"}, {"created_at", "2026-01-02T10:00:00"}}})},
        {"delivery_notes",
         json::array({{{"id", 40}, {"number", "L-1"}, {"quote_id", 99}},
                      {{"id", 41}, {"number", "L-2"}, {"created_at", "2026-01-02T10:00:00"}}})},
        {"invoices", json::array({{{"id", 50}, {"delivery_note_id", 98}, {"quote_id", 30}},
                                  {{"id", 51}, {"delivery_note_id", 97}}})},
        {"work_orders",
         json::array({{{"id", 80}, {"quote_id", 34}}, {{"id", 81}, {"quote_id", 35}}})},
        {"text_templates", json::array({{{"id", 60}, {"name", "Standard"}}})},
        {"pdf_settings", json::array({{{"id", 70}, {"quote_template_id", 61}}})},
    };
    const json current = {
        {"parameters",
         json::array({{{"id", 4}, {"name", "BLECH"}, {"category", "m"}, {"type", "t"}}})},
        {"customers", json::array({{{"id", 11}, {"name", " muster ag"}, {"email", "X@Y.CH "}}})},
        {"quotes",
         json::array({{{"id", 99}, {"number", "Q-2"}},
                      {{"id", 34}, {"number", "Q-5"}, {"created_at", "2026-01-02T10:00:00"}},
                      {{"id", 35}, {"number", "Q-6"}, {"created_at", "2026-01-02T10:00:01"}}})},
        {"delivery_notes",
         json::array({{{"id", 98}, {"number", "L-9"}},
                      {{"id", 97}, {"number", "L-2"}, {"created_at", "2026-01-03T10:00:00"}}})},
        {"text_templates", json::array({{{"id", 61}, {"name", "standard"}}})},
    };
    const json entry = {{"customers", json::array({{{"id", 12}, {"name", "Andere"}}})}};
    // Cleared: a quote's customer, the delivery note's and the second work order's quote,
    // the invoices' delivery notes.
    EXPECT_EQ(normalize_snapshot_relations(merged, {&current, &entry}), 5);

    const json& links = merged["products"][0]["parameter_links"];
    ASSERT_EQ(links.size(), 3u);
    EXPECT_EQ(links[0]["parameter_id"], 7);                  // already a merged parameter
    EXPECT_EQ(links[1]["parameter_id"], 7);                  // by its own texts
    EXPECT_EQ(links[2]["parameter_id"], 7);                  // by the reference row of id 4
    EXPECT_EQ(merged["quotes"][0]["customer_id"], 20);       // same name and e-mail
    EXPECT_EQ(merged["quotes"][1]["customer_id"], nullptr);  // no such customer now
    EXPECT_EQ(merged["quotes"][2]["customer_id"], nullptr);
    EXPECT_EQ(merged["quotes"][3]["customer_id"], 20);
    // A quote is told apart by id, number and creation time together: the quote of the same
    // number at another id is another quote, and so is one at the same id created at
    // another second.
    EXPECT_EQ(merged["delivery_notes"][0]["quote_id"], nullptr);
    EXPECT_EQ(merged["work_orders"][0]["quote_id"], 34);
    EXPECT_EQ(merged["work_orders"][1]["quote_id"], nullptr);
    EXPECT_EQ(merged["invoices"][0]["delivery_note_id"], nullptr);
    // So is a delivery note: the one that took the number L-2 is not the one of the entry.
    EXPECT_EQ(merged["invoices"][1]["delivery_note_id"], nullptr);
    EXPECT_EQ(merged["invoices"][0]["quote_id"], 30);
    EXPECT_EQ(merged["pdf_settings"][0]["quote_template_id"], 60);
}

TEST_P(Restores, DeletedQuoteComesBackWithItsRelationsAndGoesAgainWithTheReverseEntry) {
    PricingHistory entry;
    {
        auto session = engine_->session(Intent::write);
        entry =
            create_document_history_snapshot(session, user_, "Vor Offerte löschen: Q", "quote",
                                             {.quote = &mine_.quote}, "manual", std::nullopt, true);
        clear_links_to_quote(session, user_.id, mine_.quote.id);
        delete_record<Quote>(session, mine_.quote.id);
        session.commit();
    }
    const auto reverse = restore(entry);
    {
        auto session = engine_->session();
        const auto quote = find_record<Quote>(session, mine_.quote.id);
        ASSERT_TRUE(quote);
        EXPECT_EQ(quote->number, "Eigen-Q-1");
        EXPECT_EQ(quote->details, mine_.quote.details);
        EXPECT_EQ(quote->created_at, mine_.quote.created_at);
        EXPECT_EQ(find_record<Invoice>(session, mine_.invoice.id)->quote_id, mine_.quote.id);
        EXPECT_EQ(find_record<WorkOrder>(session, mine_.work_order.id)->quote_id, mine_.quote.id);
        EXPECT_EQ(find_record<DeliveryNote>(session, mine_.note.id)->quote_id, mine_.quote.id);
    }
    EXPECT_EQ(reverse.label, "Vor Offerten zurücksetzen auf " + history_target_label(entry));
    EXPECT_EQ(reverse.snapshot["history_scope"], "document");
    // The reverse entry holds the quote as it was: not there. Restoring it deletes the
    // quote again and clears the links to it.
    EXPECT_EQ(reverse.snapshot["quotes"], json::array());
    EXPECT_EQ(reverse.snapshot["target_document_id"], mine_.quote.id);
    restore(reverse);
    auto session = engine_->session();
    EXPECT_FALSE(find_record<Quote>(session, mine_.quote.id));
    EXPECT_FALSE(find_record<Invoice>(session, mine_.invoice.id)->quote_id);
    EXPECT_FALSE(find_record<WorkOrder>(session, mine_.work_order.id)->quote_id);
}

// A document deleted and replaced within the same second: the new one gets an id of its own
// (SQLite used to give the freed id out again, and a document of the freed number and second
// at that id could not be told from the deleted one), so a restore of the deleted one brings
// it back beside the new one, or is refused when the new one holds its number. Either way the
// new one stays as it is, and the next document's id is new as well.
TEST_P(Restores, ADocumentReplacedWithinItsSecondIsNeverTakenForIt) {
    struct Case {
        const char* deleted_number;
        const char* newer_number;
        bool restored;
    };
    for (const Case& c :
         {Case{"Eigen-Q-7", "Eigen-Q-8", true}, Case{"Eigen-Q-9", "Eigen-Q-9", false}}) {
        SCOPED_TRACE(c.newer_number);
        // The newest quote of the table, so that SQLite would give its id out again.
        const Quote deleted = save(Quote{
            .owner_id = user_.id, .number = c.deleted_number, .details = {{"subject", "Alt"}}});
        PricingHistory entry;
        Quote newer{.owner_id = user_.id,
                    .number = c.newer_number,
                    .details = {{"subject", "Neu"}},
                    .created_at = deleted.created_at};
        {
            auto session = engine_->session(Intent::write);
            entry =
                create_document_history_snapshot(session, user_, "Vor Offerte löschen", "quote",
                                                 {.quote = &deleted}, "manual", std::nullopt, true);
            delete_record<Quote>(session, deleted.id);
            save_record(session, newer);
            session.commit();
        }
        EXPECT_NE(newer.id, deleted.id);
        if (c.restored) {
            restore(entry);
        } else {
            EXPECT_THROW(restore(entry), RestoreError);
        }
        {
            auto session = engine_->session();
            EXPECT_EQ(find_record<Quote>(session, newer.id), newer);
            const auto back = find_record<Quote>(session, deleted.id);
            ASSERT_EQ(back.has_value(), c.restored);
            if (back) {
                EXPECT_EQ(*back, deleted);
            }
        }
        const Quote next =
            save(Quote{.owner_id = user_.id, .number = std::string(c.newer_number) + "-N"});
        EXPECT_GT(next.id, std::max(deleted.id, newer.id));
    }
}

// The undo of a restore that brought a deleted document back removes that document only:
// the reverse entry names it by number and creation time, and another document at its id
// (an older SQLite file gave freed ids out again) stays, the undo refused.
TEST_P(Restores, TheUndoOfABroughtBackDocumentRemovesThatDocumentOnly) {
    PricingHistory entry;
    {
        auto session = engine_->session(Intent::write);
        entry =
            create_document_history_snapshot(session, user_, "Vor Offerte löschen: Q", "quote",
                                             {.quote = &mine_.quote}, "manual", std::nullopt, true);
        delete_record<Quote>(session, mine_.quote.id);
        session.commit();
    }
    const auto reverse = restore(entry);
    EXPECT_EQ(reverse.snapshot["restored_document"],
              json({{"number", "Eigen-Q-1"},
                    {"created_at", snapshot_record_time(mine_.quote.created_at)}}));
    Quote newer{.owner_id = user_.id,
                .number = "Eigen-Q-1",
                .created_at = *mine_.quote.created_at + std::chrono::hours(1)};
    {
        auto session = engine_->session(Intent::write);
        delete_record<Quote>(session, mine_.quote.id);
        newer.id = mine_.quote.id;
        insert_record_with_id(session, newer);
        session.commit();
    }
    const json before = state();
    try {
        restore(reverse);
        ADD_FAILURE() << "not refused";
    } catch (const RestoreError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Das Dokument „Eigen-Q-1“ gibt es nicht mehr, und seine Kennung gehört "
                  "inzwischen einem anderen Dokument; dieser Stand kann nicht zurückgeholt "
                  "werden.");
    }
    EXPECT_EQ(state(), before);
}

// Every field of a document's field table comes back with a document restore, but the ones a
// restore leaves (id, owner) or that a document keeps for good (number, creation time): each
// other field of the entry's row is changed before the restore, and the restored document's
// row is the changed one. A field the restore leaves out fails here.
TEST_P(Restores, ADocumentRestoreBringsBackEveryFieldOfItsTable) {
    const auto kunde = save(Customer{.owner_id = user_.id, .name = "Zweit AG"});
    const auto quote = save(Quote{.owner_id = user_.id, .number = "Eigen-Q-2"});
    const auto note = save(DeliveryNote{.owner_id = user_.id, .number = "Eigen-L-2"});
    const std::map<std::string_view, RecordId> other_target{
        {record_table<Customer>().name, kunde.id},
        {record_table<Quote>().name, quote.id},
        {record_table<DeliveryNote>().name, note.id}};
    auto changed = [&](const TableDef& table, json row) {
        for (auto& [key, value] : row.items()) {
            if (key == "id" || key == "number" || key == "created_at") continue;
            const ColumnDef* column = table.column(key);
            if (!column) column = table.column(key + "_encrypted");
            if (!column) {
                ADD_FAILURE() << "no column for " << key;
            } else if (!column->references.empty()) {
                if (other_target.contains(column->references))
                    value = other_target.at(column->references);
                else
                    ADD_FAILURE() << "no record to link " << key << " to";
            } else if (value.is_string()) {
                value = value.get<std::string>() + " geändert";
            } else if (value.is_number()) {
                value = value.get<double>() + 3.5;
            } else if (value.is_object()) {
                value["geändert"] = true;
            } else if (value.is_array()) {
                value.push_back({{"name", "neu"}});
            } else if (value.is_boolean()) {
                value = !value.get<bool>();
            } else {
                value = "neu";
            }
        }
        return row;
    };
    auto check = [&](const auto& document, std::string_view type, HistoryDocument which) {
        using R = std::decay_t<decltype(document)>;
        SCOPED_TRACE(std::string(type));
        const std::string key(find_document_history_spec(type)->snapshot_key);
        PricingHistory entry;
        json row;
        {
            auto session = engine_->session(Intent::write);
            entry = create_document_history_snapshot(session, user_, "Vor Test", type, which);
            row = changed(record_table<R>(), entry.snapshot[key][0]);
            entry.snapshot[key][0] = row;
            save_record(session, entry);
            session.commit();
        }
        restore(entry);
        auto session = engine_->session();
        EXPECT_EQ(document_history_item(*find_record<R>(session, document.id)).dump(1),
                  row.dump(1));
    };
    check(mine_.quote, "quote", {.quote = &mine_.quote});
    check(mine_.invoice, "invoice", {.invoice = &mine_.invoice});
    check(mine_.work_order, "work_order", {.work_order = &mine_.work_order});
    check(mine_.note, "delivery_note", {.delivery_note = &mine_.note});

    // An empty customer or title stays empty, as a document restore has always had it.
    PricingHistory entry;
    {
        auto session = engine_->session(Intent::write);
        entry = create_document_history_snapshot(session, user_, "Vor Test", "quote",
                                                 {.quote = &mine_.quote});
        entry.snapshot["quotes"][0]["customer"] = "";
        entry.snapshot["quotes"][0].erase("title");
        save_record(session, entry);
        session.commit();
    }
    restore(entry);
    auto session = engine_->session();
    const auto restored = find_record<Quote>(session, mine_.quote.id);
    EXPECT_EQ(restored->customer, "");
    EXPECT_EQ(restored->title, "");
}

// A quote restore re-points the documents its entry names at the quote, whatever quote they
// link to now: its undo gives each of them back the link it had, and the undo of that undo
// the restore's links again, whether the restore brought the quote back or found it there.
TEST_P(Restores, TheUndoOfAQuoteRestorePutsBackTheLinksItRepointed) {
    for (const bool deleted : {true, false}) {
        SCOPED_TRACE(deleted ? "quote brought back" : "quote still there");
        PricingHistory entry;
        Quote other;
        {
            auto session = engine_->session(Intent::write);
            auto quote = *find_record<Quote>(session, mine_.quote.id);
            entry =
                create_document_history_snapshot(session, user_, "Vor Offerte löschen: Q", "quote",
                                                 {.quote = &quote}, "manual", std::nullopt, true);
            if (deleted) {
                clear_links_to_quote(session, user_.id, quote.id);
                delete_record<Quote>(session, quote.id);
            }
            other = Quote{.owner_id = user_.id,
                          .number = deleted ? "Eigen-Q-2" : "Eigen-Q-3",
                          .details = {{"subject", "Andere"}}};
            save_record(session, other);
            auto order = *find_record<WorkOrder>(session, mine_.work_order.id);
            order.quote_id = other.id;
            save_record(session, order);
            session.commit();
        }
        const json before = state();
        const auto reverse = restore(entry);
        const json restored = state();
        {
            auto session = engine_->session();
            EXPECT_EQ(find_record<WorkOrder>(session, mine_.work_order.id)->quote_id,
                      mine_.quote.id);
        }
        const auto undo_reverse = restore(reverse);
        EXPECT_EQ(state(), before);
        restore(undo_reverse);
        EXPECT_EQ(state(), restored);
        // Back to the quote as filled, for the next case.
        auto session = engine_->session(Intent::write);
        if (!find_record<Quote>(session, mine_.quote.id)) {
            insert_record_with_id(session, mine_.quote);
        }
        for (auto order : find_records<WorkOrder>(session, "owner_id = :o", {{"o", user_.id}})) {
            order.quote_id = mine_.quote.id;
            save_record(session, order);
        }
        session.commit();
    }
}

// The undo of a quote restore whose former link names a quote that is gone since leaves the
// document without a link and counts it.
TEST_P(Restores, AFormerLinkToAQuoteThatIsGoneIsClearedOnTheUndo) {
    PricingHistory entry;
    Quote other{.owner_id = user_.id, .number = "Eigen-Q-4"};
    {
        auto session = engine_->session(Intent::write);
        entry =
            create_document_history_snapshot(session, user_, "Vor Offerte ändern", "quote",
                                             {.quote = &mine_.quote}, "manual", std::nullopt, true);
        save_record(session, other);
        auto order = *find_record<WorkOrder>(session, mine_.work_order.id);
        order.quote_id = other.id;
        save_record(session, order);
        session.commit();
    }
    const auto reverse = restore(entry);
    {
        auto session = engine_->session(Intent::write);
        clear_links_to_quote(session, user_.id, other.id);
        delete_record<Quote>(session, other.id);
        session.commit();
    }
    auto session = engine_->session(Intent::write);
    RestoreNotes notes;
    restore_history_entry_area(session, user_, reverse, *find_history_area("quotes"), "x", &notes);
    EXPECT_FALSE(find_record<WorkOrder>(session, mine_.work_order.id)->quote_id);
    EXPECT_EQ(notes.cleared_links, 1);
}

// A document restore locks what it changes before it reads it, in the order of the
// document's own edits: the owner's restore lock, the document, then the documents that
// link to it or that it re-points, list by list and by id. SQLite locks nothing.
TEST_P(Restores, ADocumentRestoreLocksTheDocumentThenItsLinkingDocuments) {
    PricingHistory entry;
    {
        auto session = engine_->session(Intent::write);
        entry =
            create_document_history_snapshot(session, user_, "Vor Offerte löschen", "quote",
                                             {.quote = &mine_.quote}, "manual", std::nullopt, true);
        session.commit();
    }
    std::vector<std::pair<std::string, SqlParams>> statements;
    std::mutex mutex;
    const QueryObserver observer = [&](std::string_view sql, const SqlParams& params) {
        std::lock_guard lock(mutex);
        statements.emplace_back(std::string(sql), params);
    };
    observe_queries(&observer);
    {
        auto session = engine_->session(Intent::write);
        lock_owner_for_restore(session, user_.id);
        restore_history_entry_area(session, user_, entry, *find_history_area("quotes"), "x");
        session.commit();
    }
    observe_queries(nullptr);
    std::vector<std::string> locked;
    std::size_t first_write = statements.size(), last_lock = 0;
    for (std::size_t i = 0; i < statements.size(); ++i) {
        const auto& [sql, params] = statements[i];
        if (sql.find("FOR UPDATE") != std::string::npos ||
            sql.find("advisory") != std::string::npos) {
            last_lock = i;
            std::string what = sql.find("advisory") != std::string::npos ? "restore" : "";
            for (const auto table :
                 {record_table<Quote>().name, record_table<Invoice>().name,
                  record_table<WorkOrder>().name, record_table<DeliveryNote>().name})
                if (sql.find(std::string(table) + " ") != std::string::npos) what = table;
            locked.push_back(what);
        }
        if (first_write == statements.size() &&
            (sql.starts_with("UPDATE") || sql.starts_with("INSERT") || sql.starts_with("DELETE")))
            first_write = i;
    }
    if (GetParam() == Dialect::sqlite) {
        EXPECT_TRUE(locked.empty());
        return;
    }
    const std::vector<std::string> expected{"restore", std::string(record_table<Quote>().name),
                                            std::string(record_table<Invoice>().name),
                                            std::string(record_table<WorkOrder>().name),
                                            std::string(record_table<DeliveryNote>().name)};
    EXPECT_EQ(locked, expected);
    EXPECT_LT(last_lock, first_write);
}

}  // namespace
