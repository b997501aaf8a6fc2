/*
 * Fills a database with the same kinds of records for two owners and gives the tests short ways to
 * write history entries, restore them and read the result back as JSON. SetUp runs fill for the
 * first owner, whose records stay in mine_, and then for the second, who serves as a control. The
 * helpers open their own sessions and commit what they write, so a test works on committed data
 * between two calls. A typical round is write_entry or entry_before, a change, restore, and then
 * state compared with an earlier state.
 */
#pragma once

// One owner with a record of every kind beside a second owner, the ground of the restore tests.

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

namespace zelmo::calculation::testing::restores_fixture {

using namespace zelmo;
using namespace zelmo::calculation;
using namespace zelmo::calculation::testing;
using namespace zelmo::core;
using json = nlohmann::ordered_json;

// One owner with a record of every kind (and a second owner who must stay untouched).
class Restores : public CalculationDb {
  protected:
    void SetUp() override {
        CalculationDb::SetUp();
        // A fatal failure or a skip in the base set-up merely returns from that function, so it
        // has to be asked for here before anything is saved.
        if (HasFatalFailure() || IsSkipped()) return;
        fill(user_.id, "Eigen");
        other_ = add_user("other");
        fill(other_.id, "Fremd");
    }

    // The records as save returned them, with the ids the tests look up. They are not refreshed:
    // after a change in the database their fields still show the filled state.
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

    // The order follows the references: a record is saved before those that name its id, so the
    // parameter comes before the article and the quote before the note and the invoice. The tag
    // keeps the owners apart, as in "Eigen-Q-1" and "Fremd-Q-1".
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
        // The length is given because the bytes contain a zero: built from the bare literal, the
        // string would stop after four bytes instead of holding six.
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
        // An owner of 0 stands for the first owner. For another one just the id is replaced in a
        // copy of user_.
        User user = user_;
        if (owner) user.id = owner;
        json payload = pricing_snapshot_payload(session, user, HISTORY_AREA_ALL);
        // Two payloads of the same data taken at different moments would differ in this field and
        // fail to compare equal.
        payload.erase("created_at");
        return payload;
    }

    json lists_of(json snapshot) {
        // These keys describe the snapshot and not the records in it. Erasing an absent key does
        // nothing, so a payload from state() can be passed as well.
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
        // The local copy gets the full lists for choosing the area and building the label; the
        // restore itself is given the entry as written.
        entry.snapshot = history_entry_snapshot(session, user_, written);
        const std::string stored = entry.snapshot.value("history_area", "");
        const std::string used = area ? *area : stored;
        const std::string target = history_target_label(entry);
        // A name that find_history_area does not know leads to the whole restore.
        if (const HistoryArea* found = find_history_area(used)) {
            restore_history_entry_area(session, user_, written, *found, target);
        } else {
            restore_history_entry_whole(session, user_, written, target);
        }
        // One commit for both: if the restore throws, neither the reverse entry nor a half
        // restored state is committed.
        session.commit();
        return newest_entry();
    }

    // An entry, then the change after it, each committed.
    PricingHistory entry_before(const std::string& area,
                                const std::function<void(DbSession&)>& change) {
        // The entry is committed in its own session before the change runs, so it records the
        // state the change starts from.
        const auto entry = write_entry("Vor Stand", area);
        auto session = engine_->session(Intent::write);
        change(session);
        session.commit();
        return entry;
    }

    PricingHistory newest_entry() {
        auto session = engine_->session();
        // The highest id comes first, which after restore() is the reverse entry. At least one
        // entry must exist, since front() of an empty list is undefined.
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
        // One article goes and another comes, so a restore has to insert the old one under its id
        // and remove the new one.
        delete_record<CalculationProduct>(session, mine_.tisch.id);
        CalculationProduct stuhl;
        stuhl.owner_id = user_.id;
        stuhl.name = "Stuhl";
        save_record(session, stuhl);
        auto kunde = *find_record<Customer>(session, mine_.kunde.id);
        kunde.name = "Umbenannt GmbH";
        save_record(session, kunde);
        // The delivery note, the invoice and the work order were saved with this quote's id, so it
        // has to come back under the same id for the states to be equal.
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

}  // namespace zelmo::calculation::testing::restores_fixture
