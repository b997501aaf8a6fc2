// Tests of whole, area and scoped restores and of the reverse entries that undo them.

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

// Runs a restore and its undo over a change that edits, deletes and adds records. The first
// restore brings back the state the entry was written in, and the reverse entry it leaves brings
// back the changed state, with the article and the quote gone again and the article "Stuhl" back.
// The second owner is compared at the end, so a lasting write outside the first owner's rows would
// show.
TEST_P(Restores, WholeRestoreAndItsReverseEntryGiveBackEachStateExactly) {
    const json before = state();
    const json other_before = state(other_.id);
    const auto entry = write_entry("Vor Test", HISTORY_AREA_ALL);
    change_everything();
    const json changed = state();
    // Without a real difference the comparisons below would hold even if the restores did nothing.
    ASSERT_NE(changed, before);

    const auto reverse = restore(entry);
    EXPECT_EQ(state(), before);
    EXPECT_EQ(reverse.source, "restore");
    EXPECT_EQ(reverse.label, "Vor Zurücksetzen auf " + history_target_label(entry));
    EXPECT_EQ(reverse.snapshot["history_area"], "all");
    // The reverse entry is written before the restore touches the records, so its lists are those
    // of the changed state. Time, area and scope are taken out because they belong to the
    // snapshot's head.
    EXPECT_EQ(lists_of(reverse.snapshot), lists_of(changed));

    restore(reverse);
    EXPECT_EQ(state(), changed);
    EXPECT_EQ(state(other_.id), other_before);
}

// A restore inserts rows under the ids of the snapshot, which a database's own id counter may not
// follow by itself. A customer restored as 900 and a parameter as 800 must therefore push the
// counters on: the next records saved without an id get more than 900 and more than 800, here
// within the same session.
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
    // Three links, of which one names a parameter: 804 has no parameter_id and 805 has 0, which
    // counts as none. Just 803 is kept, and its missing quantity_factor becomes 1.0.
    const json links = json::array(
        {{{"id", 803}, {"parameter_id", 801}}, {{"id", 804}}, {{"id", 805}, {"parameter_id", 0}}});
    // The whole restore refuses a snapshot without its format. The rows hold an id and little
    // else; the empty currency and the unknown colour "kein" show that an unusable value gets the
    // fallback just like a missing one.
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
    // The rows name no owner; the records get that of the user who restores.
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
    // Reads the row again on each call: the last call must see what the restore wrote, not the
    // copy the JSON row was built from.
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
    // The row with id 950 is inserted with the restoring user as its owner and a creation time of
    // its own.
    ASSERT_TRUE(made);
    EXPECT_EQ(made->owner_id, user_.id);
    EXPECT_EQ(made->category, "Neu");
    EXPECT_EQ(made->name, "Rohr");
    EXPECT_NE(snapshot_record_time(made->created_at), "2020-01-02T03:04:05");
}

// Each round writes an entry of one area, changes articles, parameters, customers and work orders,
// and restores the entry. Lists of the area must then equal the state before, the other lists the
// changed state. Restoring the reverse entry gives back the changed state, so the next round
// starts from there and not from the filled data.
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
                // The area is part of the text because the rounds build on each other: with a
                // fixed text the second round would write what is already stored, and before and
                // changed would be equal.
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
        // Walks through the snapshot lists, not just those of the area, so a list that the restore
        // touched outside its area fails as well. The key in the message tells which one.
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

// A link stores a parameter id, and the restore of the parameters puts the old ids back. Here the
// article links to a twin of the deleted parameter with the same name, category and type. The
// restore removes the twin, so the link has to be moved to the parameter that comes back under its
// old id, or it would be lost with the twin.
TEST_P(Restores, ParameterAreaRestoreRepointsArticleLinksByIdentity) {
    const auto entry = write_entry("Vor Stand", "parameters");
    {
        // The parameter disappears and comes back under another id with the same names.
        auto session = engine_->session(Intent::write);
        auto tisch = *find_record<CalculationProduct>(session, mine_.tisch.id);
        delete_record<CalculationParameter>(session, mine_.blech.id);
        CalculationParameter again = mine_.blech;
        again.id = 0;
        // The twin gets no points, so the three found after the restore can only come from the
        // entry.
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
    // Ids for the rows of the entries, starting high so that they do not meet those of the filled
    // records. A round takes four: in the first, 900001 and 900002 are the two parameters, 900003
    // the article and 900004 its link.
    RecordId entry_ids = 900000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.area + " " + c.type);
        // A new name per round, "Papier 900000" and then "Papier 900004", keeps the parameters of
        // earlier rounds from matching by identity.
        const std::string name = "Papier " + std::to_string(entry_ids);
        const auto material = add_parameter(name, "Material", "Druck");
        const auto arbeitszeit = add_parameter(name, "Arbeitszeit", "Druck");
        const RecordId entry_material = ++entry_ids, entry_arbeitszeit = ++entry_ids;
        auto row = [&](RecordId id, const std::string& type) {
            return json{{"id", id}, {"name", name}, {"category", "Druck"}, {"type", type}};
        };
        // The two areas look from opposite sides. For products the link holds an id of the entry
        // and has to end at the current twin; for catalog it holds a current id and has to end at
        // the entry's twin.
        const bool by_entry = c.area == "products";
        const RecordId linked = c.type == "Material"
                                    ? (by_entry ? entry_material : material.id)
                                    : (by_entry ? entry_arbeitszeit : arbeitszeit.id);
        // In the first round the link names 900001 and must end at material.id. In the last it
        // names arbeitszeit.id and must end at 900014, the second parameter id of the fourth
        // round.
        const RecordId expected = c.type == "Material"
                                      ? (by_entry ? material.id : entry_material)
                                      : (by_entry ? arbeitszeit.id : entry_arbeitszeit);
        PricingHistory entry;
        entry.owner_id = user_.id;
        entry.label = "Vor Katalog-Import";
        // The link row has ids and a factor but no names. The parameter rows do carry name,
        // category and type, and as the first two are equal, the type alone decides.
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
        // Braced lists are evaluated from left to right, so the article drew its id just before
        // its link: entry_ids stands at the link's id, and the article is one below, 900003 in the
        // first round.
        const auto flyer = find_record<CalculationProduct>(session, entry_ids - 1);
        ASSERT_TRUE(flyer);
        ASSERT_EQ(flyer->parameter_links.size(), 1u);
        EXPECT_EQ(flyer->parameter_links[0].parameter_id, expected);
        EXPECT_EQ(flyer->parameter_links[0].quantity_factor, 2.0);
    }
}

// Documents point at customers by id, and a restore of the customers replaces the list they point
// into. A document whose customer is removed is moved to the restored customer of the same name
// and e-mail, and loses the link if there is none.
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

// The ids the stored history names, of every owner: the rows of full copies (an article's
// links too), the targets of scoped entries and the documents their relations name.
TEST_P(Restores, TheHistoryNamesItsHighestIdOfEachTable) {
    auto session = engine_->session(Intent::write);
    auto entry_of = [&](const User& owner, json snapshot) {
        PricingHistory entry = new_history_entry(owner, "Alt", "manual");
        entry.snapshot = std::move(snapshot);
        save_record(session, entry);
    };
    // A full copy: of the customers 900 and 12 the higher counts, and the article adds its own id
    // 40 and its link's 77. The link id true is no number and is passed over.
    entry_of(user_,
             {{"customers", json::array({{{"id", 900}}, {{"id", 12}}})},
              {"products",
               json::array({{{"id", 40},
                             {"parameter_links", json::array({{{"id", 77}}, {{"id", true}}})}}})}});
    // An entry of the second owner whose list is empty: its target id 444 still belongs to the
    // invoices, but 555 from the next entry is higher.
    entry_of(other_, {{"history_scope", "document"},
                      {"document_type", "invoice"},
                      {"target_document_id", 444},
                      {"invoices", json::array()}});
    // The relations name documents of other tables: the entry is about quote 5, yet it raises the
    // invoices to 555 and the work orders to 66.
    entry_of(
        user_,
        {{"history_scope", "document"},
         {"document_type", "quote"},
         {"target_document_id", 5},
         {"document_relations",
          {{"invoice_quote_ids", json::array({555})}, {"work_order_quote_ids", json::array({66})}}},
         {"quotes", json::array({{{"id", 5}}})}});
    // Targets count without any rows. The text "x" among the subcategories is skipped, which
    // leaves 8.
    entry_of(user_, {{"history_scope", "category_assignment"},
                     {"target_parameter_ids", json::array({321})},
                     {"target_category_ids", json::array({12, 13})},
                     {"target_subcategory_ids", json::array({"x", 8})}});
    entry_of(user_, {{"history_scope", "pdf_settings"}, {"target_pdf_settings_id", 3}});
    // The maps are compared as a whole, so a table that no entry names, such as that of the
    // delivery notes, must be absent and not present with 0.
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

// The entry stores the layout without the logo, and a restore must not read the missing field as
// an empty logo. The text size goes back while the logo set after the entry stays.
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
    // The fixture leaves body_size unset, so 11.0 is the default it was stored with; the change to
    // 8.0 is gone.
    EXPECT_EQ(settings.body_size, 11.0);
    EXPECT_EQ(settings.logo_data, "neues logo");
    EXPECT_EQ(reverse.label, "Vor PDF-Layout zurücksetzen auf " + history_target_label(entry));
    EXPECT_FALSE(reverse.snapshot["pdf_settings"][0].contains("logo_data"));
}

// Covers the two parameter scopes. An edit entry puts its one parameter back with its points, and
// a creation entry, restored after it, switches the new parameter off instead of deleting it. In
// between, the states before and after the first restore are compared to show that the rest was
// left alone.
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
        // Written after the save because this entry names the new parameter by its id, which does
        // not exist earlier.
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
    // Puts the parameter list, and then the category shown in the article's link, back to their
    // values before the restore. These are the two places that may differ, so the rest can be
    // compared in one step.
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

// Feeds unusable snapshots straight to the restore functions, without a stored entry, and expects
// the exact message for each. The scoped cases carry no format and still get messages of their
// own, so a scope is looked at before the format would be missed.
TEST_P(Restores, RefusedEntriesChangeNothing) {
    const json before = state();
    struct Case {
        json snapshot;
        std::string area;
        std::string message;
    };
    // Ids are refused in three forms here: the text "x", the number 0 and a field that is missing.
    // A row that is no object, the number 1, counts as no parameter at all.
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
        // On SQLite a refusal must come before the first write. On the other dialect this is not
        // asked; there the state compared at the end is what counts.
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
        // The category of the entry is switched off, not deleted, so the restore finds the name
        // but no active record and makes a second one.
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
    // One more and not the same number: the inactive category stays beside the active one that was
    // made.
    EXPECT_EQ(restored["categories"].size(), before["categories"].size() + 1);
    EXPECT_EQ(restored["subcategories"].size(), before["subcategories"].size() + 1);
    const auto undo_reverse = restore(reverse);
    // Equal also in the number of categories, so the two records that the restore made are
    // removed, not just switched off.
    EXPECT_EQ(state(), before);
    restore(undo_reverse);
    EXPECT_EQ(state(), restored);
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
    // The test needs these extra lists: without them the restore under the invoices would have no
    // quotes to put back, and the undo would not be tried on them.
    ASSERT_FALSE(entry_dependent_lists(customers_reverse.snapshot).empty());
    // Saved after the customers restore, so the reverse entry's list of quotes does not have it,
    // and restoring that list takes it away.
    save(Quote{.owner_id = user_.id, .number = "Eigen-Q-9", .details = {{"subject", "Neu"}}});
    const json before = state();
    const auto reverse = restore(customers_reverse, "invoices");
    EXPECT_NE(state()["quotes"], before["quotes"]);  // the new quote went with the quotes list
    EXPECT_EQ(reverse.snapshot["history_area"], "invoices");
    // The invoices are missing from this list because they are the area itself; the other three
    // came along from the customers entry.
    EXPECT_EQ(entry_dependent_lists(reverse.snapshot),
              (std::vector<std::string>{"quotes", "delivery_notes", "work_orders"}));
    // No area is passed now, so the stored "invoices" is used, and the dependent lists bring
    // "Eigen-Q-9" back.
    restore(reverse);
    EXPECT_EQ(state(), before);
}

// TEST_P just defines the tests; they run once the suite is instantiated with its parameters, here
// the two database dialects.
ZELMO_BOTH_DIALECTS(Restores);

}  // namespace
