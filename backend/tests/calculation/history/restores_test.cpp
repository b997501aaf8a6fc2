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

using namespace zelmo;
using namespace zelmo::calculation;
using namespace zelmo::calculation::testing;
using namespace zelmo::core;
using json = nlohmann::ordered_json;

namespace {

// One owner with a record of every kind (and a second owner who must stay untouched).
class Restores : public CalculationDb {
  protected:
    void SetUp() override {
        CalculationDb::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        fill(user_.id, "Eigen");
        other_ = add_user("other");
        fill(other_.id, "Fremd");
    }

    struct Filled {
        CalculationParameter blech, schraube;
        CalculationProduct tisch;
        Customer kunde;
        Quote quote;
        DeliveryNote note;
        Invoice invoice;
        WorkOrder work_order;
        TextTemplate text;
    };

    Filled fill(RecordId owner, const std::string& tag) {
        Filled f;
        save(CalculationCategory{.owner_id = owner, .name = tag + " Kategorie"});
        save(CalculationCategory{.owner_id = owner, .name = tag + " Alt", .is_active = false});
        save(CalculationSubcategory{
            .owner_id = owner, .category = tag + " Kategorie", .name = "Rohr"});
        CalculationParameter blech;
        blech.owner_id = owner;
        blech.name = tag + " Blech";
        blech.category = tag + " Kategorie";
        blech.parameter_type = "Rohr";
        blech.color = "#285f8f";
        blech.formula_config = clean_formula_config("direct");
        blech.points = {CurvePoint{.x_value = 1.0, .y_value = 34.0, .note = "erster"},
                        CurvePoint{.x_value = 10.0, .y_value = 200.5},
                        CurvePoint{.x_value = 20.0, .y_value = 300.0}};
        f.blech = save(blech);
        CalculationParameter schraube;
        schraube.owner_id = owner;
        schraube.name = tag + " Schraube";
        schraube.color = "#176b4d";
        schraube.formula_config = clean_formula_config("direct");
        schraube.linked_parameter_id = f.blech.id;
        f.schraube = save(schraube);
        CalculationProduct product;
        product.owner_id = owner;
        product.name = tag + " Tisch";
        product.tier_prices = json::array({{{"min_quantity", 1.0}, {"unit_price", 12.5}}});
        product.parameter_links = {
            CalculationProductParameter{.parameter_id = f.blech.id, .quantity_factor = 2.5}};
        f.tisch = save(product);
        f.kunde = save(Customer{.owner_id = owner, .name = tag + " Kunde AG", .email = "a@b.ch"});
        f.quote = save(Quote{.owner_id = owner,
                             .customer_id = f.kunde.id,
                             .number = tag + "-Q-1",
                             .items = json::array({{{"name", "Blech"}, {"total", 68.0}}}),
                             .total = 68.0,
                             .details = {{"subject", "Dach"}}});
        f.note =
            save(DeliveryNote{.owner_id = owner, .quote_id = f.quote.id, .number = tag + "-L-1"});
        f.invoice = save(Invoice{.owner_id = owner,
                                 .quote_id = f.quote.id,
                                 .delivery_note_id = f.note.id,
                                 .customer_id = f.kunde.id,
                                 .number = tag + "-R-1"});
        f.work_order = save(WorkOrder{.owner_id = owner,
                                      .quote_id = f.quote.id,
                                      .customer_id = f.kunde.id,
                                      .number = tag + "-A-1"});
        save(DocumentPreset{.owner_id = owner,
                            .name = tag + " Vorlage",
                            .options = merged_document_options({{"payment_terms", "10 Tage"}})});
        f.text = save(TextTemplate{.owner_id = owner, .name = tag + " Text", .body = "Gruss"});
        PdfSettings settings;
        settings.owner_id = owner;
        settings.logo_data = std::string("\x89PNG\0\x01", 6);
        settings.logo_filename = "logo.png";
        settings.quote_template_id = f.text.id;
        save(settings);
        if (owner == user_.id) mine_ = f;
        return f;
    }

    // The lists of the owner's current state (the head's time left out).
    json state(RecordId owner = 0) {
        auto session = engine_->session();
        User user = user_;
        if (owner) user.id = owner;
        json payload = pricing_snapshot_payload(session, user, HISTORY_AREA_ALL);
        payload.erase("created_at");
        return payload;
    }

    json lists_of(json snapshot) {
        for (const char* key : {"created_at", "history_area", "history_scope"}) snapshot.erase(key);
        return snapshot;
    }

    PricingHistory write_entry(std::string_view label, std::string_view area) {
        auto session = engine_->session(Intent::write);
        auto entry = create_pricing_history_snapshot(session, user_, label, area);
        session.commit();
        return entry;
    }

    // What the history route does: the reverse entry, then the restore, one commit.
    PricingHistory restore(const PricingHistory& written, std::optional<std::string> area = {}) {
        auto session = engine_->session(Intent::write);
        PricingHistory entry = written;
        entry.snapshot = history_entry_snapshot(session, user_, written);
        const std::string stored = entry.snapshot.value("history_area", "");
        const std::string used = area ? *area : stored;
        const std::string target = history_target_label(entry);
        if (const HistoryArea* found = find_history_area(used)) {
            restore_history_entry_area(session, user_, written, *found, target);
        } else {
            create_full_reverse_history_snapshot(session, user_, target);
            restore_pricing_snapshot(session, user_, entry.snapshot);
        }
        session.commit();
        return newest_entry();
    }

    // An entry, then the change after it, each committed.
    PricingHistory entry_before(const std::string& area,
                                const std::function<void(DbSession&)>& change) {
        const auto entry = write_entry("Vor Stand", area);
        auto session = engine_->session(Intent::write);
        change(session);
        session.commit();
        return entry;
    }

    PricingHistory newest_entry() {
        auto session = engine_->session();
        auto entries = find_records<PricingHistory>(session, "owner_id = :o ORDER BY id DESC",
                                                    {{"o", user_.id}});
        // With the lists it stands for, as the restore routes read it.
        entries.front().snapshot = history_entry_snapshot(session, user_, entries.front());
        return entries.front();
    }

    PricingHistory newest_entry_of(const User& user) {
        auto session = engine_->session();
        return find_records<PricingHistory>(session, "owner_id = :o ORDER BY id DESC LIMIT 1",
                                            {{"o", user.id}})
            .front();
    }

    std::size_t entry_count() {
        auto session = engine_->session();
        return find_records<PricingHistory>(session, "owner_id = :o", {{"o", user_.id}}).size();
    }

    // Changes across every list, none of which a snapshot holds.
    void change_everything() {
        auto session = engine_->session(Intent::write);
        auto blech = *find_record<CalculationParameter>(session, mine_.blech.id);
        blech.name = "Blech neu";
        blech.points.resize(1);
        save_record(session, blech);
        delete_record<CalculationProduct>(session, mine_.tisch.id);
        CalculationProduct stuhl;
        stuhl.owner_id = user_.id;
        stuhl.name = "Stuhl";
        save_record(session, stuhl);
        auto kunde = *find_record<Customer>(session, mine_.kunde.id);
        kunde.name = "Umbenannt GmbH";
        save_record(session, kunde);
        delete_record<Quote>(session, mine_.quote.id);
        auto settings =
            find_records<PdfSettings>(session, "owner_id = :o", {{"o", user_.id}}).front();
        settings.logo_data.clear();
        settings.body_size = 9.0;
        save_record(session, settings);
        session.commit();
    }

    User other_;
    Filled mine_;
};

TEST_P(Restores, WholeRestoreAndItsReverseEntryGiveBackEachStateExactly) {
    const json before = state();
    const json other_before = state(other_.id);
    const auto entry = write_entry("Vor Test", HISTORY_AREA_ALL);
    change_everything();
    const json changed = state();
    ASSERT_NE(changed, before);

    const auto reverse = restore(entry);
    EXPECT_EQ(state(), before);
    EXPECT_EQ(reverse.source, "restore");
    EXPECT_EQ(reverse.label, "Vor Zurücksetzen auf " + history_target_label(entry));
    EXPECT_EQ(reverse.snapshot["history_area"], "all");
    EXPECT_EQ(lists_of(reverse.snapshot), lists_of(changed));

    restore(reverse);
    EXPECT_EQ(state(), changed);
    EXPECT_EQ(state(other_.id), other_before);
}

TEST_P(Restores, RestoredIdsAreNeverDrawnAgain) {
    auto session = engine_->session(Intent::write);
    restore_pricing_snapshot(
        session, user_,
        {{"format", std::string(SNAPSHOT_FORMAT)},
         {"customers", json::array({{{"id", 900}, {"name", "Hoch AG"}}})},
         {"parameters",
          json::array({{{"id", 800}, {"name", "Hoch"}, {"points", json::array()}}})}});
    Customer customer;
    customer.owner_id = user_.id;
    save_record(session, customer);
    EXPECT_GT(customer.id, 900);
    CalculationParameter parameter;
    parameter.owner_id = user_.id;
    parameter.color = "#176b4d";
    save_record(session, parameter);
    EXPECT_GT(parameter.id, 800);
    session.commit();
}

// Rows that leave fields out restore with the fallbacks of their kind, every list read
// the same way: a parameter takes the first colour, an article its links that name one.
TEST_P(Restores, SparseRowsRestoreWithTheFallbacksOfTheirKind) {
    auto session = engine_->session(Intent::write);
    const json links = json::array(
        {{{"id", 803}, {"parameter_id", 801}}, {{"id", 804}}, {{"id", 805}, {"parameter_id", 0}}});
    restore_pricing_snapshot(
        session, user_,
        {{"format", std::string(SNAPSHOT_FORMAT)},
         {"customers", json::array({{{"id", 901}}})},
         {"quotes", json::array({{{"id", 902}, {"customer_id", 901}}})},
         {"invoices", json::array({{{"id", 903}, {"quote_id", 902}, {"currency", ""}}})},
         {"text_templates", json::array({{{"id", 904}, {"is_active", false}}})},
         {"parameters", json::array({{{"id", 801}, {"color", "kein"}}})},
         {"products", json::array({{{"id", 802}, {"parameter_links", links}}})}});
    const auto customer = find_record<Customer>(session, 901);
    const auto quote = find_record<Quote>(session, 902);
    const auto invoice = find_record<Invoice>(session, 903);
    const auto text = find_record<TextTemplate>(session, 904);
    const auto parameter = find_record<CalculationParameter>(session, 801);
    const auto product = find_record<CalculationProduct>(session, 802);
    ASSERT_TRUE(customer && quote && invoice && text && parameter && product);
    EXPECT_EQ(customer->owner_id, user_.id);
    EXPECT_EQ(customer->name, "Kunde");
    EXPECT_EQ(quote->number, "OFF");
    EXPECT_EQ(quote->title, "Offerte");
    EXPECT_EQ(quote->customer_id, 901);
    EXPECT_EQ(invoice->number, "RE");
    EXPECT_EQ(invoice->currency, "CHF");
    EXPECT_EQ(invoice->quote_id, 902);
    EXPECT_EQ(text->name, "Textvorlage");
    EXPECT_FALSE(text->is_active);
    EXPECT_EQ(parameter->color, PARAMETER_COLORS[0]);
    EXPECT_EQ(parameter->name, "Parameter");
    EXPECT_EQ(product->name, "Artikel");
    ASSERT_EQ(product->parameter_links.size(), 1u);
    EXPECT_EQ(product->parameter_links[0].id, 803);
    EXPECT_EQ(product->parameter_links[0].parameter_id, 801);
    EXPECT_EQ(product->parameter_links[0].quantity_factor, 1.0);
}

// A scoped restore of a stored record gives it the creation time of the entry's row.
TEST_P(Restores, AScopedRestoreOfAStoredRecordTakesTheCreationTimeOfTheEntry) {
    auto session = engine_->session(Intent::write);
    const std::string time = "2020-01-02T03:04:05";
    json parameter = snapshot_row(mine_.blech);
    parameter["created_at"] = time;
    restore_parameter_snapshot(session, user_, {{"parameters", json::array({parameter})}});
    auto settings = [&] {
        return find_records<PdfSettings>(session, "owner_id = :o", {{"o", user_.id}}).front();
    };
    json row = snapshot_row(settings());
    row["created_at"] = time;
    restore_pdf_settings_history_snapshot(session, user_, {{"pdf_settings", json::array({row})}});
    const auto restored = find_record<CalculationParameter>(session, mine_.blech.id);
    EXPECT_EQ(snapshot_record_time(restored->created_at), time);
    EXPECT_EQ(snapshot_record_time(settings().created_at), time);
}

// A category-assignment restore gives a stored category the row's name and state; a
// subcategory that is gone comes back under its id. Neither takes the row's creation time.
TEST_P(Restores, ACategoryAssignmentRestoreTakesTheNamesAndStateOfItsRows) {
    auto session = engine_->session(Intent::write);
    const auto category =
        find_records<CalculationCategory>(session, "owner_id = :o ORDER BY id", {{"o", user_.id}})
            .front();
    restore_category_assignment_snapshot(
        session, user_,
        {{"categories", json::array({{{"id", category.id},
                                      {"name", "Neu"},
                                      {"is_active", false},
                                      {"created_at", "2020-01-02T03:04:05"}}})},
         {"subcategories", json::array({{{"id", 950},
                                         {"category", "Neu"},
                                         {"name", "Rohr"},
                                         {"created_at", "2020-01-02T03:04:05"}}})}});
    const auto restored = find_record<CalculationCategory>(session, category.id);
    EXPECT_EQ(restored->name, "Neu");
    EXPECT_FALSE(restored->is_active);
    EXPECT_EQ(restored->created_at, category.created_at);
    const auto made = find_record<CalculationSubcategory>(session, 950);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->owner_id, user_.id);
    EXPECT_EQ(made->category, "Neu");
    EXPECT_EQ(made->name, "Rohr");
    EXPECT_NE(snapshot_record_time(made->created_at), "2020-01-02T03:04:05");
}

TEST_P(Restores, AnAreaRestoreAndItsReverseEntryStayInTheArea) {
    struct Case {
        std::string area;
        std::string reverse_label;
    };
    for (const Case& c : {Case{"products", "Vor Artikel zurücksetzen auf "},
                          Case{"parameters", "Vor Parameter zurücksetzen auf "},
                          Case{"customers", "Vor Kunden zurücksetzen auf "},
                          Case{"work_orders", "Vor Aufträge zurücksetzen auf "},
                          Case{"catalog", "Vor Katalog zurücksetzen auf "}}) {
        SCOPED_TRACE(c.area);
        const json before = state();
        const auto entry = write_entry("Vor Stand", c.area);
        {
            auto session = engine_->session(Intent::write);
            for (auto& product :
                 find_records<CalculationProduct>(session, "owner_id = :o", {{"o", user_.id}})) {
                product.description = "geändert " + c.area;
                save_record(session, product);
            }
            for (auto& parameter :
                 find_records<CalculationParameter>(session, "owner_id = :o", {{"o", user_.id}})) {
                parameter.unit_label = "Stk " + c.area;
                save_record(session, parameter);
            }
            for (auto& customer :
                 find_records<Customer>(session, "owner_id = :o", {{"o", user_.id}})) {
                customer.phone = "044 " + c.area;
                save_record(session, customer);
            }
            for (auto& w : find_records<WorkOrder>(session, "owner_id = :o", {{"o", user_.id}})) {
                w.status = "Erledigt " + c.area;
                save_record(session, w);
            }
            session.commit();
        }
        const json changed = state();
        const auto reverse = restore(entry);
        EXPECT_EQ(reverse.snapshot["history_area"], c.area);
        EXPECT_EQ(reverse.source, "restore");
        EXPECT_EQ(reverse.label, c.reverse_label + history_target_label(entry));
        const json restored = state();
        const HistoryArea* area = find_history_area(c.area);
        for (const auto key : SNAPSHOT_LISTS) {
            const bool in_area = std::find(area->snapshot_keys.begin(), area->snapshot_keys.end(),
                                           key) != area->snapshot_keys.end();
            EXPECT_EQ(restored[std::string(key)],
                      in_area ? before[std::string(key)] : changed[std::string(key)])
                << key;
        }
        restore(reverse);
        EXPECT_EQ(state(), changed);
    }
}

// Versions kept per version table: what a restore wrote.
std::map<std::string, std::int64_t> versions_in(DbSession& session) {
    std::map<std::string, std::int64_t> counts;
    for (const auto& table : record_version_tables())
        if (table.ends_with("_versions"))
            counts[table] =
                session.query_one("SELECT COUNT(*) FROM " + session.engine().table(table))
                    ->integer(0)
                    .value_or(0);
    return counts;
}

std::map<std::string, std::int64_t> version_counts(Engine& engine) {
    auto session = engine.session();
    return versions_in(session);
}

// A restore writes only the records that differ from the entry's state, and with
// them the records that link to one it writes anew.
TEST_P(Restores, ARestoreWritesOnlyTheRecordsThatDiffer) {
    struct Case {
        std::string name;
        std::function<void(DbSession&)> change;
        std::string area;
        std::map<std::string, std::int64_t> versions;  // added by the restore
    };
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
             Quote added{.owner_id = user_.id, .number = "Eigen-Q-2"};
             save_record(session, added);
         },
         "quotes",
         {{quotes, 1}}},
        {"nothing changed", [](DbSession&) {}, "quotes", {}},
        {"a quote changed: its documents are written with it",
         [&](DbSession& session) {
             auto quote = *find_record<Quote>(session, mine_.quote.id);
             quote.total = 99.0;
             save_record(session, quote);
         },
         "quotes",
         {{quotes, 1}, {invoices, 1}, {notes, 1}, {orders, 1}}},
        {"a curve point changed: its articles are written with it",
         [&](DbSession& session) {
             auto blech = *find_record<CalculationParameter>(session, mine_.blech.id);
             blech.points.back().y_value = 301.0;
             save_record(session, blech);
         },
         "parameters",
         // The points go and come back under new ids.
         {{parameters, 1}, {points, 6}, {products, 1}, {links, 1}}},
        {"a parameter changed that no article links",
         [&](DbSession& session) {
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
        const json before = state();
        const auto entry = entry_before(c.area, c.change);
        const auto counts = version_counts(*engine_);
        restore(entry);
        EXPECT_EQ(state(), before);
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
        bool invoice_keeps_its_quote = true;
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
    auto point_documents = [&](DbSession& session, std::optional<RecordId> quote) {
        auto invoice = *find_record<Invoice>(session, mine_.invoice.id);
        invoice.quote_id = quote;
        save_record(session, invoice);
        auto note = *find_record<DeliveryNote>(session, mine_.note.id);
        note.quote_id = quote;
        save_record(session, note);
    };
    const std::vector<Case> cases{
        {"a quote saved again as it was: new tokens, same values", "quotes",
         [&](DbSession& session) {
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
            lists.erase("created_at");
            return lists;
        };
        // The restore of the entry's whole lists, rolled back.
        json whole_lists;
        std::map<std::string, std::int64_t> whole_versions;
        {
            auto session = engine_->session(Intent::write);
            const auto counts = versions_in(session);
            const json snapshot = history_entry_snapshot(session, user_, entry);
            create_reverse_history_snapshot(session, user_, snapshot, c.area, "x");
            restore_pricing_snapshot_area(session, user_, snapshot, c.area);
            whole_lists = lists_in(session);
            whole_versions = added_versions(counts, versions_in(session));
            session.rollback();
        }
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
        EXPECT_EQ(written, whole_versions);
        if (c.versions) {
            EXPECT_EQ(written, *c.versions);
        }
        // The invoice names the entry's quote again, or none.
        if (c.area == "quotes") {
            EXPECT_EQ(restored["invoices"][0]["quote_id"],
                      c.invoice_keeps_its_quote ? before["invoices"][0]["quote_id"] : json());
        }
    }
}

// Versions and change numbers kept for an owner, per table.
std::map<std::string, std::int64_t> owner_version_counts(Engine& engine, RecordId owner) {
    auto session = engine.session();
    std::map<std::string, std::int64_t> counts;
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

TEST_P(Restores, ADeletedOwnerTakesItsVersionsAlongAndLeavesOthersAlone) {
    auto change_all = [&](const User& user, const std::string& label) {
        auto session = engine_->session(Intent::write);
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
    for (const auto& [table, count] : owner_version_counts(*engine_, user_.id))
        if (table == std::string(record_table<Quote>().name) + "_versions" ||
            table == std::string(record_table<CalculationParameter>().name) + "_versions") {
            ASSERT_GT(count, 0) << table;
        }
    {
        auto session = engine_->session(Intent::write);
        session.execute(
            "DELETE FROM " + engine_->table(record_table<User>().name) + " WHERE id = :id",
            {{"id", user_.id}});
        session.commit();
    }
    for (const auto& [table, count] : owner_version_counts(*engine_, user_.id))
        EXPECT_EQ(count, 0) << table;
    EXPECT_EQ(owner_version_counts(*engine_, other_.id), others_counts);
    auto session = engine_->session();
    EXPECT_EQ(history_entry_snapshot(session, other_, newest_entry_of(other_)), others_entry);
}

TEST_P(Restores, ParameterAreaRestoreRepointsArticleLinksByIdentity) {
    const auto entry = write_entry("Vor Stand", "parameters");
    {
        // The parameter disappears and comes back under another id with the same names.
        auto session = engine_->session(Intent::write);
        auto tisch = *find_record<CalculationProduct>(session, mine_.tisch.id);
        delete_record<CalculationParameter>(session, mine_.blech.id);
        CalculationParameter again = mine_.blech;
        again.id = 0;
        again.points.clear();
        save_record(session, again);
        tisch.parameter_links = {
            CalculationProductParameter{.owner_id = user_.id, .parameter_id = again.id}};
        save_record(session, tisch);
        CalculationProduct lose;
        lose.owner_id = user_.id;
        lose.name = "Lose";
        lose.parameter_links = {
            CalculationProductParameter{.owner_id = user_.id, .parameter_id = mine_.schraube.id}};
        save_record(session, lose);
        delete_record<CalculationParameter>(session, mine_.schraube.id);
        session.commit();
    }
    restore(entry);
    auto session = engine_->session();
    const auto tisch = *find_record<CalculationProduct>(session, mine_.tisch.id);
    ASSERT_EQ(tisch.parameter_links.size(), 1u);
    EXPECT_EQ(tisch.parameter_links[0].parameter_id, mine_.blech.id);
    const auto blech = *find_record<CalculationParameter>(session, mine_.blech.id);
    EXPECT_EQ(blech.points.size(), 3u);
    // Both databases delete a link with its parameter: the article made after the entry
    // is gone with the area's state, and nothing links to the deleted parameter.
    const auto lose =
        find_records<CalculationProduct>(session, "owner_id = :o AND name_index = :n",
                                         {{"o", user_.id}, {"n", std::string("lose")}});
    for (const auto& article : lose) EXPECT_TRUE(article.parameter_links.empty());
}

// Entries of older programs name a link's parameter by its id alone. The link then finds
// its parameter by the identity (name, category, type) of the reference row of that id:
// the entry's own row, else the current parameter's. Two parameters that differ only in
// their type tell whether the reference rows carry the type.
TEST_P(Restores, LinksWithoutNamesFindTheirParameterByTheTypeOfTheReferenceRow) {
    struct Case {
        std::string area;
        std::string type;  // of the parameter the link is meant for
    };
    const std::vector<Case> cases{
        // The entry's parameters are its reference rows; the link goes to the current twin.
        {"products", "Material"},
        {"products", "Arbeitszeit"},
        // The link names a current parameter; it goes to the entry's twin of it.
        {"catalog", "Material"},
        {"catalog", "Arbeitszeit"},
    };
    RecordId entry_ids = 900000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.area + " " + c.type);
        const std::string name = "Papier " + std::to_string(entry_ids);
        const auto material = add_parameter(name, "Material", "Druck");
        const auto arbeitszeit = add_parameter(name, "Arbeitszeit", "Druck");
        const RecordId entry_material = ++entry_ids, entry_arbeitszeit = ++entry_ids;
        auto row = [&](RecordId id, const std::string& type) {
            return json{{"id", id}, {"name", name}, {"category", "Druck"}, {"type", type}};
        };
        const bool by_entry = c.area == "products";
        const RecordId linked = c.type == "Material"
                                    ? (by_entry ? entry_material : material.id)
                                    : (by_entry ? entry_arbeitszeit : arbeitszeit.id);
        const RecordId expected = c.type == "Material"
                                      ? (by_entry ? material.id : entry_material)
                                      : (by_entry ? arbeitszeit.id : entry_arbeitszeit);
        PricingHistory entry;
        entry.owner_id = user_.id;
        entry.label = "Vor Katalog-Import";
        entry.snapshot = {
            {"format", SNAPSHOT_FORMAT},
            {"version", 4},
            {"created_at", "2025-03-01T10:15:30Z"},
            {"history_area", c.area},
            {"parameters",
             json::array({row(entry_material, "Material"), row(entry_arbeitszeit, "Arbeitszeit")})},
            {"products",
             json::array({{{"id", ++entry_ids},
                           {"name", "Flyer"},
                           {"parameter_links", json::array({{{"id", ++entry_ids},
                                                             {"parameter_id", linked},
                                                             {"quantity_factor", 2.0}}})}}})}};
        entry = save(entry);
        restore(entry);
        auto session = engine_->session();
        const auto flyer = find_record<CalculationProduct>(session, entry_ids - 1);
        ASSERT_TRUE(flyer);
        ASSERT_EQ(flyer->parameter_links.size(), 1u);
        EXPECT_EQ(flyer->parameter_links[0].parameter_id, expected);
        EXPECT_EQ(flyer->parameter_links[0].quantity_factor, 2.0);
    }
}

TEST_P(Restores, CustomerAreaRestoreRepointsDocumentsByNameAndEmail) {
    restore(entry_before("customers", [&](DbSession& session) {
        // The customer disappears and comes back under another id with the same name and
        // e-mail; the quote links to the new one.
        auto quote = *find_record<Quote>(session, mine_.quote.id);
        delete_record<Customer>(session, mine_.kunde.id);
        Customer again = mine_.kunde;
        again.id = 0;
        save_record(session, again);
        quote.customer_id = again.id;
        save_record(session, quote);
        // One of the same name with another e-mail is another customer: the work order that
        // links to it loses the link when the restore removes it.
        Customer twin = mine_.kunde;
        twin.id = 0;
        twin.email = "andere@b.ch";
        save_record(session, twin);
        auto order = *find_record<WorkOrder>(session, mine_.work_order.id);
        order.customer_id = twin.id;
        save_record(session, order);
    }));
    auto session = engine_->session();
    EXPECT_EQ(find_record<Quote>(session, mine_.quote.id)->customer_id, mine_.kunde.id);
    EXPECT_EQ(find_record<WorkOrder>(session, mine_.work_order.id)->customer_id, std::nullopt);
}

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

// The ids the stored history names, of every owner: the rows of full copies (an article's
// links too), the targets of scoped entries and the documents their relations name.
TEST_P(Restores, TheHistoryNamesItsHighestIdOfEachTable) {
    auto session = engine_->session(Intent::write);
    auto entry_of = [&](const User& owner, json snapshot) {
        PricingHistory entry = new_history_entry(owner, "Alt", "manual");
        entry.snapshot = std::move(snapshot);
        save_record(session, entry);
    };
    entry_of(user_,
             {{"customers", json::array({{{"id", 900}}, {{"id", 12}}})},
              {"products",
               json::array({{{"id", 40},
                             {"parameter_links", json::array({{{"id", 77}}, {{"id", true}}})}}})}});
    entry_of(other_, {{"history_scope", "document"},
                      {"document_type", "invoice"},
                      {"target_document_id", 444},
                      {"invoices", json::array()}});
    entry_of(
        user_,
        {{"history_scope", "document"},
         {"document_type", "quote"},
         {"target_document_id", 5},
         {"document_relations",
          {{"invoice_quote_ids", json::array({555})}, {"work_order_quote_ids", json::array({66})}}},
         {"quotes", json::array({{{"id", 5}}})}});
    entry_of(user_, {{"history_scope", "category_assignment"},
                     {"target_parameter_ids", json::array({321})},
                     {"target_category_ids", json::array({12, 13})},
                     {"target_subcategory_ids", json::array({"x", 8})}});
    entry_of(user_, {{"history_scope", "pdf_settings"}, {"target_pdf_settings_id", 3}});
    EXPECT_EQ(highest_history_ids(session), (std::map<std::string, std::int64_t>{
                                                {"zavovez_calculation_categories", 13},
                                                {"zavovez_calculation_parameters", 321},
                                                {"zavovez_calculation_product_parameters", 77},
                                                {"zavovez_calculation_products", 40},
                                                {"zavovez_calculation_subcategories", 8},
                                                {"zavovez_customers", 900},
                                                {"zavovez_invoices", 555},
                                                {"zavovez_pdf_settings", 3},
                                                {"zavovez_quotes", 5},
                                                {"zavovez_work_orders", 66},
                                            }));
}

TEST_P(Restores, PdfSettingsEntryWithoutLogoLeavesTheLogoAsItIs) {
    PricingHistory entry;
    {
        auto session = engine_->session(Intent::write);
        auto settings =
            find_records<PdfSettings>(session, "owner_id = :o", {{"o", user_.id}}).front();
        entry = create_pdf_settings_history_snapshot(session, user_, "Vor PDF-Layout", settings);
        settings.body_size = 8.0;
        settings.logo_data = "neues logo";
        save_record(session, settings);
        session.commit();
    }
    const auto reverse = restore(entry);
    auto session = engine_->session();
    const auto settings =
        find_records<PdfSettings>(session, "owner_id = :o", {{"o", user_.id}}).front();
    EXPECT_EQ(settings.body_size, 11.0);
    EXPECT_EQ(settings.logo_data, "neues logo");
    EXPECT_EQ(reverse.label, "Vor PDF-Layout zurücksetzen auf " + history_target_label(entry));
    EXPECT_FALSE(reverse.snapshot["pdf_settings"][0].contains("logo_data"));
}

TEST_P(Restores, ParameterScopesRestoreOnlyTheirParameter) {
    PricingHistory edit, created;
    RecordId new_id = 0;
    {
        auto session = engine_->session(Intent::write);
        edit = create_parameter_history_snapshot(session, user_, "Vor Parameter bearbeiten",
                                                 mine_.blech);
        auto blech = *find_record<CalculationParameter>(session, mine_.blech.id);
        blech.points = {CurvePoint{.x_value = 5.0, .y_value = 5.0}};
        blech.category = "Neu";
        save_record(session, blech);
        CalculationParameter fresh;
        fresh.owner_id = user_.id;
        fresh.name = "Frisch";
        fresh.color = "#176b4d";
        fresh.formula_config = clean_formula_config("direct");
        save_record(session, fresh);
        new_id = fresh.id;
        created = create_parameter_creation_history_snapshot(session, user_,
                                                             "Vor Parameter erstellen", new_id);
        session.commit();
    }
    const json before_restore = state();
    const auto reverse = restore(edit, "catalog");  // a scope wins over the area
    {
        auto session = engine_->session();
        const auto blech = *find_record<CalculationParameter>(session, mine_.blech.id);
        EXPECT_EQ(blech.category, "Eigen Kategorie");
        ASSERT_EQ(blech.points.size(), 3u);
        EXPECT_EQ(find_record<CalculationParameter>(session, new_id)->is_active, true);
    }
    EXPECT_EQ(reverse.snapshot["history_area"], "catalog");
    json after = state();
    after["parameters"] = before_restore["parameters"];
    // The links name their parameter's current category.
    after["products"][0]["parameter_links"][0]["parameter_category"] = "Neu";
    EXPECT_EQ(after.dump(1), before_restore.dump(1));  // nothing outside the parameter changed

    const auto creation_reverse = restore(created);
    auto session = engine_->session();
    EXPECT_FALSE(find_record<CalculationParameter>(session, new_id)->is_active);
    EXPECT_EQ(creation_reverse.label.rfind("Vor Parameter zurücksetzen auf ", 0), 0u);
    EXPECT_EQ(creation_reverse.snapshot["history_scope"], "parameter");
}

TEST_P(Restores, RefusedEntriesChangeNothing) {
    const json before = state();
    struct Case {
        json snapshot;
        std::string area;
        std::string message;
    };
    const std::vector<Case> cases{
        {json::object(), "", "History-Snapshot passt nicht zu Zelmo Zavovez."},
        {{{"format", "fremd"}, {"customers", json::array()}},
         "",
         "History-Snapshot passt nicht zu Zelmo Zavovez."},
        {{{"format", std::string(SNAPSHOT_FORMAT)}}, "foo", "Unbekannter Verlaufsbereich."},
        {{{"format", std::string(SNAPSHOT_FORMAT)}, {"quotes", json::array()}},
         "customers",
         "Dieser ältere Stand enthält keine Daten für den Bereich „Kunden“."},
        {{{"history_scope", "document"}, {"document_type", "brief"}},
         "quotes",
         "Dieser Verlaufseintrag enthält keine gültige Dokumentart."},
        {{{"history_scope", "document"}, {"document_type", "quote"}, {"target_document_id", "x"}},
         "quotes",
         "Dieser Verlaufseintrag enthält keine gültige Dokument-ID."},
        {{{"history_scope", "pdf_settings"}, {"pdf_settings", json::array()}},
         "pdf_settings",
         "Dieser Verlaufseintrag enthält keine PDF-Einstellungen."},
        {{{"history_scope", "parameter"}, {"parameters", json::array({1})}},
         "parameters",
         "Dieser ältere Stand enthält keinen Parameter."},
        {{{"history_scope", "parameter"}, {"parameters", json::array({{{"id", 0}}})}},
         "parameters",
         "Dieser ältere Stand enthält keine gültige Parameter-ID."},
        {{{"history_scope", "parameter_create"}},
         "parameters",
         "Dieser ältere Stand enthält keine gültige Parameter-ID."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto session = engine_->session(Intent::write);
        try {
            if (c.area.empty())
                restore_pricing_snapshot(session, user_, c.snapshot);
            else
                restore_pricing_snapshot_area(session, user_, c.snapshot, c.area);
            ADD_FAILURE() << "not refused";
        } catch (const RestoreError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        EXPECT_FALSE(session.has_written() && session.dialect() == Dialect::sqlite);
        session.rollback();
    }
    EXPECT_EQ(state(), before);
}

// A parameter restore that has to make its category and subcategory again (the ones of
// that name are inactive now): its undo removes what it made, and the undo of the undo
// makes them again under the same ids, so each undo gives back exactly the state before.
TEST_P(Restores, TheUndoOfAParameterRestoreGivesBackItsCategoriesExactly) {
    PricingHistory edit;
    {
        auto session = engine_->session(Intent::write);
        edit = create_parameter_history_snapshot(session, user_, "Vor Parameter bearbeiten",
                                                 mine_.blech);
        auto blech = *find_record<CalculationParameter>(session, mine_.blech.id);
        blech.category = "Neu";
        blech.parameter_type = "Platte";
        save_record(session, blech);
        ensure_subcategory_record(session, user_, "Neu", "Platte");
        for (auto category :
             find_records<CalculationCategory>(session, "owner_id = :o", {{"o", user_.id}}))
            if (category.name == "Eigen Kategorie") {
                category.is_active = false;
                save_record(session, category);
            }
        for (auto subcategory :
             find_records<CalculationSubcategory>(session, "owner_id = :o", {{"o", user_.id}}))
            if (subcategory.category == "Eigen Kategorie") {
                subcategory.is_active = false;
                save_record(session, subcategory);
            }
        session.commit();
    }
    const json before = state();
    const auto reverse = restore(edit);
    const json restored = state();
    EXPECT_EQ(restored["categories"].size(), before["categories"].size() + 1);
    EXPECT_EQ(restored["subcategories"].size(), before["subcategories"].size() + 1);
    const auto undo_reverse = restore(reverse);
    EXPECT_EQ(state(), before);
    restore(undo_reverse);
    EXPECT_EQ(state(), restored);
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

// The reverse entry of a customers restore holds the lists that point at customers as well.
// Restored under another area (here the invoices) it restores those lists too, and the
// reverse entry of that restore holds all of them: its undo gives back the state before.
TEST_P(Restores, TheUndoOfAReverseEntryRestoredUnderAnotherAreaIsExact) {
    const auto entry = entry_before("customers", [&](DbSession& session) {
        auto kunde = *find_record<Customer>(session, mine_.kunde.id);
        kunde.name = "Umbenannt GmbH";
        save_record(session, kunde);
    });
    const auto customers_reverse = restore(entry);
    ASSERT_FALSE(entry_dependent_lists(customers_reverse.snapshot).empty());
    save(Quote{.owner_id = user_.id, .number = "Eigen-Q-9", .details = {{"subject", "Neu"}}});
    const json before = state();
    const auto reverse = restore(customers_reverse, "invoices");
    EXPECT_NE(state()["quotes"], before["quotes"]);  // the new quote went with the quotes list
    EXPECT_EQ(reverse.snapshot["history_area"], "invoices");
    EXPECT_EQ(entry_dependent_lists(reverse.snapshot),
              (std::vector<std::string>{"quotes", "delivery_notes", "work_orders"}));
    restore(reverse);
    EXPECT_EQ(state(), before);
}

ZELMO_BOTH_DIALECTS(Restores);

}  // namespace
