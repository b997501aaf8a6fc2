#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/calculation/pricing/choice_entry.h"

namespace zelmo::calculation {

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
bool is_formula_type_key(std::string_view text);

// Length unit to its factor in metres, in this order.
inline constexpr std::array<std::pair<std::string_view, double>, 3> DIMENSION_UNITS{{
    {"mm", 0.001},
    {"cm", 0.01},
    {"m", 1.0},
}};

bool is_dimension_unit(std::string_view text);
// The factor of a unit; any other text counts as "cm".
double dimension_unit_factor(std::string_view unit);

// {formula_type, parent_width, parent_height, dimension_unit, waste_percent}.
// The numbers may be numbers or texts.
nlohmann::ordered_json clean_formula_config(std::string_view formula_type,
                                            const nlohmann::ordered_json& sheet_width,
                                            const nlohmann::ordered_json& sheet_height,
                                            std::string_view dimension_unit,
                                            const nlohmann::ordered_json& waste_percent);
nlohmann::ordered_json clean_formula_config(std::string_view formula_type);

// At most 100 rows {id, name, width, height, depth, multiplier, unit, is_default},
// exactly one of them the default.
nlohmann::ordered_json clean_subparameters(const nlohmann::ordered_json& value);

// The rows of the curve editor's form; ids follow the posted positions.
nlohmann::ordered_json subparameters_from_form_rows(const std::vector<std::string>& names,
                                                    const std::vector<std::string>& widths,
                                                    const std::vector<std::string>& heights,
                                                    const std::vector<std::string>& depths,
                                                    const std::vector<std::string>& multipliers,
                                                    const std::vector<std::string>& units,
                                                    const std::vector<std::string>& default_rows);

// {name, width, height, depth, multiplier, unit}, or an empty object for a blank name.
nlohmann::ordered_json clean_subparameter_preset(const nlohmann::ordered_json& name,
                                                 const nlohmann::ordered_json& width,
                                                 const nlohmann::ordered_json& height,
                                                 const nlohmann::ordered_json& depth,
                                                 const nlohmann::ordered_json& multiplier,
                                                 const nlohmann::ordered_json& unit);

}  // namespace zelmo::calculation
