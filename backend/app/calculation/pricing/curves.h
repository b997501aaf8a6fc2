#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/calculation/pricing/choice_entry.h"

namespace zelmo::calculation {

inline constexpr std::array<ChoiceEntry, 7> CURVE_METHODS{{
    {"linear", "Linear",
     "Zelmo verbindet zwei Punkte mit einer geraden Linie. Werte dazwischen werden "
     "gleichmässig berechnet."},
    {"step_previous", "Staffelpreis ab Punkt",
     "Sobald eine Stufe erreicht ist, gilt ihr Preis bis zur nächsten Stufe. Gut für "
     "Preise «ab Menge»."},
    {"step_next", "Staffelpreis bis Punkt",
     "Bis zu einer Mengengrenze gilt der Preis der nächsten Stufe. Gut für Preise «bis "
     "Menge»."},
    {"nearest", "Nächster Punkt",
     "Zelmo verwendet den Preis des Punktes, dessen Menge am nächsten bei der Eingabe liegt."},
    {"exponential", "Exponentiell",
     "Der Preis verändert sich zunehmend stärker. Alle Y-Werte müssen grösser als null sein."},
    {"logarithmic", "Logarithmisch",
     "Am Anfang ändert sich der Preis stark, später immer weniger. Alle X-Werte müssen "
     "grösser als null sein."},
    {"power", "Potenzkurve",
     "Für flexible Mengenrabatte oder progressive Kosten. Alle X- und Y-Werte müssen "
     "grösser als null sein."},
}};

inline constexpr std::array<ChoiceEntry, 2> CALCULATION_MODES{{
    {"total_price", "Kurve ist Gesamtpreis",
     "Der Y-Wert ist bereits der vollständige Positionspreis. Er wird nicht nochmals mit der "
     "Menge multipliziert."},
    {"unit_price", "Kurve ist Preis pro Einheit",
     "Der Y-Wert ist der Preis pro Einheit. Zelmo multipliziert ihn mit der eingegebenen "
     "Menge."},
}};

// The key sets of the two tables.
bool is_curve_method_key(std::string_view text);
bool is_calculation_mode_key(std::string_view text);

// "Linear" for any text that is no method key.
std::string curve_method_label(std::string_view method);
// "Kurve ist Gesamtpreis" for any text that is no mode key.
std::string calculation_mode_label(std::string_view mode);

// One curve point as the pricing and the pages see it.
struct PointMap {
    long long id = 0;
    double x = 0.0;
    double y = 0.0;
    std::string note;
};

// Stable sort by x: points with equal x keep their loaded order.
void sort_points(std::vector<PointMap>& points);

// The curve's value at x. Sorts a copy of the points first.
double calculate_curve_value(std::vector<PointMap> points, double x,
                             std::string_view method = "linear");
// The same on points already sorted by x (the hot path of pricing).
double curve_value_on_sorted(std::span<const PointMap> points, double x, std::string_view method);

}  // namespace zelmo::calculation
