#pragma once

#include <string>
#include <string_view>

namespace zelmo::core {

// The German label of a posted or query field as its page shows it ("Name", "Seite",
// "Suchbegriff"), for the refusals of the route table: no refusal ever names a field by
// its internal name. Covers the fields the routes declare without a label of their own and
// the numbered fields of the forms (tier_unit_price_2: "Einzelpreis in Zeile 2 der
// Mengenstaffel"). Empty for a name it does not know.
std::string field_label(std::string_view name);

// The label of a field that the route table refuses: the declared one, else field_label,
// else the neutral "Eine Eingabe" (never the internal name).
std::string refusal_label(std::string_view declared_label, std::string_view name);

}  // namespace zelmo::core
