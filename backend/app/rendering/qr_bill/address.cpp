#include "app/rendering/qr_bill/address.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <tuple>
#include <vector>

#include "app/core/values/text/search_key.h"
#include "app/core/values/text/text_key.h"

namespace zelmo::rendering::qr_bill {

namespace {

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The officially assigned ISO 3166-1 alpha-2 codes.
constexpr std::string_view ISO_COUNTRY_CODES =
    "AD AE AF AG AI AL AM AO AQ AR AS AT AU AW AX AZ BA BB BD BE BF BG BH BI BJ BL BM BN BO BQ "
    "BR BS BT BV BW BY BZ CA CC CD CF CG CH CI CK CL CM CN CO CR CU CV CW CX CY CZ DE DJ DK DM "
    "DO DZ EC EE EG EH ER ES ET FI FJ FK FM FO FR GA GB GD GE GF GG GH GI GL GM GN GP GQ GR GS "
    "GT GU GW GY HK HM HN HR HT HU ID IE IL IM IN IO IQ IR IS IT JE JM JO JP KE KG KH KI KM KN "
    "KP KR KW KY KZ LA LB LC LI LK LR LS LT LU LV LY MA MC MD ME MF MG MH MK ML MM MN MO MP MQ "
    "MR MS MT MU MV MW MX MY MZ NA NC NE NF NG NI NL NO NP NR NU NZ OM PA PE PF PG PH PK PL PM "
    "PN PR PS PT PW PY QA RE RO RS RU RW SA SB SC SD SE SG SH SI SJ SK SL SM SN SO SR SS ST SV "
    "SX SY SZ TC TD TF TG TH TJ TK TL TM TN TO TR TT TV TW TZ UA UG UM US UY UZ VA VC VE VG VI "
    "VN VU WF WS YE YT ZA ZM ZW";

// Country names as Swiss addresses write them, by their search key (case folded,
// without accents).
constexpr std::array<std::pair<std::string_view, std::string_view>, 21> COUNTRY_NAMES{{
    {"schweiz", "CH"},     {"suisse", "CH"},      {"svizzera", "CH"},
    {"svizra", "CH"},      {"switzerland", "CH"}, {"liechtenstein", "LI"},
    {"deutschland", "DE"}, {"germany", "DE"},     {"allemagne", "DE"},
    {"germania", "DE"},    {"osterreich", "AT"},  {"austria", "AT"},
    {"autriche", "AT"},    {"frankreich", "FR"},  {"france", "FR"},
    {"francia", "FR"},     {"italien", "IT"},     {"italia", "IT"},
    {"italie", "IT"},      {"italy", "IT"},       {"furstentum liechtenstein", "LI"},
}};

std::vector<std::string> address_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::string current;
    auto flush = [&] {
        std::string line = trimmed(current);
        if (!line.empty()) lines.push_back(std::move(line));
        current.clear();
    };
    for (char c : text) {
        if (c == '\r') continue;
        if (c == '\n') {
            flush();
        } else {
            current += c;
        }
    }
    flush();
    return lines;
}

bool is_postal_line(std::string_view line) { return !read_postal_city(line).postal_code.empty(); }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The country of a postal code's prefix ("CH-", "FL-", "D-"); empty for none.
std::string prefix_country(std::string_view prefix) {
    std::string code(prefix);
    for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Vehicle codes as Swiss addresses write them.
    static constexpr std::pair<std::string_view, std::string_view> vehicle[] = {
        {"D", "DE"}, {"A", "AT"}, {"F", "FR"}, {"I", "IT"}, {"FL", "LI"}};
    for (const auto& [from, to] : vehicle)
        if (code == from) return std::string(to);
    if (code.size() == 2) return country_code_of(code);
    return "";
}

// "CH-8001" at the start of the text: the length of the prefix with its dash and
// its country, or 0.
std::pair<std::size_t, std::string> country_prefix(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && n < 3 && is_ascii_letter(text[n])) ++n;
    if (n == 0 || n > 2 || n >= text.size() || text[n] != '-') return {0, ""};
    std::string country = prefix_country(text.substr(0, n));
    if (country.empty()) return {0, ""};
    return {n + 1, std::move(country)};
}

}  // namespace

std::string trimmed(std::string_view text) {
    std::size_t a = 0, b = text.size();
    while (a < b && is_space(text[a])) ++a;
    while (b > a && is_space(text[b - 1])) --b;
    return std::string(text.substr(a, b - a));
}

std::string collapsed(std::string_view text) {
    std::string out;
    bool blank = false;
    for (char c : text) {
        if (is_space(c)) {
            blank = !out.empty();
        } else {
            if (blank) out += ' ';
            blank = false;
            out += c;
        }
    }
    return out;
}

std::string country_code_of(std::string_view line) {
    const std::string text = collapsed(line);
    if (text.size() == 2 && std::isalpha(static_cast<unsigned char>(text[0])) &&
        std::isalpha(static_cast<unsigned char>(text[1]))) {
        std::string code = text;
        for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (std::size_t at = 0; at < ISO_COUNTRY_CODES.size(); at += 3) {
            if (ISO_COUNTRY_CODES.substr(at, 2) == code) return code;
        }
        return "";
    }
    const std::string key = core::normalize_search_key(text);
    for (const auto& [name, code] : COUNTRY_NAMES) {
        if (key == name) return std::string(code);
    }
    return "";
}

std::pair<std::string, std::string> split_street_house(std::string_view text) {
    const std::string line = collapsed(text);
    auto house_part = [](std::string_view tail) {
        if (tail.empty() || !is_digit(tail.front())) return false;
        for (char c : tail) {
            const bool ok = is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            c == '.' || c == '/' || c == '-' || c == ' ';
            if (!ok) return false;
        }
        return true;
    };
    for (std::size_t i = 1; i < line.size(); ++i) {
        if (line[i] != ' ') continue;
        const std::string_view tail = std::string_view(line).substr(i + 1);
        if (house_part(tail)) return {line.substr(0, i), std::string(tail)};
    }
    return {line, ""};
}

PostalCity read_postal_city(std::string_view text) {
    const std::string line = collapsed(core::to_nfc(text));
    const auto [skip, country] = country_prefix(line);
    std::size_t n = skip;
    while (n < line.size() && is_digit(line[n])) ++n;
    const std::size_t digits = n - skip;
    if (digits >= 4 && digits <= 10 && n + 1 < line.size() && line[n] == ' ') {
        return {line.substr(skip, digits), line.substr(n + 1), country};
    }
    return {"", line, ""};
}

std::pair<std::string, std::string> read_postal_code(std::string_view text) {
    const std::string code = collapsed(core::to_nfc(text));
    const auto [skip, country] = country_prefix(code);
    if (skip == 0) return {code, ""};
    const std::string rest = trimmed(std::string_view(code).substr(skip));
    if (rest.empty()) return {code, ""};
    for (char c : rest)
        if (!is_digit(c)) return {code, ""};
    return {rest, country};
}

std::pair<std::string, std::string> split_postal_city(std::string_view text) {
    PostalCity read = read_postal_city(text);
    return {std::move(read.postal_code), std::move(read.town)};
}

PostalAddress parse_postal_address(std::string_view text) {
    std::vector<std::string> lines = address_lines(core::to_nfc(text));
    PostalAddress out;
    if (!lines.empty()) {
        out.country = country_code_of(lines.back());
        if (!out.country.empty()) lines.pop_back();
    }
    if (lines.empty()) return out;
    // The town's line is the last that starts with a postal code; the street is
    // the line above it ("c/o" and company lines come first).
    std::size_t town_line = lines.size();
    for (std::size_t i = lines.size(); i-- > 0;) {
        if (is_postal_line(lines[i])) {
            town_line = i;
            break;
        }
    }
    if (town_line == lines.size()) {
        if (lines.size() == 1) {
            out.street_line = collapsed(lines.front());
            return out;
        }
        town_line = lines.size() - 1;
    }
    const PostalCity postal = read_postal_city(lines[town_line]);
    out.postal_code = postal.postal_code;
    out.town = postal.town;
    if (out.country.empty()) out.country = postal.country;
    if (town_line > 0) out.street_line = collapsed(lines[town_line - 1]);
    return out;
}

CreditorAddress creditor_address(const Json& options) {
    auto first_set = [&](const char* a, const char* b) {
        std::string value = trimmed(core::to_nfc(pdf::option_text(options, a)));
        if (value.empty()) value = trimmed(core::to_nfc(pdf::option_text(options, b)));
        return value;
    };
    CreditorAddress out;
    out.name = first_set("bank_creditor_name", "provider_name");
    const PostalAddress parsed =
        parse_postal_address(first_set("bank_creditor_address", "provider_address"));
    out.street_line = parsed.street_line;
    out.postal_code = parsed.postal_code;
    out.town = parsed.town;
    std::string postal_country;
    // Separate postal fields, else the one-line field, stand over the address's line.
    const std::string code =
        collapsed(core::to_nfc(pdf::option_text(options, "bank_creditor_postal_code")));
    const std::string city =
        collapsed(core::to_nfc(pdf::option_text(options, "bank_creditor_city")));
    const std::string postal_city =
        collapsed(core::to_nfc(pdf::option_text(options, "bank_creditor_postal_city")));
    if (!code.empty() || !city.empty()) {
        std::tie(out.postal_code, postal_country) = read_postal_code(code);
        out.town = city;
    } else if (!postal_city.empty()) {
        const PostalCity read = read_postal_city(postal_city);
        out.postal_code = read.postal_code;
        out.town = read.town;
        postal_country = read.country;
    }
    // A country line of the address, a postal code's prefix, then the option.
    out.country = parsed.country.empty() ? postal_country : parsed.country;
    if (out.country.empty()) {
        const std::string option =
            collapsed(core::to_nfc(pdf::option_text(options, "bank_creditor_country")));
        // A stored value that names no country leaves the country empty: no bill.
        out.country = option.empty() ? std::string("CH") : country_code_of(option);
    }
    return out;
}

}  // namespace zelmo::rendering::qr_bill
