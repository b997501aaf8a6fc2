#include "app/rendering/qr_bill/address.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <tuple>
#include <vector>

#include "app/core/values/text/char_classes.h"
#include "app/core/values/text/search_key.h"
#include "app/core/values/text/text_key.h"
#include "app/core/values/text/utf8.h"

namespace zelmo::rendering::qr_bill {

namespace {

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), core::is_ascii_digit);
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// ---- countries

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

// The cantons' abbreviations: after a Swiss postal code "FR" or "BE" is the canton,
// not France or Belgium.
constexpr std::string_view CANTON_CODES =
    "AG AI AR BE BL BS FR GE GL GR JU LU NE NW OW SG SH SO SZ TG TI UR VD VS ZG ZH";

bool in_code_list(std::string_view list, std::string_view code) {
    if (code.size() != 2) return false;
    for (std::size_t at = 0; at < list.size(); at += 3)
        if (list.substr(at, 2) == code) return true;
    return false;
}

// Country names in German, French, Italian and English, by their search key (case
// folded, without accents).
constexpr std::pair<std::string_view, std::string_view> COUNTRY_NAMES[] = {
    {"schweiz", "CH"},
    {"suisse", "CH"},
    {"svizzera", "CH"},
    {"svizra", "CH"},
    {"switzerland", "CH"},
    {"liechtenstein", "LI"},
    {"furstentum liechtenstein", "LI"},
    {"principaute de liechtenstein", "LI"},
    {"principato del liechtenstein", "LI"},
    {"deutschland", "DE"},
    {"bundesrepublik deutschland", "DE"},
    {"germany", "DE"},
    {"allemagne", "DE"},
    {"germania", "DE"},
    {"osterreich", "AT"},
    {"austria", "AT"},
    {"autriche", "AT"},
    {"frankreich", "FR"},
    {"france", "FR"},
    {"francia", "FR"},
    {"italien", "IT"},
    {"italia", "IT"},
    {"italie", "IT"},
    {"italy", "IT"},
    {"spanien", "ES"},
    {"espagne", "ES"},
    {"spagna", "ES"},
    {"spain", "ES"},
    {"espana", "ES"},
    {"portugal", "PT"},
    {"portogallo", "PT"},
    {"niederlande", "NL"},
    {"holland", "NL"},
    {"pays-bas", "NL"},
    {"paesi bassi", "NL"},
    {"netherlands", "NL"},
    {"the netherlands", "NL"},
    {"belgien", "BE"},
    {"belgique", "BE"},
    {"belgio", "BE"},
    {"belgium", "BE"},
    {"luxemburg", "LU"},
    {"luxembourg", "LU"},
    {"lussemburgo", "LU"},
    {"grossbritannien", "GB"},
    {"vereinigtes konigreich", "GB"},
    {"royaume-uni", "GB"},
    {"regno unito", "GB"},
    {"united kingdom", "GB"},
    {"great britain", "GB"},
    {"england", "GB"},
    {"usa", "US"},
    {"vereinigte staaten", "US"},
    {"etats-unis", "US"},
    {"stati uniti", "US"},
    {"united states", "US"},
    {"united states of america", "US"},
    {"danemark", "DK"},
    {"danimarca", "DK"},
    {"denmark", "DK"},
    {"schweden", "SE"},
    {"suede", "SE"},
    {"svezia", "SE"},
    {"sweden", "SE"},
    {"norwegen", "NO"},
    {"norvege", "NO"},
    {"norvegia", "NO"},
    {"norway", "NO"},
    {"finnland", "FI"},
    {"finlande", "FI"},
    {"finlandia", "FI"},
    {"finland", "FI"},
    {"polen", "PL"},
    {"pologne", "PL"},
    {"polonia", "PL"},
    {"poland", "PL"},
    {"tschechien", "CZ"},
    {"tschechische republik", "CZ"},
    {"republique tcheque", "CZ"},
    {"tchequie", "CZ"},
    {"repubblica ceca", "CZ"},
    {"czech republic", "CZ"},
    {"czechia", "CZ"},
    {"slowakei", "SK"},
    {"slovaquie", "SK"},
    {"slovacchia", "SK"},
    {"slovakia", "SK"},
    {"ungarn", "HU"},
    {"hongrie", "HU"},
    {"ungheria", "HU"},
    {"hungary", "HU"},
    {"slowenien", "SI"},
    {"slovenie", "SI"},
    {"slovenia", "SI"},
    {"kroatien", "HR"},
    {"croatie", "HR"},
    {"croazia", "HR"},
    {"croatia", "HR"},
    {"griechenland", "GR"},
    {"grece", "GR"},
    {"grecia", "GR"},
    {"greece", "GR"},
    {"irland", "IE"},
    {"irlande", "IE"},
    {"irlanda", "IE"},
    {"ireland", "IE"},
    {"monaco", "MC"},
    {"san marino", "SM"},
    {"saint-marin", "SM"},
    {"vatikanstadt", "VA"},
    {"vatikan", "VA"},
    {"vatican", "VA"},
    {"vaticano", "VA"},
};

// ---- the bill's character set

// Calls f with each code point of the text, -1 for a byte that starts no valid sequence.
template <class F>
void each_code_point(std::string_view text, F&& f) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    std::size_t at = 0;
    while (at < text.size()) {
        utf8proc_int32_t cp = -1;
        const auto n =
            utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &cp);
        at += n > 0 ? static_cast<std::size_t>(n) : 1;
        f(n > 0 ? cp : -1);
    }
}

// Basic Latin, Latin-1 Supplement, Latin Extended-A, Ș ș Ț ț and the euro sign.
bool in_character_set(utf8proc_int32_t cp) {
    return (cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0x17F) ||
           (cp >= 0x218 && cp <= 0x21B) || cp == 0x20AC;
}

bool is_letter(utf8proc_int32_t cp) {
    const auto category = utf8proc_category(cp);
    return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO;
}

bool is_mark(utf8proc_int32_t cp) {
    const auto category = utf8proc_category(cp);
    return category >= UTF8PROC_CATEGORY_MN && category <= UTF8PROC_CATEGORY_ME;
}

// Blanks of any width and control characters: one blank in the code.
bool counts_as_blank(utf8proc_int32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) ||
           core::is_unicode_whitespace(static_cast<char32_t>(cp));
}

// Standard Latin forms of letters and signs that no decomposition gives: Greek
// after ELOT 743, Cyrillic after the passport transliteration (ICAO 9303), and the
// typographic dashes, quotes and dots.
constexpr std::pair<utf8proc_int32_t, std::string_view> TRANSLITERATIONS[] = {
    // Greek
    {0x391, "A"},
    {0x392, "V"},
    {0x393, "G"},
    {0x394, "D"},
    {0x395, "E"},
    {0x396, "Z"},
    {0x397, "I"},
    {0x398, "Th"},
    {0x399, "I"},
    {0x39A, "K"},
    {0x39B, "L"},
    {0x39C, "M"},
    {0x39D, "N"},
    {0x39E, "X"},
    {0x39F, "O"},
    {0x3A0, "P"},
    {0x3A1, "R"},
    {0x3A3, "S"},
    {0x3A4, "T"},
    {0x3A5, "Y"},
    {0x3A6, "F"},
    {0x3A7, "Ch"},
    {0x3A8, "Ps"},
    {0x3A9, "O"},
    {0x3B1, "a"},
    {0x3B2, "v"},
    {0x3B3, "g"},
    {0x3B4, "d"},
    {0x3B5, "e"},
    {0x3B6, "z"},
    {0x3B7, "i"},
    {0x3B8, "th"},
    {0x3B9, "i"},
    {0x3BA, "k"},
    {0x3BB, "l"},
    {0x3BC, "m"},
    {0x3BD, "n"},
    {0x3BE, "x"},
    {0x3BF, "o"},
    {0x3C0, "p"},
    {0x3C1, "r"},
    {0x3C2, "s"},
    {0x3C3, "s"},
    {0x3C4, "t"},
    {0x3C5, "y"},
    {0x3C6, "f"},
    {0x3C7, "ch"},
    {0x3C8, "ps"},
    {0x3C9, "o"},
    // Cyrillic
    {0x401, "E"},
    {0x404, "Ie"},
    {0x406, "I"},
    {0x407, "I"},
    {0x408, "J"},
    {0x409, "Lj"},
    {0x40A, "Nj"},
    {0x40B, "C"},
    {0x40F, "Dz"},
    {0x402, "D"},
    {0x410, "A"},
    {0x411, "B"},
    {0x412, "V"},
    {0x413, "G"},
    {0x414, "D"},
    {0x415, "E"},
    {0x416, "Zh"},
    {0x417, "Z"},
    {0x418, "I"},
    {0x419, "I"},
    {0x41A, "K"},
    {0x41B, "L"},
    {0x41C, "M"},
    {0x41D, "N"},
    {0x41E, "O"},
    {0x41F, "P"},
    {0x420, "R"},
    {0x421, "S"},
    {0x422, "T"},
    {0x423, "U"},
    {0x424, "F"},
    {0x425, "Kh"},
    {0x426, "Ts"},
    {0x427, "Ch"},
    {0x428, "Sh"},
    {0x429, "Shch"},
    {0x42A, "Ie"},
    {0x42B, "Y"},
    {0x42C, ""},
    {0x42D, "E"},
    {0x42E, "Iu"},
    {0x42F, "Ia"},
    {0x430, "a"},
    {0x431, "b"},
    {0x432, "v"},
    {0x433, "g"},
    {0x434, "d"},
    {0x435, "e"},
    {0x436, "zh"},
    {0x437, "z"},
    {0x438, "i"},
    {0x439, "i"},
    {0x43A, "k"},
    {0x43B, "l"},
    {0x43C, "m"},
    {0x43D, "n"},
    {0x43E, "o"},
    {0x43F, "p"},
    {0x440, "r"},
    {0x441, "s"},
    {0x442, "t"},
    {0x443, "u"},
    {0x444, "f"},
    {0x445, "kh"},
    {0x446, "ts"},
    {0x447, "ch"},
    {0x448, "sh"},
    {0x449, "shch"},
    {0x44A, "ie"},
    {0x44B, "y"},
    {0x44C, ""},
    {0x44D, "e"},
    {0x44E, "iu"},
    {0x44F, "ia"},
    {0x451, "e"},
    {0x452, "d"},
    {0x454, "ie"},
    {0x456, "i"},
    {0x457, "i"},
    {0x458, "j"},
    {0x459, "lj"},
    {0x45A, "nj"},
    {0x45B, "c"},
    {0x45F, "dz"},
    {0x490, "G"},
    {0x491, "g"},
    // Latin without a decomposition
    {0x1E9E, "SS"},
    {0x180, "b"},
    {0x1DD, "e"},
    // Signs
    {0x2010, "-"},
    {0x2011, "-"},
    {0x2012, "-"},
    {0x2013, "-"},
    {0x2014, "-"},
    {0x2015, "-"},
    {0x2212, "-"},
    {0x2018, "'"},
    {0x2019, "'"},
    {0x201A, "'"},
    {0x201B, "'"},
    {0x2032, "'"},
    {0x201C, "\""},
    {0x201D, "\""},
    {0x201E, "\""},
    {0x201F, "\""},
    {0x2033, "\""},
    {0x2026, "..."},
    {0x2022, "-"},
    {0x2044, "/"},
    {0x2116, "Nr."},
};

std::optional<std::string_view> transliteration(utf8proc_int32_t cp) {
    for (const auto& [from, to] : TRANSLITERATIONS)
        if (from == cp) return to;
    return std::nullopt;
}

void append_cp(std::string& out, utf8proc_int32_t cp) {
    utf8proc_uint8_t buffer[4];
    const auto n = utf8proc_encode_char(cp, buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

// One character outside the set: its Latin form, or nothing (noted as lost).
void append_replacement(std::string& out, QrText& lost, utf8proc_int32_t cp) {
    if (auto latin = transliteration(cp)) {
        out += *latin;
        return;
    }
    // Its base letters (ǎ -> a, ﬁ -> fi, ά -> α -> a), each in the set or transliterated.
    utf8proc_int32_t parts[18];
    int last_boundclass = 0;
    const auto n = utf8proc_decompose_char(
        cp, parts, 18,
        static_cast<utf8proc_option_t>(UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE | UTF8PROC_STRIPMARK),
        &last_boundclass);
    if (n > 0 && n <= 18 && !(n == 1 && parts[0] == cp)) {
        std::string latin;
        bool all = true;
        for (int i = 0; i < n && all; ++i) {
            if (in_character_set(parts[i]) && !counts_as_blank(parts[i])) {
                append_cp(latin, parts[i]);
            } else if (auto t = transliteration(parts[i])) {
                latin += *t;
            } else if (!is_mark(parts[i])) {
                all = false;
            }
        }
        if (all && !latin.empty()) {
            out += latin;
            return;
        }
    }
    // Combining marks left over from a decomposed letter go silently.
    if (is_mark(cp)) return;
    append_cp(is_letter(cp) ? lost.lost_letters : lost.lost_signs, cp);
}

// ---- postal lines

// The country of a postal code's prefix ("CH-", "FL-", "D-"); empty for none.
std::string prefix_country(std::string_view prefix) {
    const std::string code = upper(prefix);
    // Vehicle codes as Swiss addresses write them.
    static constexpr std::pair<std::string_view, std::string_view> vehicle[] = {
        {"D", "DE"}, {"A", "AT"}, {"F", "FR"}, {"I", "IT"}, {"FL", "LI"}};
    for (const auto& [from, to] : vehicle)
        if (code == from) return std::string(to);
    if (code.size() == 2 && in_code_list(ISO_COUNTRY_CODES, code)) return code;
    return "";
}

// "CH-8001" at the start of the text: the length of the prefix with its dash and
// its country, or 0.
std::pair<std::size_t, std::string> country_prefix(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && n < 3 && core::is_ascii_letter(text[n])) ++n;
    if (n == 0 || n > 2 || n >= text.size() || text[n] != '-') return {0, ""};
    std::string country = prefix_country(text.substr(0, n));
    if (country.empty()) return {0, ""};
    return {n + 1, std::move(country)};
}

// The country a piece of a town line names after its comma ("Liechtenstein", "DE");
// a canton's abbreviation after a Swiss postal code names none.
std::string trailing_country(std::string_view piece, std::string_view postal_code) {
    const std::string code = country_code_of(piece);
    if (code.empty()) return "";
    const std::string typed = upper(collapsed(piece));
    if (typed.size() == 2 && postal_code.size() == 4 && in_code_list(CANTON_CODES, typed))
        return "";
    return code;
}

bool is_postal_line(std::string_view line) { return !read_postal_city(line).postal_code.empty(); }

// ---- the other kinds of line

// "c/o Muster AG", "C/O Muster", "c / o Muster".
bool is_care_of(std::string_view line) {
    std::string head;
    std::size_t i = 0;
    for (; i < line.size() && head.size() < 3; ++i) {
        if (line[i] == ' ') continue;
        head += static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
    }
    return head == "c/o" && (i == line.size() || line[i] == ' ' || line[i] == ':');
}

// A post office box at the start of the line ("Postfach", "Postfach 123", "Case
// postale 12", "CP 12", "P.O. Box 5"): the length of the box's text, or 0. What
// follows it (a street written on the same line) is not part of the box.
std::size_t post_box_length(std::string_view line) {
    static constexpr std::pair<std::string_view, bool> words[] = {
        // the designation, and whether a number must follow it
        {"postfach", false},
        {"case postale", false},
        {"casella postale", false},
        {"post office box", false},
        {"p.o. box", false},
        {"po box", false},
        {"boite postale", false},
        {"cp", true},
        {"pf", true},
    };
    const std::string key = core::normalize_search_key(line);
    for (const auto& [word, needs_number] : words) {
        if (!key.starts_with(word)) continue;
        // As many characters of the typed line (an accent folds into its letter).
        const auto* data = reinterpret_cast<const utf8proc_uint8_t*>(line.data());
        std::size_t at = 0;
        for (std::size_t chars = 0; at < line.size() && chars < word.size(); ++chars) {
            utf8proc_int32_t cp = -1;
            const auto n =
                utf8proc_iterate(data + at, static_cast<utf8proc_ssize_t>(line.size() - at), &cp);
            at += n > 0 ? static_cast<std::size_t>(n) : 1;
        }
        if (at < line.size() && line[at] != ' ' && !core::is_ascii_digit(line[at]))
            continue;  // "Postfachweg"
        std::size_t number = at;
        while (number < line.size() && line[number] == ' ') ++number;
        std::size_t end = number;
        while (end < line.size() && core::is_ascii_digit(line[end])) ++end;
        if (end == number) return needs_number ? 0 : line.size();
        return end;
    }
    return 0;
}

// The address's lines: line feeds part them, carriage returns go, each is composed,
// trimmed and collapsed, empty ones are dropped. A single line is parted at its
// commas ("Bahnhofstrasse 1, 8001 Zürich"); in a text of several lines a comma parts
// a line only before a postal line ("Bahnhofstrasse 1, 8001 Zürich" above "Schweiz").
std::vector<std::string> address_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::string current;
    auto flush = [&] {
        std::string line = collapsed(current);
        if (!line.empty()) lines.push_back(std::move(line));
        current.clear();
    };
    for (char c : core::to_nfc(text)) {
        if (c == '\r') continue;
        if (c == '\n') {
            flush();
        } else {
            current += c;
        }
    }
    flush();
    std::vector<std::string> out;
    auto add_pieces = [&](const std::string& line, bool every_comma) {
        std::size_t start = 0;
        for (std::size_t comma = line.find(','); comma != std::string::npos;
             comma = line.find(',', comma + 1)) {
            const std::string rest = trimmed(std::string_view(line).substr(comma + 1));
            if (!every_comma && !is_postal_line(rest)) continue;
            std::string piece = trimmed(std::string_view(line).substr(start, comma - start));
            if (!piece.empty()) out.push_back(std::move(piece));
            start = comma + 1;
            if (!every_comma) break;
        }
        std::string piece = trimmed(std::string_view(line).substr(start));
        if (!piece.empty()) out.push_back(std::move(piece));
    };
    for (const std::string& line : lines) add_pieces(line, lines.size() == 1);
    return out;
}

bool same_text(std::string_view a, std::string_view b) {
    return !trimmed(a).empty() && core::normalize_search_key(a) == core::normalize_search_key(b);
}

// "«text»", for the notes.
std::string in_quotes(std::string_view text) { return "«" + std::string(text) + "»"; }

struct FieldName {
    const char* subject;  // "Der Name"
    const char* in;       // "Im Namen"
};

}  // namespace

// ---- texts as the code may carry them

QrText qr_text(std::string_view text) {
    QrText out;
    std::string mapped;
    // Composed first, so a decomposed "ü" is one character of the set, not "u" and a mark.
    std::string composed = core::to_nfc(text);
    // Greek "ου" is one sound, written "ou".
    for (const auto& [from, to] :
         {std::pair{"ου", "ou"}, std::pair{"ού", "ou"}, std::pair{"Ου", "Ou"},
          std::pair{"Ού", "Ou"}, std::pair{"ΟΥ", "OU"}}) {
        for (std::size_t at = composed.find(from); at != std::string::npos;
             at = composed.find(from, at))
            composed.replace(at, std::string_view(from).size(), to);
    }
    each_code_point(composed, [&](utf8proc_int32_t cp) {
        if (cp < 0) {
            out.lost_signs += "\xEF\xBF\xBD";  // a broken byte
        } else if (counts_as_blank(cp)) {
            mapped += ' ';
        } else if (in_character_set(cp)) {
            append_cp(mapped, cp);
        } else {
            append_replacement(mapped, out, cp);
        }
    });
    out.text = collapsed(mapped);
    return out;
}

std::string cut_at_word(std::string_view text, std::size_t max_chars) {
    if (core::utf8_length(text) <= max_chars) return std::string(text);
    const std::string_view head = core::utf8_truncate(text, max_chars);
    std::size_t cut = head.size();
    // Cut before the word that does not fit whole, when the head holds a blank.
    if (head.size() < text.size() && text[head.size()] != ' ') {
        const std::size_t blank = head.rfind(' ');
        if (blank != std::string_view::npos && blank > 0) cut = blank;
    }
    while (cut > 0 && (head[cut - 1] == ' ' || head[cut - 1] == ',' || head[cut - 1] == ';' ||
                       head[cut - 1] == '-' || head[cut - 1] == '/'))
        --cut;
    if (cut == 0) return std::string(head);
    return std::string(head.substr(0, cut));
}

std::string qr_field(std::string_view text, std::size_t max_chars) {
    return std::string(core::utf8_truncate(qr_text(text).text, max_chars));
}

// ---- the parts of an address line

std::string trimmed(std::string_view text) {
    std::size_t a = 0, b = text.size();
    while (a < b && core::is_ascii_space(text[a])) ++a;
    while (b > a && core::is_ascii_space(text[b - 1])) --b;
    return std::string(text.substr(a, b - a));
}

std::string collapsed(std::string_view text) {
    std::string out;
    bool blank = false;
    for (char c : text) {
        if (core::is_ascii_space(c)) {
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
    if (text.size() == 2 && core::is_ascii_letter(text[0]) && core::is_ascii_letter(text[1])) {
        const std::string code = upper(text);
        return in_code_list(ISO_COUNTRY_CODES, code) ? code : "";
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
        if (tail.empty() || !core::is_ascii_digit(tail.front())) return false;
        for (char c : tail) {
            const bool ok = core::is_ascii_digit(c) || core::is_ascii_letter(c) || c == '.' ||
                            c == '/' || c == '-' || c == ' ';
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
    while (n < line.size() && core::is_ascii_digit(line[n])) ++n;
    const std::size_t digits = n - skip;
    if (digits >= 4 && digits <= 10 && n + 1 < line.size() && line[n] == ' ') {
        PostalCity out{line.substr(skip, digits), line.substr(n + 1), country};
        // "9490 Vaduz, Liechtenstein": the country after the town's last comma.
        const std::size_t comma = out.town.rfind(',');
        if (comma != std::string::npos && comma > 0) {
            const std::string named =
                trailing_country(std::string_view(out.town).substr(comma + 1), out.postal_code);
            if (!named.empty()) {
                out.town = trimmed(std::string_view(out.town).substr(0, comma));
                if (out.country.empty()) out.country = named;
            }
        }
        return out;
    }
    return {"", line, ""};
}

std::pair<std::string, std::string> read_postal_code(std::string_view text) {
    const std::string code = collapsed(core::to_nfc(text));
    const auto [skip, country] = country_prefix(code);
    if (skip == 0) return {code, ""};
    const std::string rest = trimmed(std::string_view(code).substr(skip));
    if (!all_digits(rest)) return {code, ""};
    return {rest, country};
}

std::pair<std::string, std::string> split_postal_city(std::string_view text) {
    PostalCity read = read_postal_city(text);
    return {std::move(read.postal_code), std::move(read.town)};
}

std::string country_of_postal_code(std::string_view postal_code) {
    if (postal_code.size() != 4 || !all_digits(postal_code)) return "";
    const int value = std::stoi(std::string(postal_code));
    return value >= 9485 && value <= 9498 ? "LI" : "CH";
}

// ---- the whole address

namespace {

PostalAddress parse_lines(std::string_view text, std::string_view name) {
    std::vector<std::string> lines = address_lines(text);
    // The name typed again on top of the address is the name, no line of its own.
    std::erase_if(lines, [&](const std::string& line) { return same_text(line, name); });
    PostalAddress out;
    if (lines.empty()) return out;
    // A last line that names a country; after a Swiss postal code a canton's
    // abbreviation ("FR") names none.
    if (!is_postal_line(lines.back())) {
        std::string postal_code;
        for (std::size_t i = lines.size() - 1; i-- > 0 && postal_code.empty();)
            postal_code = read_postal_city(lines[i]).postal_code;
        const std::string typed = upper(lines.back());
        const bool canton =
            typed.size() == 2 && postal_code.size() == 4 && in_code_list(CANTON_CODES, typed);
        const std::string code = canton ? "" : country_code_of(lines.back());
        if (!code.empty()) {
            out.country = code;
            lines.pop_back();
        }
    }
    // The town's line is the last that starts with a postal code.
    std::size_t town_line = lines.size();
    for (std::size_t i = lines.size(); i-- > 0;) {
        if (is_postal_line(lines[i])) {
            town_line = i;
            break;
        }
    }
    if (lines.empty()) return out;
    std::size_t end = lines.size();  // lines before this one are above the postal line
    if (town_line < lines.size()) {
        const PostalCity postal = read_postal_city(lines[town_line]);
        out.postal_code = postal.postal_code;
        out.town = postal.town;
        if (out.country.empty()) out.country = postal.country;
        for (std::size_t i = town_line + 1; i < lines.size(); ++i)
            out.other_lines.push_back(lines[i]);
        end = town_line;
    } else if (lines.size() > 1) {
        // No postal code: the last line is the town ("Postfach" above "Zürich").
        out.town = lines.back();
        end = lines.size() - 1;
    }
    // Above the postal line: c/o, a post office box, the street (the last other line).
    std::vector<std::string> others;
    for (std::size_t i = 0; i < end; ++i) {
        const std::string& line = lines[i];
        if (is_care_of(line) && out.care_of.empty()) {
            out.care_of = line;
            continue;
        }
        const std::size_t box = post_box_length(line);
        if (box > 0 && out.post_box.empty()) {
            out.post_box = trimmed(std::string_view(line).substr(0, box));
            std::string rest = trimmed(std::string_view(line).substr(box));
            while (!rest.empty() && (rest.front() == ',' || rest.front() == ' '))
                rest.erase(rest.begin());
            if (!rest.empty()) others.push_back(rest);
            continue;
        }
        others.push_back(line);
    }
    if (!others.empty()) {
        out.street_line = others.back();
        others.pop_back();
        out.other_lines.insert(out.other_lines.begin(), others.begin(), others.end());
    } else if (!out.post_box.empty()) {
        // A post office box alone is the street of the structured address.
        out.street_line = std::move(out.post_box);
        out.post_box.clear();
    }
    return out;
}

// A text cleaned for its field: what was lost and what was cut go into the notes.
struct Field {
    std::string text;
    std::string lost_letters;
};
Field clean_field(std::string_view raw, std::size_t max, const FieldName& field,
                  std::vector<std::string>& notes) {
    QrText clean = qr_text(raw);
    if (!clean.lost_signs.empty()) {
        notes.push_back(std::string(field.in) + " fehlen die Zeichen " +
                        in_quotes(clean.lost_signs) + ": der QR-Code erlaubt sie nicht.");
    }
    std::string cut = cut_at_word(clean.text, max);
    if (cut != clean.text) {
        notes.push_back(std::string(field.subject) + " " + in_quotes(clean.text) + " ist auf " +
                        in_quotes(cut) + " gekürzt (höchstens " + std::to_string(max) +
                        " Zeichen).");
    }
    return {std::move(cut), std::move(clean.lost_letters)};
}

// The name, with the c/o line where both fit.
void read_party_name(std::string_view name, const PostalAddress& raw, PartyAddress& out,
                     std::string& lost_letters) {
    std::vector<std::string>& notes = out.notes;
    const Field name_field = clean_field(name, 70, {"Der Name", "Im Namen"}, notes);
    lost_letters += name_field.lost_letters;
    out.name = name_field.text;
    if (raw.care_of.empty()) return;
    const QrText care = qr_text(raw.care_of);
    const std::string joined = out.name.empty() ? care.text : out.name + ", " + care.text;
    if (core::utf8_length(joined) <= 70 && care.lost_letters.empty() && care.lost_signs.empty()) {
        out.name = joined;
    } else {
        notes.push_back("Die Zeile " + in_quotes(raw.care_of) +
                        " fehlt: mit dem Namen zusammen hat sie keinen Platz in den 70 "
                        "Zeichen des Namens.");
    }
}

// The street and house number: with a post office box beside it, the street is the
// address and the box joins it where both fit.
void read_party_street(const PostalAddress& raw, PartyAddress& out, std::string& lost_letters) {
    std::vector<std::string>& notes = out.notes;
    std::string street_line = raw.street_line;
    // A post office box as the street keeps its number: it is no building's.
    bool whole_line = post_box_length(raw.street_line) > 0;
    if (!raw.post_box.empty()) {
        const QrText street = qr_text(raw.street_line), box = qr_text(raw.post_box);
        const std::string joined = street.text + ", " + box.text;
        if (core::utf8_length(joined) <= 70 && box.lost_letters.empty() && box.lost_signs.empty()) {
            street_line = raw.street_line + ", " + raw.post_box;
            whole_line = true;
        } else {
            notes.push_back(in_quotes(raw.post_box) +
                            " fehlt: mit der Strasse zusammen hat es keinen Platz in den 70 "
                            "Zeichen der Strasse.");
        }
    }
    auto [street, house] =
        whole_line ? std::pair{street_line, std::string()} : split_street_house(street_line);
    const Field street_field = clean_field(street, 70, {"Die Strasse", "In der Strasse"}, notes);
    const Field house_field =
        clean_field(house, 16, {"Die Hausnummer", "In der Hausnummer"}, notes);
    lost_letters += street_field.lost_letters + house_field.lost_letters;
    out.street = street_field.text;
    out.house_number = house_field.text;
}

// What keeps the fields from making a structured address, empty when nothing does.
std::string missing_of_party(std::string_view name, std::string_view address, bool has_postal,
                             const PartyAddress& out, const std::string& lost_letters,
                             bool not_swiss) {
    const std::string typed_name = collapsed(core::to_nfc(name));
    if (typed_name.empty()) return "die Rechnung nennt keinen Kunden";
    if (!lost_letters.empty())
        return "die Buchstaben " + in_quotes(lost_letters) +
               " haben keine lateinische Schreibweise, die der QR-Code erlaubt";
    if (out.name.empty())
        return "der Name " + in_quotes(typed_name) +
               " hat keine Zeichen, die der QR-Code "
               "erlaubt";
    if (trimmed(address).empty() && !has_postal) return "die Rechnung hat keine Adresse";
    if (out.postal_code.empty() && out.town.empty())
        return "die Adresse hat keine Zeile mit PLZ und Ort";
    if (out.postal_code.empty()) return "die PLZ fehlt";
    if (out.town.empty()) return "der Ort fehlt";
    if (not_swiss)
        return "das Land ist nicht zu erkennen (" + in_quotes(out.postal_code) +
               " ist keine Schweizer PLZ, die Adresse nennt aber die Schweiz)";
    if (out.country.size() != 2)
        return "das Land ist nicht zu erkennen (" + in_quotes(out.postal_code) +
               " ist keine Schweizer PLZ, und die Adresse nennt kein Land, z. B. mit "
               "einer letzten Zeile «Deutschland»)";
    return "";
}

PartyAddress read_party(std::string_view name, std::string_view address,
                        const std::optional<PostalCity>& postal, std::string_view country) {
    const PostalAddress raw = parse_lines(address, name);
    PartyAddress out;
    std::string lost_letters;
    std::string postal_code = raw.postal_code, town = raw.town, named = raw.country;
    if (postal) {
        postal_code = postal->postal_code;
        town = postal->town;
        if (named.empty()) named = postal->country;
    }
    read_party_name(name, raw, out, lost_letters);
    read_party_street(raw, out, lost_letters);
    const Field code_field = clean_field(postal_code, 16, {"Die PLZ", "In der PLZ"}, out.notes);
    const Field town_field = clean_field(town, 35, {"Der Ort", "Im Ort"}, out.notes);
    lost_letters += code_field.lost_letters + town_field.lost_letters;
    out.postal_code = code_field.text;
    out.town = town_field.text;
    for (const std::string& line : raw.other_lines) {
        out.notes.push_back("Die Adresszeile " + in_quotes(line) +
                            " fehlt: die Adresse im QR-Code hat kein Feld dafür.");
    }

    // The country the text names, else the one given, else the postal code's.
    out.country = !named.empty() ? named : std::string(country);
    if (out.country.empty()) out.country = country_of_postal_code(out.postal_code);
    // Swiss postal codes have four digits: "Schweiz" beside "78462" names no country.
    const bool not_swiss = out.country == "CH" && !out.postal_code.empty() &&
                           country_of_postal_code(out.postal_code).empty();
    if (not_swiss) out.country.clear();
    out.missing = missing_of_party(name, address, postal.has_value(), out, lost_letters, not_swiss);
    return out;
}

// The creditor's country: the one the address names, else the option unless it is
// Switzerland's, else Liechtenstein for its postal codes, else the option.
std::string creditor_country(std::string_view named, std::string_view postal_code,
                             const Json& options) {
    if (!named.empty()) return std::string(named);
    const std::string option =
        collapsed(core::to_nfc(pdf::option_text(options, "bank_creditor_country")));
    // A stored value that names no country leaves the country empty: no bill.
    const std::string code = option.empty() ? std::string("CH") : country_code_of(option);
    if (code == "CH" && country_of_postal_code(postal_code) == "LI") return "LI";
    return code;
}

// The postal options: separate postal code and town fields, else the one-line field.
std::optional<PostalCity> creditor_postal(const Json& options) {
    const std::string code =
        collapsed(core::to_nfc(pdf::option_text(options, "bank_creditor_postal_code")));
    const std::string city =
        collapsed(core::to_nfc(pdf::option_text(options, "bank_creditor_city")));
    const std::string postal_city =
        collapsed(core::to_nfc(pdf::option_text(options, "bank_creditor_postal_city")));
    if (!code.empty() || !city.empty()) {
        PostalCity out;
        std::tie(out.postal_code, out.country) = read_postal_code(code);
        out.town = city;
        return out;
    }
    if (!postal_city.empty()) return read_postal_city(postal_city);
    return std::nullopt;
}

std::string first_set(const Json& options, const char* a, const char* b) {
    std::string value = trimmed(core::to_nfc(pdf::option_text(options, a)));
    if (value.empty()) value = trimmed(core::to_nfc(pdf::option_text(options, b)));
    return value;
}

}  // namespace

PostalAddress parse_postal_address(std::string_view text) { return parse_lines(text, ""); }

PartyAddress read_party_address(std::string_view name, std::string_view address,
                                std::string_view postal_city, std::string_view country) {
    std::optional<PostalCity> postal;
    if (!trimmed(postal_city).empty()) postal = read_postal_city(postal_city);
    return read_party(name, address, postal, country);
}

CreditorAddress creditor_address(const Json& options) {
    CreditorAddress out;
    out.name = first_set(options, "bank_creditor_name", "provider_name");
    const PostalAddress parsed =
        parse_postal_address(first_set(options, "bank_creditor_address", "provider_address"));
    // The post office box stays with the street, so saving the fields as shown keeps it.
    out.street_line = parsed.post_box.empty() || parsed.street_line.empty()
                          ? parsed.street_line
                          : parsed.street_line + ", " + parsed.post_box;
    out.postal_code = parsed.postal_code;
    out.town = parsed.town;
    std::string named = parsed.country;
    if (const auto postal = creditor_postal(options)) {
        out.postal_code = postal->postal_code;
        out.town = postal->town;
        if (named.empty()) named = postal->country;
    }
    out.country = creditor_country(named, out.postal_code, options);
    return out;
}

PartyAddress creditor_party(const Json& options) {
    const std::string name = first_set(options, "bank_creditor_name", "provider_name");
    const std::string address = first_set(options, "bank_creditor_address", "provider_address");
    const std::optional<PostalCity> postal = creditor_postal(options);
    PartyAddress out = read_party(name, address, postal, "");
    // The country as creditor_address tells it, from the same reading.
    const PostalAddress parsed = parse_postal_address(address);
    std::string named = parsed.country;
    if (named.empty() && postal) named = postal->country;
    out.country = creditor_country(named, out.postal_code, options);
    return out;
}

}  // namespace zelmo::rendering::qr_bill
