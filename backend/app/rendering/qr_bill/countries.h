#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The countries an address names and the ones its postal code gives: ISO 3166-1
// codes and country names in German, French, Italian and English as Debian's
// iso-codes keeps them (read once from /usr/share/iso-codes and its translations
// under /usr/share/locale), a few everyday names ("USA", "Holland"), the vehicle codes
// Swiss addresses write before a postal code (D, A, F, I, FL), the cantons'
// abbreviations (never a country after a Swiss postal code), and the two places
// abroad that Swiss postal codes serve (8238 Büsingen am Hochrhein in Germany, 6911
// Campione d'Italia in Italy), which lie in their own country, whatever prefix or
// country line the code carries for the Swiss post.
namespace zelmo::rendering::qr_bill {

// The longest text that may name a country, in bytes: the table's longest name (77
// bytes, Hong Kong's in Italian) with room to spare.
inline constexpr std::size_t COUNTRY_TEXT_MAX = 256;

// "CH" for "CH", "ch", "Schweiz", "Suisse", "Svizzera", "Switzerland", ...; "LI"
// for "FL"; the ISO code of a country named in German, French, Italian or English;
// empty for a line that names no country.
std::string country_code_of(std::string_view line);

// The country of a postal code's prefix ("CH", "FL", "D"): a vehicle code or an ISO
// code; empty for none.
std::string prefix_country(std::string_view prefix);

// "NY" in the United States, "on" in Canada, "NSW" in Australia: the code of a state
// or province (ISO 3166-2) as those countries write it between town and postal code.
bool is_region_code(std::string_view country, std::string_view code);

// "FR", "zh", ...: one of the 26 cantons' abbreviations.
bool is_canton_code(std::string_view code);

// The country a postal code gives on its own: four digits from 9485 to 9498 "LI",
// other four digits "CH"; empty for any other code (never Swiss).
std::string country_of_postal_code(std::string_view postal_code);
// The same with the town: a Swiss postal code of a place abroad gives that place's
// country ("8238" with "Büsingen am Hochrhein": "DE").
std::string country_of_postal_code(std::string_view postal_code, std::string_view town);
// The country of such a place abroad, empty for any other code and town.
std::string exclave_country(std::string_view postal_code, std::string_view town);

}  // namespace zelmo::rendering::qr_bill
