/*
 * Checks and repairs UTF-8 by decoding one sequence at a time from the front. decode_one accepts
 * or refuses a sequence, and the public functions differ in how they treat a refusal:
 * is_valid_utf8 and is_blank stop with false, to_valid_utf8 inserts a replacement and goes on.
 */
#include "core/utf8.h"

#include <cstdint>
#include <optional>

namespace zelmo::shell {
namespace {

struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// Decodes one well-formed sequence at the start of text, or nothing.
std::optional<Decoded> decode_one(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    // Reads the first byte unchecked, so text must not be empty; the callers' loops test that.
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) return Decoded{lead, 1};
    std::size_t length;
    char32_t code_point;
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, code_point = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code_point = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code_point = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        code_point = (code_point << 6) | (byte(i) & 0x3F);
    }
    // The smallest value per length rules out overlong forms: C0 AF decodes to 0x2F, below 0x80.
    if (code_point < minimum || code_point > 0x10FFFF) return std::nullopt;
    if (code_point >= 0xD800 && code_point <= 0xDFFF) return std::nullopt;
    return Decoded{code_point, length};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        const auto decoded = decode_one(text);
        if (!decoded) return false;
        text.remove_prefix(decoded->length);
    }
    return true;
}

std::string to_valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        if (const auto decoded = decode_one(text)) {
            out.append(text.substr(0, decoded->length));
            text.remove_prefix(decoded->length);
        } else {
            out.append("\xEF\xBF\xBD");
            // Only one byte is skipped, so decoding resumes at the next: E2 82 41 gives two
            // replacements and then "A".
            text.remove_prefix(1);
        }
    }
    return out;
}

bool is_blank(std::string_view text) {
    while (!text.empty()) {
        const auto decoded = decode_one(text);
        if (!decoded || !is_white_space(decoded->code_point)) return false;
        text.remove_prefix(decoded->length);
    }
    return true;
}

}  // namespace zelmo::shell
