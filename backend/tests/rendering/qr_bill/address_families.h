#pragma once

// Families of real addresses, each in the many spellings people type: postal lines
// with and without a country prefix (dash, blank), country lines by name or code,
// street numbers with "Nr." or "No.", a c/o and a "z. Hd." line in every order above
// or around the postal line, one pasted line, and every text also decomposed (NFD).
// Every spelling of a family means the same structured address.
#include <utf8proc.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace zelmo::rendering::qr_bill::testing {

struct Street {
    std::string typed, street, house;
};
struct PostalSpelling {
    std::string text;
    bool names_country;     // the line alone tells the country (prefix, ", Land")
    bool trailing = false;  // with a country after a comma: no country line beside it
};
struct Family {
    std::string label;
    std::vector<Street> streets;
    std::vector<PostalSpelling> postal;
    std::vector<std::string> country_lines;
    bool code_tells_country;  // the code alone gives the right country
    std::string postal_code, town, country;
};

inline const std::vector<Family>& address_families() {
    static const std::vector<Family> families = {
        {"Zürich",
         {{"Bahnhofstrasse 1", "Bahnhofstrasse", "1"},
          {"Bahnhofstrasse Nr. 1", "Bahnhofstrasse", "1"},
          {"Bahnhofstrasse Nr 1", "Bahnhofstrasse", "1"},
          {"Bahnhofstrasse No. 1", "Bahnhofstrasse", "1"},
          {"Bahnhofstrasse no 1", "Bahnhofstrasse", "1"},
          {"Bahnhofstrasse N\u00B0 1", "Bahnhofstrasse", "1"},
          {"Bahnhofstrasse 1a", "Bahnhofstrasse", "1a"}},
         {{"8001 Zürich", false},
          {"CH-8001 Zürich", true},
          {"CH 8001 Zürich", true},
          {"ch-8001 Zürich", true},
          {"CH - 8001 Zürich", true}},
         {"Schweiz", "CH", "Suisse", "Svizzera", "Switzerland"},
         true,
         "8001",
         "Zürich",
         "CH"},
        {"Vaduz",
         {{"Äulestrasse 5", "Äulestrasse", "5"}, {"Äulestrasse Nr. 5", "Äulestrasse", "5"}},
         {{"9490 Vaduz", false},
          {"FL-9490 Vaduz", true},
          {"FL 9490 Vaduz", true},
          {"LI-9490 Vaduz", true},
          {"9490 Vaduz, Liechtenstein", true, true}},
         {"Liechtenstein", "FL", "LI", "Fürstentum Liechtenstein"},
         true,
         "9490",
         "Vaduz",
         "LI"},
        {"Fribourg with its canton",
         {{"Rue de Lausanne 12", "Rue de Lausanne", "12"}},
         {{"1700 Fribourg", false}, {"1700 Fribourg, FR", false}, {"CH-1700 Fribourg, FR", true}},
         {"Suisse", "Schweiz", "CH"},
         true,
         "1700",
         "Fribourg",
         "CH"},
        {"Konstanz",
         {{"Marktstätte 1", "Marktstätte", "1"}, {"Marktstätte No. 1", "Marktstätte", "1"}},
         {{"78462 Konstanz", false},
          {"D-78462 Konstanz", true},
          {"D 78462 Konstanz", true},
          {"DE-78462 Konstanz", true}},
         {"Deutschland", "DE", "Germany", "Allemagne"},
         false,
         "78462",
         "Konstanz",
         "DE"},
        {"Büsingen, German with a Swiss postal code",
         {{"Junkerstrasse 86", "Junkerstrasse", "86"}},
         {{"8238 Büsingen am Hochrhein", false}, {"CH-8238 Büsingen am Hochrhein", true}},
         {"Deutschland", "DE"},
         true,
         "8238",
         "Büsingen am Hochrhein",
         "DE"},
        {"Campione, Italian with a Swiss postal code",
         {{"Piazza Roma 1", "Piazza Roma", "1"}},
         {{"6911 Campione d'Italia", false},
          {"CH-6911 Campione d\u2019Italia", true},
          {"CH 6911 Campione d'Italia", true}},
         {"Italia", "Italien", "IT"},
         true,
         "6911",
         "Campione d'Italia",
         "IT"},
        {"Amsterdam",
         {{"Damrak 1", "Damrak", "1"}},
         {{"1012 AB Amsterdam", false},
          {"1012AB Amsterdam", false},
          {"NL-1012 AB Amsterdam", true},
          {"1012 AB Amsterdam, Niederlande", true, true}},
         {"Niederlande", "NL", "Netherlands", "Pays-Bas"},
         false,
         "",  // as typed: "1012 AB" or "1012AB"
         "Amsterdam",
         "NL"},
        {"London",
         {{"10 Downing Street", "10 Downing Street", ""}},
         {{"SW1A 2AA London", false}, {"GB-SW1A 2AA London", true}},
         {"Grossbritannien", "GB", "United Kingdom", "England"},
         false,
         "SW1A 2AA",
         "London",
         "GB"},
        {"Wien",
         {{"Stephansplatz 1", "Stephansplatz", "1"}},
         {{"1010 Wien", false},
          {"A-1010 Wien", true},
          {"A 1010 Wien", true},
          {"AT-1010 Wien", true}},
         {"Österreich", "AT", "Austria"},
         false,
         "1010",
         "Wien",
         "AT"},
        {"Milano",
         {{"Via Roma 1", "Via Roma", "1"}},
         {{"20121 Milano", false}, {"I-20121 Milano", true}, {"I 20121 Milano", true}},
         {"Italia", "Italien", "IT"},
         false,
         "20121",
         "Milano",
         "IT"},
        {"Warszawa",
         {{"ul. Marszałkowska 1", "ul. Marszałkowska", "1"}},
         {{"00-950 Warszawa", false}, {"PL-00-950 Warszawa", true}},
         {"Polen", "PL", "Poland"},
         false,
         "00-950",
         "Warszawa",
         "PL"},
    };
    return families;
}

inline const std::vector<std::string>& care_of_spellings() {
    static const std::vector<std::string> spellings = {
        "c/o Muster Treuhand AG", "C/O Muster Treuhand AG", "c / o Muster Treuhand AG",
        "c/o: Muster Treuhand AG", "C/o Muster Treuhand AG"};
    return spellings;
}

inline const std::vector<std::string>& attention_spellings() {
    static const std::vector<std::string> spellings = {
        "z. Hd. Frau Anna Muster", "z.Hd. Frau Anna Muster", "zuhanden Frau Anna Muster",
        "Z. Hd. Frau Anna Muster"};
    return spellings;
}

inline std::string decomposed(const std::string& text) {
    utf8proc_uint8_t* out = utf8proc_NFD(reinterpret_cast<const utf8proc_uint8_t*>(text.c_str()));
    std::string result(reinterpret_cast<const char*>(out));
    std::free(out);
    return result;
}

// One typed address of a family and what it means.
struct Spelled {
    std::string label;
    std::string address;
    std::string care_of;    // the c/o line as typed, empty for none
    std::string attention;  // the "z. Hd." line as typed, empty for none
    std::string street, house, postal_code, town, country;
};

// Every spelling of the family: each postal spelling with each country line it may
// have, the streets, c/o and "z. Hd." spellings taken in turn, in every order of the
// lines above the postal line, with the street below the postal line, as one pasted
// line, and each also decomposed.
inline std::vector<Spelled> spellings_of(const Family& family) {
    std::vector<Spelled> out;
    std::size_t turn = 0;
    // The orders of the lines: S street, C c/o, A "z. Hd.", P postal, one: pasted.
    const std::vector<std::string> orders = {"SP",   "CSP",  "SCP",  "ASP",  "SAP",  "CASP",
                                             "CSAP", "ACSP", "ASCP", "SCAP", "SACP", "CPS",
                                             "PS",   "one",  "oneC", "oneCA"};
    for (const PostalSpelling& postal : family.postal) {
        std::vector<std::string> countries;
        if (postal.names_country || family.code_tells_country) countries.push_back("");
        if (!postal.trailing)
            countries.insert(countries.end(), family.country_lines.begin(),
                             family.country_lines.end());
        for (const std::string& country : countries) {
            for (const std::string& order : orders) {
                ++turn;
                const Street& street = family.streets[turn % family.streets.size()];
                const std::string& care = care_of_spellings()[turn % care_of_spellings().size()];
                const std::string& attention =
                    attention_spellings()[turn % attention_spellings().size()];
                Spelled s;
                s.street = street.street;
                s.house = street.house;
                s.postal_code = family.postal_code;
                if (s.postal_code.empty()) {
                    // The Dutch code as typed, with or without its blank.
                    const std::string& text = postal.text;
                    const std::size_t start = text.starts_with("NL-") ? 3 : 0;
                    s.postal_code = text.substr(start, text.find(" Amsterdam") - start);
                }
                s.town = family.town;
                s.country = family.country;
                std::string address;
                if (order.starts_with("one")) {
                    if (order.find('C') != std::string::npos) {
                        s.care_of = care;
                        address += care + ", ";
                    }
                    if (order.find('A') != std::string::npos) {
                        s.attention = attention;
                        address += attention + ", ";
                    }
                    address += street.typed + ", " + postal.text;
                    if (!country.empty()) address += ", " + country;
                } else {
                    for (char part : order) {
                        if (!address.empty()) address += "\n";
                        if (part == 'S') address += street.typed;
                        if (part == 'P') address += postal.text;
                        if (part == 'C') address += s.care_of = care;
                        if (part == 'A') address += s.attention = attention;
                    }
                    if (!country.empty()) address += "\n" + country;
                }
                s.label = family.label + " | " + order + " | " + address;
                s.address = address;
                out.push_back(s);
                Spelled nfd = s;
                nfd.label = "NFD " + s.label;
                nfd.address = decomposed(s.address);
                out.push_back(std::move(nfd));
            }
        }
    }
    return out;
}

}  // namespace zelmo::rendering::qr_bill::testing
