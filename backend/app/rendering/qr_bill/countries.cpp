/*
 * Turns what an address says about its country into a two-letter ISO code, or an empty string when
 * nothing matches. The first lookup that needs the table builds it from the iso-codes JSON and the
 * gettext catalogues; after that it is only read. Names are folded with core::normalize_search_key
 * both when stored and when asked for, so the two sides meet on the same key. Codes are compared
 * in upper case. Postal codes need no table: they are judged by their number, and with a town the
 * places abroad are asked first.
 */
#include "app/rendering/qr_bill/countries.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/values/json_text.h"
#include "app/core/values/text/char_classes.h"
#include "app/core/values/text/search_key.h"
#include "app/core/values/text/value_text.h"
#include "app/rendering/qr_bill/character_set.h"

namespace zelmo::rendering::qr_bill {

namespace {

using Json = nlohmann::ordered_json;

// Works byte by byte, which is enough for the ASCII codes compared here. The cast to unsigned char
// is needed because std::toupper is undefined for negative values, which bytes above 0x7F can be.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The cantons' abbreviations: after a Swiss postal code "FR" or "BE" is the canton,
// not France or Belgium.
constexpr std::string_view CANTON_CODES =
    "AG AI AR BE BL BS FR GE GL GR JU LU NE NW OW SG SH SO SZ TG TI UR VD VS ZG ZH";

// Each entry takes three bytes, two letters and a blank, so a step of 3 lands on the first letter
// of each code: "AG" at 0, "AI" at 3, "ZH" at 75. A list with another spacing would break this.
bool in_code_list(std::string_view list, std::string_view code) {
    if (code.size() != 2) return false;
    for (std::size_t at = 0; at < list.size(); at += 3)
        if (list.substr(at, 2) == code) return true;
    return false;
}

// Names the table has not: other languages' and everyday ones, by their search key.
constexpr std::pair<std::string_view, std::string_view> EVERYDAY_NAMES[] = {
    {"svizra", "CH"},
    {"principaute de liechtenstein", "LI"},
    {"espana", "ES"},
    {"holland", "NL"},
    {"the netherlands", "NL"},
    {"grossbritannien", "GB"},
    {"great britain", "GB"},
    {"england", "GB"},
    {"uk", "GB"},
    {"usa", "US"},
    {"vatikanstadt", "VA"},
    {"vatikan", "VA"},
    {"vatican", "VA"},
    {"vaticano", "VA"},
};

// The countries of ISO 3166-1 as Debian's iso-codes keeps them: the codes, and the
// English names with their German, French and Italian translations.
constexpr const char* ISO_CODES_DIR = "/usr/share/iso-codes/json";
constexpr const char* LOCALE_DIR = "/usr/share/locale";

// Binary, so the byte offsets inside a catalogue stay true. A file that cannot be opened gives
// nullopt, not an empty text.
std::optional<std::string> file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

// The translations of a gettext catalogue (.mo): original -> translated.
std::unordered_map<std::string, std::string> catalogue(const std::filesystem::path& path) {
    std::unordered_map<std::string, std::string> out;
    const std::optional<std::string> bytes = file_text(path);
    // The header fields read below end at byte 20, the last being the four bytes at 16.
    if (!bytes || bytes->size() < 20) return out;
    const std::string& b = *bytes;
    auto word = [&](std::size_t at, bool swapped) -> std::uint32_t {
        // A read past the end gives 0 instead of touching foreign memory; text() below still
        // checks the bounds before it uses such a value.
        if (at + 4 > b.size()) return 0;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const auto byte = static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i]));
            v |= swapped ? byte << (8 * (3 - i)) : byte << (8 * i);
        }
        return v;
    };
    // A catalogue is written in either byte order, and its magic number tells which: the bytes DE
    // 12 04 95 are little-endian, 95 04 12 DE the swapped form. A file with neither is no
    // catalogue and gives an empty map.
    const bool swapped = word(0, false) != 0x950412deU;
    if (swapped && word(0, true) != 0x950412deU) return out;
    const std::uint32_t count = word(8, swapped), originals = word(12, swapped),
                        translations = word(16, swapped);
    // Entry i of a table is 8 bytes: the text's length, then its offset in the file. The 8ULL
    // makes the sum 64 bits wide, so a large i cannot wrap around to a wrong entry.
    auto text = [&](std::uint32_t table, std::uint32_t i) -> std::optional<std::string> {
        const std::size_t entry = table + 8ULL * i;
        const std::uint32_t length = word(entry, swapped), offset = word(entry + 4, swapped);
        if (entry + 8 > b.size() || std::size_t{offset} + length > b.size()) return std::nullopt;
        return b.substr(offset, length);
    };
    for (std::uint32_t i = 0; i < count; ++i) {
        auto from = text(originals, i), to = text(translations, i);
        // The first entry that points outside the file ends the reading; the pairs found before it
        // are kept.
        if (!from || !to) break;
        // The empty original is the catalogue's own header, and an empty translation means
        // untranslated; neither is a name.
        if (!from->empty() && !to->empty()) out.emplace(std::move(*from), std::move(*to));
    }
    return out;
}

struct CountryTable {
    std::unordered_set<std::string> codes;                 // alpha-2
    std::unordered_map<std::string, std::string> by_name;  // search key or alpha-3 -> alpha-2
    std::unordered_set<std::string> regions;               // "US-NY", "CA-ON", "AU-NSW"
};

// Fills by_name with emplace throughout, which never overwrites: the first owner of a key keeps
// it, so the everyday names stand above the files' names.
CountryTable load_country_table() {
    CountryTable table;
    for (const auto& [name, code] : EVERYDAY_NAMES) table.by_name.emplace(name, code);
    const std::filesystem::path dir(ISO_CODES_DIR);
    const auto countries = core::parse_json(file_text(dir / "iso_3166-1.json").value_or(""));
    if (!countries || !countries->contains("3166-1")) {
        spdlog::error(
            "Die Ländertabelle {} fehlt (Paket iso-codes): Adressen nennen ihr Land "
            "dann nur mit wenigen Namen.",
            (dir / "iso_3166-1.json").string());
        // Only the everyday names are left then; codes and regions stay empty, so is_iso_code and
        // is_region_code answer false for everything.
        return table;
    }
    // Loaded once, before the loop over the countries. A language whose catalogue is not installed
    // gives an empty map and costs only its own names.
    std::vector<std::unordered_map<std::string, std::string>> languages;
    for (const char* language : {"de", "fr", "it"})
        languages.push_back(catalogue(std::filesystem::path(LOCALE_DIR) / language / "LC_MESSAGES" /
                                      "iso_3166-1.mo"));
    for (const auto& entry : (*countries)["3166-1"]) {
        const std::string code = core::value_text(entry.value("alpha_2", Json()));
        if (code.size() != 2) continue;
        table.codes.insert(code);
        const std::string alpha3 = core::value_text(entry.value("alpha_3", Json()));
        if (!alpha3.empty()) table.by_name.emplace(core::normalize_search_key(alpha3), code);
        for (const char* field : {"name", "official_name", "common_name"}) {
            const std::string name = core::value_text(entry.value(field, Json()));
            if (name.empty()) continue;
            table.by_name.emplace(core::normalize_search_key(name), code);
            for (const auto& language : languages) {
                // Catalogues are keyed by the exact English text, so the lookup takes the unfolded
                // name; only the translation is folded, as "Switzerland" leads to "Schweiz" and
                // its key to "CH".
                const auto found = language.find(name);
                if (found != language.end())
                    table.by_name.emplace(core::normalize_search_key(found->second), code);
            }
        }
    }
    // The states and provinces written between town and postal code.
    const auto regions = core::parse_json(file_text(dir / "iso_3166-2.json").value_or(""));
    // Without this file no region is recognised, but the countries still work, so nothing is
    // logged.
    if (regions && regions->contains("3166-2")) {
        for (const auto& entry : (*regions)["3166-2"]) {
            const std::string code = core::value_text(entry.value("code", Json()));
            for (std::string_view country : {"US-", "CA-", "AU-"})
                if (code.starts_with(country)) table.regions.insert(code);
        }
    }
    return table;
}

// The static is built on the first call, safely even when threads race for it, and lives until the
// program ends. Changed files are seen only after a restart.
const CountryTable& country_table() {
    static const CountryTable table = load_country_table();
    return table;
}

// Expects upper case, as the table holds it; the callers pass the code through upper() first.
bool is_iso_code(std::string_view code) {
    return code.size() == 2 && country_table().codes.contains(std::string(code));
}

// Places outside Switzerland that Swiss postal codes serve: the code with the
// town's search key, and the country the town lies in.
struct Exclave {
    // The town is stored as the beginning of a search key, so it must be written folded:
    // "busingen", not "Büsingen".
    std::string_view postal_code, town, country;
};
constexpr Exclave EXCLAVES[] = {
    {"8238", "busingen", "DE"},
    {"6911", "campione", "IT"},
};

}  // namespace

// Case does not matter: "d" becomes "D" and gives "DE", while "fr" is no vehicle code and passes
// as the ISO code "FR".
std::string prefix_country(std::string_view prefix) {
    const std::string code = upper(prefix);
    // Vehicle codes as Swiss addresses write them.
    static constexpr std::pair<std::string_view, std::string_view> vehicle[] = {
        {"D", "DE"}, {"A", "AT"}, {"F", "FR"}, {"I", "IT"}, {"FL", "LI"}};
    for (const auto& [from, to] : vehicle)
        if (code == from) return std::string(to);
    if (is_iso_code(code)) return code;
    return "";
}

// Only the code may be in any case; the country must come in capitals. "CA" with "on" is looked up
// as "CA-ON".
bool is_region_code(std::string_view country, std::string_view code) {
    if (code.empty() || code.size() > 3) return false;
    return country_table().regions.contains(std::string(country) + "-" + upper(code));
}

bool is_canton_code(std::string_view code) { return in_code_list(CANTON_CODES, upper(code)); }

std::string country_code_of(std::string_view line) {
    // Longer than any country's name: no need to fold it.
    if (line.size() > COUNTRY_TEXT_MAX) return "";
    const std::string text = collapsed(line);
    // Both bytes must be ASCII letters, since a single "ü" is two bytes long as well.
    if (text.size() == 2 && core::is_ascii_letter(text[0]) && core::is_ascii_letter(text[1])) {
        const std::string code = upper(text);
        // "FL", the vehicle code Swiss addresses write for Liechtenstein.
        if (code == "FL") return "LI";
        if (is_iso_code(code)) return code;
        // Else an everyday name ("UK").
    }
    // "uk" arrives here because "UK" is not in the ISO codes, and its key then gives "GB".
    // Three-letter codes such as "CHE" are found here too.
    const auto& names = country_table().by_name;
    const auto found = names.find(core::normalize_search_key(text));
    return found == names.end() ? "" : found->second;
}

// The digit check comes first so that std::stoi cannot throw. 9484 gives "CH", 9485 and 9498 give
// "LI", 9499 gives "CH" again.
std::string country_of_postal_code(std::string_view postal_code) {
    if (postal_code.size() != 4 ||
        !std::all_of(postal_code.begin(), postal_code.end(), core::is_ascii_digit))
        return "";
    const int value = std::stoi(std::string(postal_code));
    return value >= 9485 && value <= 9498 ? "LI" : "CH";
}

// Code and town must both fit. The town needs only to begin with the stored key, so "Büsingen am
// Hochrhein" matches, but 8238 with another town gives an empty string.
std::string exclave_country(std::string_view postal_code, std::string_view town) {
    const std::string key = core::normalize_search_key(town);
    for (const Exclave& place : EXCLAVES) {
        if (postal_code == place.postal_code && key.starts_with(place.town))
            return std::string(place.country);
    }
    return "";
}

// The exclave is asked first because the number alone would pass as Swiss: 8238 without its town
// is "CH", with Büsingen "DE".
std::string country_of_postal_code(std::string_view postal_code, std::string_view town) {
    const std::string exclave = exclave_country(postal_code, town);
    return exclave.empty() ? country_of_postal_code(postal_code) : exclave;
}

}  // namespace zelmo::rendering::qr_bill
