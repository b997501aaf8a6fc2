/*
 * Answers small lookups for the change history by scanning fixed tables held in memory: areas,
 * document types, source labels and the words that hint at an area. The find functions hand out
 * pointers into constexpr arrays, so callers own nothing and must allow for null. Only
 * infer_history_area works on free text, which it folds before it goes through AREA_WORDS in
 * order.
 */
#include "app/calculation/history/history_areas.h"

#include <cstdlib>
#include <initializer_list>
#include <string>

#include "app/core/values/text/text_key.h"
#include "app/core/values/text/utf8.h"

namespace zelmo::calculation {
namespace {

struct AreaWords {
    std::string_view area;
    // Substrings to look for in a folded label, so each has to be written in its folded,
    // lower-case form.
    std::initializer_list<std::string_view> words;
};

// The order decides a label that names two kinds.
const std::initializer_list<AreaWords> AREA_WORDS{
    {"catalog", {"katalog"}},
    {"pdf_settings", {"pdf-design", "pdf-layout", "logo ", "logo entfernen", "schrift entfernen"}},
    {"text_templates", {"textvorlage"}},
    {"document_presets", {"dokumentvorlage"}},
    {"products", {"artikel", "mengenstaffel"}},
    {"parameters", {"parameter", "kurvenpunkt", "kategorie", "untergruppe"}},
    {"invoices", {"rechnung", "zahlung", "zahlungsfrist", "rechnungsstatus"}},
    {"delivery_notes", {"lieferschein"}},
    {"work_orders", {"zavovez"}},
    {"quotes", {"offerte"}},
    {"customers", {"kunde", "kunden"}},
};

}  // namespace

std::string case_fold(std::string_view text) { return core::fold_case(text); }

std::vector<std::string_view> history_area_dependents(std::string_view area) {
    if (area == "parameters") return {"products"};
    // A reverse entry of the customers restores quotes as well: the lists that point at
    // quotes follow.
    if (area == "customers") return {"quotes", "delivery_notes", "invoices", "work_orders"};
    if (area == "quotes") return {"delivery_notes", "invoices", "work_orders"};
    if (area == "delivery_notes") return {"invoices"};
    if (area == "text_templates") return {"pdf_settings"};
    return {};
}

const HistoryArea* find_history_area(std::string_view key) {
    for (const auto& area : HISTORY_AREAS)
        if (area.key == key) return &area;
    return nullptr;
}

bool is_history_area_key(std::string_view key) {
    return key == HISTORY_AREA_ALL || find_history_area(key) != nullptr;
}

std::string_view history_source_label(std::string_view source) {
    if (source == "manual") return "Manuell";
    if (source == "import") return "Import";
    if (source == "restore") return "Wiederherstellung";
    // An unknown source comes back as the caller's own view, so the result lives no longer than
    // the text passed in.
    return source;
}

const DocumentHistorySpec* find_document_history_spec(std::string_view type) {
    for (const auto& spec : DOCUMENT_HISTORY_SPECS)
        if (spec.type == type) return &spec;
    return nullptr;
}

std::string_view infer_history_area(std::string_view label) {
    const std::string folded = case_fold(core::strip_whitespace(label));
    // "Rechnung aus Lieferschein" is folded to "rechnung aus lieferschein" and gives "invoices",
    // whose entry stands before "delivery_notes".
    for (const auto& entry : AREA_WORDS)
        for (const auto word : entry.words)
            if (folded.find(word) != std::string::npos) return entry.area;
    return HISTORY_AREA_ALL;
}

}  // namespace zelmo::calculation
