#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelmo::calculation {

// One list of the change history; an entry is filed under an area or under "all".
struct HistoryArea {
    std::string_view key;
    std::string_view label;
    std::string_view singular;
    std::string_view count_key;
    std::array<std::string_view, 4> snapshot_keys;  // unused places are empty
};

inline constexpr std::string_view HISTORY_AREA_ALL = "all";

// An area of one list, counted and kept under its own key.
constexpr HistoryArea one_list_area(std::string_view key, std::string_view label,
                                    std::string_view singular) {
    return {key, label, singular, key, {key, "", "", ""}};
}

inline constexpr std::array<HistoryArea, 11> HISTORY_AREAS{{
    {"catalog",
     "Katalog",
     "Katalog",
     "parameters",
     {"categories", "subcategories", "parameters", "products"}},
    {"parameters",
     "Parameter",
     "Parameter",
     "parameters",
     {"categories", "subcategories", "parameters", ""}},
    one_list_area("products", "Artikel", "Artikel"),
    one_list_area("customers", "Kunden", "Kunde"),
    one_list_area("quotes", "Offerten", "Offerte"),
    one_list_area("delivery_notes", "Lieferscheine", "Lieferschein"),
    one_list_area("work_orders", "Aufträge", "Zavovez"),
    one_list_area("invoices", "Rechnungen", "Rechnung"),
    one_list_area("document_presets", "Dokumentvorlagen", "Dokumentvorlage"),
    one_list_area("text_templates", "Textvorlagen", "Textvorlage"),
    one_list_area("pdf_settings", "PDF-Layout", "PDF-Layout"),
}};

// Every list of a full snapshot, in snapshot order.
inline constexpr std::array<std::string_view, 12> SNAPSHOT_LISTS{
    "categories",  "subcategories",    "parameters",     "products",
    "customers",   "quotes",           "delivery_notes", "invoices",
    "work_orders", "document_presets", "text_templates", "pdf_settings"};

// The lists outside an area whose links point into it: a restore of the area may clear
// or re-point those links, so its reverse entry holds these lists too.
std::vector<std::string_view> history_area_dependents(std::string_view area);

// HISTORY_AREA_LOOKUP: the area of a key; no value for "all" and unknown keys.
const HistoryArea* find_history_area(std::string_view key);
// An area key or "all".
bool is_history_area_key(std::string_view key);

// HISTORY_SOURCE_LABELS: "Manuell", "Import", "Wiederherstellung"; others unchanged.
std::string_view history_source_label(std::string_view source);

// DOCUMENT_HISTORY_SPECS: the history area and the snapshot list of a document type.
struct DocumentHistorySpec {
    std::string_view type;
    std::string_view area;
    std::string_view snapshot_key;
};
inline constexpr std::array<DocumentHistorySpec, 4> DOCUMENT_HISTORY_SPECS{{
    {"quote", "quotes", "quotes"},
    {"invoice", "invoices", "invoices"},
    {"work_order", "work_orders", "work_orders"},
    {"delivery_note", "delivery_notes", "delivery_notes"},
}};
const DocumentHistorySpec* find_document_history_spec(std::string_view type);

// Full Unicode case folding (the history's and the exchange's comparisons of names).
std::string case_fold(std::string_view text);

// The reading rule for stored entries that carry no area: the first area (in a fixed
// order) one of whose words occurs in the stripped, case-folded label; else "all".
// New entries never take their area from here: their writers are given it.
std::string_view infer_history_area(std::string_view label);

}  // namespace zelmo::calculation
