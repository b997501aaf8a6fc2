#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace zelmo::core {

// One row of a fixed choice table (curve methods, calculation modes, formula types).
struct ChoiceEntry {
    std::string_view key;
    std::string_view label;
    std::string_view description;
};

// The formula types of a parameter; the record keeps only these keys ("direct" else),
// the calculation engine shows the labels.
inline constexpr std::array<ChoiceEntry, 6> FORMULA_TYPES{{
    {"direct", "Direkte Menge",
     "Die eingegebene Menge wird ohne Umrechnung an die Preiskurve übergeben."},
    {"time", "Zeitberechnung", "Stunden und Minuten werden in Dezimalstunden umgerechnet."},
    {"area", "Flächenberechnung", "Länge × Breite × Anzahl wird in Quadratmeter umgerechnet."},
    {"volume", "Volumenberechnung",
     "Länge × Breite × Höhe × Anzahl wird in Kubikmeter umgerechnet."},
    {"multiplier", "Auswahl mit Faktor",
     "Ein Unterparameter multipliziert die eingegebene Grundmenge."},
    {"sheet_yield", "Nutzenberechnung",
     "Aus Ausgangsformat, Zielformat und gewünschter Menge wird der benötigte "
     "Materialbedarf berechnet."},
}};

// The key set of FORMULA_TYPES.
inline bool is_formula_type(std::string_view text) {
    return std::any_of(FORMULA_TYPES.begin(), FORMULA_TYPES.end(),
                       [&](const ChoiceEntry& entry) { return entry.key == text; });
}

}  // namespace zelmo::core
