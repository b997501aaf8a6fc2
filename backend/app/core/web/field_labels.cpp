/*
 * Turns a field's internal name into the German label that a refusal shows. field_label tries the
 * exact names first, then the numbered prefixes, then a general rule for names ending in "_id",
 * and gives an empty string when none fits. refusal_label puts a declared label before all of that
 * and a neutral phrase after it, so its result is never empty. Both tables are compile-time
 * constants and nothing is changed at run time.
 */
#include "app/core/web/field_labels.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

namespace zelmo::core {

namespace {

using Label = std::pair<std::string_view, std::string_view>;

// Field name to its label, sorted by name.
constexpr auto FIELD_LABELS = std::to_array<Label>({
    {"area_key", "Bereich"},
    {"backup_file", "Backup-Datei"},
    {"base_quantity", "Basismenge"},
    {"body", "Text"},
    {"calculation_mode", "Berechnung"},
    {"categories", "Kategorien"},
    {"category", "Kategorie"},
    {"category_status", "Meldung"},
    {"city", "Ort"},
    {"cleared_links", "Meldung"},
    {"color", "Farbe"},
    {"company_name", "Firmenname"},
    {"count_partial_unit", "Angefangene Einheit zählen"},
    {"country", "Land"},
    {"curve_method", "Kurvenart"},
    {"custom_type", "Typ"},
    {"customer", "Kunde"},
    {"customer_address", "Adresse"},
    {"customer_contact", "Kontakt"},
    {"customer_email", "E-Mail"},
    {"customer_id", "Kunde"},
    {"decimal_places", "Nachkommastellen"},
    {"default_elements_json", "Standardwert"},
    {"default_valid_days", "Gültigkeit der Offerte (Tage)"},
    {"default_value", "Standardwert"},
    {"description", "Beschreibung"},
    {"direction", "Richtung"},
    {"document_type", "Dokumentart"},
    {"email", "E-Mail"},
    {"filename", "Dateiname"},
    {"folder_name", "Ordner"},
    {"font_file", "Eigener Font"},
    {"formula_type", "Mengenformel"},
    {"import_file", "Import-Datei"},
    {"import_status", "Meldung"},
    {"information_value", "Informationswert"},
    {"item_number", "Artikelnummer"},
    {"linked_parameter_id", "Verknüpfter Parameter"},
    {"logo_file", "Logo"},
    {"name", "Name"},
    {"next", "Weiterleitung"},
    {"note", "Notiz"},
    {"old_category", "Kategorie"},
    {"old_type", "Untergruppe"},
    {"page", "Seite"},
    {"parameter_id", "Parameter"},
    {"parameter_q", "Parameter suchen"},
    {"parameter_role", "Verwendung"},
    {"parameter_type", "Typ"},
    {"password", "Passwort"},
    {"payment_terms", "Zahlungsbedingungen"},
    {"phone", "Telefon"},
    {"postal_code", "PLZ"},
    {"preview_x", "Die Menge der Vorschau"},
    {"price_source", "Preisquelle"},
    {"q", "Suchbegriff"},
    {"quote_template_id", "Textvorlage der Offerte"},
    {"restored_area", "Meldung"},
    {"return_to", "Rücksprung"},
    {"status_message", "Meldung"},
    {"street", "Strasse und Nummer"},
    {"subcategories", "Untergruppen"},
    {"tax_mode", "Mehrwertsteuer"},
    {"tax_rate", "MWST-Satz"},
    {"title", "Titel"},
    {"uid", "UID-Nummer"},
    {"username", "Benutzername"},
    {"website", "Website"},
});

// The binary search in field_label needs this order; a row added in the wrong place stops the
// build instead of making some names unfindable. Pairs compare by name first, so the label matters
// only between equal names.
static_assert(std::is_sorted(FIELD_LABELS.begin(), FIELD_LABELS.end()));

// Numbered fields: prefix, the label before the number and the label after it.
struct NumberedLabel {
    std::string_view prefix, before, after;
};
// No prefix here is the start of another, so at most one row can match a name and their order is
// free. The blanks next to the number belong to the label texts.
constexpr auto NUMBERED_LABELS = std::to_array<NumberedLabel>({
    {"tier_min_quantity_", "Ab Menge in Zeile ", " der Mengenstaffel"},
    {"tier_unit_price_", "Einzelpreis in Zeile ", " der Mengenstaffel"},
    {"calculation_parameter_name_", "Eigener Name von Parameter ", ""},
    {"description_parameter_", "Beschreibung ", ""},
    {"link_quantity_factor_", "Mengenfaktor in Zeile ", ""},
});

// True only when the whole text is digits that fit an unsigned long. "12" passes; "", "-1", "+1"
// and "2x" do not, the last because from_chars stops at the x before the end. A number too large
// is reported as an error and fails too.
bool is_number(std::string_view text) {
    if (text.empty()) return false;
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string field_label(std::string_view name) {
    const auto found = std::lower_bound(
        FIELD_LABELS.begin(), FIELD_LABELS.end(), name,
        [](const Label& label, std::string_view key) { return label.first < key; });
    // lower_bound gives the first name not less than the key, which may be a different one, so
    // equality is checked: "colour" lands on "company_name" and is not taken for it.
    if (found != FIELD_LABELS.end() && found->first == name) return std::string(found->second);
    for (const auto& numbered : NUMBERED_LABELS) {
        if (!name.starts_with(numbered.prefix)) continue;
        const std::string_view number = name.substr(numbered.prefix.size());
        if (!is_number(number)) continue;
        // The digits are copied as they were sent, not as the parsed value: "tier_unit_price_02"
        // becomes "Einzelpreis in Zeile 02 der Mengenstaffel".
        return std::string(numbered.before) + std::string(number) + std::string(numbered.after);
    }
    // Comes last so that names with a label of their own, such as "customer_id", keep it. The size
    // check leaves out a bare "_id".
    if (name.size() > 3 && name.ends_with("_id")) return "Nummer in der Adresse";
    return "";
}

std::string refusal_label(std::string_view declared_label, std::string_view name) {
    if (!declared_label.empty()) return std::string(declared_label);
    std::string label = field_label(name);
    return label.empty() ? std::string("Eine Eingabe") : label;
}

}  // namespace zelmo::core
