#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "app/rendering/pdf/frame.h"

// Free address text as the setup, the PDF settings and the customer forms store
// it: a street line, a line of postal code and town, and an optional last line
// naming the country. The bill, its code and the PDF settings page all read an
// address through this one parser.
namespace zelmo::rendering::qr_bill {

using Json = pdf::Json;

struct PostalAddress {
    std::string street_line;  // street and house number as typed
    std::string postal_code;
    std::string town;
    std::string country;  // the ISO code of a country line, else empty
};
PostalAddress parse_postal_address(std::string_view text);

// ASCII white space off both ends; `collapsed` also turns every inner run into one blank.
std::string trimmed(std::string_view text);
std::string collapsed(std::string_view text);

// "CH" for "CH", "ch", "Schweiz", "Suisse", "Svizzera", ...; empty for a line
// that names no country.
std::string country_code_of(std::string_view line);

// "Bahnhofstrasse 12a" -> {"Bahnhofstrasse", "12a"}; without a house part the
// whole text is the street.
std::pair<std::string, std::string> split_street_house(std::string_view text);
// A line of postal code and town: "8001 Zürich", "CH-8001 Zürich", "FL-9490 Vaduz",
// "D-78462 Konstanz". The code is 4-10 digits, written with or without a country
// prefix (an ISO code or a Swiss-usage vehicle code: D, A, F, I, FL); the prefix
// gives the country. Without such a code the whole text is the town.
struct PostalCity {
    std::string postal_code;
    std::string town;
    std::string country;  // of the prefix, else empty
};
PostalCity read_postal_city(std::string_view text);
// The postal code alone, as a separate field holds it: "CH-8400" -> {"8400", "CH"};
// anything else stays as it is, without a country.
std::pair<std::string, std::string> read_postal_code(std::string_view text);
// read_postal_city without the country.
std::pair<std::string, std::string> split_postal_city(std::string_view text);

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

}  // namespace zelmo::rendering::qr_bill
