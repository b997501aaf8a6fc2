/*
 * Checks what the history writers put into a snapshot, how it is stored and read back, and how
 * areas are looked up or inferred from labels. The database tests start from the same set of
 * records for two owners, call a writer in a write session and inspect either the returned entry
 * or the row read again. The writers leave the commit to the caller, so a test commits only where
 * another session has to see the entry. The area tests at the end use no database and no fixture.
 */
#include "app/calculation/history/history_writers.h"

#include <set>

#include <gtest/gtest.h>

#include "app/calculation/catalogue/calculation_queries.h"
#include "app/calculation/history/history_areas.h"
#include "calculation/catalogue/calculation_db.h"

using namespace zelmo;
using namespace zelmo::calculation;
using namespace zelmo::calculation::testing;
using namespace zelmo::core;
using json = nlohmann::ordered_json;

namespace {

// One owner with one record of every kind, and a second owner whose records must never
// show up in the first owner's snapshots.
class HistoryWriters : public CalculationDb {
  protected:
    void SetUp() override {
        CalculationDb::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be checked here before anything touches the database.
        if (HasFatalFailure() || IsSkipped()) return;
        fill(user_.id, "Eigen");
        other_ = add_user("other");
        fill(other_.id, "Fremd");
    }

    // The order matters: the product needs the id of the saved parameter, the delivery note that
    // of the quote, and the invoice both quote and note. The tag goes into the names and numbers,
    // so a foreign record can be recognised by searching for "Fremd".
    void fill(RecordId owner, const std::string& tag) {
        save(CalculationCategory{.owner_id = owner, .name = tag + " Kategorie"});
        // The inactive category makes categories the one list with two rows, and shows that
        // snapshots keep inactive records too.
        save(CalculationCategory{.owner_id = owner, .name = tag + " Alt", .is_active = false});
        save(CalculationSubcategory{
            .owner_id = owner, .category = tag + " Kategorie", .name = "Rohr"});
        CalculationParameter parameter;
        parameter.owner_id = owner;
        parameter.name = tag + " Blech";
        parameter.color = "#176b4d";
        parameter.points = {CurvePoint{.x_value = 1.0, .y_value = 34.0, .note = "erster"},
                            CurvePoint{.x_value = 10.0, .y_value = 200.5}};
        parameter = save(parameter);
        CalculationProduct product;
        product.owner_id = owner;
        product.name = tag + " Tisch";
        product.parameter_links = {CalculationProductParameter{.parameter_id = parameter.id}};
        save(product);
        save(Customer{.owner_id = owner, .name = tag + " Kunde AG"});
        const auto quote = save(Quote{.owner_id = owner, .number = tag + "-Q-1"});
        const auto note =
            save(DeliveryNote{.owner_id = owner, .quote_id = quote.id, .number = tag + "-L-1"});
        save(Invoice{.owner_id = owner,
                     .quote_id = quote.id,
                     .delivery_note_id = note.id,
                     .number = tag + "-R-1"});
        save(WorkOrder{.owner_id = owner, .quote_id = quote.id, .number = tag + "-A-1"});
        save(DocumentPreset{.owner_id = owner, .name = tag + " Vorlage"});
        save(TextTemplate{.owner_id = owner, .name = tag + " Text"});
        PdfSettings settings;
        settings.owner_id = owner;
        // The length is given because the data contains a zero byte; built from the literal alone,
        // the string would end after four bytes.
        settings.logo_data = std::string("\x89PNG\0\x01", 6);
        settings.logo_filename = "logo.png";
        save(settings);
    }

    // Opens a session of its own and therefore sees committed entries only. Use
    // owner_records_of_history with the writing session to see entries that are still uncommitted.
    std::vector<PricingHistory> stored_entries() {
        auto session = engine_->session();
        return owner_records_of_history(session);
    }
    std::vector<PricingHistory> owner_records_of_history(DbSession& session) {
        return find_records<PricingHistory>(session, "owner_id = :o ORDER BY id",
                                            {{"o", user_.id}});
    }

    User other_;
};

// ordered_json keeps the order of insertion, so comparing these keys checks their order as well as
// their presence.
std::vector<std::string> keys_of(const json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

TEST_P(HistoryWriters, EachAreaHoldsExactlyItsListsOfTheOwnersRecords) {
    std::vector<std::pair<std::string, std::vector<std::string>>> cases;
    for (const auto& area : HISTORY_AREAS) {
        std::vector<std::string> lists;
        // Areas with fewer lists fill the remaining places of the fixed-size array with empty
        // keys, which are no lists.
        for (const auto key : area.snapshot_keys)
            if (!key.empty()) lists.emplace_back(key);
        cases.emplace_back(std::string(area.key), lists);
    }
    // The whole state is added by hand, with its lists taken from SNAPSHOT_LISTS.
    cases.emplace_back("all",
                       std::vector<std::string>(SNAPSHOT_LISTS.begin(), SNAPSHOT_LISTS.end()));

    for (const auto& [area, lists] : cases) {
        auto session = engine_->session(Intent::write);
        const auto entry = create_pricing_history_snapshot(session, user_, "Vor Test", area);
        session.commit();
        const json snapshot = history_entry_snapshot(session, user_, entry);
        // The snapshot starts with three header keys, continues with the area's lists in their
        // declared order and ends with history_area. For customers that gives format, version,
        // created_at, customers, history_area.
        std::vector<std::string> expected{"format", "version", "created_at"};
        expected.insert(expected.end(), lists.begin(), lists.end());
        expected.push_back("history_area");
        EXPECT_EQ(keys_of(snapshot), expected) << area;
        EXPECT_EQ(snapshot["format"], "zelmo_zavovez_pricing_snapshot");
        EXPECT_EQ(snapshot["version"], 4);
        EXPECT_EQ(snapshot["history_area"], area);
        for (const auto& list : lists) {
            // fill saves two categories per owner and one record of each other kind. The count
            // also covers pdf_settings, whose rows carry no tag, so the search for "Fremd" could
            // not tell the owners apart there.
            const std::size_t expected_rows = list == "categories" ? 2 : 1;
            EXPECT_EQ(snapshot[list].size(), expected_rows) << area << " " << list;
            EXPECT_EQ(snapshot[list].dump().find("Fremd"), std::string::npos) << list;
        }
    }
}

TEST_P(HistoryWriters, RowsHoldTheDecipheredFieldsInTheirFormat) {
    auto session = engine_->session(Intent::write);
    const auto entry = create_pricing_history_snapshot(session, user_, "Vor Test", "all");
    const json s = history_entry_snapshot(session, user_, entry);
    const json& parameter = s["parameters"][0];
    EXPECT_EQ(parameter["name"], "Eigen Blech");
    EXPECT_EQ(parameter["decimal_places"], 2);
    EXPECT_EQ(parameter["linked_parameter_id"], nullptr);
    ASSERT_EQ(parameter["points"].size(), 2u);
    EXPECT_EQ(keys_of(parameter["points"][0]),
              (std::vector<std::string>{"x", "y", "note", "created_at"}));
    // Compared as text, because 34 and 34.0 are equal as JSON numbers; the dump proves that the
    // value was kept as a floating-point number.
    EXPECT_EQ(parameter["points"][0]["y"].dump(), "34.0");
    EXPECT_EQ(parameter["points"][0]["note"], "erster");
    const std::string created = parameter["created_at"];
    // A record's time has 19 characters, as in 2026-01-31T08:15:00, with the T after the ten
    // characters of the date. The snapshot's own time ends in Z and so has 20.
    EXPECT_EQ(created.size(), 19u);
    EXPECT_EQ(created[10], 'T');
    const std::string written = s["created_at"];
    EXPECT_EQ(written.size(), 20u);
    EXPECT_EQ(written.back(), 'Z');
    const json& link = s["products"][0]["parameter_links"][0];
    // fill links the parameter by id only, so the name has to be looked up when the snapshot is
    // written.
    EXPECT_EQ(link["parameter_name"], "Eigen Blech");
    EXPECT_EQ(s["categories"][1]["is_active"], false);
    const json& pdf = s["pdf_settings"][0];
    // The six logo bytes as Base64: every three bytes give four characters, so eight in all and no
    // padding.
    EXPECT_EQ(pdf["logo_data"], "iVBORwAB");
    EXPECT_TRUE(pdf["document_options"].contains("tax_rate")) << pdf["document_options"].dump();
}

TEST_P(HistoryWriters, TheSnapshotIsEncipheredInTheDatabaseAndDecipheredOnRead) {
    RecordId id = 0;
    json written;
    {
        // The entry is written and committed in a session that ends here, so the reads below have
        // to come from the database.
        auto session = engine_->session(Intent::write);
        auto entry = create_pricing_history_snapshot(session, user_, "Vor Kunde bearbeiten: Eigen",
                                                     "customers");
        session.commit();
        id = entry.id;
        written = entry.snapshot;
    }
    auto session = engine_->session();
    // Plain SQL on the encrypted columns returns the stored text as it is, without the deciphering
    // that find_record does further down.
    auto row = session.query_one("SELECT snapshot_encrypted, label_encrypted FROM " +
                                     engine_->table("zavovez_pricing_history") + " WHERE id = :id",
                                 {{"id", id}});
    ASSERT_TRUE(row);
    const std::string stored = row->text(0).value_or("");
    EXPECT_EQ(stored.find("Eigen Kunde"), std::string::npos);
    // Even the key "customers" must not be readable, which shows that the whole JSON text is
    // enciphered and not just its values.
    EXPECT_EQ(stored.find("customers"), std::string::npos);
    EXPECT_EQ(row->text(1).value_or("").find("Kunde"), std::string::npos);
    auto read = find_record<PricingHistory>(session, id);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->snapshot, written);
    EXPECT_EQ(history_entry_snapshot(session, user_, *read)["customers"][0]["name"],
              "Eigen Kunde AG");
    EXPECT_EQ(read->label, "Vor Kunde bearbeiten: Eigen");
}

TEST_P(HistoryWriters, NoWriterCommits) {
    // Settings and quote are copied out of short sessions of their own, so they stay valid while
    // the writers run in others.
    const PdfSettings settings = [&] {
        auto session = engine_->session();
        return owner_records<PdfSettings>(session, user_.id).front();
    }();
    const Quote quote = [&] {
        auto session = engine_->session();
        return owner_records<Quote>(session, user_.id).front();
    }();
    const std::vector<std::function<void(DbSession&)>> writers{
        [&](DbSession& s) { create_pricing_history_snapshot(s, user_, "Vor Test", "all"); },
        [&](DbSession& s) {
            create_document_history_snapshot(s, user_, "Vor Offerte", "quote", {.quote = &quote});
        },
        [&](DbSession& s) { create_pdf_settings_history_snapshot(s, user_, "Vor PDF", settings); },
    };
    for (std::size_t i = 0; i < writers.size(); ++i) {
        auto session = engine_->session(Intent::write);
        writers[i](session);
        // The entry is visible in the writing session but must vanish with the rollback. Had a
        // writer committed, the rollback could not remove it and stored_entries, which uses a new
        // session, would find it. The empty result also gives the next writer a clean start.
        EXPECT_EQ(owner_records_of_history(session).size(), 1u) << i;
        session.rollback();
        EXPECT_TRUE(stored_entries().empty()) << i;
    }
}

TEST_P(HistoryWriters, LabelsAndSourcesAreCutByCodePoints) {
    std::string label;
    // Alternates a character of three bytes with one of two, so a cut that counted bytes would
    // give a different length or split a character.
    for (int i = 0; i < 300; ++i) label += i % 2 ? "ä" : "€";
    std::string source(100, 's');
    // Replaces two of the hundred bytes by one two-byte character, leaving 99 code points, still
    // more than the 80 that are kept.
    source.replace(0, 2, "ü");
    auto session = engine_->session(Intent::write);
    const auto entry = create_pricing_history_snapshot(session, user_, label, "quotes", source);
    session.commit();
    const auto read = stored_entries().back();
    EXPECT_EQ(utf8_length(read.label), 240u);
    // 240 code points are 120 pairs of 3 + 2 bytes, so the first 600 bytes of the label remain.
    EXPECT_EQ(read.label, label.substr(0, 120 * (3 + 2)));
    EXPECT_EQ(utf8_length(read.source), 80u);
    EXPECT_TRUE(is_valid_utf8(read.source));
    // The returned entry carries the shortened label too, so a caller sees what was stored.
    EXPECT_EQ(entry.label, read.label);
}

TEST_P(HistoryWriters, TheCallerGivesTheAreaAndAUsersTextNeverChangesIt) {
    auto session = engine_->session(Intent::write);
    // The customer's name holds the word of an earlier area.
    const auto entry = create_pricing_history_snapshot(
        session, user_, "Vor Kunde bearbeiten: Katalog Parameter AG", "customers");
    const json lists = history_entry_snapshot(session, user_, entry);
    EXPECT_EQ(lists["history_area"], "customers");
    EXPECT_FALSE(lists.contains("parameters"));
    EXPECT_TRUE(lists.contains("customers"));
    // An area that is not known is an error of the caller and throws instead of falling back to
    // "all". The count below stays at one, so the refused calls left no entry.
    EXPECT_THROW(create_pricing_history_snapshot(session, user_, "Vor Offerte erstellen", "foo"),
                 std::invalid_argument);
    EXPECT_THROW(create_pricing_history_snapshot(session, user_, "Vor Offerte erstellen", ""),
                 std::invalid_argument);
    EXPECT_EQ(owner_records_of_history(session).size(), 1u);
}

TEST_P(HistoryWriters, CatalogueAreasMarkTheParameterIndexStale) {
    struct Case {
        const char* area;
        bool marks;
    } cases[] = {{"all", true},       {"catalog", true},    {"parameters", true},
                 {"products", false}, {"customers", false}, {"pdf_settings", false}};
    for (const auto& c : cases) {
        auto session = engine_->session(Intent::write);
        // The index is built anew in every round. Otherwise it would not be fresh to begin with,
        // and a mark left by one case could pass for the result of the next.
        build_parameter_index_cache(session, user_);
        create_pricing_history_snapshot(session, user_, "Vor Test", c.area);
        // Only areas that include the parameters mark the index. The products area does not,
        // although the catalogue holds products as well.
        EXPECT_EQ(stored_parameter_index(user_.id)->fresh, !c.marks) << c.area;
    }
}

TEST_P(HistoryWriters, DocumentEntriesHoldOneDocumentAndItsRelations) {
    auto session = engine_->session(Intent::write);
    const Quote quote = owner_records<Quote>(session, user_.id).front();
    const DeliveryNote note = owner_records<DeliveryNote>(session, user_.id).front();
    const Invoice invoice = owner_records<Invoice>(session, user_.id).front();
    const WorkOrder order = owner_records<WorkOrder>(session, user_.id).front();

    // The document type is given in the singular and stored under its plural area, so "quote"
    // leads to the area and list "quotes". Document entries have version 5 while area entries have
    // version 4.
    auto with_quote =
        create_document_history_snapshot(session, user_, "Vor Offerte löschen", "quote",
                                         {.quote = &quote}, "manual", std::nullopt, true);
    const json& s = with_quote.snapshot;
    EXPECT_EQ(keys_of(s),
              (std::vector<std::string>{"format", "version", "created_at", "history_area",
                                        "history_scope", "document_type", "target_document_id",
                                        "document_relations", "quotes"}));
    EXPECT_EQ(s["version"], 5);
    EXPECT_EQ(s["history_area"], "quotes");
    EXPECT_EQ(s["target_document_id"], quote.id);
    EXPECT_EQ(s["quotes"][0]["number"], "Eigen-Q-1");
    // The relations list the records that point to the quote, grouped by the field that does so.
    // In the fixture the invoice, the work order and the delivery note each refer to this quote.
    EXPECT_EQ(s["document_relations"], json({{"invoice_quote_ids", {invoice.id}},
                                             {"work_order_quote_ids", {order.id}},
                                             {"delivery_note_quote_ids", {note.id}}}));

    // A deleted quote: only its id is known.
    auto by_id = create_document_history_snapshot(session, user_, "Vor Offerte", "quote", {},
                                                  "restore", quote.id, true);
    // There is no row to keep, so the list is empty, but the relations can still be found through
    // the id.
    EXPECT_EQ(by_id.snapshot["quotes"], json::array());
    EXPECT_EQ(by_id.snapshot["document_relations"]["invoice_quote_ids"], json({invoice.id}));

    // With neither document nor id, the target becomes 0 and the relations an empty object; the
    // entry is written all the same.
    auto nothing = create_document_history_snapshot(session, user_, "Vor Offerte", "quote", {},
                                                    "manual", std::nullopt, true);
    EXPECT_EQ(nothing.snapshot["target_document_id"], 0);
    EXPECT_EQ(nothing.snapshot["document_relations"], json::object());

    auto of_note =
        create_document_history_snapshot(session, user_, "Vor Lieferschein", "delivery_note",
                                         {.delivery_note = &note}, "manual", std::nullopt, true);
    // Of the fixture's records, only the invoice refers to a delivery note.
    EXPECT_EQ(of_note.snapshot["document_relations"],
              json({{"invoice_delivery_note_ids", {invoice.id}}}));
    EXPECT_EQ(of_note.snapshot["history_area"], "delivery_notes");
    auto of_invoice = create_document_history_snapshot(session, user_, "Vor Rechnung", "invoice",
                                                       {.invoice = &invoice}, "manual", {}, true);
    // An invoice has no relations to record, so the object is there but empty.
    EXPECT_EQ(of_invoice.snapshot["document_relations"], json::object());
    EXPECT_EQ(keys_of(of_invoice.snapshot["invoices"][0]),
              (std::vector<std::string>{"id", "number", "customer", "title", "created_at",
                                        "quote_id", "delivery_note_id", "customer_id", "status",
                                        "total", "currency", "details"}));

    const auto before = owner_records_of_history(session).size();
    // The type is called "quote"; an unknown one throws and must leave the number of entries as it
    // was.
    EXPECT_THROW(create_document_history_snapshot(session, user_, "Vor X", "offer", {}),
                 std::invalid_argument);
    EXPECT_EQ(owner_records_of_history(session).size(), before);
}

TEST_P(HistoryWriters, PdfSettingsEntriesHoldTheLogoAndFontOnlyWhenAsked) {
    auto session = engine_->session(Intent::write);
    const PdfSettings settings = owner_records<PdfSettings>(session, user_.id).front();
    struct Case {
        bool logo, font;
    } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const auto& c : cases) {
        auto entry = create_pdf_settings_history_snapshot(session, user_, "Vor PDF-Design",
                                                          settings, "manual", c.logo, c.font);
        const json& row = entry.snapshot["pdf_settings"][0];
        EXPECT_EQ(entry.snapshot["history_scope"], "pdf_settings");
        EXPECT_EQ(entry.snapshot["target_pdf_settings_id"], settings.id);
        // Without the flag the keys are missing altogether, not null, so a reader can tell "not
        // recorded" from "no logo". Data and file name of the logo go together. The font key
        // appears on request even though the fixture sets no font.
        EXPECT_EQ(row.contains("logo_data"), c.logo);
        EXPECT_EQ(row.contains("logo_filename"), c.logo);
        EXPECT_EQ(row.contains("custom_font_data"), c.font);
        if (c.logo) {
            EXPECT_EQ(row["logo_data"], "iVBORwAB");
        }
    }
}

ZELMO_BOTH_DIALECTS(HistoryWriters);

// The arrays are compared as a whole, so the order of the lists and the empty places at the end
// count too. The count key has to be one of the area's lists: the catalogue has four and counts
// its parameters.
TEST(HistoryAreas, EachAreaNamesItsListsAndTheListItCounts) {
    struct Case {
        std::string_view key, count_key;
        std::array<std::string_view, 4> lists;
    };
    for (const Case& c :
         {Case{"catalog", "parameters", {"categories", "subcategories", "parameters", "products"}},
          Case{"parameters", "parameters", {"categories", "subcategories", "parameters", ""}},
          Case{"customers", "customers", {"customers", "", "", ""}},
          Case{"work_orders", "work_orders", {"work_orders", "", "", ""}},
          Case{"pdf_settings", "pdf_settings", {"pdf_settings", "", "", ""}}}) {
        const HistoryArea* area = find_history_area(c.key);
        ASSERT_TRUE(area) << c.key;
        EXPECT_EQ(area->count_key, c.count_key) << c.key;
        EXPECT_EQ(area->snapshot_keys, c.lists) << c.key;
    }
    EXPECT_EQ(find_history_area("work_orders")->singular, "Zavovez");
}

// Guessing from the label can be misled by a user's text: the customer name "Katalog AG" turns a
// customer entry into a catalogue one, which is why the writers take the area from their caller.
// Case and leading blanks do not matter. With two document words, the one being created decides,
// so a Rechnung made from a Lieferschein belongs to invoices. "Vor Logo" alone is too short to
// match, and labels without a match give "all".
TEST(HistoryAreas, StoredEntriesWithoutAreaAreReadByTheirLabel) {
    struct Case {
        const char* label;
        const char* area;
    } cases[] = {
        {"Vor Kunde bearbeiten: Katalog AG", "catalog"},
        {"Vor Logo", "all"},
        {"Vor Logo ersetzen", "pdf_settings"},
        {"Vor Offerte erstellen", "quotes"},
        {"Vor Zavovez aus Offerte erstellen: 7", "work_orders"},
        {"  VOR RECHNUNG aus Lieferschein erstellen: ", "invoices"},
        {"Vor Untergruppe verschieben: Rohr", "parameters"},
        {"Vor Mengenstaffeln bearbeiten: Tisch", "products"},
        {"Vor Kunden-Import", "customers"},
        {"", "all"},
        {"Etwas anderes", "all"},
    };
    for (const auto& c : cases) EXPECT_EQ(infer_history_area(c.label), c.area) << c.label;
    EXPECT_EQ(history_source_label("restore"), "Wiederherstellung");
    // A source without a label of its own is shown as it is stored.
    EXPECT_EQ(history_source_label("anders"), "anders");
}

}  // namespace
