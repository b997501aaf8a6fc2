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

// The postal code's forms, each followed by a blank and the town: the British and
// Canadian codes of letters and digits, groups of digits with a dash (Poland,
// Portugal), four digits with two letters (the Netherlands) and 4-10 digits. Each is
// matched by its fixed shape at the start of the line, so reading a line takes one
// pass over its head, however long the town.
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
// A shape of 'A' (a capital letter), '9' (a digit), 'X' (either) and literal
// characters at the start of the text.
bool has_shape(std::string_view text, std::string_view shape) {
    if (text.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool ok = shape[i] == 'A'   ? upper_at(text, i)
                        : shape[i] == '9' ? digit_at(text, i)
                        : shape[i] == 'X' ? upper_at(text, i) || digit_at(text, i)
                                          : text[i] == shape[i];
        if (!ok) return false;
    }
    return true;
}
// The length of a letter code ("SW1A 1AA", "K1A 0B1", "00-950") at the start, or 0.
std::size_t letter_code_length(std::string_view text) {
    for (std::string_view shape : {"A9 9AA", "A9X 9AA", "AA9 9AA", "AA9X 9AA", "A9A 9A9", "A9A9A9"})
        if (has_shape(text, shape)) return shape.size();
    const std::size_t head = digit_run(text, 0);
    if (head >= 2 && head <= 5 && head < text.size() && text[head] == '-') {
        const std::size_t tail = digit_run(text, head + 1);
        if (tail >= 3 && tail <= 4) return head + 1 + tail;
    }
    return 0;
}
// The town after a code of `length` characters: a blank and at least one character.
std::optional<std::string> town_after(const std::string& body, std::size_t length) {
    if (length == 0 || length + 1 >= body.size() || body[length] != ' ') return std::nullopt;
    return body.substr(length + 1);
}

// The code and the town of a postal line without its prefix; letters after four
// digits belong to the code unless the country is Switzerland or Liechtenstein
// (or, with no country at all, they are a canton's).
std::optional<std::pair<std::string, std::string>> code_and_town(const std::string& body,
                                                                 std::string_view country) {
    const std::size_t letter_code = letter_code_length(body);
    if (auto town = town_after(body, letter_code))
        return std::pair{body.substr(0, letter_code), std::move(*town)};
    if (digit_run(body, 0) == 4) {
        const std::size_t letters = body.size() > 4 && body[4] == ' ' ? 5 : 4;
        if (upper_at(body, letters) && upper_at(body, letters + 1)) {
            const std::size_t length = letters + 2;
            auto town = town_after(body, length);
            const bool swiss = country == "CH" || country == "LI";
            if (town && !swiss && (!country.empty() || !is_canton_code(body.substr(letters, 2))))
                return std::pair{body.substr(0, length), std::move(*town)};
        }
    }
    const std::size_t digits = digit_run(body, 0);
    if (digits >= 4 && digits <= 10) {
        if (auto town = town_after(body, digits))
            return std::pair{body.substr(0, digits), std::move(*town)};
    }
    return std::nullopt;
}

// A postal line already composed and collapsed, as the address's lines are.
PostalCity read_clean_postal_city(const std::string& line, std::string_view country) {
    const auto [skip, prefixed] = country_prefix(line);
    std::string body = line.substr(skip);
    // The piece after the last comma: a country ("Vaduz, Liechtenstein"), or after a
    // Swiss postal code a canton ("Fribourg, FR"); either is no part of the town.
    std::string trailing;
    bool canton = false;
    std::string before_comma;
    if (const std::size_t comma = body.rfind(','); comma != std::string::npos && comma > 0) {
        const std::string piece = trimmed(std::string_view(body).substr(comma + 1));
        trailing = country_code_of(piece);
        canton = piece.size() == 2 && is_canton_code(piece);
        if (!trailing.empty() || canton)
            before_comma = trimmed(std::string_view(body).substr(0, comma));
    }
    const bool has_piece = !before_comma.empty();
    const std::string context = !prefixed.empty()                           ? prefixed
                                : has_piece && !trailing.empty() && !canton ? trailing
                                                                            : std::string(country);
    auto read = code_and_town(has_piece ? before_comma : body, context);
    if (!read) return {"", line, ""};
    PostalCity out{read->first, read->second, prefixed};
    if (has_piece) {
        // A canton's abbreviation that is also a country's ("FR", "BE") is the canton
        // after a Swiss postal code.
        const bool is_canton = canton && !country_of_postal_code(out.postal_code).empty();
        if (!is_canton && out.country.empty()) out.country = trailing;
        if (!is_canton && trailing.empty()) {
            // "ZH" after a code that is not Swiss: the town as typed.
            out.town = read->second;
            if (auto whole = code_and_town(body, context)) out.town = whole->second;
        }
    }
    return out;
}

bool is_postal_line(const std::string& line, std::string_view country = "") {
    return !read_clean_postal_city(line, country).postal_code.empty();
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
    auto add_pieces = [&](const std::string& line, bool every_comma) {
        std::size_t start = 0;
        for (std::size_t comma = line.find(','); comma != std::string::npos;
             comma = line.find(',', comma + 1)) {
            if (!every_comma && !is_postal_line(trimmed(std::string_view(line).substr(comma + 1))))
                continue;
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
        return !is_attention_line(line) && !split_street_house(line).second.empty();
    });
    if (!street) street = pick([](const std::string& line) { return !is_attention_line(line); });
    if (street) {
        out.street_line = others[*street].text;
        others.erase(others.begin() + static_cast<std::ptrdiff_t>(*street));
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

// The country of a party: the one its text names, else `fallback`, else its postal
// code's. A Swiss postal code of a place abroad gives that place's country, and
// Switzerland beside a code that is not Swiss gives none, for creditor and debtor alike.
void set_party_country(PartyAddress& out, std::string_view named, std::string_view fallback) {
    std::string country(!named.empty() ? named : fallback);
    if (country.empty()) country = country_of_postal_code(out.postal_code, out.town);
    const std::string exclave = exclave_country(out.postal_code, out.town);
    if (!exclave.empty() && country == "CH") country = exclave;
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
    if (postal) {
        postal_code = postal->postal_code;
        town = postal->town;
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
    set_party_country(out, named, country);
    out.missing = missing_of_party(name, address, postal.has_value(), out, lost_letters);
    return out;
}

// The creditor's country when its address names none: the option, "CH" when it is
// empty, Liechtenstein for its postal codes beside "CH"; empty when a stored option
// names no country, so that no bill is made.
std::optional<std::string> creditor_fallback(std::string_view postal_code, const Json& options) {
    const std::string option =
        collapsed(core::to_nfc(pdf::option_text(options, "bank_creditor_country")));
    if (option.empty()) return country_of_postal_code(postal_code) == "LI" ? "LI" : "CH";
    const std::string code = country_code_of(option);
    if (code.empty()) return std::nullopt;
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
    out.country = party.country;
    return out;
}

PartyAddress creditor_party(const Json& options) {
    const std::string name = first_set(options, "bank_creditor_name", "provider_name");
    const std::string address = first_set(options, "bank_creditor_address", "provider_address");
    const std::optional<PostalCity> postal = creditor_postal(options);
    PartyAddress out = read_party(name, address, postal, "");
    // The country as the address names it, else the option's.
    std::string named = parse_lines(address, name, postal.has_value()).country;
    if (named.empty() && postal) named = postal->country;
    if (named.empty()) {
        const std::optional<std::string> fallback = creditor_fallback(out.postal_code, options);
        if (!fallback) {
            out.country.clear();
            out.country_problem.clear();
            return out;
        }
        set_party_country(out, "", *fallback);
    } else {
        set_party_country(out, named, "");
    }
    return out;
}

}  // namespace zelmo::rendering::qr_bill
