/*
 * Decodes, encodes, measures, cuts and trims UTF-8 text that may hold broken bytes. The readers
 * that work by character step through the text with decode_at, so they agree on where a character
 * ends and count a broken byte as one character of its own. The functions that return a
 * string_view point into the caller's text, which must outlive the result.
 */
#include "app/core/values/text/utf8.h"

namespace zelmo::core {

namespace {

// The length is at least 1 in every result, so a loop that adds it to its position always moves on
// and ends.
struct Decoded {
    char32_t code_point;
    std::size_t length;  // bytes used; 1 for a broken byte
    bool valid;
};

// Decodes the sequence at pos (pos < text.size()).
Decoded decode_at(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) return {lead, 1, true};

    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    // 0xC0 and 0xC1 could only start overlong forms, and from 0xF5 on the value would pass
    // U+10FFFF. These leads, and a continuation byte without a lead, end in the last branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        return {REPLACEMENT_CHARACTER, 1, false};
    }
    // A sequence cut off by the end of the text uses up its lead byte only; the bytes after it are
    // then decoded, and counted as broken, one by one.
    if (pos + length > text.size()) return {REPLACEMENT_CHARACTER, 1, false};
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(pos + i);
        if ((next & 0xC0) != 0x80) return {REPLACEMENT_CHARACTER, 1, false};
        // Each further byte adds six bits: E2 82 AC starts with 0x2, becomes 0x82 and then 0x20AC,
        // the euro sign.
        value = (value << 6) | (next & 0x3F);
    }
    // The minimum catches overlong forms that the lead byte alone doesn't show: E0 80 80 gives 0,
    // below 0x800. ED A0 80 gives 0xD800, a surrogate.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return {REPLACEMENT_CHARACTER, 1, false};
    }
    return {value, length, true};
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded d = decode_at(text, pos);
        if (!d.valid) return false;
        pos += d.length;
    }
    return true;
}

std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    // There are never more code points than bytes, so this room is enough.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded d = decode_at(text, pos);
        out.push_back(d.code_point);
        pos += d.length;
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    // Replacing the value first means that the branches below write well-formed UTF-8 for every
    // input.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = REPLACEMENT_CHARACTER;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string encode_utf8(std::u32string_view code_points) {
    std::string out;
    // Only a lower bound: a code point takes up to four bytes, and the string grows when it must.
    out.reserve(code_points.size());
    for (char32_t cp : code_points) append_utf8(out, cp);
    return out;
}

std::string to_valid_utf8(std::string_view text) {
    // Valid text is copied as it is. Otherwise the result can be longer than the input, since a
    // broken byte becomes the three bytes of U+FFFD.
    if (is_valid_utf8(text)) return std::string(text);
    return encode_utf8(decode_utf8(text));
}

std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) pos += decode_at(text, pos).length;
    return count;
}

std::string_view utf8_truncate(std::string_view text, std::size_t max_code_points) {
    std::size_t pos = 0;
    for (std::size_t count = 0; pos < text.size() && count < max_code_points; ++count) {
        pos += decode_at(text, pos).length;
    }
    return text.substr(0, pos);
}

std::string_view utf8_truncate_bytes(std::string_view text, std::size_t max_bytes) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t next = pos + decode_at(text, pos).length;
        // With max_bytes 2, "aé" gives "a": the second character would end at byte 3.
        if (next > max_bytes) break;
        pos = next;
    }
    return text.substr(0, pos);
}

bool is_unicode_whitespace(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view strip_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Decoded d = decode_at(text, begin);
        if (!d.valid || !is_unicode_whitespace(d.code_point)) break;
        begin += d.length;
    }
    // From the back: find the end of the last character that is not white space.
    std::size_t end = begin;
    // The scan runs forwards, as decode_at does, and moves the end behind each character that is
    // kept. If the text is all white space, begin is already at its end and the result is empty.
    for (std::size_t pos = begin; pos < text.size();) {
        const Decoded d = decode_at(text, pos);
        pos += d.length;
        if (!d.valid || !is_unicode_whitespace(d.code_point)) end = pos;
    }
    return text.substr(begin, end - begin);
}

std::string_view trim_ascii(std::string_view text, std::string_view blanks) {
    const auto first = text.find_first_not_of(blanks);
    // Without this, a text of nothing but blanks would make substr throw, as its start would be
    // npos.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string collapse_whitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_blank = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded d = decode_at(text, pos);
        if (d.valid && is_unicode_whitespace(d.code_point)) {
            // A run is only noted here and written when another character follows. So leading
            // blanks are dropped because out is still empty, and trailing ones because nothing
            // comes after them.
            pending_blank = !out.empty();
        } else {
            if (pending_blank) out.push_back(' ');
            pending_blank = false;
            out.append(text.substr(pos, d.length));
        }
        pos += d.length;
    }
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // The bytes of multi-byte characters are all outside A-Z, so they pass unchanged.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace zelmo::core
