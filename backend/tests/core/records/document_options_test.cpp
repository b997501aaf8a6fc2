/*
 * Pins how the options of a document are built up in layers. The defaults come first, the stored
 * options replace them key by key at the top level, and the profile of the requested document type
 * then goes over the result. The type itself is written last, with quote standing in for an
 * unknown one. The first test fixes the defaults as literals, and the later ones take them as
 * their base. Key order counts throughout, which is why the tests use ordered_json.
 */
#include "app/core/records/document_options.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zelmo::core {
namespace {

using json = nlohmann::ordered_json;

// Lists the top-level keys only, in the order they were inserted. With the plain nlohmann::json
// the keys would come out sorted, and the checks on order would mean nothing.
std::vector<std::string> keys_of(const json& map) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : map.items()) keys.push_back(key);
    return keys;
}

TEST(DocumentOptions, DefaultsInTheirOrderAndNumberForms) {
    const json o = default_document_options();
    // Compared as one list, so a default that is added, dropped or moved has to be changed here as
    // well.
    const std::vector<std::string> expected_keys = {"provider_name",
                                                    "provider_address",
                                                    "provider_phone",
                                                    "provider_email",
                                                    "provider_website",
                                                    "provider_uid",
                                                    "font_family",
                                                    "body_size",
                                                    "table_size",
                                                    "bank_creditor_name",
                                                    "bank_creditor_address",
                                                    "bank_creditor_postal_code",
                                                    "bank_creditor_city",
                                                    "bank_creditor_postal_city",
                                                    "bank_creditor_country",
                                                    "bank_iban",
                                                    "bank_qr_reference",
                                                    "tax_mode",
                                                    "tax_rate",
                                                    "default_valid_days",
                                                    "payment_terms",
                                                    "delivery_terms",
                                                    "included_text",
                                                    "excluded_text",
                                                    "customer_requirements",
                                                    "terms_text",
                                                    "acceptance_text",
                                                    "show_title",
                                                    "show_meta",
                                                    "show_provider",
                                                    "show_customer_details",
                                                    "show_subject",
                                                    "show_valid_until",
                                                    "show_included",
                                                    "show_excluded",
                                                    "show_customer_requirements",
                                                    "show_payment_terms",
                                                    "show_delivery_terms",
                                                    "show_terms",
                                                    "show_acceptance",
                                                    "show_tax",
                                                    "show_position_table",
                                                    "show_position_table_header",
                                                    "show_summary_table_header",
                                                    "show_summary_subtotal_pdf",
                                                    "show_summary_tax_pdf",
                                                    "show_summary_total_pdf",
                                                    "classic_position_layout",
                                                    "show_direct_parameters_pdf",
                                                    "show_table_grid_pdf",
                                                    "show_line_adjustments_pdf",
                                                    "show_global_adjustments_pdf",
                                                    "performance_layout",
                                                    "table_header_bg",
                                                    "table_grid_color",
                                                    "table_text_color",
                                                    "show_delivery_signature",
                                                    "show_delivery_reference",
                                                    "pdf_layout",
                                                    "document_profiles"};
    EXPECT_EQ(keys_of(o), expected_keys);

    for (const auto& [key, value] : o.items()) {
        // rfind with position 0 can match only at the very start, so this asks whether the key
        // begins with show_.
        if (key.rfind("show_", 0) == 0 || key == "classic_position_layout") {
            // The comparison yields the expected flag itself: true for each of these keys, but
            // false for show_direct_parameters_pdf, the one switch that starts turned off.
            EXPECT_EQ(value, key != "show_direct_parameters_pdf") << key;
        }
    }
    EXPECT_EQ(o["provider_name"], "Zelmo");
    EXPECT_EQ(o["bank_creditor_country"], "CH");
    // The number's kind needs its own check, because nlohmann compares numbers by value: 9 equals
    // 9.0, yet they are written out differently.
    EXPECT_TRUE(o["body_size"].is_number_integer());
    EXPECT_TRUE(o["default_valid_days"].is_number_integer());
    EXPECT_TRUE(o["tax_rate"].is_number_float());
    EXPECT_EQ(o["tax_rate"], 8.1);
    EXPECT_EQ(o["terms_text"],
              "Diese Offerte ist bis zum angegebenen Datum gültig. Änderungen, Zusatzwünsche "
              "oder Mehraufwand werden separat offeriert oder nach Aufwand verrechnet.");
    EXPECT_EQ(o["acceptance_text"], "Ich akzeptiere die Offerte und erteile den Zavovez.");
    EXPECT_EQ(o["performance_layout"], json::array());
    EXPECT_EQ(o["document_profiles"], json::object());

    // Whole-number lengths are integers, only the QR code's y is a decimal.
    EXPECT_EQ(o["pdf_layout"].dump(),
              R"({"logo":{"x":18,"y":13,"width":34,"height":15},)"
              R"("title":{"x":18,"y":18,"width":174,"height":13},)"
              R"("meta":{"x":18,"y":32,"width":174,"height":15},)"
              R"("provider":{"x":18,"y":48,"width":60,"height":30},)"
              R"("customer":{"x":132,"y":48,"width":60,"height":30},)"
              R"("subject":{"x":18,"y":79,"width":174,"height":20},)"
              R"("summary":{"x":105,"y":157,"width":87,"height":28},)"
              R"("qr_code":{"x":67,"y":220.4,"width":46,"height":46},)"
              R"("qr_info":{"x":126,"y":204,"width":72,"height":72},)"
              R"("page_margin_x":18,"page_margin_left":18,"page_margin_right":18,)"
              R"("content_start_x":18,"content_start_y":104})");
}

// The merge goes one level deep. A stored key replaces the default in its place, a key the
// defaults lack goes to the end, and a nested map is taken as it is.
TEST(DocumentOptions, MergeReplacesTopLevelKeysWhole) {
    const json defaults = default_document_options();
    // Stored options that are not a map count as none: null, a list, a text and a number all give
    // the plain defaults.
    for (const json& stored : {json(nullptr), json::array({1, 2}), json("text"), json(3)}) {
        EXPECT_EQ(merged_document_options(stored), defaults) << stored.dump();
    }

    // A stored 0 is a value and not a gap, so it must replace the default 8.1 instead of falling
    // back to it.
    json merged = merged_document_options(json{{"tax_rate", 0}});
    EXPECT_EQ(merged["tax_rate"], 0);
    json expected = defaults;
    expected["tax_rate"] = 0;
    EXPECT_EQ(merged, expected);

    // The stored map names extra before provider_name, but provider_name keeps its first place
    // from the defaults and only the unknown key is appended.
    merged = merged_document_options(json{{"extra", "x"}, {"provider_name", "Muster AG"}});
    EXPECT_EQ(keys_of(merged).back(), "extra");
    EXPECT_EQ(keys_of(merged).front(), "provider_name");
    EXPECT_EQ(merged["provider_name"], "Muster AG");

    // The defaults' title, meta and margins are gone from the merged layout, as pdf_layout is
    // swapped whole. Code that reads a layout cannot count on those entries being there.
    const json logo_only = {{"logo", {{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}}}};
    merged = merged_document_options(json{{"pdf_layout", logo_only}});
    EXPECT_EQ(merged["pdf_layout"], logo_only);
}

TEST(DocumentOptions, TypeProfileOverlaysTheMergedOptions) {
    // The invoice profile overrides show_tax, says nothing of payment_terms, and carries a
    // document_type that contradicts the type it is filed under.
    json stored = {{"show_tax", true},
                   {"payment_terms", "10 Tage"},
                   {"document_profiles",
                    {{"invoice",
                      {{"show_tax", false},
                       {"document_type", "quote"},
                       {"pdf_layout", {{"logo", {{"x", 5}}}}}}}}}};

    const json invoice = document_options_for_type(stored, "invoice");
    EXPECT_EQ(invoice["show_tax"], false);
    EXPECT_EQ(invoice["payment_terms"], "10 Tage");  // the global value where the profile lacks it
    // The profile says quote, so the requested type has to be written after the overlay; in the
    // other order an invoice would call itself a quote.
    EXPECT_EQ(invoice["document_type"], "invoice");
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping
    // and would split the macro's arguments at the comma.
    EXPECT_EQ(invoice["pdf_layout"], (json{{"logo", {{"x", 5}}}}));
    // The whole set of profiles stays in the result, not only the one that was applied.
    EXPECT_EQ(invoice["document_profiles"], stored["document_profiles"]);

    // There is no profile for quote here, so the global values remain and nothing of the invoice
    // profile may show through.
    const json quote = document_options_for_type(stored, "quote");
    EXPECT_EQ(quote["show_tax"], true);
    EXPECT_EQ(quote["pdf_layout"], default_document_options()["pdf_layout"]);
    EXPECT_EQ(quote["document_type"], "quote");
    // The defaults have no document_type, so it is added as a new key at the end.
    EXPECT_EQ(keys_of(quote).back(), "document_type");

    json without_type = merged_document_options(stored);
    without_type["document_type"] = "quote";
    EXPECT_EQ(quote, without_type);
}

// Neither an unknown type nor a malformed profile is an error: the first falls back to quote, the
// second is passed over.
TEST(DocumentOptions, UnknownTypesAndBrokenProfiles) {
    const json stored = {{"document_profiles", {{"quote", {{"payment_terms", "sofort"}}}}}};
    for (std::string_view type : {"", "offer", "QUOTE", "rechnung"}) {
        const json options = document_options_for_type(stored, type);
        EXPECT_EQ(options["document_type"], "quote") << type;
        // The profile is looked up by the resolved type, not by the text passed in: "rechnung"
        // becomes quote and so gets the quote profile's "sofort" instead of the default terms.
        EXPECT_EQ(options["payment_terms"], "sofort") << type;
    }
    // The damage sits at two levels: the set of profiles is itself no map, or it is one whose
    // work_order entry is a text or null.
    for (const json& profiles : {json("x"), json::array({1}), json{{"work_order", "not a map"}},
                                 json{{"work_order", nullptr}}}) {
        const json options =
            document_options_for_type(json{{"document_profiles", profiles}}, "work_order");
        EXPECT_EQ(options["payment_terms"], "30 Tage netto") << profiles.dump();
        EXPECT_EQ(options["document_type"], "work_order");
        // The malformed value is handed on unchanged; it is neither repaired nor replaced by the
        // default empty map.
        EXPECT_EQ(options["document_profiles"], profiles);
    }
    EXPECT_EQ(document_options_for_type(nullptr, "delivery_note")["document_type"],
              "delivery_note");
    EXPECT_EQ(resolved_document_type("invoice"), "invoice");
    EXPECT_EQ(resolved_document_type("x"), "quote");
    // These are quote, invoice, work_order and delivery_note, which the tests above see accepted
    // under their own names. A further type needs this number raised.
    EXPECT_EQ(PDF_DOCUMENT_TYPES.size(), 4u);
}

}  // namespace
}  // namespace zelmo::core
