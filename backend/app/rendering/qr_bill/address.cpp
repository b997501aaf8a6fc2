#include "app/rendering/qr_bill/address.h"

#include <utf8proc.h>

#include <algorithm>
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

bool has_letter_or_digit(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Any byte of a multi-byte character is part of a letter or sign beyond ASCII.
        return core::is_ascii_digit(c) || core::is_ascii_letter(c) ||
               (static_cast<unsigned char>(c) & 0x80) != 0;
    });
}

// ---- postal lines

// "CH-8001", "CH - 8001", "CH 8001" at the start of the text: the length of the
// prefix with its dash or blank, and its country; 0 when there is none.
std::pair<std::size_t, std::string> country_prefix(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && n < 3 && core::is_ascii_letter(text[n])) ++n;
    if (n == 0 || n > 2 || n >= text.size()) return {0, ""};
    std::size_t end = n;
    if (text[end] == ' ') ++end;
    if (end < text.size() && text[end] == '-') {
        ++end;
        if (end < text.size() && text[end] == ' ') ++end;
    } else if (end == n) {
        return {0, ""};  // "CHF", "Ab8001"
    }
    if (end >= text.size() ||
        !(core::is_ascii_digit(text[end]) || core::is_ascii_letter(text[end])))
        return {0, ""};
    std::string country = prefix_country(text.substr(0, n));
    if (country.empty()) return {0, ""};
    return {end, std::move(country)};
}

// The postal code's forms: the British, Canadian and Irish codes of letters and
// digits (in any case), groups of digits with a dash (Poland, Portugal, Japan), four
// digits with two letters (the Netherlands) and 4-10 digits. Each is matched by its
// fixed shape where it stands, so reading a line takes one pass, however long the town.
bool letter_at(std::string_view text, std::size_t at) {
    return at < text.size() && core::is_ascii_letter(text[at]);
}
bool upper_at(std::string_view text, std::size_t at) {
    return at < text.size() && text[at] >= 'A' && text[at] <= 'Z';
}
bool digit_at(std::string_view text, std::size_t at) {
    return at < text.size() && core::is_ascii_digit(text[at]);
}
std::size_t digit_run(std::string_view text, std::size_t at) {
    std::size_t end = at;
    while (end < text.size() && core::is_ascii_digit(text[end])) ++end;
    return end - at;
}
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}
// A shape of 'A' (a letter), '9' (a digit), 'X' (either) and literal characters at
// `at`, ending at the end of the text or before a blank.
bool has_shape(std::string_view text, std::size_t at, std::string_view shape) {
    if (text.size() < at + shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const std::size_t k = at + i;
        const bool ok = shape[i] == 'A'   ? letter_at(text, k)
                        : shape[i] == '9' ? digit_at(text, k)
                        : shape[i] == 'X' ? letter_at(text, k) || digit_at(text, k)
                                          : text[k] == shape[i];
        if (!ok) return false;
    }
    const std::size_t end = at + shape.size();
    return end == text.size() || text[end] == ' ';
}

enum class CodeKind { none, british, canadian, irish, dashed, zip, four_digits };
struct CodeAt {
    std::size_t length = 0;
    CodeKind kind = CodeKind::none;
};

// A letter code at `at`: "SW1A 1AA", "K1A 0B1", "D02 X285", "00-950".
CodeAt letter_code_at(std::string_view text, std::size_t at) {
    for (std::string_view shape : {"A9 9AA", "A9X 9AA", "AA9 9AA", "AA9X 9AA"})
        if (has_shape(text, at, shape)) return {shape.size(), CodeKind::british};
    for (std::string_view shape : {"A9A 9A9", "A9A9A9"})
        if (has_shape(text, at, shape)) return {shape.size(), CodeKind::canadian};
    // An Eircode: a routing key (a letter and two digits, or D6W) and four letters or
    // digits, at least one a letter, all of the letters Eircodes use ("B12 Haus" is none).
    const bool routing = has_shape(text, at, "A99 XXXX") || has_shape(text, at, "A99XXXX");
    const bool dublin_6w = text.size() >= at + 3 && upper(text.substr(at, 3)) == "D6W" &&
                           (has_shape(text, at, "A9A XXXX") || has_shape(text, at, "A9AXXXX"));
    if (routing || dublin_6w) {
        const std::size_t length = text.size() > at + 3 && text[at + 3] == ' ' ? 8 : 7;
        const std::string code = upper(text.substr(at, 3)) + upper(text.substr(at + length - 4, 4));
        const bool eircode_letters =
            code.find_first_not_of("0123456789ACDEFHKNPRTVWXY") == std::string::npos;
        const std::string_view id = std::string_view(code).substr(3);
        if (eircode_letters && std::any_of(id.begin(), id.end(), core::is_ascii_letter))
            return {length, CodeKind::irish};
    }
    const std::size_t head = digit_run(text, at);
    if (head >= 2 && head <= 5 && at + head < text.size() && text[at + head] == '-') {
        const std::size_t tail = digit_run(text, at + head + 1);
        const std::size_t end = at + head + 1 + tail;
        if (tail >= 3 && tail <= 4 && (end == text.size() || text[end] == ' '))
            return {head + 1 + tail, CodeKind::dashed};
    }
    return {};
}

// The country a code's own shape tells: the British, Canadian and Irish codes.
std::string country_of_kind(CodeKind kind) {
    switch (kind) {
        case CodeKind::british:
            return "GB";
        case CodeKind::canadian:
            return "CA";
        case CodeKind::irish:
            return "IE";
        default:
            return "";
    }
}

// The code written in capitals and, for a Canadian or Irish code run together, with
// its blank ("k1a0b1" -> "K1A 0B1").
std::string written_code(std::string_view code, CodeKind kind) {
    std::string out = upper(code);
    if ((kind == CodeKind::canadian && out.size() == 6) ||
        (kind == CodeKind::irish && out.size() == 7))
        out.insert(3, 1, ' ');
    return out;
}

struct CodeTown {
    std::string code;
    std::string town;
    std::string told;  // the country the code's shape or the region before it tells
};

// "8001 Zürich", "SW1A 1AA London", "1012 AB Amsterdam": the code before the town.
// Letters after four digits belong to the code unless the country is Switzerland or
// Liechtenstein (or, with no country at all, they are a canton's, or in lower case).
std::optional<CodeTown> code_then_town(std::string_view body, std::string_view country) {
    // A blank and at least one character after the code's `length` characters.
    auto town_follows = [&](std::size_t length) {
        return length > 0 && length + 1 < body.size() && body[length] == ' ';
    };
    auto town_after = [&](std::size_t length) { return std::string(body.substr(length + 1)); };
    const CodeAt letters = letter_code_at(body, 0);
    if (town_follows(letters.length))
        return CodeTown{written_code(body.substr(0, letters.length), letters.kind),
                        town_after(letters.length), country_of_kind(letters.kind)};
    if (digit_run(body, 0) == 4) {
        const std::size_t at = body.size() > 4 && body[4] == ' ' ? 5 : 4;
        const bool dutch = country == "NL" ? letter_at(body, at) && letter_at(body, at + 1)
                                           : upper_at(body, at) && upper_at(body, at + 1);
        const std::size_t length = at + 2;
        const bool swiss = country == "CH" || country == "LI";
        if (dutch && town_follows(length) && !swiss &&
            (!country.empty() || !is_canton_code(body.substr(at, 2))))
            return CodeTown{upper(body.substr(0, length)), town_after(length), ""};
    }
    const std::size_t digits = digit_run(body, 0);
    if (digits >= 4 && digits <= 10 && town_follows(digits))
        return CodeTown{std::string(body.substr(0, digits)), town_after(digits), ""};
    return std::nullopt;
}

// "London SW1A 2AA", "Dublin D02 X285", "Ottawa ON K1A 0B1", "New York, NY 10001-1234",
// "Sydney NSW 2000": the town before the code, as Britain, Ireland, Canada, the United
// States and Australia write it, with a state's or province's code between. Digits
// alone stand after the town only with such a code or in those two countries.
// `bare`: the state and code alone ("NY 10001"), no town before them.
std::optional<CodeTown> town_then_code(std::string_view body, std::string_view country,
                                       bool bare = false) {
    // The code is the last word or two, each short: only the line's end is searched.
    const std::size_t tail = body.size() - std::min<std::size_t>(body.size(), 12);
    std::size_t last = body.substr(tail).rfind(' ');
    if (last == std::string_view::npos) return std::nullopt;
    last += tail;
    const std::size_t from = last - std::min<std::size_t>(last, 6);
    const std::size_t before = body.substr(from, last - from).rfind(' ');
    // Where the code starts: the last two words, else the last one.
    std::size_t start = before != std::string_view::npos ? from + before + 1 : 0;
    CodeAt code;
    if (before != std::string_view::npos || from == 0) code = letter_code_at(body, start);
    if (code.kind != CodeKind::british && code.kind != CodeKind::canadian &&
        code.kind != CodeKind::irish) {
        start = last + 1;
        code = letter_code_at(body, start);
        if (code.kind == CodeKind::none || code.kind == CodeKind::dashed) {
            const std::size_t digits = digit_run(body, start);
            const std::size_t end = start + digits;
            const bool zip =
                digits == 5 &&
                (end == body.size() ||
                 (body[end] == '-' && digit_run(body, end + 1) == 4 && end + 5 == body.size()));
            code = {body.size() - start, zip                                 ? CodeKind::zip
                                         : digits == 4 && end == body.size() ? CodeKind::four_digits
                                                                             : CodeKind::none};
        }
    }
    if (code.kind == CodeKind::none || start + code.length != body.size()) return std::nullopt;
    // The rest: the town, and a state's or province's code at its end.
    std::string_view rest = std::string_view(body).substr(0, start);
    auto trim_end = [](std::string_view text) {
        while (!text.empty() && (text.back() == ' ' || text.back() == ',')) text.remove_suffix(1);
        return text;
    };
    rest = trim_end(rest);
    // The state's code: the last word of the rest, of three letters at most.
    const std::size_t near_end = rest.size() - std::min<std::size_t>(rest.size(), 4);
    std::size_t word = rest.substr(near_end).find_last_of(" ,");
    word = word == std::string_view::npos ? (near_end == 0 ? 0 : rest.size()) : near_end + word + 1;
    const std::string_view region = rest.substr(word);
    // The state of a ZIP code, the province of a Canadian code, the state of four digits.
    const char* region_country = code.kind == CodeKind::zip           ? "US"
                                 : code.kind == CodeKind::canadian    ? "CA"
                                 : code.kind == CodeKind::four_digits ? "AU"
                                                                      : "";
    std::string told = country_of_kind(code.kind);
    if (*region_country != '\0' && is_region_code(region_country, region)) {
        rest = trim_end(rest.substr(0, word));
        told = region_country;
    } else if (code.kind == CodeKind::zip || code.kind == CodeKind::four_digits) {
        // Digits with no state before them: only where the country writes them so.
        if (country != (code.kind == CodeKind::zip ? "US" : "AU")) return std::nullopt;
    }
    if (bare) {
        if (!rest.empty()) return std::nullopt;
    } else if (rest.empty() || std::none_of(rest.rbegin(), rest.rend(), [](char c) {
                   return core::is_ascii_letter(c) || (static_cast<unsigned char>(c) & 0x80);
               })) {
        return std::nullopt;
    }
    return CodeTown{written_code(body.substr(start), code.kind), std::string(rest), told};
}

// The code and the town of a postal line without its prefix, in either order.
std::optional<CodeTown> code_and_town(std::string_view body, std::string_view country) {
    if (auto read = code_then_town(body, country)) return read;
    return town_then_code(body, country);
}

// "9490 Vaduz FL", "8001 Zürich CH": the country's code after the town, when it is the
// one the postal code or the address names; else the word stays the town's.
void drop_country_word(PostalCity& out, std::string_view named) {
    const std::size_t blank = out.town.rfind(' ');
    if (blank == std::string::npos || out.town.size() - blank != 3) return;
    const std::string word = upper(std::string_view(out.town).substr(blank + 1));
    const std::string code = word == "FL" ? "LI" : word;
    const std::string own = country_of_postal_code(out.postal_code);
    const std::string expected = !named.empty() ? std::string(named) : own;
    if (expected.empty() || code != expected || country_code_of(code) != code) return;
    out.town.erase(blank);
    if (out.country.empty()) out.country = code;
}

std::string_view trimmed_view(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// A postal line already composed and collapsed, as the address's lines are; none when
// it holds no postal code. Only what is read is copied, so a long line tried at each
// of its commas costs no copy of it.
std::optional<PostalCity> postal_city_of(std::string_view line, std::string_view country) {
    const auto [skip, prefixed] = country_prefix(line);
    const std::string_view body = line.substr(skip);
    // The piece after the last comma: a country ("Vaduz, Liechtenstein"), or after a
    // Swiss postal code a canton ("Fribourg, FR"); either is no part of the town.
    std::string trailing;
    bool canton = false;
    std::string_view before_comma;
    // Only a comma near the end can stand before a country's name.
    const std::size_t near = body.size() - std::min(body.size(), COUNTRY_TEXT_MAX + 1);
    if (const std::size_t comma = body.substr(near).rfind(',');
        comma != std::string_view::npos && near + comma > 0) {
        const std::size_t at = near + comma;
        const std::string_view piece = trimmed_view(body.substr(at + 1));
        trailing = country_code_of(piece);
        canton = piece.size() == 2 && is_canton_code(piece);
        if (!trailing.empty() || canton) before_comma = trimmed_view(body.substr(0, at));
    }
    const bool has_piece = !before_comma.empty();
    const std::string context = !prefixed.empty()                           ? prefixed
                                : has_piece && !trailing.empty() && !canton ? trailing
                                                                            : std::string(country);
    auto read = code_and_town(has_piece ? before_comma : body, context);
    if (!read) return std::nullopt;
    PostalCity out{read->code, read->town, prefixed, read->told};
    if (has_piece) {
        // A canton's abbreviation that is also a country's ("FR", "BE") is the canton
        // after a Swiss postal code.
        const bool is_canton = canton && !country_of_postal_code(out.postal_code).empty();
        if (!is_canton && out.country.empty()) out.country = trailing;
        if (!is_canton && trailing.empty()) {
            // "ZH" after a code that is not Swiss: the town as typed.
            if (auto whole = code_and_town(body, context)) out.town = whole->town;
        }
    }
    drop_country_word(out, !out.country.empty() ? std::string_view(out.country) : context);
    return out;
}

PostalCity read_clean_postal_city(std::string_view line, std::string_view country) {
    std::optional<PostalCity> read = postal_city_of(line, country);
    return read ? std::move(*read) : PostalCity{"", std::string(line), "", ""};
}

bool is_postal_line(std::string_view line, std::string_view country = "") {
    return postal_city_of(line, country).has_value();
}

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
    // "NY 10001" after "New York": the state and code stay on the town's line.
    auto add_piece = [&](std::string piece) {
        if (piece.empty()) return;
        if (!out.empty() && town_then_code(piece, "", true)) {
            out.back() += ", " + piece;
        } else {
            out.push_back(std::move(piece));
        }
    };
    auto add_pieces = [&](const std::string& line, bool every_comma) {
        std::size_t start = 0;
        for (std::size_t comma = line.find(','); comma != std::string::npos;
             comma = line.find(',', comma + 1)) {
            if (!every_comma &&
                !is_postal_line(trimmed_view(std::string_view(line).substr(comma + 1))))
                continue;
            std::string piece = trimmed(std::string_view(line).substr(start, comma - start));
            add_piece(std::move(piece));
            start = comma + 1;
            if (!every_comma) break;
        }
        add_piece(trimmed(std::string_view(line).substr(start)));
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

// "z. Hd. Frau Muster", "zuhanden", "Attn. Mr Smith", "à l'attention de": a line
// for the person, never the street.
bool is_attention_line(std::string_view line) {
    std::string key;
    for (char c : core::normalize_search_key(line))
        if (c != '.' && c != ' ' && c != ':' && c != '\'') key += c;
    for (std::string_view word : {"zhd", "zuhanden", "zhanden", "attn", "attention", "alattention",
                                  "allattenzione", "allac a"})
        if (key.starts_with(word)) return true;
    return false;
}

// "Nr. 5", "No 5", "N° 5", "№ 5" at the start of the text: the length of the sign
// with the blank after it, or 0.
std::size_t number_sign_length(std::string_view text) {
    std::size_t n = 0;
    if (text.starts_with("\u2116")) {
        n = std::string_view("\u2116").size();
    } else if (text.size() >= 2 && (text[0] == 'N' || text[0] == 'n')) {
        const std::string_view rest = text.substr(1);
        if (rest[0] == 'r' || rest[0] == 'R' || rest[0] == 'o' || rest[0] == 'O') {
            n = 2;
        } else if (rest.starts_with("\u00B0") || rest.starts_with("\u00BA")) {
            n = 1 + std::string_view("\u00B0").size();
        } else {
            return 0;
        }
    } else {
        return 0;
    }
    if (n < text.size() && text[n] == '.') ++n;
    if (n < text.size() && text[n] == ' ') ++n;
    // "Nord 5", "Nrn": a word, not the sign.
    return n < text.size() && core::is_ascii_digit(text[n]) ? n : 0;
}

}  // namespace

// ---- the parts of an address line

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
        std::string_view tail = std::string_view(line).substr(i + 1);
        // "Hauptstrasse Nr. 5": the sign parts street and number, in neither.
        tail.remove_prefix(number_sign_length(tail));
        if (house_part(tail)) return {line.substr(0, i), std::string(tail)};
    }
    return {line, ""};
}

PostalCity read_postal_city(std::string_view text, std::string_view country) {
    return read_clean_postal_city(collapsed(core::to_nfc(text)), country);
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

bool is_postal_code_text(std::string_view text) {
    return trimmed(text).empty() || has_letter_or_digit(text);
}

// ---- the whole address

namespace {

// ---- street lines

std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    for (std::size_t at = 0; at < line.size();) {
        const std::size_t end = std::min(line.find(' ', at), line.size());
        if (end > at) words.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

std::string joined_words(const std::vector<std::string_view>& words, std::size_t from,
                         std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (!out.empty()) out += ' ';
        out += words[i];
    }
    return out;
}

// "5", "12a", "3/5-b": a house number, never an ordinal ("2.").
bool is_number_word(std::string_view word) {
    if (word.empty() || !core::is_ascii_digit(word.front()) || word.back() == '.') return false;
    return std::all_of(word.begin(), word.end(), [](char c) {
        return core::is_ascii_digit(c) || core::is_ascii_letter(c) || c == '/' || c == '-';
    });
}

// What may follow a house number as part of it: "5 a", "12 bis", "3 - 5".
bool is_number_suffix(std::string_view word) {
    if (word.size() == 1) return core::is_ascii_letter(word[0]) || word == "-" || word == "/";
    const std::string key = core::normalize_search_key(word);
    return key == "bis" || key == "ter" || key == "quater" || is_number_word(word);
}

// A floor, a door, a flat or a c/o part: "2. Stock", "3. OG", "Top 4", "Whg. 3", "c/o".
bool starts_floor_part(const std::vector<std::string_view>& words, std::size_t at) {
    static constexpr std::string_view floor_words[] = {"stock",
                                                       "stockwerk",
                                                       "og",
                                                       "eg",
                                                       "ug",
                                                       "dg",
                                                       "etage",
                                                       "etg",
                                                       "geschoss",
                                                       "obergeschoss",
                                                       "untergeschoss",
                                                       "erdgeschoss",
                                                       "dachgeschoss",
                                                       "top",
                                                       "tur",
                                                       "whg",
                                                       "wohnung",
                                                       "app",
                                                       "appartement",
                                                       "apt",
                                                       "apartment",
                                                       "suite",
                                                       "flat",
                                                       "unit",
                                                       "floor",
                                                       "piano",
                                                       "scala",
                                                       "interno",
                                                       "int",
                                                       "esc",
                                                       "escalier",
                                                       "porte",
                                                       "bloc",
                                                       "bat",
                                                       "batiment",
                                                       "zimmer",
                                                       "buro",
                                                       "bureau",
                                                       "etg"};
    auto floor_word = [](std::string_view word) {
        std::string key = core::normalize_search_key(word);
        while (!key.empty() && (key.back() == '.' || key.back() == ':' || key.back() == ','))
            key.pop_back();
        return std::find(std::begin(floor_words), std::end(floor_words), key) !=
               std::end(floor_words);
    };
    if (at >= words.size()) return false;
    // "c/o", "c / o": its first words are enough.
    if (is_care_of(joined_words(words, at, std::min(words.size(), at + 3)))) return true;
    if (floor_word(words[at])) return true;
    // "2.", "1st", "3e", "2ème" before the floor's word.
    const std::string_view w = words[at];
    const std::size_t digits = digit_run(w, 0);
    return digits > 0 && digits < w.size() && at + 1 < words.size() && floor_word(words[at + 1]);
}

struct StreetParts {
    std::string street, house, rest;  // rest: a floor, door or c/o part after the number
};

// A street line without its commas: the number after the street (the first place from
// the left where a number and its suffixes end the line), a floor part after the
// number, or the number with its sign before the street ("Nr. 5 Hauptstrasse").
StreetParts street_parts_of(std::string_view line) {
    const std::vector<std::string_view> words = words_of(line);
    const std::size_t n = words.size();
    // The words of a number sign ("Nr.", "No", "N°", "№") before index `at`.
    auto sign_words = [&](std::size_t at) -> std::size_t {
        if (at == 0) return 0;
        const std::string two = std::string(words[at - 1]) + " " + std::string(words[at]);
        return number_sign_length(two) > 0 && number_sign_length(two) <= words[at - 1].size() + 1
                   ? 1
                   : 0;
    };
    for (std::size_t k = 1; k < n; ++k) {
        if (!is_number_word(words[k])) continue;
        std::size_t end = k + 1;
        while (end < n && is_number_suffix(words[end])) ++end;
        const bool to_end = end == n;
        if (!to_end && !starts_floor_part(words, end)) {
            // A number among the suffixes ends where this one does: each word is seen once.
            k = end - 1;
            continue;
        }
        const std::size_t street_end = k - sign_words(k);
        if (street_end == 0) break;
        return {joined_words(words, 0, street_end), joined_words(words, k, end),
                joined_words(words, end, n)};
    }
    // The number first behind its sign ("Nr. 5 Hauptstrasse"); without a sign, as in
    // "10 Downing Street", the whole line is the street.
    std::size_t first = 0;
    if (n >= 2 && sign_words(1) == 1) first = 1;
    if (first == 1 && is_number_word(words[first]) && first + 1 < n) {
        std::size_t end = first + 1;
        while (end < n && starts_floor_part(words, end) == false &&
               core::is_ascii_digit(words[end].front()) && is_number_word(words[end]))
            ++end;
        const std::string street = joined_words(words, end, n);
        if (std::any_of(street.begin(), street.end(), [](char c) {
                return core::is_ascii_letter(c) || (static_cast<unsigned char>(c) & 0x80);
            }))
            return {street, joined_words(words, first, end), ""};
    }
    return {std::string(line), "", ""};
}

// Street, house number and what follows the number: "Hauptstrasse 5, 2. Stock" gives
// "Hauptstrasse", "5" and "2. Stock".
StreetParts street_parts(std::string_view text) {
    const std::string line = collapsed(text);
    if (const std::size_t comma = line.find(','); comma != std::string::npos) {
        StreetParts head = street_parts_of(trimmed(std::string_view(line).substr(0, comma)));
        if (!head.house.empty()) {
            const std::string after = trimmed(std::string_view(line).substr(comma + 1));
            head.rest = head.rest.empty() ? after : head.rest + ", " + after;
            return head;
        }
    }
    return street_parts_of(line);
}

// A line that is a floor or door alone ("2. Stock", "Top 4"): never the street.
bool is_floor_line(std::string_view line) {
    return starts_floor_part(words_of(collapsed(line)), 0);
}

PostalAddress parse_lines(std::string_view text, std::string_view name, bool postal_given) {
    std::vector<std::string> lines = address_lines(text);
    // The name typed again on top of the address is the name, no line of its own.
    std::erase_if(lines, [&](const std::string& line) { return same_text(line, name); });
    PostalAddress out;
    if (lines.empty()) return out;
    // A last line that names a country ("Schweiz", "FL", "DE"); after a Swiss postal
    // code a canton's abbreviation ("FR") names none.
    std::size_t count = lines.size();  // the lines without the country line
    if (!is_postal_line(lines.back())) {
        std::string postal_code;
        for (std::size_t i = lines.size() - 1; i-- > 0 && postal_code.empty();)
            postal_code = read_clean_postal_city(lines[i], "").postal_code;
        const bool canton = lines.back().size() == 2 && is_canton_code(lines.back()) &&
                            !country_of_postal_code(postal_code).empty();
        const std::string code = canton ? "" : country_code_of(lines.back());
        if (!code.empty()) {
            out.country = code;
            --count;
        }
    }
    // The town's line is the last that starts with a postal code, read for the
    // country the country line names ("1012 AB" is a Dutch code, not "1012" and "AB").
    std::size_t town_line = count;
    for (std::size_t i = count; i-- > 0;) {
        if (is_postal_line(lines[i], out.country)) {
            town_line = i;
            break;
        }
    }
    if (town_line < count) {
        const PostalCity postal = read_clean_postal_city(lines[town_line], out.country);
        out.postal_code = postal.postal_code;
        out.town = postal.town;
        out.code_country = postal.code_country;
        if (out.country.empty()) out.country = postal.country;
    } else if (!postal_given && count > 1) {
        // No postal code: the last line is the town ("Postfach" above "Zürich").
        town_line = count - 1;
        out.town = lines[town_line];
    }
    // The other lines: c/o, a post office box, the street, and what has no field.
    struct Other {
        std::string text;
        bool below;  // below the town's line
    };
    std::vector<Other> others;
    for (std::size_t i = 0; i < count; ++i) {
        if (i == town_line) continue;
        const std::string& line = lines[i];
        // "FR" below "1700 Fribourg": the canton, which the postal code tells anyway.
        if (i == town_line + 1 && line.size() == 2 && is_canton_code(line) &&
            !country_of_postal_code(out.postal_code).empty())
            continue;
        // "FL" between "9490 Vaduz" and "Liechtenstein": the same country said twice.
        if (i == town_line + 1 && town_line < count && !out.country.empty() &&
            country_code_of(line) == out.country)
            continue;
        out.lines.push_back(line);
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
            if (!rest.empty()) others.push_back({rest, i > town_line && town_line < count});
            continue;
        }
        others.push_back({line, i > town_line && town_line < count});
    }
    // The street: the last line above the town's with a house number, else the first
    // below it, else the last line (above, then below) that is no "z. Hd." line.
    auto pick = [&](auto&& fits) -> std::optional<std::size_t> {
        for (std::size_t i = others.size(); i-- > 0;)
            if (!others[i].below && fits(others[i].text)) return i;
        for (std::size_t i = 0; i < others.size(); ++i)
            if (others[i].below && fits(others[i].text)) return i;
        return std::nullopt;
    };
    std::optional<std::size_t> street = pick([](const std::string& line) {
        return !is_attention_line(line) && !is_floor_line(line) &&
               !street_parts(line).house.empty();
    });
    if (!street) street = pick([](const std::string& line) { return !is_attention_line(line); });
    if (street) {
        out.street_line = others[*street].text;
        others.erase(others.begin() + static_cast<std::ptrdiff_t>(*street));
        // A floor, a door or a c/o part after the number is a line of its own.
        const StreetParts parts = street_parts(out.street_line);
        if (!parts.house.empty() && !parts.rest.empty()) {
            out.street_line = parts.street + " " + parts.house;
            if (is_care_of(parts.rest) && out.care_of.empty()) {
                out.care_of = parts.rest;
            } else {
                others.push_back({parts.rest, false});
            }
        }
    } else if (!out.post_box.empty()) {
        // A post office box alone is the street of the structured address.
        out.street_line = std::move(out.post_box);
        out.post_box.clear();
    }
    for (Other& other : others) out.other_lines.push_back(std::move(other.text));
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
    const StreetParts parts =
        whole_line ? StreetParts{street_line, "", ""} : street_parts(street_line);
    const std::string& street = parts.street;
    const std::string& house = parts.house;
    const Field street_field = clean_field(street, 70, {"Die Strasse", "In der Strasse"}, notes);
    const Field house_field =
        clean_field(house, 16, {"Die Hausnummer", "In der Hausnummer"}, notes);
    lost_letters += street_field.lost_letters + house_field.lost_letters;
    out.street = street_field.text;
    out.house_number = house_field.text;
}

// What keeps the fields from making a structured address, empty when nothing does.
std::string missing_of_party(std::string_view name, std::string_view address, bool has_postal,
                             const PartyAddress& out, const std::string& lost_letters) {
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
    if (!out.country_problem.empty())
        return "das Land ist nicht zu erkennen (" + out.country_problem + ")";
    if (out.country.size() != 2)
        return "das Land ist nicht zu erkennen (" + in_quotes(out.postal_code) +
               " ist keine Schweizer PLZ, und die Adresse nennt kein Land, z. B. mit "
               "einer letzten Zeile «Deutschland»)";
    return "";
}

// The country of a party: the one its text names, else `fallback`, else the one the
// code's shape or its state tells, else its postal code's. A Swiss postal code of a
// place abroad beside Switzerland gives that place's country (the Swiss post writes
// "CH-8238"); a country option of Switzerland (`explicit_country`, no country in the
// text) gives way to it and to a Liechtenstein code with a note saying so, while the
// text's own "Schweiz" beside a Liechtenstein code is kept. Switzerland beside a code
// that is not Swiss gives none, for creditor and debtor alike.
void set_party_country(PartyAddress& out, std::string_view named, std::string_view fallback,
                       std::string_view code_country, bool explicit_country) {
    static constexpr std::string_view changed = " liegt nicht in der Schweiz: der QR-Code nennt ";
    std::erase_if(out.notes,
                  [](const std::string& note) { return note.find(changed) != std::string::npos; });
    std::string country(!named.empty() ? named : fallback);
    // A state before four digits ("NSW 2000") tells more than the digits do.
    if (country.empty()) country = code_country;
    if (country.empty()) country = country_of_postal_code(out.postal_code, out.town);
    const bool option_given = explicit_country && named.empty();
    std::string abroad = exclave_country(out.postal_code, out.town);
    if (abroad.empty() && option_given && country_of_postal_code(out.postal_code) == "LI")
        abroad = "LI";
    if (!abroad.empty() && country == "CH") {
        if (option_given)
            out.notes.push_back(in_quotes(out.postal_code + " " + out.town) + std::string(changed) +
                                "als Land " + in_quotes(abroad) + " statt " + in_quotes("CH") +
                                ".");
        country = abroad;
    }
    out.country = country;
    out.country_problem.clear();
    if (country == "CH" && !out.postal_code.empty() &&
        country_of_postal_code(out.postal_code).empty()) {
        out.country.clear();
        out.country_problem = in_quotes(out.postal_code) + " ist keine Schweizer PLZ, " +
                              (named.empty() ? "das Land ist aber die Schweiz (CH)"
                                             : "die Adresse nennt aber die Schweiz");
    }
}

PartyAddress read_party(std::string_view name, std::string_view address,
                        const std::optional<PostalCity>& postal, std::string_view country) {
    const PostalAddress raw = parse_lines(address, name, postal.has_value());
    PartyAddress out;
    std::string lost_letters;
    std::string postal_code = raw.postal_code, town = raw.town, named = raw.country;
    std::string code_country = raw.code_country;
    if (postal) {
        postal_code = postal->postal_code;
        town = postal->town;
        code_country = postal->code_country;
        if (named.empty()) named = postal->country;
    }
    // ",,,," is no postal code.
    if (!has_letter_or_digit(postal_code)) postal_code.clear();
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
    set_party_country(out, named, country, code_country, !country.empty());
    out.missing = missing_of_party(name, address, postal.has_value(), out, lost_letters);
    return out;
}

// The creditor's country when its address names none: the option (given: true), else
// Liechtenstein for its postal codes, the country the code's shape tells, or "CH";
// none when a stored option names no country, so that no bill is made.
std::optional<std::pair<std::string, bool>> creditor_fallback(std::string_view postal_code,
                                                              std::string_view code_country,
                                                              const Json& options) {
    const std::string option =
        collapsed(core::to_nfc(pdf::option_text(options, "bank_creditor_country")));
    if (option.empty()) {
        if (country_of_postal_code(postal_code) == "LI") return std::pair{"LI", false};
        return std::pair{code_country.empty() ? "CH" : std::string(code_country), false};
    }
    const std::string code = country_code_of(option);
    if (code.empty()) return std::nullopt;
    return std::pair{code, true};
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

PostalAddress parse_postal_address(std::string_view text) { return parse_lines(text, "", false); }

PartyAddress read_party_address(std::string_view name, std::string_view address,
                                std::string_view postal_city, std::string_view country) {
    std::optional<PostalCity> postal;
    if (!trimmed(postal_city).empty()) postal = read_postal_city(postal_city);
    return read_party(name, address, postal, country);
}

CreditorAddress creditor_address(const Json& options) {
    const PartyAddress party = creditor_party(options);
    CreditorAddress out;
    out.name = first_set(options, "bank_creditor_name", "provider_name");
    const std::optional<PostalCity> postal = creditor_postal(options);
    const PostalAddress parsed = parse_lines(
        first_set(options, "bank_creditor_address", "provider_address"), "", postal.has_value());
    for (const std::string& line : parsed.lines)
        out.address += (out.address.empty() ? "" : "\n") + line;
    // The post office box stays with the street, so saving the fields as shown keeps it.
    out.street_line = parsed.post_box.empty() || parsed.street_line.empty()
                          ? parsed.street_line
                          : parsed.street_line + ", " + parsed.post_box;
    out.postal_code = postal ? postal->postal_code : parsed.postal_code;
    out.town = postal ? postal->town : parsed.town;
    // A country given in the option is shown as given, also where the bill codes the
    // postal code's (a note on the page says so), so that saving the page keeps it.
    std::string named = parsed.country;
    if (named.empty() && postal) named = postal->country;
    const std::string option = country_code_of(
        collapsed(core::to_nfc(pdf::option_text(options, "bank_creditor_country"))));
    out.country = named.empty() && !option.empty() ? option : party.country;
    return out;
}

PartyAddress creditor_party(const Json& options) {
    const std::string name = first_set(options, "bank_creditor_name", "provider_name");
    const std::string address = first_set(options, "bank_creditor_address", "provider_address");
    const std::optional<PostalCity> postal = creditor_postal(options);
    PartyAddress out = read_party(name, address, postal, "");
    // The country as the address names it, else the option's.
    const PostalAddress parsed = parse_lines(address, name, postal.has_value());
    std::string named = parsed.country;
    if (named.empty() && postal) named = postal->country;
    const std::string code_country = postal ? postal->code_country : parsed.code_country;
    if (named.empty()) {
        const auto fallback = creditor_fallback(out.postal_code, code_country, options);
        if (!fallback) {
            out.country.clear();
            out.country_problem.clear();
            return out;
        }
        set_party_country(out, "", fallback->first, code_country, fallback->second);
    } else {
        set_party_country(out, named, "", code_country, true);
    }
    return out;
}

}  // namespace zelmo::rendering::qr_bill
