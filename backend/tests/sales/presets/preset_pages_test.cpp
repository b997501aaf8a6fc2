/*
 * Exercises the document preset pages through GET and POST requests, then checks both the answers
 * and the rows and history entries left in the database. The tests set up the owner's quote
 * options or ready presets first, send a form, and read the stored preset back. The order matters:
 * a posted form is combined with the quote options in force at that moment, so these must be saved
 * before the request. One plain test at the end calls the form-to-options function directly, with
 * settings built in memory.
 */
#include <gtest/gtest.h>

#include "app/core/records/document_options.h"
#include "app/core/web/form_data.h"
#include "app/sales/presets/preset_options.h"
#include "sales/customers/sales_pages.h"

namespace zelmo::sales::testing {
namespace {

using core::DocumentPreset;

// Adds helpers for the two things a preset is built from here: the owner's quote options and
// ready-made preset rows. Both write rows directly rather than posting a form, so they leave no
// history entry, and tests can count exactly the entries their own requests cause.
class PresetPages : public SalesPages {
  protected:
    // The owner's PDF settings with these quote options (made through the page first).
    void set_quote_options(const json& changes) {
        // The settings row is created by opening the page; without this request the lookup below
        // would not find its one row.
        ASSERT_EQ(get("/document-presets")->status, 200);
        auto settings = all<core::PdfSettings>("owner_id = " + std::to_string(owner.id));
        ASSERT_EQ(settings.size(), 1u);
        // The stored options are merged into a complete set before the changes go over them, so
        // options a test does not name keep their stored or default value.
        json options = core::merged_document_options(settings[0].document_options);
        options.update(changes);
        settings[0].document_options = options;
        save(settings[0]);
    }
    // Filters by owner only, so deactivated presets are included. The order by id puts the newest
    // last, which lets a test take back() after a create.
    std::vector<DocumentPreset> presets() {
        return all<DocumentPreset>("owner_id = " + std::to_string(owner.id) + " ORDER BY id");
    }
    // An owner_id left at 0 yields a preset that the signed-in owner's pages list and update; pass
    // other.id for a foreign one. The fixed payment terms serve later as the old value an update
    // must drop and as text for the search to find.
    DocumentPreset add_preset(const std::string& name, core::RecordId owner_id = 0,
                              bool active = true) {
        DocumentPreset preset;
        preset.owner_id = owner_id;
        preset.name = name;
        preset.options = {{"payment_terms", "10 Tage 2% Skonto"}};
        preset.is_active = active;
        return save(preset);
    }
};

// Three layers show up in the result: the default acceptance text, the saved quote options over it
// ("60 Tage"), and the posted fields on top. Posted texts are trimmed, and the rate "7,7" with its
// decimal comma is stored as the number 7.7.
TEST_P(PresetPages, CreateStoresTheQuoteOptionsWithTheFormsTextsOverThem) {
    set_quote_options({{"payment_terms", "60 Tage"}, {"included_text", "Montage"}});
    auto res = post("/document-presets", {{"preset_name", "  Katalog Sommer "},
                                          {"tax_mode", "gemischt"},
                                          {"tax_rate", "7,7"},
                                          {"delivery_terms", "  ab Werk "},
                                          {"included_text", ""},
                                          {"terms_text", "Neue Bedingungen"}});
    ASSERT_EQ(answer_of(res), "303 ");
    EXPECT_EQ(res->get_header_value("Location"), "/document-presets");
    auto stored = presets();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].name, "Katalog Sommer");
    EXPECT_TRUE(stored[0].is_active);
    const json& options = stored[0].options;
    EXPECT_EQ(options["tax_mode"], "gemischt") << "stored as posted";
    EXPECT_EQ(options["tax_rate"], 7.7);
    EXPECT_EQ(options["delivery_terms"], "ab Werk");
    EXPECT_EQ(options["payment_terms"], "60 Tage") << "from the quote options";
    EXPECT_EQ(options["included_text"], "Montage") << "an empty field keeps the option";
    EXPECT_EQ(options["terms_text"], "Neue Bedingungen");
    EXPECT_EQ(options["document_type"], "quote");
    EXPECT_EQ(options["acceptance_text"], core::default_document_options()["acceptance_text"]);

    auto entries = history();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].label, "Vor Dokumentvorlage erstellen: Katalog Sommer");
    EXPECT_EQ(entries[0].source, "manual");
    // "Katalog" in the name does not file the entry under the catalogue.
    EXPECT_EQ(entries[0].snapshot["history_area"], "document_presets");
    EXPECT_FALSE(entries[0].snapshot.contains("parameters"));
}

TEST_P(PresetPages, NameAndTaxRateDefaults) {
    struct Case {
        httplib::Params form;
        double quote_rate;
        std::string name;
        double rate;
    };
    // Without a posted rate the quote rate of 7.7 applies. An empty field over a quote rate of 0
    // gives 8.1, while a typed "0" stays 0. Rates are held within 0 to 100, so "150" becomes 100
    // and "-5" becomes 0. A blank name falls back to "Offertenvorlage", but "Null" is a name like
    // any other.
    const std::vector<Case> cases = {
        {{}, 7.7, "Offertenvorlage", 7.7},
        {{{"preset_name", "   "}, {"tax_rate", ""}}, 0.0, "Offertenvorlage", 8.1},
        {{{"tax_rate", "150"}}, 7.7, "Offertenvorlage", 100.0},
        {{{"tax_rate", "-5"}}, 7.7, "Offertenvorlage", 0.0},
        {{{"tax_rate", "2,5"}}, 7.7, "Offertenvorlage", 2.5},
        {{{"preset_name", "Null"}, {"tax_rate", "0"}}, 7.7, "Null", 0.0},
    };
    for (const auto& c : cases) {
        set_quote_options({{"tax_rate", c.quote_rate}});
        ASSERT_EQ(post("/document-presets", c.form)->status, 303);
        // Presets from earlier rounds stay in the table, so only the last one belongs to this
        // case.
        auto stored = presets().back();
        EXPECT_EQ(stored.name, c.name);
        EXPECT_EQ(stored.options["tax_rate"], c.rate) << c.quote_rate;
    }
}

// The preset starts with "10 Tage 2% Skonto" and the form posts empty payment terms. The result is
// "45 Tage", which shows that an update rebuilds the options from the quote options and does not
// patch the stored ones.
TEST_P(PresetPages, UpdateReplacesAllOptionsFromTheFormAndTheCurrentQuoteOptions) {
    set_quote_options({{"payment_terms", "45 Tage"}});
    DocumentPreset preset = add_preset("Winter");
    const std::string path = "/document-presets/" + std::to_string(preset.id);
    auto res = post(path, {{"preset_name", ""}, {"payment_terms", ""}, {"tax_mode", "not_vat"}});
    ASSERT_EQ(answer_of(res), "303 ");
    EXPECT_EQ(res->get_header_value("Location"), "/document-presets");
    DocumentPreset stored = reread(preset);
    EXPECT_EQ(stored.name, "Winter") << "an empty name keeps the current one";
    EXPECT_EQ(stored.options["payment_terms"], "45 Tage") << "the quote option, not the old";
    EXPECT_EQ(stored.options["tax_mode"], "not_vat");
    auto entries = history();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].label, "Vor Dokumentvorlage bearbeiten: Winter");
    EXPECT_EQ(entries[0].snapshot["history_area"], "document_presets");

    ASSERT_EQ(post(path, {{"preset_name", " Frühling "}})->status, 303);
    EXPECT_EQ(reread(preset).name, "Frühling");
}

TEST_P(PresetPages, ForeignMissingAndInactivePresetsAreNotFoundForUpdates) {
    DocumentPreset foreign = add_preset("Fremd", other.id);
    DocumentPreset inactive = add_preset("Alt", 0, false);
    // All three ids get the same 404 text, so the answer does not reveal whether a preset exists,
    // is inactive or belongs to someone else.
    for (const auto id : {foreign.id, inactive.id, core::RecordId{999999}}) {
        EXPECT_EQ(answer_of(post("/document-presets/" + std::to_string(id),
                                 {{"preset_name", "Übernommen"}})),
                  "404 Vorlage nicht gefunden");
    }
    // An id that is not a number is answered with 400, unlike a well-formed id without a match.
    EXPECT_EQ(post("/document-presets/abc", {{"preset_name", "x"}})->status, 400);
    EXPECT_EQ(reread(foreign), foreign);
    EXPECT_EQ(reread(inactive), inactive);
    // Deleting another owner's preset answers the same redirect and changes nothing.
    auto res = post("/document-presets/" + std::to_string(foreign.id) + "/delete");
    EXPECT_EQ(answer_of(res), "303 ");
    EXPECT_EQ(res->get_header_value("Location"), "/document-presets");
    EXPECT_EQ(reread(foreign), foreign);
    // Neither the refused updates nor the delete of a foreign preset may leave a history entry.
    EXPECT_TRUE(history().empty());
}

TEST_P(PresetPages, DeleteDeactivatesAndThePageNoLongerShowsIt) {
    DocumentPreset kept = add_preset("Bleibt");
    DocumentPreset gone = add_preset("Kunde Spezial");
    ASSERT_EQ(post("/document-presets/" + std::to_string(gone.id) + "/delete")->status, 303);
    // The row survives a delete with is_active cleared, which is why it can still be reread here.
    EXPECT_FALSE(reread(gone).is_active);
    auto entries = history();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].label, "Vor Dokumentvorlage deaktivieren: Kunde Spezial");
    EXPECT_EQ(entries[0].snapshot["history_area"], "document_presets");
    auto page = get("/document-presets")->body;
    EXPECT_NE(page.find("Bleibt"), std::string::npos);
    EXPECT_EQ(page.find("Kunde Spezial"), std::string::npos);
    EXPECT_EQ(post("/document-presets/" + std::to_string(gone.id), {{"preset_name", "x"}})->status,
              404);
    // A second delete of an inactive preset still records its entry.
    ASSERT_EQ(post("/document-presets/" + std::to_string(gone.id) + "/delete")->status, 303);
    EXPECT_EQ(history().size(), 2u);
    EXPECT_EQ(reread(kept).is_active, true);
}

TEST_P(PresetPages, ThePageFiltersTheOwnersPresetsAndOffersTheQuoteOptions) {
    set_quote_options({{"payment_terms", "Zahlbar in 20 Tagen"}});
    add_preset("Sommer");
    DocumentPreset winter = add_preset("Winter");
    // Only Winter gets this text, so the search for "januar" below can tell the two presets apart.
    winter.options["delivery_terms"] = "Lieferung im Januar";
    save(winter);
    add_preset("Fremdvorlage", other.id);

    auto page = get("/document-presets")->body;
    EXPECT_NE(page.find("Sommer"), std::string::npos);
    // Winter was saved second and must come first. A missing Winter fails here too, since npos is
    // larger than any position; a missing Sommer would pass, hence the separate check above.
    EXPECT_LT(page.find("Winter"), page.find("Sommer")) << "newest first";
    EXPECT_EQ(page.find("Fremdvorlage"), std::string::npos);
    EXPECT_NE(page.find("value=\"Zahlbar in 20 Tagen\""), std::string::npos)
        << "the new preset's form starts from the quote options";

    // Each pair of flags stands for Sommer, then Winter. "januar" matches the delivery terms
    // regardless of case, "%20SKONTO%20" decodes to a word with spaces around it and still matches
    // both payment terms, and "somm" matches part of a name.
    const std::vector<std::pair<std::string, std::vector<bool>>> cases = {
        {"januar", {false, true}},
        {"%20SKONTO%20", {true, true}},
        {"somm", {true, false}},
    };
    for (const auto& [q, shown] : cases) {
        auto found = get("/document-presets?q=" + q)->body;
        // The angle brackets make the name count only as the whole text of an element, not inside
        // an attribute or a longer text.
        EXPECT_EQ(found.find(">Sommer<") != std::string::npos, shown[0]) << q;
        EXPECT_EQ(found.find(">Winter<") != std::string::npos, shown[1]) << q;
    }
}

ZELMO_SALES_PAGES_ON_BOTH_DIALECTS(PresetPages);

// The settings hold values only in the quote profile, so "Profil" and 3.5 can come from nowhere
// else. The posted acceptance text is trimmed and replaces the default, while the excluded text of
// spaces counts as empty.
TEST(PresetOptions, TextsReplaceOnlyWhenPostedNonEmpty) {
    core::PdfSettings settings;
    settings.document_options = {
        {"document_profiles", {{"quote", {{"payment_terms", "Profil"}, {"tax_rate", 3.5}}}}}};
    core::FormData form;
    form.add("acceptance_text", "  Einverstanden  ");
    form.add("excluded_text", "   ");
    const json options = preset_options_from_form(form, settings);
    EXPECT_EQ(options["payment_terms"], "Profil") << "the quote type's profile counts";
    EXPECT_EQ(options["tax_rate"], 3.5);
    EXPECT_EQ(options["acceptance_text"], "Einverstanden");
    EXPECT_EQ(options["excluded_text"], "");
}

}  // namespace
}  // namespace zelmo::sales::testing
