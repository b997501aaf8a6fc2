/*
 * Checks the document search against a plain reference: for each query of a fixed list, the ids
 * the search returns must equal, order included, the ids found by loading the owner's documents
 * and testing them one by one. The fixture saves a quote, work order, delivery note and invoice
 * per step and holds copies of them. The tests then change, delete, add or renumber documents and
 * repeat the comparison after each kind of write. They also check what an open transaction sees
 * compared with other sessions, and that the search marks decide which documents are read again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/core/records/document_search_marks.h"
#include "app/core/values/text/text_key.h"
#include "app/core/web/page_helpers.h"
#include "app/sales/search/document_search_index.h"
#include "app/sales/search/search_queries.h"
#include "app/sales/search/search_values.h"
#include "sales/customers/sales_pages.h"

namespace zelmo::sales::testing {
namespace {

using namespace std::chrono;

// The overloads give one name to the match of a single record of each kind, so that by_old_rule
// can be written once as a template and the record type picks the rule.
bool old_rule(const std::optional<std::string>& q, const core::Quote& r) {
    return quote_matches(q, r);
}
bool old_rule(const std::optional<std::string>& q, const core::WorkOrder& r) {
    return work_order_matches(q, r);
}
bool old_rule(const std::optional<std::string>& q, const core::DeliveryNote& r) {
    return delivery_matches(q, r);
}
// Of an invoice the keys hold the texts but the status (the list works that out for the day).
bool old_rule(const std::optional<std::string>& q, const core::Invoice& r) {
    return core::text_matches(q, invoice_key_text(r));
}

// The names the documents are made of: umlauts in both spellings, case, "ß", blanks.
const std::vector<std::string> CUSTOMERS = {
    "Müller AG",  "Mu\u0308ller GmbH", "STRASSENBAU Meier", "Straßenbau Huber",
    "Café Crème", "Hans  Peter Gross", "Zoë Dupont",        "ÉCOLE Léman"};
// Five titles against eight customers: as 5 and 8 share no factor, the pairs of customer and title
// repeat only after 40 documents.
const std::vector<std::string> TITLES = {"Flyer A5", "Broschüre", "PLAKAT Grösse A1",
                                         "Visitenkarten", "Überzug"};

// Writes go through copies of the held records, so after a change the vectors still show a
// document as it was first saved. Their ids stay usable, but current texts have to come from the
// database.
class DocumentSearchIndex : public SalesPages {
  protected:
    // A document of each kind for every i, the created times mixed so that list order is
    // neither id nor number order (and some share a time, ordered by id then).
    void add_documents(int count, int first = 0) {
        // The counter is also the vector index, so a later call has to start where the last one
        // ended: add_documents(15, 60) after add_documents(60) makes quotes[60] the quote numbered
        // OFF-2026-1060.
        for (int i = first; i < first + count; ++i) {
            // Document 1 gets minute 7 and document 4 gets 28 % 23 = 5, so the higher number is
            // the older one. Documents 0 and 23 both get minute 0, so a shared time needs more
            // than 23 documents.
            const auto created = sys_days{2026y / March / 1} + minutes((i * 7) % 23);
            const std::string customer = CUSTOMERS[i % CUSTOMERS.size()];
            const std::string title = TITLES[i % TITLES.size()];
            const std::string email = "info" + std::to_string(i % 4) + "@Muster.ch";
            core::Quote quote;
            quote.number = "OFF-2026-" + std::to_string(1000 + i);
            quote.customer = customer;
            quote.title = title;
            quote.status = i % 3 == 0 ? "Entwurf" : "Versendet";
            quote.created_at = created;
            quote.details = {{"subject", "Druck " + title}, {"customer_email", email}};
            // These overrides come after the whole details object is assigned, as that assignment
            // would wipe them. At i = 35 both apply: the contact is added and the subject becomes
            // a number.
            if (i % 5 == 0) quote.details["customer_contact"] = "Frau Jäger";
            if (i % 7 == 0) quote.details["subject"] = 42;  // no text: as its value reads
            quotes.push_back(save(quote));
            core::WorkOrder order;
            order.number = "AUF-2026-" + std::to_string(2000 + i);
            order.customer = customer;
            order.title = title;
            order.status = i % 2 ? "Offen" : "Erledigt";
            order.created_at = created;
            // The orders, notes and invoices carry the number the quote had here. Renumbering a
            // quote later leaves these copies as they are.
            order.details = {{"quote_number", quote.number}};
            if (i % 3 == 1) order.details["subject"] = "Eilig Öl";
            orders.push_back(save(order));
            core::DeliveryNote note;
            note.number = "LS-2026-" + std::to_string(3000 + i);
            note.customer = customer;
            note.title = title;
            note.created_at = created;
            note.details = {{"quote_number", quote.number}};
            if (i % 2 == 0)
                note.details["quote_details"] = {{"customer_email", email},
                                                 {"customer_contact", "Herr Öztürk"}};
            // Has to follow the block for even i, because it replaces the object with a bare
            // string: document 4 gets the object first and then loses it, while document 13 had
            // none.
            if (i % 9 == 4) note.details["quote_details"] = "kein Objekt";
            notes.push_back(save(note));
            core::Invoice invoice;
            invoice.number = "RE-2026-" + std::to_string(4000 + i);
            invoice.customer = customer;
            invoice.title = title;
            invoice.status = i % 4 == 0 ? "Bezahlt" : "Offen";
            invoice.created_at = created;
            invoice.details = {{"quote_number", quote.number}, {"subject", "Rechnung " + title}};
            // Uses the note built in the same pass, so the note's number has to be set before this
            // line. Documents 2, 5, 8 and so on name their delivery note, the others have no such
            // entry.
            if (i % 3 == 2) invoice.details["delivery_number"] = note.number;
            // Puts an array where the text "Rechnung ..." stood, for documents 5, 13, 21 and so
            // on, so the keys also meet a subject that is not a string.
            if (i % 8 == 5) invoice.details["subject"] = json::array({"kein", "Text"});
            invoices.push_back(save(invoice));
        }
    }

    // Opens a new session for each call, so it sees committed documents only. To search inside an
    // open transaction, call matching_document_ids with that transaction's session.
    template <class R>
    std::vector<core::RecordId> found(const std::optional<std::string>& q) {
        auto session = server->db();
        return matching_document_ids<R>(session, owner.id, q);
    }
    // Gets the expected ids without the search's keys: it loads the owner's documents of the kind
    // in list order and keeps those that match. As the order is kept, comparing the two vectors
    // checks the sorting too.
    template <class R>
    std::vector<core::RecordId> by_old_rule(const std::optional<std::string>& q) {
        auto session = server->db();
        std::vector<core::RecordId> ids;
        for (const auto& r : newest_owner_documents<R>(session, owner.id))
            if (old_rule(q, r)) ids.push_back(r.id);
        return ids;
    }
    // The step name goes into each failure message for a query or customer, since the same
    // comparisons run several times in one test. It may only be called when the kept keys are
    // meant to agree with the database.
    void expect_as_old_rule(const std::string& step) {
        for (const auto& q : queries()) {
            EXPECT_EQ(found<core::Quote>(q), by_old_rule<core::Quote>(q)) << step << " q=" << *q;
            EXPECT_EQ(found<core::WorkOrder>(q), by_old_rule<core::WorkOrder>(q))
                << step << " q=" << *q;
            EXPECT_EQ(found<core::DeliveryNote>(q), by_old_rule<core::DeliveryNote>(q))
                << step << " q=" << *q;
            EXPECT_EQ(found<core::Invoice>(q), by_old_rule<core::Invoice>(q))
                << step << " q=" << *q;
        }
        // The absent query is checked apart from the loop, because the messages there dereference
        // q and so need a value.
        EXPECT_EQ(found<core::Quote>(std::nullopt), by_old_rule<core::Quote>(std::nullopt));
        // The customer's page: delivery notes whose customer has the name's match key.
        std::vector<std::string> names = CUSTOMERS;
        // Adds a customer in other case, a part of a name, an unknown name and the empty name. The
        // expected ids are worked out with match_key for each, so a new name needs no result
        // written by hand.
        names.insert(names.end(), {"MÜLLER ag", "Müller", "kunde", ""});
        for (const auto& name : names) {
            auto session = server->db();
            const std::string key = core::match_key(name);
            std::vector<core::RecordId> expected;
            for (const auto& note : newest_owner_documents<core::DeliveryNote>(session, owner.id))
                if (core::match_key(note.customer) == key) expected.push_back(note.id);
            EXPECT_EQ(document_ids_of_customer_key<core::DeliveryNote>(session, owner.id, key),
                      expected)
                << step << " customer " << name;
        }
    }
    // Every customer and title, in other cases and spellings, parts of the numbers, the
    // details' texts, the empty query, blanks and queries that match nothing.
    static std::vector<std::optional<std::string>> queries() {
        std::vector<std::optional<std::string>> all = {"",
                                                       " ",
                                                       "müller",
                                                       "MÜLLER",
                                                       "mu\u0308ller",
                                                       "mueller",
                                                       "strasse",
                                                       "STRASSE",
                                                       "straße",
                                                       "café",
                                                       "cafe",
                                                       "peter gross",
                                                       "  peter ",
                                                       "zoë",
                                                       "zoe",
                                                       "école",
                                                       "grösse",
                                                       "GRÖSSE",
                                                       "OFF-2026",
                                                       "off-2026-101",
                                                       "1003",
                                                       "AUF-2026-20",
                                                       "ls-2026-300",
                                                       "re-2026-40",
                                                       "rechnung brosch",
                                                       "bezahlt",
                                                       "2026",
                                                       "entwurf",
                                                       "versendet",
                                                       "offen",
                                                       "erledigt",
                                                       "druck",
                                                       "jäger",
                                                       "JAEGER",
                                                       "öztürk",
                                                       "@muster.ch",
                                                       "info2@",
                                                       "eilig öl",
                                                       "42",
                                                       "kein",
                                                       "nichts passt hier",
                                                       "ag gmbh",
                                                       "überzug",
                                                       "UEBERZUG",
                                                       "a5",
                                                       "\xc3\x96",
                                                       "ü"};
        // The names and titles go in exactly as stored, with the double blank and the split
        // umlaut, so each one is also searched in full and not only by a part.
        for (const auto& name : CUSTOMERS) all.push_back(name);
        for (const auto& title : TITLES) all.push_back(title);
        return all;
    }

    // Entry i of each vector comes from the same pass, so quotes[5], orders[5], notes[5] and
    // invoices[5] belong together. Deleted documents stay in here.
    std::vector<core::Quote> quotes;
    std::vector<core::WorkOrder> orders;
    std::vector<core::DeliveryNote> notes;
    std::vector<core::Invoice> invoices;
};

// The kept keys find what a look at every document finds, in list order, for every query;
// the first search reads them, the next ones use them, and after each kind of write they
// answer as before, on both databases.
TEST_P(DocumentSearchIndex, TheKeptKeysFindWhatTheOldRuleFinds) {
    // With 60 documents and 23 possible minutes, each time is shared by two or three documents of
    // a kind, so the order by id within a time is tested as well.
    add_documents(60);
    // Another owner's documents are never found.
    core::Quote foreign;
    foreign.owner_id = other.id;
    // The same number as the owner's quote 3 and a customer from the list, so queries such as
    // "1003" or "müller" would bring up this quote if the search ignored the owner.
    foreign.number = "OFF-2026-1003";
    foreign.customer = "Müller AG";
    save(foreign);
    // On PostgreSQL an open transaction beside the writes.
    std::optional<core::DbSession> open_transaction;
    if (GetParam() == core::Dialect::postgresql) {
        // txid_current() gives the transaction an id of its own, which a plain SELECT would not.
        // The session is declared outside this block and not committed, so it stays in progress
        // during all the writes and searches below.
        open_transaction.emplace(server->db());
        ASSERT_TRUE(open_transaction->query_one("SELECT txid_current()"));
    }
    expect_as_old_rule("read");
    expect_as_old_rule("kept");

    core::Quote renamed = quotes[3];
    renamed.customer = "Neuer Name Öberli";
    renamed.details["customer_email"] = "neu@x.ch";
    save(renamed);
    core::WorkOrder retitled = orders[5];
    retitled.status = "Erledigt";
    retitled.title = "Änderung";
    save(retitled);
    core::DeliveryNote moved = notes[7];
    // Note 7 had no quote_details until now, since 7 is odd and 7 % 9 is not 4. The change
    // therefore adds the nested object instead of replacing one.
    moved.details["quote_details"] = {{"customer_contact", "Frau Jäger"}};
    save(moved);
    core::Invoice billed = invoices[9];
    // Invoice 9 had no delivery number, as 9 % 3 is 0, so the search has to pick up an entry that
    // is new to the details.
    billed.details["delivery_number"] = "LS-NEU-77";
    save(billed);
    expect_as_old_rule("changed");
    // Names the exact id as well, because the comparison with the rule would also pass if both
    // sides found nothing.
    EXPECT_EQ(found<core::Quote>("öberli"), std::vector<core::RecordId>{renamed.id});
    EXPECT_EQ(found<core::WorkOrder>("änderung"), std::vector<core::RecordId>{retitled.id});
    EXPECT_EQ(found<core::Invoice>("ls-neu"), std::vector<core::RecordId>{billed.id});

    {
        auto session = server->db();
        core::delete_record<core::Quote>(session, quotes[10].id);
        core::delete_record<core::DeliveryNote>(session, notes[11].id);
        core::delete_record<core::Invoice>(session, invoices[12].id);
        // The searches that follow use other sessions, so without the commit they would still find
        // the three documents.
        session.commit();
    }
    expect_as_old_rule("deleted");
    // Continues at 60 to keep index and number in step. The new created times fall among the old
    // ones (60 gives 420 % 23 = 6), so the new ids belong inside the list and not just at one end.
    add_documents(15, 60);
    expect_as_old_rule("added");
    // A write that changes only the plain number.
    {
        auto session = server->db();
        // Writes the column with plain SQL and not through a record save, so the search has to
        // notice a change that save_record had no part in.
        session.execute("UPDATE " + session.engine().table("zavovez_quotes") +
                            " SET number = :n WHERE id = :id",
                        {{"n", "OFF-2026-ZZZ"}, {"id", quotes[20].id}});
        session.commit();
    }
    expect_as_old_rule("renumbered");
    EXPECT_EQ(found<core::Quote>("zzz"), std::vector<core::RecordId>{quotes[20].id});

    // The search page shows what the rule finds.
    const auto page = get("/search?q=" + std::string("off-2026-102"));
    ASSERT_EQ(page->status, 200);
    for (const auto& quote : quotes) {
        // The closing quote mark is part of the text looked for, so the link to quote 12 does not
        // count as one to quote 1.
        const bool listed = page->body.find("href=\"/quotes/" + std::to_string(quote.id) + "\"") !=
                            std::string::npos;
        auto session = server->db();
        // Reads the record again because the held copies are out of date: quote 20 no longer has
        // the number 1020, and quote 10 is gone, so it must not be listed.
        const auto stored = core::find_record<core::Quote>(session, quote.id);
        EXPECT_EQ(listed, stored && quote_matches("off-2026-102", *stored)) << quote.number;
    }
}

// A document changed by another transaction while a search's keys are kept is read again
// by the next search, whatever the order of ids and times.
TEST_P(DocumentSearchIndex, AChangeByAnotherSessionIsSeenByTheNextSearch) {
    add_documents(12);
    expect_as_old_rule("read");
    // Changes quotes 0, 4 and 8 in turn. The search for "runde" has to find one, then two, then
    // three of them, so a later change must not lose an earlier one.
    for (int round = 0; round < 3; ++round) {
        core::Quote quote = quotes[static_cast<std::size_t>(round * 4)];
        quote.title = "Runde " + std::to_string(round);
        save(quote);
        EXPECT_EQ(found<core::Quote>("runde " + std::to_string(round)),
                  std::vector<core::RecordId>{quote.id});
        EXPECT_EQ(found<core::Quote>("runde"), by_old_rule<core::Quote>("runde"));
    }
}

// A transaction that changed documents finds its own changes before it commits, while every
// other session goes on finding the committed ones; after the commit every session finds
// the new ones. Of each kind, since one mark stands for the three.
TEST_P(DocumentSearchIndex, ATransactionFindsItsOwnChangesAndTheOthersOnlyAfterItsCommit) {
    add_documents(12);
    expect_as_old_rule("read");
    // Stays open over the searches below. Its changes are visible only through this session until
    // the commit.
    core::DbSession writer = server->db();
    core::WorkOrder order = orders[2];
    order.title = "Eigener Auftrag";
    core::save_record(writer, order);
    core::DeliveryNote note = notes[5];
    note.customer = "Eigene Lieferung AG";
    core::save_record(writer, note);
    const std::vector<core::RecordId> none;
    // The second round repeats the searches with keys already in use: what the writer found must
    // not have reached the other sessions, nor their older keys the writer.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(matching_document_ids<core::WorkOrder>(writer, owner.id, "eigener"),
                  std::vector<core::RecordId>{order.id});
        EXPECT_EQ(matching_document_ids<core::DeliveryNote>(writer, owner.id, "eigene lieferung"),
                  std::vector<core::RecordId>{note.id});
        EXPECT_EQ(found<core::WorkOrder>("eigener"), none);
        EXPECT_EQ(found<core::DeliveryNote>("eigene lieferung"), none);
    }
    writer.commit();
    EXPECT_EQ(found<core::WorkOrder>("eigener"), std::vector<core::RecordId>{order.id});
    EXPECT_EQ(found<core::DeliveryNote>("eigene lieferung"), std::vector<core::RecordId>{note.id});
    expect_as_old_rule("committed");
}

// A search reads again the documents the search marks name, and only those: a change whose
// mark is taken away is not seen (the keys are not checked against every stamp), one with
// its mark is, whichever engine (a process of its own) made it; and a deleted document
// is dropped.
TEST_P(DocumentSearchIndex, ASearchReadsTheDocumentsTheMarksName) {
    add_documents(12);
    {
        auto session = server->db();
        // The rest of the test depends on marks being kept for each of these tables, so this is
        // checked first.
        for (const std::string_view table : core::DOCUMENT_SEARCH_MARKED)
            EXPECT_TRUE(core::document_search_marks_kept(session, table)) << table;
    }
    expect_as_old_rule("read");
    // Changes the number by plain SQL in the caller's session and does not commit, so the caller
    // can remove the mark within the same transaction.
    const auto renumber = [&](core::DbSession& session, const core::Quote& quote,
                              const std::string& number) {
        session.execute("UPDATE " + session.engine().table("zavovez_quotes") +
                            " SET number = :n WHERE id = :id",
                        {{"n", number}, {"id", quote.id}});
    };
    {
        auto session = server->db();
        renumber(session, quotes[3], "OFF-OHNE-MARKE");
        // Removing the mark before the commit means that no other session gets to see the new
        // number together with its mark.
        session.execute(
            "DELETE FROM " +
                session.engine().table(core::document_search_marks_table("zavovez_quotes")) +
                " WHERE document_id = :id",
            {{"id", quotes[3].id}});
        session.commit();
    }
    const std::vector<core::RecordId> none;
    EXPECT_EQ(found<core::Quote>("ohne-marke"), none);
    // Another engine on the same database, as another process.
    core::testing::BackendServer beside(settings_);
    {
        auto session = beside.db();
        renumber(session, quotes[5], "OFF-NEBENAN");
        core::delete_record<core::WorkOrder>(session, orders[6].id);
        core::Invoice invoice = invoices[7];
        invoice.customer = "Nebenan GmbH";
        core::save_record(session, invoice);
        session.commit();
    }
    EXPECT_EQ(found<core::Quote>("nebenan"), std::vector<core::RecordId>{quotes[5].id});
    EXPECT_EQ(found<core::Invoice>("nebenan"), std::vector<core::RecordId>{invoices[7].id});
    // Searches for the deleted order by its own number, the query that would bring it up if its
    // keys had stayed.
    const auto orders_found = found<core::WorkOrder>(orders[6].number);
    EXPECT_EQ(std::count(orders_found.begin(), orders_found.end(), orders[6].id), 0);
    // Reading the marked quote 5 again must not bring in quote 3 along the way.
    EXPECT_EQ(found<core::Quote>("ohne-marke"), none);
    // Its next write marks it again.
    save(reread(quotes[3]));
    // The save above starts from the stored record. Saving the held quotes[3] would have written
    // OFF-2026-1003 back, and this query would find nothing.
    EXPECT_EQ(found<core::Quote>("ohne-marke"), std::vector<core::RecordId>{quotes[3].id});
    // Can hold only now: while quote 3 had no mark, the kept keys still had its old number, so
    // "1003" would have found it although the rule did not.
    expect_as_old_rule("marked");
}

// TEST_P only defines the tests; they run once the suite is instantiated with its parameter, the
// dialect that GetParam() returns.
ZELMO_SALES_PAGES_ON_BOTH_DIALECTS(DocumentSearchIndex);

}  // namespace
}  // namespace zelmo::sales::testing
