/*
 * Covers the panel in which a document's PDF texts and components are edited, from the rows shown
 * to the values stored. The first three tests pass JSON straight to the functions that build rows,
 * intro text and template context. The route tests start a server, post the form and then read the
 * records back in a new session. Overrides are tied to an item by its zero-based place in the
 * items array, written as text; a component key adds its own place, so 1:5 is component 5 of item
 * 1.
 */
#include "app/rendering/editor/pdf_component_editor.h"

#include <gtest/gtest.h>

#include "app/core/records/models.h"
#include "app/core/records/record_store.h"
#include "app/rendering/cache/pdf_cache.h"
#include "app/rendering/pdf/documents.h"
#include "rendering/pdf/pdf_tools.h"
#include "support/backend_server.h"

namespace zelmo::rendering::editor {
namespace {

using core::testing::BackendServer;

// With the default empty components the item yields no editor group, which the item named Leer
// relies on.
Json article(const std::string& name, double quantity, Json components = Json::array()) {
    return {{"item_kind", "article"}, {"product_id", 5},
            {"name", name},           {"description", "Papier 135 g/m²"},
            {"quantity", quantity},   {"unit_label", "Stück"},
            {"line_total", 100.0},    {"components", std::move(components)}};
}

TEST(ComponentGroups, OrderedByOptionThenKeyWithDefaults) {
    Json components = Json::array();
    // Three entries are incomplete: component 0 has no category, component 1 no name, and
    // component 3 carries its id as text. The rows must fill in Allgemein and Parameter and turn
    // the text into the number 7.
    for (int i = 0; i < 12; ++i)
        components.push_back({{"name", i == 1 ? "" : "Teil " + std::to_string(i)},
                              {"parameter_id", i == 3 ? Json("7") : Json(i)},
                              {"quantity", i},
                              {"category", i == 0 ? "" : "Druck"}});
    components.push_back("kein Bestandteil");
    // The plain text at index 0 is skipped but still takes up its place, so Flyer has index 1 and
    // position 2.
    const Json items =
        Json::array({"keine Position", article("Flyer", 500, components), article("Leer", 1)});
    // Without a usable order a component gets its index plus one. Given orders are held to 1
    // through 9999, so 0 becomes 1 and 12000 becomes 9999. The text as order for 1:6 falls back to
    // the default, and an option that is no map, as for 1:7, must not break the call.
    Json details = {{"pdf_component_options",
                     {{"1:0", {{"order", 0}, {"display_name", "Erster"}, {"show_total", false}}},
                      {"1:5", {{"order", 12000}, {"visible", false}}},
                      {"1:6", {{"order", "x"}}},
                      {"1:7", "kein Map"}}}};
    const auto groups = pdf_component_editor_groups(items, details);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0]["item_index"], 1);
    EXPECT_EQ(groups[0]["position"], 2);
    EXPECT_EQ(groups[0]["name"], "Flyer");
    const Json& rows = groups[0]["components"];
    ASSERT_EQ(rows.size(), 12u);
    EXPECT_EQ(rows[0]["key"], "1:0");
    EXPECT_EQ(rows[0]["order"], 1);
    EXPECT_EQ(rows[0]["display_name"], "Erster");
    EXPECT_EQ(rows[0]["category"], "Allgemein");
    EXPECT_EQ(rows[0]["show_total"], false);
    EXPECT_EQ(rows[0]["show_category"], true);
    EXPECT_EQ(rows[0]["show_calculation"], false);
    EXPECT_EQ(rows[0]["prefix"], "pdf_component_1_0");
    // Orders 1 (1:0) and 2 (1:1) keep their place; 1:10 sorts after 1:1 by order 11.
    EXPECT_EQ(rows[1]["key"], "1:1");
    EXPECT_EQ(rows[1]["original_name"], "Parameter");
    EXPECT_EQ(rows[3]["parameter_id"], 7);
    EXPECT_EQ(rows.back()["key"], "1:5");
    EXPECT_EQ(rows.back()["order"], 9999);
    EXPECT_EQ(rows.back()["visible"], false);
    // 1:5 has moved to the end, so 1:6 stands at index 5 with its default order 6 + 1 = 7.
    EXPECT_EQ(rows[5]["key"], "1:6");  // unreadable order: its place
    EXPECT_EQ(rows[5]["order"], 7);
    // Equal orders sort by key as text.
    Json tie = Json::array(
        {article("A", 1, Json::array({{{"name", "a"}}, {{"name", "b"}}, {{"name", "c"}}}))});
    // 0:1 has no option and takes order 2, which puts it before the two components with order 3.
    Json tie_details = {
        {"pdf_component_options", {{"0:0", {{"order", 3}}}, {"0:2", {{"order", 3}}}}}};
    const auto tied = pdf_component_editor_groups(tie, tie_details)[0]["components"];
    EXPECT_EQ(tied[0]["key"], "0:1");
    EXPECT_EQ(tied[1]["key"], "0:0");
    EXPECT_EQ(tied[2]["key"], "0:2");
}

TEST(DescriptionRows, ManualTextsUnitsAndTheQuoteFallback) {
    const Json items = Json::array({"keine Position", article("Flyer", 500), article("", 2)});
    Json work_order_details = {{"quote_details",
                                {{"pdf_quantity_unit_overrides", {{"1", "Ex."}}},
                                 {"pdf_description_overrides", {{"2", "  Eigener Text  "}}},
                                 {"pdf_intro_text", " Guten Tag "}}}};
    // The item at index 1 gets position 1 here, while the component groups above give an item at
    // that index position 2.
    const auto rows = pdf_description_editor_rows(items, work_order_details);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["item_index"], 1);
    EXPECT_EQ(rows[0]["position"], 1);
    EXPECT_EQ(rows[0]["quantity_unit"], "Ex.");
    EXPECT_EQ(rows[0]["manual"], false);
    EXPECT_NE(rows[0]["automatic_text"].get<std::string>().find("Auflage: 500 Ex."),
              std::string::npos)
        << rows[0]["automatic_text"];
    EXPECT_EQ(rows[0]["text"], rows[0]["automatic_text"]);
    EXPECT_EQ(rows[1]["name"], "Position 2");
    EXPECT_EQ(rows[1]["manual"], true);
    EXPECT_EQ(rows[1]["text"], "Eigener Text");
    EXPECT_EQ(document_intro_text(work_order_details, nullptr), "Guten Tag");

    // Once the document's own maps exist, empty ones included, they apply.
    Json saved = work_order_details;
    // An empty map has to count as saved, or texts cleared in the work order would come back from
    // the quote.
    saved["pdf_quantity_unit_overrides"] = Json::object();
    saved["pdf_description_overrides"] = Json::object();
    const auto own = pdf_description_editor_rows(items, saved);
    EXPECT_EQ(own[0]["quantity_unit"], "Stück");
    EXPECT_EQ(own[1]["manual"], false);

    // Blank values are dropped, a pair left without values prints no line, and further values go
    // on lines of their own, indented by two spaces.
    EXPECT_EQ(pdf_description_pairs_text({{"Produkt", {" Flyer ", ""}},
                                          {"Leer", {" ", ""}},
                                          {"Auflage", {"500 Stück", "2 Sorten"}}}),
              "Produkt: Flyer\nAuflage: 500 Stück\n  2 Sorten");
}

TEST(IntroText, DocumentThenQuoteThenTheQuoteTemplate) {
    core::PdfSettings settings;
    settings.quote_template_id = 4;
    const std::vector<core::TextTemplate> templates = {{.id = 3, .body = "Andere"},
                                                       {.id = 4, .body = "  Vorlage  "}};
    EXPECT_EQ(document_intro_text({{"pdf_intro_text", " Eigen "}}, &settings, templates), "Eigen");
    // A text of blanks counts as none, so the template whose id matches quote_template_id steps
    // in, trimmed as well.
    EXPECT_EQ(document_intro_text({{"pdf_intro_text", "  "}}, &settings, templates), "Vorlage");
    EXPECT_EQ(document_intro_text(Json::object(), nullptr, templates), "");
    settings.quote_template_id.reset();
    EXPECT_EQ(document_intro_text(Json::object(), &settings, templates), "");
    const Json context = pdf_component_template_context("work_order", 9, "Zavovez", Json::array(),
                                                        Json::object(), nullptr, nullptr);
    EXPECT_EQ(context["pdf_component_action"], "/documents/work_order/9/pdf-components");
    EXPECT_EQ(context["pdf_component_prices_available"], false);
    EXPECT_EQ(context["pdf_text_templates"], Json::array());
    EXPECT_EQ(
        pdf_component_template_context("invoice", 1, "Rechnung", Json::array(), Json::object(),
                                       nullptr, nullptr)["pdf_component_prices_available"],
        true);
}

// Starts a fresh server for each test with two users, a quote of the local one and an invoice of
// the other. server stands before client because members are built in the order of declaration and
// client is made from it.
class PdfEditorRoute : public ::testing::Test {
  protected:
    void SetUp() override {
        auto session = server.db();
        // The local user exists after the first page.
        ASSERT_EQ(client.Get("/settings/pdf")->status, 200);
        // Read before the second user is saved, so that front() gives the local user.
        owner = core::find_records<core::User>(session).front();
        core::User other_user;
        other_user.username = "andere";
        other_user.password_hash = "x";
        // Saving fills in the id, which the invoice below needs as its owner.
        core::save_record(session, other_user);
        quote = core::Quote{.owner_id = owner.id, .number = "OFF-2026-0001", .customer = "Muster"};
        quote.items = Json::array({"keine Position", article("Flyer", 500), article("Karte", 20)});
        quote.details = {{"subject", "Drucksachen"}, {"pdf_component_options", {{"1:0", {}}}}};
        core::save_record(session, quote);
        foreign = core::Invoice{.owner_id = other_user.id, .number = "RE-2026-0001"};
        core::save_record(session, foreign);
        session.commit();
    }
    httplib::Result save(const std::string& path, const httplib::Params& params) {
        return client.Post(path, params);
    }

    BackendServer server;
    httplib::Client client = server.same_origin_client();
    core::User owner;
    core::Quote quote;
    core::Invoice foreign;
};

TEST_F(PdfEditorRoute, StoresThePanelDropsTheCacheAndTheUnitReachesThePdf) {
    const std::string path = "/documents/quote/" + std::to_string(quote.id) + "/pdf-components";
    auto& cache = cache::pdf_bytes_cache();
    const std::string key = cache::pdf_cache_key("quote", owner.id, quote.id, "alt");
    // The entry sits under a made-up value part. Clearing goes by type, owner and id, so the save
    // must drop it all the same.
    cache.get_or_render(key, [] { return std::string("alte Bytes"); });
    const std::string long_intro(12'001, 'a');
    // Only items named by a whole-number index are read: 1 and 2 count, the repeated 1 adds
    // nothing, 1.5 and x are ignored, and the text for 3 is left out as its index was not sent. A
    // blank text stores no override, and units are trimmed. The overlong values lose their last
    // character at 12000, 6000 and 40.
    auto res = save(path, {{"pdf_intro_text", long_intro},
                           {"pdf_description_index", "1"},
                           {"pdf_description_index", "2"},
                           {"pdf_description_index", "1"},
                           {"pdf_description_index", "1.5"},
                           {"pdf_description_index", "x"},
                           {"pdf_description_1", "   "},
                           {"pdf_description_2", std::string(6'001, 'b')},
                           {"pdf_description_3", "nicht gezeigt"},
                           {"pdf_quantity_unit_1", "  Ex.  "},
                           {"pdf_quantity_unit_2", std::string(41, 'c')}});
    ASSERT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"),
              "/quotes/" + std::to_string(quote.id) + "#pdf-components");
    // The callback's bytes come back only if the planted entry is gone.
    EXPECT_EQ(cache.get_or_render(key, [] { return std::string("neu"); }), "neu");

    auto session = server.db();
    const auto stored = core::find_record<core::Quote>(session, quote.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->details["pdf_intro_text"].get<std::string>().size(), 12'000u);
    EXPECT_EQ(stored->details["pdf_description_overrides"], Json({{"2", std::string(6'000, 'b')}}));
    EXPECT_EQ(stored->details["pdf_quantity_unit_overrides"],
              Json({{"1", "Ex."}, {"2", std::string(40, 'c')}}));
    EXPECT_EQ(stored->details["subject"], "Drucksachen");  // other keys stay
    EXPECT_TRUE(stored->details.contains("pdf_component_options"));
    const auto entries = core::find_records<core::PricingHistory>(session);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].label, "Vor PDF-Beschreibung bearbeiten: OFF-2026-0001");

    // Renders the record as read back, so the unit is followed from the form through the database
    // to the printed text.
    const zelmo::testing::PdfFile pdf(rendering::pdf::quote_pdf(*stored, nullptr));
    EXPECT_NE(pdf.text().find("500 Ex."), std::string::npos) << pdf.text();
}

TEST_F(PdfEditorRoute, UnknownTypesAndOtherOwnersDocumentsAnswer404) {
    auto unknown = save("/documents/offer/" + std::to_string(quote.id) + "/pdf-components", {});
    EXPECT_EQ(unknown->status, 404);
    EXPECT_NE(unknown->body.find("Dokumentart nicht gefunden"), std::string::npos);
    auto other = save("/documents/invoice/" + std::to_string(foreign.id) + "/pdf-components",
                      {{"pdf_intro_text", "fremd"}});
    EXPECT_EQ(other->status, 404);
    EXPECT_NE(other->body.find("Dokument nicht gefunden"), std::string::npos);
    auto missing = save("/documents/work_order/999/pdf-components", {});
    EXPECT_EQ(missing->status, 404);
    // A refused save must leave no trace: neither a history entry nor the intro text in the
    // stranger's invoice.
    auto session = server.db();
    EXPECT_TRUE(core::find_records<core::PricingHistory>(session).empty());
    EXPECT_FALSE(
        core::find_record<core::Invoice>(session, foreign.id)->details.contains("pdf_intro_text"));
}

}  // namespace
}  // namespace zelmo::rendering::editor
