/*
 * Tests how typed postal addresses become the name, street, house number, postal code, town and
 * country of a QR bill. Tables of spellings, products of address parts and a seeded random mix go
 * through read_party_address, and smaller tables check the readers for postal lines, countries and
 * house numbers. Three results are kept apart: missing says why an address cannot be coded, notes
 * name what was left out or changed, and country_problem names a country that contradicts the
 * postal code. Creditor addresses arrive as options through creditor_party and are held to the
 * same fields as a customer's. Some tests go on to bill_data or qr_payload to see the result in
 * the bill itself. No state is shared between the tests, so they can run in any order.
 */
#include "app/rendering/qr_bill/address.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app/core/values/text/utf8.h"
#include "app/rendering/qr_bill/payload.h"
#include "rendering/qr_bill/address_families.h"

namespace zelmo::rendering::qr_bill {
namespace {

using ::testing::HasSubstr;

// The order here is a contract: the expected lists in the tables and the length limits in caps are
// matched to these values by position. The country comes last, so loops over the first five
// entries leave it out.
std::vector<std::string> fields_of(const PartyAddress& a) {
    return {a.name, a.street, a.house_number, a.postal_code, a.town, a.country};
}

// The separator depends on what has been collected so far, not on the position. A leading empty
// part therefore adds nothing: {"", "x"} gives "x". An empty part further in still brings its
// separator, so {"A", "", "B"} gives "A", two spaces and "B". An empty list gives "", which is how
// the tests below check that there are no notes.
std::string joined(const std::vector<std::string>& parts, const char* between = " ") {
    std::string out;
    for (const std::string& part : parts) out += (out.empty() ? "" : between) + part;
    return out;
}

// Real spellings: the fields each gives, and whether and why it cannot be coded.
TEST(AddressReader, RealSpellings) {
    struct Case {
        const char* name;
        const char* address;
        std::vector<std::string> fields;  // name, street, house number, postal code, town, country
        const char* missing;              // part of the reason; "" when complete
        // Only the number of notes is compared. The rows with 1 hold a line that ends up in no
        // field: "Abteilung Einkauf" above a street, or the unknown country "Atlantis".
        std::size_t notes;
    };
    // A post office box shares the street field with the street, and the house number then stays
    // empty: "Bahnhofstrasse 5" and "Postfach 123" give "Bahnhofstrasse 5, Postfach 123" in either
    // order. "Postfachweg 3" is an ordinary street, so the box word must match as a whole word. A
    // row with a reason still lists what was read: 78462 Konstanz without a country keeps its code
    // and town, and only the country is empty.
    const Case cases[] = {
        {"Muster AG",
         "Bahnhofstrasse 1\n8001 Zürich",
         {"Muster AG", "Bahnhofstrasse", "1", "8001", "Zürich", "CH"},
         "",
         0},
        {"Muster AG",
         "Bahnhofstrasse 1, 8001 Zürich",
         {"Muster AG", "Bahnhofstrasse", "1", "8001", "Zürich", "CH"},
         "",
         0},
        {"Muster AG",
         "Bahnhofstrasse 1, 8001 Zürich, Schweiz",
         {"Muster AG", "Bahnhofstrasse", "1", "8001", "Zürich", "CH"},
         "",
         0},
        {"Muster AG",
         "Bahnhofstrasse 1, 8001 Zürich\nSchweiz",
         {"Muster AG", "Bahnhofstrasse", "1", "8001", "Zürich", "CH"},
         "",
         0},
        {"Muster AG",
         "  Bahnhofstrasse   1 \r\n\r\n 8001   Zürich ",
         {"Muster AG", "Bahnhofstrasse", "1", "8001", "Zürich", "CH"},
         "",
         0},
        // Countries: a line, a trailing name, a prefix, the postal code.
        {"A",
         "Äulestrasse 5\n9490 Vaduz, Liechtenstein",
         {"A", "Äulestrasse", "5", "9490", "Vaduz", "LI"},
         "",
         0},
        {"A",
         "Äulestrasse 5\nFL-9490 Vaduz",
         {"A", "Äulestrasse", "5", "9490", "Vaduz", "LI"},
         "",
         0},
        {"A", "Städtle 1\n9485 Nendeln", {"A", "Städtle", "1", "9485", "Nendeln", "LI"}, "", 0},
        {"A", "Dorf 1\n9498 Planken", {"A", "Dorf", "1", "9498", "Planken", "LI"}, "", 0},
        {"A", "Dorf 1\n9484 Oberriet", {"A", "Dorf", "1", "9484", "Oberriet", "CH"}, "", 0},
        {"A", "Dorf 1\n9499 Ort", {"A", "Dorf", "1", "9499", "Ort", "CH"}, "", 0},
        {"A",
         "Marktstätte 1\n78462 Konstanz\nDeutschland",
         {"A", "Marktstätte", "1", "78462", "Konstanz", "DE"},
         "",
         0},
        {"A",
         "Marktstätte 1\n78462 Konstanz, Allemagne",
         {"A", "Marktstätte", "1", "78462", "Konstanz", "DE"},
         "",
         0},
        {"A",
         "Marktstätte 1\n78462 Konstanz\nGermania",
         {"A", "Marktstätte", "1", "78462", "Konstanz", "DE"},
         "",
         0},
        {"A",
         "Marktstätte 1\n78462 Konstanz\nGermany",
         {"A", "Marktstätte", "1", "78462", "Konstanz", "DE"},
         "",
         0},
        {"A",
         "Marktstätte 1\nD-78462 Konstanz",
         {"A", "Marktstätte", "1", "78462", "Konstanz", "DE"},
         "",
         0},
        {"A", "Ring 1\nA-1010 Wien", {"A", "Ring", "1", "1010", "Wien", "AT"}, "", 0},
        {"A", "Ring 1\n1010 Wien\nÖsterreich", {"A", "Ring", "1", "1010", "Wien", "AT"}, "", 0},
        {"A",
         "Rue de Rivoli 1\nF-75001 Paris",
         {"A", "Rue de Rivoli", "1", "75001", "Paris", "FR"},
         "",
         0},
        {"A",
         "Rue de Rivoli 1\n75001 Paris, FR",
         {"A", "Rue de Rivoli", "1", "75001", "Paris", "FR"},
         "",
         0},
        {"A", "Via Roma 1\nI-20121 Milano", {"A", "Via Roma", "1", "20121", "Milano", "IT"}, "", 0},
        {"A",
         "Via Roma 1\n20121 Milano\nItalie",
         {"A", "Via Roma", "1", "20121", "Milano", "IT"},
         "",
         0},
        {"A",
         "Via Nassa 5\nCH-6900 Lugano\nSvizzera",
         {"A", "Via Nassa", "5", "6900", "Lugano", "CH"},
         "",
         0},
        {"A",
         "Rue du Rhône 3\n1204 Genève\nSwitzerland",
         {"A", "Rue du Rhône", "3", "1204", "Genève", "CH"},
         "",
         0},
        // A canton's abbreviation after a Swiss postal code is no country, nor the town's.
        {"A", "Route 1\n1700 Fribourg, FR", {"A", "Route", "1", "1700", "Fribourg", "CH"}, "", 0},
        {"A",
         "Marktstätte 1\n78462 Konstanz",
         {"A", "Marktstätte", "1", "78462", "Konstanz", ""},
         "«78462» ist keine Schweizer PLZ",
         0},
        {"A",
         "Marktstätte 1\n78462 Konstanz\nSchweiz",
         {"A", "Marktstätte", "1", "78462", "Konstanz", ""},
         "«78462» ist keine Schweizer PLZ",
         0},
        {"A",
         "Calle Mayor 1\n28013 Madrid\nAtlantis",
         {"A", "Calle Mayor", "1", "28013", "Madrid", ""},
         "das Land ist nicht zu erkennen",
         1},
        // c/o and post office box lines.
        {"Hans Muster",
         "c/o Muster AG\nBahnhofstrasse 1\n8001 Zürich",
         {"Hans Muster, c/o Muster AG", "Bahnhofstrasse", "1", "8001", "Zürich", "CH"},
         "",
         0},
        {"Hans Muster",
         "C/O Muster AG, Bahnhofstrasse 1, 8001 Zürich",
         {"Hans Muster, C/O Muster AG", "Bahnhofstrasse", "1", "8001", "Zürich", "CH"},
         "",
         0},
        {"Muster AG",
         "Bahnhofstrasse 5\nPostfach 123\n8021 Zürich",
         {"Muster AG", "Bahnhofstrasse 5, Postfach 123", "", "8021", "Zürich", "CH"},
         "",
         0},
        {"Muster AG",
         "Postfach 123\nBahnhofstrasse 5\n8021 Zürich",
         {"Muster AG", "Bahnhofstrasse 5, Postfach 123", "", "8021", "Zürich", "CH"},
         "",
         0},
        {"Muster AG",
         "Postfach 123 Bahnhofstrasse 5\n8021 Zürich",
         {"Muster AG", "Bahnhofstrasse 5, Postfach 123", "", "8021", "Zürich", "CH"},
         "",
         0},
        {"Muster AG",
         "Postfach 12\n8001 Zürich",
         {"Muster AG", "Postfach 12", "", "8001", "Zürich", "CH"},
         "",
         0},
        {"Dupont SA",
         "Case postale 12\n1211 Genève",
         {"Dupont SA", "Case postale 12", "", "1211", "Genève", "CH"},
         "",
         0},
        {"Muster AG",
         "Postfachweg 3\n8001 Zürich",
         {"Muster AG", "Postfachweg", "3", "8001", "Zürich", "CH"},
         "",
         0},
        // The name typed again above the street is no line of its own.
        {"Muster AG",
         "Muster AG\nBahnhofstrasse 1\n8001 Zürich",
         {"Muster AG", "Bahnhofstrasse", "1", "8001", "Zürich", "CH"},
         "",
         0},
        {"Muster AG",
         "Abteilung Einkauf\nBahnhofstrasse 1\n8001 Zürich",
         {"Muster AG", "Bahnhofstrasse", "1", "8001", "Zürich", "CH"},
         "",
         1},
        // The canton below a Swiss town: the postal code tells it, nothing is lost.
        {"Muster AG",
         "Bahnhofstrasse 1\n8001 Zürich\nZH",
         {"Muster AG", "Bahnhofstrasse", "1", "8001", "Zürich", "CH"},
         "",
         0},
        // Streets: with a letter, without a number.
        {"A",
         "Route de Genève 12a\n1204 Genève",
         {"A", "Route de Genève", "12a", "1204", "Genève", "CH"},
         "",
         0},
        {"A",
         "Dorfplatz\n3655 Sigriswil",
         {"A", "Dorfplatz", "", "3655", "Sigriswil", "CH"},
         "",
         0},
        {"A", "8001 Zürich", {"A", "", "", "8001", "Zürich", "CH"}, "", 0},
        // Transliterated names are coded whole.
        {"Иван Петров",
         "Langstrasse 10\n8004 Zürich",
         {"Ivan Petrov", "Langstrasse", "10", "8004", "Zürich", "CH"},
         "",
         0},
        {"Ελένη Καρρά",
         "Langstrasse 10\n8004 Zürich",
         {"Eleni Karra", "Langstrasse", "10", "8004", "Zürich", "CH"},
         "",
         0},
        {"Νίκος Παπαδόπουλος",
         "Langstrasse 10\n8004 Zürich",
         {"Nikos Papadopoulos", "Langstrasse", "10", "8004", "Zürich", "CH"},
         "",
         0},
        // Not coded: no postal line, no town, no Latin letters, no name.
        {"A",
         "Bahnhofstrasse 1",
         {"A", "Bahnhofstrasse", "1", "", "", ""},
         "keine Zeile mit PLZ und Ort",
         0},
        {"A",
         "Bahnhofstrasse 1\nZürich",
         {"A", "Bahnhofstrasse", "1", "", "Zürich", ""},
         "die PLZ fehlt",
         0},
        {"A", "", {"A", "", "", "", "", ""}, "keine Adresse", 0},
        {"שלום בע\"מ",
         "Langstrasse 10\n8004 Zürich",
         {"\"", "Langstrasse", "10", "8004", "Zürich", "CH"},
         "keine lateinische Schreibweise",
         0},
        {"شركة Nour AG",
         "Langstrasse 10\n8004 Zürich",
         {"Nour AG", "Langstrasse", "10", "8004", "Zürich", "CH"},
         "«شركة»",
         0},
        {"  ",
         "Langstrasse 10\n8004 Zürich",
         {"", "Langstrasse", "10", "8004", "Zürich", "CH"},
         "keinen Kunden",
         0},
    };
    for (const Case& c : cases) {
        // All rows run through the same lines below, so the trace is what tells which row failed.
        SCOPED_TRACE(std::string(c.name) + " / " + c.address);
        const PartyAddress a = read_party_address(c.name, c.address);
        EXPECT_EQ(fields_of(a), c.fields);
        // A complete address needs this exact comparison, because HasSubstr("") matches every
        // string and would let any reason through.
        if (std::string(c.missing).empty()) {
            EXPECT_EQ(a.missing, "");
        } else {
            EXPECT_THAT(a.missing, HasSubstr(c.missing));
        }
        // The notes themselves are printed on a mismatch, since the two counts alone would not
        // show which line was left out.
        EXPECT_EQ(a.notes.size(), c.notes) << joined(a.notes, "\n");
    }
}
// Every shape of address a customer record can hold: the fields obey the rules of
// the structured address, nothing of the typed text is dropped without a note, and
// an ordinary address gives none.
TEST(AddressReader, EveryShapeIsCodedOrNamed) {
    // A part is ordinary when it should neither stop the address from being coded nor cause a
    // note. False claims nothing about the result: it only lifts the demand for a complete address
    // without notes.
    struct Part {
        std::string text;
        bool ordinary;
    };
    // The long cooperative name has 78 characters, more than the 70 the name field takes, so some
    // of it has to turn up in the notes. The flower and the Hebrew name bring signs that have no
    // Latin spelling.
    const std::vector<Part> names = {
        {"Muster AG", true},
        {"Иван Петров", true},
        {"Genossenschaft für Landwirtschaft und Gartenbau der Kantone Thurgau und Zürich", false},
        {"Blumen 🌷 Meier", false},
        {"שלום", false},
    };
    const std::vector<Part> care_of = {{"", true},
                                       {"c/o Beispiel GmbH", true},
                                       {"c/o Treuhand- und Revisionsgesellschaft AG", false}};
    // "Muster AG" counts as ordinary here only under the customer of the same name, where it
    // repeats the name. check_shape withdraws the flag for the other customers.
    const std::vector<Part> extra = {{"", true}, {"Muster AG", true}, {"Abteilung Einkauf", false}};
    const std::vector<Part> streets = {
        {"Bahnhofstrasse 1", true}, {"Route de Genève 12a", true}, {"Dorfplatz", true}, {"", true}};
    const std::vector<Part> boxes = {{"", true}, {"Postfach 123", true}, {"Case postale 12", true}};
    // "78462 Konstanz" is not ordinary because the code alone does not tell the country. With the
    // D- prefix it does, so that spelling is. The last two entries lack a code, or both code and
    // town, and lead to the shapes that cannot be coded.
    const std::vector<Part> postal = {
        {"8001 Zürich", true},     {"CH-8001 Zürich", true},
        {"9490 Vaduz", true},      {"FL-9490 Vaduz", true},
        {"78462 Konstanz", false}, {"D-78462 Konstanz", true},
        {"Zürich", false},         {"", false},
    };
    const std::vector<Part> countries = {
        {"", true}, {"Schweiz", true}, {"Deutschland", true}, {"Liechtenstein", true}};
    // Counted so that the end of the test can show that neither branch of check_shape was passed
    // over. Without the counts, a reader that refused every address would skip all the field
    // checks.
    std::size_t coded = 0, left_out = 0;
    // Every word typed is in the fields or in a note (country names and prefixes apart).
    auto expect_kept = [](const std::string& text, const std::string& fields,
                          const std::string& notes) {
        // Gathered byte by byte. Splitting at space and newline is sound for UTF-8, because the
        // bytes of a longer character never equal an ASCII one.
        std::string word;
        auto check = [&] {
            while (!word.empty() && word.back() == ',') word.pop_back();
            // Country names are skipped since the fields hold only a two-letter code: "Schweiz" is
            // kept as "CH" and would not be found as a word.
            if (!word.empty() && country_code_of(word).empty()) {
                // Takes off a one-letter country prefix, so "D-78462" is looked for as "78462".
                // The next line does the same for two letters: "CH-8001" becomes "8001" and
                // "FL-9490" becomes "9490". The length tests keep the indexing inside the word.
                if (word.size() > 3 && word[1] == '-') word = word.substr(2);
                if (word.size() > 4 && word[2] == '-') word = word.substr(3);
                // The fields hold coded text, so a typed word has to go through the same
                // conversion before it is looked for: "Иван" is found as "Ivan".
                const QrText q = qr_text(word);
                // Signs that the conversion dropped cannot be in any field, so a note must show
                // them.
                if (!q.lost_signs.empty()) {
                    EXPECT_THAT(notes, HasSubstr(q.lost_signs));
                }
                // A word may be absent from the fields if a note names it, as with words cut from
                // an overlong name. A word with nothing left after the conversion is covered by
                // its lost signs above.
                if (!q.text.empty() && fields.find(q.text) == std::string::npos) {
                    EXPECT_THAT(notes, HasSubstr(q.text)) << word;
                }
            }
            // Also clears a word that was skipped as a country; otherwise the next word would be
            // glued to it.
            word.clear();
        };
        for (char ch : text) {
            if (ch == ' ' || ch == '\n') {
                check();
            } else {
                word += ch;
            }
        }
        // The last word has no separator after it, so the loop leaves it unchecked. For an empty
        // text this call finds an empty word and does nothing.
        check();
    };
    // The order of the lines matters: the country must come last and the postal line just before
    // it, because both are picked out by position further down.
    auto check_shape = [&](const Part& name, const std::vector<const Part*>& lines, bool one_line) {
        std::vector<std::string> parts;
        bool ordinary = name.ordinary;
        for (const Part* p : lines) {
            // Empty parts stand for a line that was not typed. Leaving them out here keeps blank
            // lines and doubled commas out of the address, since joined would write a separator
            // for them.
            if (!p->text.empty()) parts.push_back(p->text);
            // A line with the name typed again is no line of its own.
            ordinary = ordinary && p->ordinary && (p->text != "Muster AG" || p->text == name.text);
        }
        const std::string address = joined(parts, one_line ? ", " : "\n");
        SCOPED_TRACE(name.text + " / " + address);
        const PartyAddress a = read_party_address(name.text, address);
        const std::string fields = joined(fields_of(a));
        const std::string notes = joined(a.notes);
        // This may be the empty part, which means that no country was typed. The checks on 9490
        // and on Deutschland below depend on that difference.
        const std::string& country = lines.back()->text;
        // "Schweiz" beside a five-digit code contradicts itself.
        if (country == "Schweiz" &&
            lines[lines.size() - 2]->text.find("78462") != std::string::npos)
            ordinary = false;
        // The field rules are claimed only for a complete address. An incomplete one is just
        // counted here, and the last check of this lambda makes sure that no ordinary shape ends
        // up there.
        if (a.missing.empty()) {
            ++coded;
            // Limits for name, street, house number, postal code and town, in the order of
            // fields_of. They count characters, not bytes: "Zürich" is 6 long although it takes 7
            // bytes in UTF-8. The country has no limit here, as its size is compared exactly
            // below.
            const std::size_t caps[] = {70, 70, 16, 16, 35};
            const auto f = fields_of(a);
            for (std::size_t i = 0; i < 5; ++i) {
                EXPECT_LE(core::utf8_length(f[i]), caps[i]) << f[i];
                // In the set, without blank runs: reading it again changes nothing.
                EXPECT_EQ(qr_text(f[i]).text, f[i]);
            }
            EXPECT_FALSE(a.name.empty());
            EXPECT_FALSE(a.postal_code.empty());
            EXPECT_FALSE(a.town.empty());
            EXPECT_EQ(a.country.size(), 2u);
            // A code that the country reader maps to itself is one it knows. This rules out two
            // letters merely copied from the address.
            EXPECT_EQ(country_code_of(a.country), a.country);
            // Five digits are never Swiss; 9490 without a country is Liechtenstein.
            if (a.postal_code.size() == 5) {
                EXPECT_NE(a.country, "CH");
            }
            if (country.empty() && a.postal_code == "9490") {
                EXPECT_EQ(a.country, "LI");
            }
            if (country == "Deutschland") {
                EXPECT_EQ(a.country, "DE");
            }
            // Name and address are checked against the same joined fields, because a c/o line
            // typed in the address ends up in the name field.
            expect_kept(name.text, fields, notes);
            expect_kept(address, fields, notes);
        } else {
            ++left_out;
        }
        // The strict half of the test: an ordinary shape must be coded and must leave no note.
        // Without it, a reader that noted every word would pass expect_kept.
        if (ordinary) {
            EXPECT_EQ(a.missing, "");
            EXPECT_EQ(notes, "");
        }
    };
    // The product has 5 * 3 * 3 * 4 * 3 * 8 * 4 * 2 = 34560 shapes. A new entry in one of the
    // lists multiplies that number, so the lists are best kept short.
    for (const Part& name : names)
        for (const Part& co : care_of)
            for (const Part& ex : extra)
                for (const Part& street : streets)
                    for (const Part& box : boxes)
                        for (const Part& town : postal)
                            for (const Part& country : countries)
                                for (bool one_line : {false, true})
                                    check_shape(name, {&ex, &co, &street, &box, &town, &country},
                                                one_line);
    // The shapes cover both outcomes.
    EXPECT_GT(coded, 1000u);
    // Both limits lie far below the number of shapes, so that changing a part or two does not
    // break them. They are there to catch one outcome vanishing almost entirely.
    EXPECT_GT(left_out, 1000u);
}

// Checks the two country readers directly, so that a failure points to a table entry and not to
// the splitting of an address into lines.
TEST(AddressReader, CountryNamesAndPostalCodes) {
    const std::pair<const char*, const char*> names[] = {
        {"Schweiz", "CH"},
        {"Suisse", "CH"},
        {"Svizzera", "CH"},
        {"Switzerland", "CH"},
        {"Liechtenstein", "LI"},
        {"Fürstentum Liechtenstein", "LI"},
        {"Deutschland", "DE"},
        {"Allemagne", "DE"},
        {"Germania", "DE"},
        {"Germany", "DE"},
        {"Österreich", "AT"},
        {"Autriche", "AT"},
        {"Austria", "AT"},
        {"Frankreich", "FR"},
        {"France", "FR"},
        {"Francia", "FR"},
        {"Italien", "IT"},
        {"Italie", "IT"},
        {"Italia", "IT"},
        {"Italy", "IT"},
        {"Niederlande", "NL"},
        {"Pays-Bas", "NL"},
        {"Royaume-Uni", "GB"},
        {"de", "DE"},
        {"li", "LI"},
        {"XX", ""},
        {"Zürich", ""},
    };
    // Names are known in several languages and codes in lower case as well. An unknown code such
    // as "XX" and a town such as "Zürich" must give an empty string, so that neither is taken for
    // a country line.
    for (const auto& [name, code] : names) EXPECT_EQ(country_code_of(name), code) << name;
    // Four digits are read as Swiss unless they lie in the Liechtenstein range. The rows pin both
    // of its edges: 9485 and 9498 give LI, while their neighbours 9484 and 9499 give CH. Three
    // digits, five digits, a letter among the digits and an empty text give no country.
    const std::pair<const char*, const char*> codes[] = {
        {"8001", "CH"}, {"9485", "LI"}, {"9490", "LI"}, {"9498", "LI"}, {"9484", "CH"},
        {"9499", "CH"}, {"78462", ""},  {"123", ""},    {"", ""},       {"80a1", ""},
    };
    for (const auto& [code, country] : codes)
        EXPECT_EQ(country_of_postal_code(code), country) << code;
}

// Every spelling of each family of real addresses means the same structured
// address, for a customer and for the creditor alike; a "z. Hd." line is named in a
// note, a c/o line joins the name, and nothing else is noted.
TEST(AddressReader, EverySpellingOfARealAddressMeansTheSame) {
    // The families and their spellings come from the shared helper header. Each spelling carries
    // its own expected fields, so a new family is tested here without a change to this loop.
    for (const testing::Family& family : testing::address_families()) {
        for (const testing::Spelled& s : testing::spellings_of(family)) {
            SCOPED_TRACE(s.label);
            const PartyAddress debtor = read_party_address("Muster AG", s.address);
            // The same text goes in as a creditor option. No country option is set, so the
            // creditor's country must come from the address, just as the customer's does.
            const Json options = {{"bank_creditor_name", "Muster AG"},
                                  {"bank_creditor_address", s.address}};
            const PartyAddress creditor = creditor_party(options);
            // The c/o line is appended after a comma, which means that it uses up part of the
            // length the name field allows.
            const std::string name = s.care_of.empty() ? "Muster AG" : "Muster AG, " + s.care_of;
            const std::vector<std::string> expected = {name,          s.street, s.house,
                                                       s.postal_code, s.town,   s.country};
            for (const PartyAddress* party : {&debtor, &creditor}) {
                EXPECT_EQ(fields_of(*party), expected);
                EXPECT_EQ(party->country_problem, "");
                if (s.attention.empty()) {
                    EXPECT_EQ(joined(party->notes), "");
                } else {
                    // Must be an ASSERT because the next line reads notes[0], which does not exist
                    // if the list is empty. It ends the whole test at the first failure, so later
                    // spellings are then not reported.
                    ASSERT_EQ(party->notes.size(), 1u) << joined(party->notes, " | ");
                    // The note quotes the attention line word for word between « and », so the
                    // user can find it in the typed address.
                    EXPECT_THAT(party->notes[0], HasSubstr("«" + s.attention + "» fehlt"));
                }
            }
            EXPECT_EQ(debtor.missing, "");
        }
    }
}

// A country that contradicts the postal code stops the creditor's bill as it leaves
// the customer off it, for the same reason; a code that cannot be Swiss beside
// Switzerland is never coded CH.
TEST(AddressReader, AContradictingCountryIsTreatedAlikeForCreditorAndCustomer) {
    // The contradiction is written in different ways: a country on its own line, after a comma, in
    // French, and as a CH- prefix with no country name at all. Each must lead to the same reason.
    const char* addresses[] = {
        "Hauptstrasse 1\n78462 Konstanz\nSchweiz", "Hauptstrasse 1, 78462 Konstanz, Schweiz",
        "Via Roma 1\n20121 Milano\nSuisse",        "Hauptstrasse 1\nCH-78462 Konstanz",
        "Hauptstrasse 1\n78462 Konstanz, Schweiz",
    };
    // The invoice names a customer but carries no address for one, so the addresses in this loop
    // reach bill_data only through the creditor options.
    core::Invoice invoice;
    invoice.currency = "CHF";
    invoice.number = "RE-1";
    invoice.customer = "Muster AG";
    for (const char* address : addresses) {
        SCOPED_TRACE(address);
        const PartyAddress debtor = read_party_address("Muster AG", address);
        const Json options = {{"bank_iban", "CH44 3199 9123 0008 8901 2"},
                              {"bank_creditor_name", "Muster AG"},
                              {"bank_creditor_address", address}};
        const PartyAddress creditor = creditor_party(options);
        EXPECT_THAT(debtor.country_problem, HasSubstr("ist keine Schweizer PLZ"));
        // Compared as whole texts, not by a common part: customer and creditor must be given the
        // very same explanation.
        EXPECT_EQ(creditor.country_problem, debtor.country_problem);
        // Neither side of the contradiction wins. The country stays empty instead of becoming CH
        // from the typed name or DE from the code.
        EXPECT_EQ(creditor.country, "");
        // For a customer the problem is also part of missing, and a reason there is what marks the
        // address as one that cannot be coded.
        EXPECT_THAT(debtor.missing, HasSubstr(debtor.country_problem));
        try {
            // The call has to throw. If it returns, the next line records the failure. An
            // exception of another type is not caught here and fails the test as well.
            bill_data(invoice, options, 10);
            ADD_FAILURE() << "a bill for a creditor of no country";
        } catch (const QrBillError& error) {
            // The message must say both whose country is wrong and why, since a bill has two
            // parties whose address could be at fault.
            EXPECT_THAT(error.what(), HasSubstr("Land des Zahlungsempfängers"));
            EXPECT_THAT(error.what(), HasSubstr(debtor.country_problem));
        }
    }
    // The country option "CH" (or none, which means "CH") beside a German code: the same.
    for (const char* option : {"", "CH"}) {
        const Json options = {{"bank_creditor_address", "Hauptstrasse 1\n78462 Konstanz"},
                              {"bank_creditor_country", option}};
        EXPECT_THAT(creditor_party(options).country_problem,
                    HasSubstr("«78462» ist keine Schweizer PLZ"))
            << option;
    }
    // With the option set to DE the same address is no longer a contradiction: the explicit
    // country supplies what the five-digit code cannot tell.
    const Json german = {{"bank_creditor_address", "Hauptstrasse 1\n78462 Konstanz"},
                         {"bank_creditor_country", "DE"}};
    EXPECT_EQ(creditor_party(german).country, "DE");
}

// Postal lines one by one: the code, the town, the country they tell.
TEST(AddressReader, PostalLines) {
    struct Case {
        const char* line;
        const char* country_line;  // the country a line below names
        // The country here is only what the line itself names, by a prefix or a country at its
        // end. "8001 Zürich" gives an empty country although the code is Swiss, and "1012 AB
        // Amsterdam" above a line "NL" gives one too, because NL was not on this line.
        const char *code, *town, *country;
    };
    // The same letters can mean different things. In "1700 Fribourg, FR" they follow a Swiss code
    // and are taken as the canton, dropped from the town without naming a country. In "75001
    // Paris, FR" the code has five digits, so FR is France. "CHF 8001 Zürich" shows that a prefix
    // must match as a whole: CH inside CHF does not count, and the line is then left entirely to
    // the town.
    const Case cases[] = {
        {"1012 AB Amsterdam", "NL", "1012 AB", "Amsterdam", ""},
        {"1012 AB Amsterdam", "", "1012 AB", "Amsterdam", ""},
        {"1012 AB Amsterdam, Niederlande", "", "1012 AB", "Amsterdam", "NL"},
        {"1012AB Amsterdam", "NL", "1012AB", "Amsterdam", ""},
        {"SW1A 1AA London", "", "SW1A 1AA", "London", ""},
        {"EC1A 1BB London", "GB", "EC1A 1BB", "London", ""},
        {"K1A 0B1 Ottawa", "", "K1A 0B1", "Ottawa", ""},
        {"00-950 Warszawa", "", "00-950", "Warszawa", ""},
        {"1000-001 Lisboa", "PT", "1000-001", "Lisboa", ""},
        {"CH 8001 Zürich", "", "8001", "Zürich", "CH"},
        {"CH - 8001 Zürich", "", "8001", "Zürich", "CH"},
        {"FL 9490 Vaduz", "", "9490", "Vaduz", "LI"},
        {"D 78462 Konstanz", "", "78462", "Konstanz", "DE"},
        {"1700 Fribourg, FR", "", "1700", "Fribourg", ""},
        {"3011 Bern, BE", "", "3011", "Bern", ""},
        {"8001 Zürich, ZH", "", "8001", "Zürich", ""},
        {"75001 Paris, FR", "", "75001", "Paris", "FR"},
        {"9490 Vaduz, FL", "", "9490", "Vaduz", "LI"},
        // Letters after a Swiss code, or a canton's without a country, stay the town's.
        {"3000 BE Bern", "CH", "3000", "BE Bern", ""},
        {"3000 BE Bern", "", "3000", "BE Bern", ""},
        {"8001 Zürich", "", "8001", "Zürich", ""},
        {"Zürich", "", "", "Zürich", ""},
        {"CHF 8001 Zürich", "", "", "CHF 8001 Zürich", ""},
        // Letters Eircodes never use make no Eircode.
        {"B12 Haus Ort", "", "", "B12 Haus Ort", ""},
        {"d6w x285 Dublin", "", "D6W X285", "Dublin", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The country line is passed along only as a hint for reading the code. It must not come
        // back in the result as a country of this line.
        const PostalCity read = read_postal_city(c.line, c.country_line);
        EXPECT_EQ(read.postal_code, c.code);
        EXPECT_EQ(read.town, c.town);
        EXPECT_EQ(read.country, c.country);
    }
    // The two places abroad with Swiss postal codes, and their neighbours at home.
    const std::tuple<const char*, const char*, const char*> places[] = {
        {"8238", "Büsingen am Hochrhein", "DE"},
        {"8238", "Busingen", "DE"},
        {"6911", "Campione d'Italia", "IT"},
        {"8239", "Dörflingen", "CH"},
        {"6911", "Lugano", "CH"},
        {"8238", "Stein am Rhein", "CH"},
    };
    // The code alone cannot decide here, so the town does: 8238 is German with Büsingen, also when
    // typed without the umlaut, but Swiss with Stein am Rhein. 6911 is Italian with Campione
    // d'Italia and Swiss with Lugano.
    for (const auto& [code, town, country] : places)
        EXPECT_EQ(country_of_postal_code(code, town), country) << town;
    // A country line of a code names the country.
    for (const auto& [line, country] :
         {std::pair{"FL", "LI"}, {"fl", "LI"}, {"LI", "LI"}, {"DE", "DE"}, {"ch", "CH"}})
        EXPECT_EQ(country_code_of(line), country) << line;
    // Runs the same rule through the whole reader: "FL" below the postal line must end up as the
    // code LI, and not as a line of its own.
    EXPECT_EQ(read_party_address("A", "Äulestrasse 5\n9490 Vaduz\nFL").country, "LI");
}

// "Nr." and "No." part street and number and belong to neither.
TEST(AddressReader, NumberSignsPartStreetAndNumber) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"Hauptstrasse Nr. 5", "Hauptstrasse", "5"},
        {"Hauptstrasse Nr 5", "Hauptstrasse", "5"},
        {"Hauptstrasse nr.5", "Hauptstrasse", "5"},
        {"Via Roma No. 12a", "Via Roma", "12a"},
        {"Via Roma no 12", "Via Roma", "12"},
        {"Rue du Lac N° 3", "Rue du Lac", "3"},
        {"Rue du Lac n\u00BA 3", "Rue du Lac", "3"},
        {"Hauptstrasse \u2116 5", "Hauptstrasse", "5"},
        {"Via Nord 5", "Via Nord", "5"},
        {"Nordstrasse 5", "Nordstrasse", "5"},
        {"Hauptstrasse Nr.", "Hauptstrasse Nr.", ""},
    };
    for (const auto& [typed, street, house] : cases) {
        EXPECT_EQ(split_street_house(typed), std::pair(std::string(street), std::string(house)))
            << typed;
    }
}

// A creditor postal code without a letter or digit is none.
TEST(AddressReader, APostalCodeOfSignsIsNone) {
    for (const char* code : {",,,,", "--", " . "}) {
        SCOPED_TRACE(code);
        EXPECT_FALSE(is_postal_code_text(code));
        // The address option holds only the street. Code and town come from options of their own,
        // so the postal code under test cannot be replaced by one read from the address.
        const Json options = {{"bank_iban", "CH44 3199 9123 0008 8901 2"},
                              {"bank_creditor_name", "Muster AG"},
                              {"bank_creditor_address", "Bahnhofstrasse 1"},
                              {"bank_creditor_postal_code", code},
                              {"bank_creditor_city", "Zürich"}};
        // The signs are dropped, not passed on, so that later steps see an absent code and need no
        // rule of their own for such text.
        EXPECT_EQ(creditor_party(options).postal_code, "");
        core::Invoice invoice;
        invoice.currency = "CHF";
        // The inner catch checks the message and then throws again. Without the second throw,
        // EXPECT_THROW would see a statement that ended normally and report that nothing was
        // thrown.
        EXPECT_THROW(
            {
                try {
                    bill_data(invoice, options, 10);
                } catch (const QrBillError& error) {
                    EXPECT_STREQ(error.what(), "PLZ des Zahlungsempfängers fehlt.");
                    throw;
                }
            },
            QrBillError);
    }
    // The empty text passes as well. The check therefore does not tell whether a code was given,
    // only whether given text can be one.
    for (const char* code : {"", "8001", "1012 AB", "SW1A 1AA"})
        EXPECT_TRUE(is_postal_code_text(code));
}

}  // namespace
// Lines as long as a form field takes, in letters of one to four bytes: each is read
// in one pass, its code and town as in a short line.
TEST(AddressReader, TheLongestLinesAreReadLikeShortOnes) {
    // The four letters take one, two, three and four bytes in UTF-8. An error in stepping through
    // characters shows up with the longer ones even if "a" passes.
    for (const std::string letter : {"a", "\u00E4", "\u20AC", "\U0001F600"}) {
        SCOPED_TRACE(letter);
        std::string town;
        // The longest prefix below, "SW1A 1AA " with its space, has 9 characters, so the longest
        // line comes to 19991 + 9 = 20000 characters. In bytes, the line with the four-byte letter
        // is close to four times as long.
        for (int i = 0; i < 20000 - 9; ++i) town += letter;
        const std::pair<std::string, std::string> lines[] = {
            {"8001 " + town, "8001"},         {"CH-8001 " + town, "8001"},
            {"SW1A 1AA " + town, "SW1A 1AA"}, {"1012 AB " + town, "1012 AB"},
            {"00-950 " + town, "00-950"},     {town, ""},
        };
        for (const auto& [line, code] : lines) {
            // The country line "NL" is the hard case for "8001 " followed by the town: with it,
            // two letters after four digits can belong to the code, as in "1012 AB". A longer run
            // of letters must stay whole in the town.
            const PostalCity read = read_postal_city(line, "NL");
            EXPECT_EQ(read.postal_code, code);
            // Sizes are compared in bytes, so a single byte lost at the cut between code and town
            // would show.
            EXPECT_EQ(read.town.size(), code.empty() ? line.size() : town.size());
        }
        // Here the name, the street, the town and the last line are overlong all at once. The code
        // must still be found, and the town must be cut to the 35 characters its field allows.
        const PartyAddress party =
            read_party_address(town, town + " 5\n8001 " + town + "\n" + town, "", "");
        EXPECT_EQ(party.postal_code, "8001");
        EXPECT_LE(core::utf8_length(party.town), 35u);
        std::string commas;
        for (int i = 0; i < 10000; ++i) commas += letter + ",";
        // Every comma is a possible break between lines, which makes twenty thousand tiny pieces.
        // None of them is a postal code, so none may be reported.
        EXPECT_EQ(read_party_address("A", commas + "\n" + commas).postal_code, "");
        // Commas before a long word and a code at its end: the code is found.
        const std::string tail = std::string(5000, ',') + town.substr(0, town.size() / 2);
        // The word is halved by bytes, so it can end inside a character: for the two-byte letter
        // the cut falls after 19991 bytes, an odd number. The code behind it must be found all the
        // same.
        EXPECT_EQ(read_party_address("A", "x\n" + tail + " SW1A 1AA").postal_code, "SW1A 1AA");
        std::string numbers;
        for (int i = 0; i < 5000; ++i) numbers += "5 " + letter + " ";
        // A street line with five thousand numbers offers as many places to split off a house
        // number. It must not keep the reader from the postal line below.
        EXPECT_EQ(read_party_address("A", numbers + "\n8001 Zürich").postal_code, "8001");
    }
}

// Addresses as their countries write them, each into the fields of the bill's code.
TEST(AddressReader, AddressesAsTheirCountriesWriteThem) {
    struct Case {
        const char* address;
        // The customer's name is left out because it is the same in each case. The order of the
        // rest equals five consecutive lines of the payload, so one list serves both comparisons
        // below.
        std::vector<std::string> fields;  // street, house number, postal code, town, country
    };
    // A leading number stays in the street, as in "24 Sussex Drive", unless a sign marks it: "Nr.
    // 5 Hauptstrasse" gives street "Hauptstrasse" and number 5. Provinces and states such as ON,
    // NY or NSW are taken out of the town. Codes are brought into one form, so "k1a0b1" becomes
    // "K1A 0B1".
    const Case cases[] = {
        {"24 Sussex Drive\nK1A 0B1 Ottawa\nKanada",
         {"24 Sussex Drive", "", "K1A 0B1", "Ottawa", "CA"}},
        {"24 Sussex Drive\nK1A 0B1 Ottawa\nCanada",
         {"24 Sussex Drive", "", "K1A 0B1", "Ottawa", "CA"}},
        {"Wellington Street 80\nOttawa ON K1A 0B1\nCanada",
         {"Wellington Street", "80", "K1A 0B1", "Ottawa", "CA"}},
        {"Wellington Street 80\nOttawa, ON k1a0b1",
         {"Wellington Street", "80", "K1A 0B1", "Ottawa", "CA"}},
        {"Downing Street 10\nLondon SW1A 2AA\nUnited Kingdom",
         {"Downing Street", "10", "SW1A 2AA", "London", "GB"}},
        {"Downing Street 10\nLondon sw1a 2aa",
         {"Downing Street", "10", "SW1A 2AA", "London", "GB"}},
        {"Fifth Avenue 350\nNew York, NY 10001-1234\nUSA",
         {"Fifth Avenue", "350", "10001-1234", "New York", "US"}},
        {"Fifth Avenue 350, New York, NY 10001, Vereinigte Staaten",
         {"Fifth Avenue", "350", "10001", "New York", "US"}},
        {"Fifth Avenue 350\nNew York NY 10001", {"Fifth Avenue", "350", "10001", "New York", "US"}},
        {"Merrion Street 1\nD02 X285 Dublin\nIrland",
         {"Merrion Street", "1", "D02 X285", "Dublin", "IE"}},
        {"Merrion Street 1\nDublin D02 X285\nIreland",
         {"Merrion Street", "1", "D02 X285", "Dublin", "IE"}},
        {"George Street 1\nSydney NSW 2000\nAustralien",
         {"George Street", "1", "2000", "Sydney", "AU"}},
        {"Äulestrasse 5\n9490 Vaduz FL", {"Äulestrasse", "5", "9490", "Vaduz", "LI"}},
        {"Damrak 1\n1012 ab Amsterdam\nNiederlande", {"Damrak", "1", "1012 AB", "Amsterdam", "NL"}},
        {"Hauptstrasse 5, 2. Stock\n8001 Zürich", {"Hauptstrasse", "5", "8001", "Zürich", "CH"}},
        {"Hauptstrasse 5 3. OG\n8001 Zürich", {"Hauptstrasse", "5", "8001", "Zürich", "CH"}},
        {"Nr. 5 Hauptstrasse\n8001 Zürich", {"Hauptstrasse", "5", "8001", "Zürich", "CH"}},
        {"Via Roma 12 Scala B\n6900 Lugano", {"Via Roma", "12", "6900", "Lugano", "CH"}},
    };
    core::Invoice invoice;
    invoice.currency = "CHF";
    invoice.number = "RE-1";
    invoice.customer = "Muster AG";
    // The creditor stays the same for all cases, so a bill that fails points to the customer's
    // address.
    const Json options = {{"bank_iban", "CH44 3199 9123 0008 8901 2"},
                          {"bank_creditor_name", "Muster AG"},
                          {"bank_creditor_address", "Bahnhofstrasse 1\n8001 Zürich"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const PartyAddress a = read_party_address("Muster AG", c.address);
        EXPECT_EQ(a.missing, "");
        EXPECT_EQ(
            (std::vector<std::string>{a.street, a.house_number, a.postal_code, a.town, a.country}),
            c.fields);
        // The bill reads the customer's address from the invoice details, so the same text takes
        // the full path from the invoice to the payload.
        invoice.details = {{"customer_address", c.address}};
        const std::string payload = qr_payload(invoice, options, 10);
        std::vector<std::string> lines;
        // Splits without losing empty lines, since positions matter in the payload. Because the
        // condition is at <= size, a newline at the very end still yields a last empty line: "a"
        // and a newline give "a" and "". When no newline is left, min turns npos into the size,
        // and end + 1 then ends the loop.
        for (std::size_t at = 0; at <= payload.size();) {
            const std::size_t end = std::min(payload.find('\n', at), payload.size());
            lines.push_back(payload.substr(at, end - at));
            at = end + 1;
        }
        // An ASSERT, because the slice below would run past the end of a shorter list.
        ASSERT_EQ(lines.size(), 31u);
        // Counted from zero, entries 22 to 26 hold the customer's street, house number, postal
        // code, town and country. A line added or dropped earlier in the payload shifts them.
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 22, lines.begin() + 27), c.fields);
    }
    // A floor after the number is named, never in the number.
    const PartyAddress floor = read_party_address("A", "Hauptstrasse 5, 2. Stock\n8001 Zürich");
    // The same address is coded without a reason in the table above, so a floor that is left out
    // gives a note and does not keep the customer off the bill.
    EXPECT_THAT(joined(floor.notes), HasSubstr("«2. Stock» fehlt"));
}

// An explicit country option beside a Swiss code of a place abroad is kept on the page
// and changed on the bill only with a note.
TEST(AddressReader, AnExplicitCountryBesideAPlaceAbroadIsKeptOrNamed) {
    for (const auto& [line, abroad] :
         {std::pair{"8238 Büsingen am Hochrhein", "DE"}, {"6911 Campione d'Italia", "IT"}}) {
        const Json options = {{"bank_creditor_address", std::string("Dorfstrasse 1\n") + line},
                              {"bank_creditor_country", "CH"}};
        // creditor_address and creditor_party differ on purpose: the first keeps the country as it
        // was set, the second may replace it with the one that postal code and town tell.
        EXPECT_EQ(creditor_address(options).country, "CH") << line;
        const PartyAddress party = creditor_party(options);
        EXPECT_EQ(party.country, abroad);
        // The note quotes the replaced code, so the change from the user's own setting can be
        // seen.
        EXPECT_THAT(joined(party.notes), HasSubstr("statt «CH»"));
    }
    // The same rule for a code that needs no town to decide: 9490 alone tells Liechtenstein.
    const Json vaduz = {{"bank_creditor_address", "Städtle 1\n9490 Vaduz"},
                        {"bank_creditor_country", "CH"}};
    EXPECT_EQ(creditor_address(vaduz).country, "CH");
    EXPECT_EQ(creditor_party(vaduz).country, "LI");
    EXPECT_THAT(joined(creditor_party(vaduz).notes), HasSubstr("als Land «LI» statt «CH»"));
    // Without the option the postal code's country, and nothing to say.
    const Json plain = {{"bank_creditor_address", "Städtle 1\n9490 Vaduz"}};
    EXPECT_EQ(creditor_party(plain).country, "LI");
    // A note belongs to a changed setting. With no option there was nothing to replace, so taking
    // LI from the code is not worth a word.
    EXPECT_EQ(joined(creditor_party(plain).notes), "");
}

// Each country's address in every way its people write it: the postal line in each
// order and case, the country by each of its names or none (where the code tells
// it), on lines or on one line with commas. Customer and creditor read it alike.
TEST(AddressReader, EachCountrysWaysOfWritingMeanTheSame) {
    struct Form {
        const char* street;
        std::vector<const char*> postal;
        std::vector<const char*> countries;  // "" where the code alone tells the country
        std::vector<std::string> fields;     // street, house number, postal code, town, country
    };
    // Each street is combined with every postal line and every country of its form, so a country
    // may be left empty only if all the postal lines of that form tell it. That is why the German
    // form has no empty entry: "D-78462 Konstanz" would do without a country, but "78462 Konstanz"
    // would not. The Dutch and Japanese forms always name theirs too.
    const Form forms[] = {
        {"Wellington Street 80",
         {"K1A 0B1 Ottawa", "Ottawa ON K1A 0B1", "Ottawa, ON K1A 0B1", "Ottawa on k1a 0b1",
          "Ottawa K1A0B1", "k1a 0b1 Ottawa"},
         {"", "Kanada", "Canada", "CA", "ca"},
         {"Wellington Street", "80", "K1A 0B1", "Ottawa", "CA"}},
        {"Fifth Avenue 350",
         {"New York, NY 10001", "New York NY 10001", "New York, ny 10001"},
         {"", "USA", "United States", "Vereinigte Staaten", "États-Unis", "Stati Uniti", "US"},
         {"Fifth Avenue", "350", "10001", "New York", "US"}},
        {"Fifth Avenue 350",
         {"New York, NY 10001-1234"},
         {"", "USA"},
         {"Fifth Avenue", "350", "10001-1234", "New York", "US"}},
        {"Downing Street 10",
         {"London SW1A 2AA", "SW1A 2AA London", "London sw1a 2aa", "London, SW1A 2AA"},
         {"", "United Kingdom", "Vereinigtes Königreich", "Royaume-Uni", "Regno Unito",
          "Grossbritannien", "GB", "UK"},
         {"Downing Street", "10", "SW1A 2AA", "London", "GB"}},
        {"Merrion Street 1",
         {"D02 X285 Dublin", "Dublin D02 X285", "Dublin D02X285", "d02 x285 Dublin"},
         {"", "Irland", "Ireland", "Irlande", "IE"},
         {"Merrion Street", "1", "D02 X285", "Dublin", "IE"}},
        {"George Street 1",
         {"Sydney NSW 2000", "Sydney, NSW 2000"},
         {"", "Australien", "Australia", "Australie", "AU"},
         {"George Street", "1", "2000", "Sydney", "AU"}},
        {"Chiyoda 1-1",
         {"100-0001 Tokyo"},
         {"Japan", "Japon", "Giappone", "JP"},
         {"Chiyoda", "1-1", "100-0001", "Tokyo", "JP"}},
        {"Äulestrasse 5",
         {"9490 Vaduz", "FL-9490 Vaduz", "9490 Vaduz FL", "9490 Vaduz LI", "9490 Vaduz, FL"},
         {"", "Liechtenstein", "Fürstentum Liechtenstein", "FL", "LI"},
         {"Äulestrasse", "5", "9490", "Vaduz", "LI"}},
        {"Damrak 1",
         {"1012 AB Amsterdam", "1012 ab Amsterdam", "1012 Ab Amsterdam"},
         {"Niederlande", "Netherlands", "Pays-Bas", "Paesi Bassi", "NL"},
         {"Damrak", "1", "1012 AB", "Amsterdam", "NL"}},
        {"Marktstätte 1",
         {"78462 Konstanz", "D-78462 Konstanz", "DE-78462 Konstanz"},
         {"Deutschland", "Germany", "Allemagne", "Germania", "DE"},
         {"Marktstätte", "1", "78462", "Konstanz", "DE"}},
        {"Hauptstrasse 5, 2. Stock",
         {"8001 Zürich", "CH-8001 Zürich", "8001 Zürich CH"},
         {"", "Schweiz", "Suisse", "CH"},
         {"Hauptstrasse", "5", "8001", "Zürich", "CH"}},
        {"Nr. 5 Hauptstrasse",
         {"8001 Zürich"},
         {"", "Schweiz"},
         {"Hauptstrasse", "5", "8001", "Zürich", "CH"}},
    };
    // Counts the addresses tried, each of them read for both customer and creditor.
    std::size_t read = 0;
    for (const Form& form : forms) {
        for (const char* postal : form.postal) {
            for (const char* country : form.countries) {
                for (bool one_line : {false, true}) {
                    std::vector<std::string> parts = {form.street, postal};
                    // An empty country adds no part; otherwise joined would leave a comma or a
                    // newline at the end of the address.
                    if (*country != '\0') parts.push_back(country);
                    const std::string address = joined(parts, one_line ? ", " : "\n");
                    SCOPED_TRACE(address);
                    // The creditor gets no country option here, so its country too can come only
                    // from the address.
                    for (const PartyAddress& a :
                         {read_party_address("Muster AG", address),
                          creditor_party({{"bank_creditor_name", "Muster AG"},
                                          {"bank_creditor_address", address}})}) {
                        EXPECT_EQ(a.missing, "");
                        EXPECT_EQ(a.country_problem, "");
                        // Nothing is left out but the floor, which is named.
                        const std::string floor =
                            std::string(form.street).find("Stock") != std::string::npos
                                ? "Die Adresszeile «2. Stock» fehlt: die Adresse im QR-Code hat "
                                  "kein Feld dafür."
                                : "";
                        // The joined notes are compared as a whole, so a second note, or one about
                        // a dropped province, would fail. The floor's comma is part of the street
                        // text, so it is split off in both layouts.
                        EXPECT_EQ(joined(a.notes), floor);
                        EXPECT_EQ((std::vector<std::string>{a.street, a.house_number, a.postal_code,
                                                            a.town, a.country}),
                                  form.fields);
                    }
                    ++read;
                }
            }
        }
    }
    // The forms above give 376 addresses. The limit guards against a list being emptied by
    // mistake, which would let the loops pass without testing anything.
    EXPECT_GT(read, 300u);
}

// Lines of the pieces postal lines and streets are made of, in any order: each gives
// fields the code takes, or says why it cannot, and reads the same every time.
TEST(AddressReader, OddLinesGiveFieldsTheCodeTakes) {
    // The pieces are chosen to collide: halves of British, Canadian and Irish codes, digits that
    // suit several countries, signs, blanks and a line break. Put together at random, they form
    // half codes and codes in the wrong place.
    const std::vector<std::string> pieces = {
        "SW1A",  "2AA",        "K1A",  "0B1",  "D02",  "X285",  "NY",      "ON",    "NSW",
        "10001", "10001-1234", "9490", "8001", "2000", "FL",    "CH",      "Vaduz", "Zürich",
        ",",     ", ",         "Nr.",  "5",    "2.",   "Stock", "c/o",     "Top",   "Kanada",
        "ab",    "1012",       "-",    "😀",    "\n",   "  ",    "Postfach"};
    // The fixed seed makes every run try the same addresses. The standard defines the output of
    // mt19937, and taking remainders avoids the distribution classes, whose results may differ
    // between libraries.
    std::mt19937 random(7);
    for (int n = 0; n < 3000; ++n) {
        std::string address;
        const int count = 1 + static_cast<int>(random() % 14);
        for (int k = 0; k < count; ++k) {
            address += pieces[random() % pieces.size()];
            // Leaving out the space half of the time runs pieces together, so "SW1A" and "2AA" can
            // meet as "SW1A2AA", and a code can touch the town's name.
            if (random() % 2) address += ' ';
        }
        SCOPED_TRACE(address);
        const PartyAddress a = read_party_address("Muster AG", address);
        // A second reading of the same text must agree, which would show any state kept from one
        // call to the next.
        EXPECT_EQ(fields_of(read_party_address("Muster AG", address)), fields_of(a));
        const std::size_t caps[] = {70, 70, 16, 16, 35};
        const auto f = fields_of(a);
        // Unlike in the test of all shapes, the limits are checked here even when the address
        // cannot be coded: partly read fields must also fit and contain only signs the code takes.
        for (std::size_t i = 0; i < 5; ++i) {
            EXPECT_LE(core::utf8_length(f[i]), caps[i]);
            EXPECT_EQ(qr_text(f[i]).text, f[i]);
        }
        // No particular result is expected for such lines. If the reader calls one complete,
        // however, code and town must be filled and the country must be one it knows.
        if (a.missing.empty()) {
            EXPECT_FALSE(a.postal_code.empty());
            EXPECT_FALSE(a.town.empty());
            EXPECT_EQ(country_code_of(a.country), a.country);
        }
    }
}

}  // namespace zelmo::rendering::qr_bill
