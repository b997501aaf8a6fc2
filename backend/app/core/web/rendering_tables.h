/*
 * Fixes the keys, German labels and defaults that document rendering works with, as compile-time
 * arrays. The pair tables put the key first and the text for people second, so code compares the
 * first and shows the second. All texts are views of string literals, which live as long as the
 * program, so they can be kept without copying. Each array states its length: an entry too many
 * fails to compile, while a missing one leaves an empty entry at the end, so the number must
 * change with the list.
 */
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "app/core/records/document_options.h"

// The constant tables of document rendering, fixed when the application is assembled.
namespace zelmo::core {

using KeyLabel = std::pair<std::string_view, std::string_view>;

inline constexpr std::array<KeyLabel, 3> LOGO_POSITIONS{
    {{"top_left", "Oben links"}, {"top_center", "Oben mittig"}, {"top_right", "Oben rechts"}}};

// Helvetica, Times-Roman and Courier are names of standard PDF fonts, so their spelling matters;
// "custom" names no typeface and can't be used as a font name.
inline constexpr std::array<KeyLabel, 5> PDF_FONTS{{{"ArialNarrow", "Arial Narrow"},
                                                    {"Helvetica", "Helvetica"},
                                                    {"Times-Roman", "Times"},
                                                    {"Courier", "Courier"},
                                                    {"custom", "Eigener Font"}}};

inline constexpr std::array<KeyLabel, 9> PDF_LAYOUT_BLOCKS{{{"logo", "Logo"},
                                                            {"title", "Titel"},
                                                            {"meta", "Nummer / Datum"},
                                                            {"provider", "Anbieter"},
                                                            {"customer", "Kunde"},
                                                            {"subject", "Betreff"},
                                                            {"summary", "Zwischentotal / Total"},
                                                            {"qr_code", "QR-Code"},
                                                            {"qr_info", "QR-Informationen"}}};

inline constexpr std::array<KeyLabel, 4> PDF_DOCUMENT_LABELS{{{"quote", "Offerte"},
                                                              {"invoice", "Rechnung"},
                                                              {"work_order", "Zavovez"},
                                                              {"delivery_note", "Lieferschein"}}};

inline constexpr std::array<std::string_view, 2> ALLOWED_LOGO_MIME_TYPES{"image/png", "image/jpeg"};

// The first entry names a font and the other four are sizes, so the values can't all be read as
// numbers.
inline constexpr std::array<std::string_view, 5> PDF_PROFILE_STYLE_FIELDS{
    "font_family", "title_size", "heading_size", "body_size", "table_size"};

inline constexpr std::array<std::string_view, 8> PDF_PROFILE_TEXT_FIELDS{
    "tax_mode",      "payment_terms",         "delivery_terms", "included_text",
    "excluded_text", "customer_requirements", "terms_text",     "acceptance_text"};

inline constexpr std::array<std::string_view, 3> PDF_PROFILE_COLOR_FIELDS{
    "table_header_bg", "table_grid_color", "table_text_color"};

// With their built-in defaults: the document options' own table, never a copy.
inline constexpr const auto& PDF_PROFILE_BOOL_FIELDS = DOCUMENT_FLAG_DEFAULTS;

// 300 seconds are five minutes.
inline constexpr int PDF_CACHE_TTL_SECONDS = 300;
inline constexpr int PDF_CACHE_MAX_ENTRIES = 96;

inline constexpr std::array<std::string_view, 6> PDF_COMPONENT_DISPLAY_FIELDS{
    "show_category",    "show_type",       "show_quantity",
    "show_calculation", "show_unit_price", "show_total"};

// Holds the same six keys in the same order as PDF_COMPONENT_DISPLAY_FIELDS; a key added to one
// belongs in the other too. Calculation and unit price start hidden.
inline constexpr std::array<std::pair<std::string_view, bool>, 6> PDF_COMPONENT_DISPLAY_DEFAULTS{{
    {"show_category", true},
    {"show_type", true},
    {"show_quantity", true},
    {"show_calculation", false},
    {"show_unit_price", false},
    {"show_total", true},
}};

}  // namespace zelmo::core
