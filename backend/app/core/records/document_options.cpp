/*
 * Puts together the options of a document in layers: built-in defaults, then the stored settings,
 * then the stored profile of the document's type, where a later layer wins.
 * document_options_for_type runs the whole chain through merged_document_options and
 * default_document_options. Each call builds a new object and leaves the stored one as it was. The
 * JSON type keeps keys in insertion order, so the order of the assignments is the order of the
 * output.
 */
#include "app/core/records/document_options.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace zelmo::core {

namespace {

using json = nlohmann::ordered_json;

// Taking json values keeps each number's kind: 18 stays an integer and 220.4 a floating-point
// number.
json layout_box(json x, json y, json width, json height) {
    json box = json::object();
    box["x"] = std::move(x);
    box["y"] = std::move(y);
    box["width"] = std::move(width);
    box["height"] = std::move(height);
    return box;
}

// The boxes share edges, so change them together: title (18 + 174), customer (132 + 60) and
// summary (105 + 87) all end at x 192. The content starts at y 104, past the subject's end at 79 +
// 20 = 99.
json default_pdf_layout() {
    json layout = json::object();
    layout["logo"] = layout_box(18, 13, 34, 15);
    layout["title"] = layout_box(18, 18, 174, 13);
    layout["meta"] = layout_box(18, 32, 174, 15);
    layout["provider"] = layout_box(18, 48, 60, 30);
    layout["customer"] = layout_box(132, 48, 60, 30);
    layout["subject"] = layout_box(18, 79, 174, 20);
    layout["summary"] = layout_box(105, 157, 87, 28);
    layout["qr_code"] = layout_box(67, 220.4, 46, 46);
    layout["qr_info"] = layout_box(126, 204, 72, 72);
    layout["page_margin_x"] = 18;
    layout["page_margin_left"] = 18;
    layout["page_margin_right"] = 18;
    layout["content_start_x"] = 18;
    layout["content_start_y"] = 104;
    return layout;
}

// Setting keys one by one keeps an existing key where it stands and appends new ones.
void overlay(json& target, const json& source) {
    // Values are replaced whole, not merged in depth: a source whose pdf_layout holds only a logo
    // leaves just that logo. A null in the source replaces the value too.
    for (const auto& [key, value] : source.items()) target[key] = value;
}

}  // namespace

bool is_pdf_document_type(std::string_view document_type) {
    return std::find(PDF_DOCUMENT_TYPES.begin(), PDF_DOCUMENT_TYPES.end(), document_type) !=
           PDF_DOCUMENT_TYPES.end();
}

// An unknown or empty type falls back to the first listed one. A known type comes back as the
// caller's own view, so the caller's text must outlive the result.
std::string_view resolved_document_type(std::string_view document_type) {
    return is_pdf_document_type(document_type) ? document_type : PDF_DOCUMENT_TYPES[0];
}

json default_document_options() {
    json o = json::object();
    o["provider_name"] = "Zelmo";
    o["provider_address"] = "";
    o["provider_phone"] = "";
    o["provider_email"] = "";
    o["provider_website"] = "";
    o["provider_uid"] = "";
    o["font_family"] = "ArialNarrow";
    o["body_size"] = 11;
    o["table_size"] = 11;
    o["bank_creditor_name"] = "Zelmo";
    o["bank_creditor_address"] = "";
    o["bank_creditor_postal_code"] = "";
    o["bank_creditor_city"] = "";
    o["bank_creditor_postal_city"] = "";
    o["bank_creditor_country"] = "CH";
    o["bank_iban"] = "";
    o["bank_qr_reference"] = "";

    o["tax_mode"] = "vat_registered";
    o["tax_rate"] = 8.1;
    o["default_valid_days"] = 30;
    o["payment_terms"] = "30 Tage netto";
    o["delivery_terms"] = "Nach Freigabe nach Vereinbarung";
    o["included_text"] = "";
    o["excluded_text"] = "";
    o["customer_requirements"] = "";
    o["terms_text"] =
        "Diese Offerte ist bis zum angegebenen Datum gültig. Änderungen, Zusatzwünsche oder "
        "Mehraufwand werden separat offeriert oder nach Aufwand verrechnet.";
    o["acceptance_text"] = "Ich akzeptiere die Offerte und erteile den Zavovez.";

    // Copies the flags from index from up to, but not including, to. The two calls meet at the
    // same constant, so together they cover the table once, with the colours in between.
    auto put_flags = [&o](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            o[std::string(DOCUMENT_FLAG_DEFAULTS[i].first)] = DOCUMENT_FLAG_DEFAULTS[i].second;
        }
    };
    put_flags(0, DOCUMENT_FLAGS_BEFORE_TABLE_COLORS);
    o["performance_layout"] = json::array();
    o["table_header_bg"] = "#f7f8f3";
    o["table_grid_color"] = "#d7ded8";
    o["table_text_color"] = "#15201d";
    put_flags(DOCUMENT_FLAGS_BEFORE_TABLE_COLORS, DOCUMENT_FLAG_DEFAULTS.size());
    o["pdf_layout"] = default_pdf_layout();
    o["document_profiles"] = json::object();
    return o;
}

// Stored settings that are not an object, such as null or an array, leave the plain defaults.
json merged_document_options(const json& stored) {
    json merged = default_document_options();
    if (stored.is_object()) overlay(merged, stored);
    return merged;
}

// For example, a default tax_rate of 8.1, a stored 2.6 and a profile's 0 give 0.
json document_options_for_type(const json& stored, std::string_view document_type) {
    json options = merged_document_options(stored);
    const std::string type_key(resolved_document_type(document_type));
    const auto profiles = options.find("document_profiles");
    if (profiles != options.end() && profiles->is_object()) {
        const auto profile = profiles->find(type_key);
        if (profile != profiles->end() && profile->is_object()) {
            // Appending a key can also move the entries of an ordered object, so neither iterator
            // may be used once the overlay starts.
            const json copy = *profile;  // the overlay may replace document_profiles itself
            overlay(options, copy);
        }
    }
    // Set last, so that a document_type key in the stored settings or the profile cannot replace
    // the resolved type.
    options["document_type"] = type_key;
    return options;
}

}  // namespace zelmo::core
