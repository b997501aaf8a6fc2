#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/rendering/pdf/frame.h"
#include "app/rendering/qr_bill/character_set.h"
#include "app/rendering/qr_bill/countries.h"

// Free address text as the setup, the PDF settings and the customer forms store
// it, read into the structured address of the QR bill: name, street, building
// number, postal code, town and country. The text is lines (a name or c/o line,
// a "z. Hd." line, a street, a post office box, a line of postal code and town, a
// country line) in any order, or one line whose parts are separated by commas. The
// bill, its code, the invoice page's notice and the PDF settings page all read an
// address through this one reader, creditor and debtor alike: a country that
// contradicts the postal code, a line the code has no field for, a cut field are
// told the same way for both.
//
// The postal line: an optional country prefix with a dash or a blank ("CH-8001",
// "CH 8001", "FL-9490", "D 78462"), the code (4-10 digits; "1012 AB" with its letters
// unless the country is Switzerland or Liechtenstein; "SW1A 1AA", "K1A 0B1", "D02
// X285", "00-950", letters in any case) and the town, or the town first as Britain,
// Ireland, Canada, the United States and Australia write it, with a state's or
// province's code between ("Ottawa ON K1A 0B1", "New York, NY 10001-1234"); after a
// last comma a country or, after a Swiss code, a canton that is no part of the town
// ("1700 Fribourg, FR"), and after the town the code of the country the postal code
// gives ("9490 Vaduz FL"). The street is the line with a house number ("Hauptstrasse
// Nr. 5", "Nr. 5 Hauptstrasse"); a floor, a door or a c/o part after the number
// ("Hauptstrasse 5, 2. Stock") is a line of its own. Every line is read in one pass,
// whatever its length: by fixed code shapes at its head and its end, never by
// regular expressions.
namespace zelmo::rendering::qr_bill {

using Json = pdf::Json;

// ---- the parts of an address line

// "Bahnhofstrasse 12a" -> {"Bahnhofstrasse", "12a"}; without a house part the
// whole text is the street. The plain split at the first blank before a house part;
// the address reader itself also reads a number behind its sign first and a floor
// after the number.
std::pair<std::string, std::string> split_street_house(std::string_view text);
// A line of postal code and town: "8001 Zürich", "CH-8001 Zürich", "CH 8001 Zürich",
// "FL-9490 Vaduz", "D-78462 Konstanz", "9490 Vaduz, Liechtenstein", "1012 AB
// Amsterdam", "SW1A 1AA London", "London SW1A 1AA", "Ottawa ON K1A 0B1". The code is
// written with or without a country prefix (an ISO code or a Swiss-usage vehicle code:
// D, A, F, I, FL); the prefix, a country named after a comma at the end, or the code
// of the postal code's own country after the town ("9490 Vaduz FL") gives the
// country. `country`, the one a country line names, tells whether letters after four
// digits are the code's (in any case for the Netherlands) and whether digits after
// the town are (the United States, Australia). Without such a code the whole text is
// the town.
struct PostalCity {
    std::string postal_code;
    std::string town;
    std::string country;  // of the prefix or the trailing name, else empty
    // The country the code's shape tells (a British, Canadian or Irish code) or the
    // state's or province's code before it ("NY 10001": US); empty for any other.
    std::string code_country;
};
PostalCity read_postal_city(std::string_view text, std::string_view country = "");
// The postal code alone, as a separate field holds it: "CH-8400" -> {"8400", "CH"};
// anything else stays as it is, without a country.
std::pair<std::string, std::string> read_postal_code(std::string_view text);
// read_postal_city without the country.
std::pair<std::string, std::string> split_postal_city(std::string_view text);
// Whether a postal code field may hold the text: empty, or with a letter or digit
// (",,,," is no code).
bool is_postal_code_text(std::string_view text);

// ---- the whole address

// The lines of an address text by their part, as typed (collapsed, composed).
struct PostalAddress {
    std::string street_line;  // street and house number as typed
    std::string postal_code;  // without a country prefix
    std::string town;
    std::string country;       // the ISO code the text names (line, prefix, ", Land"), else empty
    std::string code_country;  // the one the postal code's shape tells (PostalCity)
    std::string care_of;       // a "c/o" line
    std::string post_box;      // a "Postfach" line beside a street line
    std::vector<std::string> other_lines;  // lines the structured address has no field for
    std::vector<std::string> lines;        // every line but the postal and country lines
};
PostalAddress parse_postal_address(std::string_view text);

// One party of the bill, its fields cleaned and cut for the code.
struct PartyAddress {
    std::string name, street, house_number, postal_code, town, country;
    // Why no structured address can be made of it (German, lower case, e.g. "die PLZ
    // fehlt"); empty when it can.
    std::string missing;
    // Why the country cannot be told ("«78462» ist keine Schweizer PLZ, die Adresse
    // nennt aber die Schweiz"); empty when it can.
    std::string country_problem;
    // What of the typed name and address the fields leave out or shorten, each a
    // German sentence; empty for an ordinary address.
    std::vector<std::string> notes;
};
// `postal_city`, when given, stands over the address's postal line (and the text's
// last line is then never taken for the town). The country is the one the text
// names, else `country` when given, else the postal code's; a Swiss postal code of a
// place abroad gives that place's country.
PartyAddress read_party_address(std::string_view name, std::string_view address,
                                std::string_view postal_city = "", std::string_view country = "");

// The creditor as the options give it, for the PDF settings form: name, the lines of
// the address that have no field of their own (saving them as shown keeps a c/o or
// "z. Hd." line), the postal options over the parsed postal line, and the country
// as creditor_party tells it.
struct CreditorAddress {
    std::string name;
    std::string address;  // every line but postal code, town and country, as typed
    std::string street_line;
    std::string postal_code;
    std::string town;
    std::string country;  // empty when none can be told (an unreadable option, a contradiction)
};
CreditorAddress creditor_address(const Json& options);
// The creditor read as a party: the same fields as creditor_address, cleaned and
// cut; a post office box or c/o line of the address kept as for any party. Its
// country: the one the address names, else the country option ("CH" when empty,
// "LI" beside a Liechtenstein code), checked against the postal code as a debtor's.
PartyAddress creditor_party(const Json& options);

}  // namespace zelmo::rendering::qr_bill
