#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/rendering/pdf/frame.h"

// Free address text as the setup, the PDF settings and the customer forms store
// it, read into the structured address of the QR bill: name, street, building
// number, postal code, town and country. The text is lines (a name or c/o line,
// a street, a post office box, a line of postal code and town, a country line) or
// one line whose parts are separated by commas. The bill, its code, the invoice
// page's notice and the PDF settings page all read an address through this one
// reader, creditor and debtor alike.
namespace zelmo::rendering::qr_bill {

using Json = pdf::Json;

// ---- texts as the code may carry them

// A text in the bill's character set: composed (NFC); a character outside the set
// becomes its Latin transliteration where one exists (ǎ -> a, ß stays, Ж -> Zh,
// – -> -), anything else is left out; control characters count as blanks, and no
// run of blanks, nor one at either end, is left.
struct QrText {
    std::string text;
    std::string lost_letters;  // letters without a Latin form ("שלום"), as they stood
    std::string lost_signs;    // anything else left out ("😀")
};
QrText qr_text(std::string_view text);

// At most max_chars characters: a longer text is cut at the last blank that fits
// (a single word longer than the field at max_chars), without the blanks and
// separators before the cut.
std::string cut_at_word(std::string_view text, std::size_t max_chars);

// qr_text cut to max_chars characters, never inside a character.
std::string qr_field(std::string_view text, std::size_t max_chars);

// ---- the parts of an address line

// ASCII white space off both ends; `collapsed` also turns every inner run into one blank.
std::string trimmed(std::string_view text);
std::string collapsed(std::string_view text);

// "CH" for "CH", "ch", "Schweiz", "Suisse", "Svizzera", "Switzerland", ...; the ISO
// code of a country named in German, French, Italian or English; empty for a line
// that names no country.
std::string country_code_of(std::string_view line);

// "Bahnhofstrasse 12a" -> {"Bahnhofstrasse", "12a"}; without a house part the
// whole text is the street.
std::pair<std::string, std::string> split_street_house(std::string_view text);
// A line of postal code and town: "8001 Zürich", "CH-8001 Zürich", "FL-9490 Vaduz",
// "D-78462 Konstanz", "9490 Vaduz, Liechtenstein". The code is 4-10 digits, written
// with or without a country prefix (an ISO code or a Swiss-usage vehicle code: D, A,
// F, I, FL); the prefix, or a country named after a comma at the end, gives the
// country. Without such a code the whole text is the town.
struct PostalCity {
    std::string postal_code;
    std::string town;
    std::string country;  // of the prefix or the trailing name, else empty
};
PostalCity read_postal_city(std::string_view text);
// The postal code alone, as a separate field holds it: "CH-8400" -> {"8400", "CH"};
// anything else stays as it is, without a country.
std::pair<std::string, std::string> read_postal_code(std::string_view text);
// read_postal_city without the country.
std::pair<std::string, std::string> split_postal_city(std::string_view text);
// The country a postal code gives on its own: four digits from 9485 to 9498 "LI",
// other four digits "CH"; empty for any other code (never Swiss).
std::string country_of_postal_code(std::string_view postal_code);

// ---- the whole address

// The lines of an address text by their part, as typed (collapsed, composed).
struct PostalAddress {
    std::string street_line;  // street and house number as typed
    std::string postal_code;  // without a country prefix
    std::string town;
    std::string country;   // the ISO code the text names (line, prefix, ", Land"), else empty
    std::string care_of;   // a "c/o" line
    std::string post_box;  // a "Postfach" line beside a street line
    std::vector<std::string> other_lines;  // lines the structured address has no field for
};
PostalAddress parse_postal_address(std::string_view text);

// One party of the bill, its fields cleaned and cut for the code.
struct PartyAddress {
    std::string name, street, house_number, postal_code, town, country;
    // Why no structured address can be made of it (German, lower case, e.g. "die PLZ
    // fehlt"); empty when it can.
    std::string missing;
    // What of the typed name and address the fields leave out or shorten, each a
    // German sentence; empty for an ordinary address.
    std::vector<std::string> notes;
};
// `postal_city`, when given, stands over the address's postal line. The country is
// the one the text names, else `country` when given, else the postal code's.
PartyAddress read_party_address(std::string_view name, std::string_view address,
                                std::string_view postal_city = "", std::string_view country = "");

// The creditor as the options give it: name, the parsed address, the postal
// options over the parsed postal line, the country line over the country option.
struct CreditorAddress {
    std::string name;
    std::string street_line;
    std::string postal_code;
    std::string town;
    std::string country;  // empty when the country option names no country
};
CreditorAddress creditor_address(const Json& options);
// The creditor read as a party: the same fields as creditor_address, cleaned and
// cut; a post office box or c/o line of the address kept as for any party.
PartyAddress creditor_party(const Json& options);

}  // namespace zelmo::rendering::qr_bill
