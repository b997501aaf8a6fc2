#include "app/rendering/qr_bill/character_set.h"

#include <utf8proc.h>

#include <optional>

#include "app/core/values/text/char_classes.h"
#include "app/core/values/text/text_key.h"
#include "app/core/values/text/utf8.h"

namespace zelmo::rendering::qr_bill {

namespace {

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

bool is_cut_sign(char c) { return c == ' ' || c == ',' || c == ';' || c == '-' || c == '/'; }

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
    while (cut > 0 && is_cut_sign(head[cut - 1])) --cut;
    // Nothing but signs before the cut: the head as it is, still without a blank at its end.
    if (cut == 0) cut = head.size();
    while (cut > 0 && head[cut - 1] == ' ') --cut;
    return std::string(head.substr(0, cut));
}

std::string qr_field(std::string_view text, std::size_t max_chars) {
    std::string out(core::utf8_truncate(qr_text(text).text, max_chars));
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// ---- blanks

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

}  // namespace zelmo::rendering::qr_bill
