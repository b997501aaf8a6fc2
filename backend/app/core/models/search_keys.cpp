/*
 * Turns text into forms that compare equal despite case, accents and spacing. UTF-8 input is
 * decoded to code points once, worked on as a u32string and encoded again at the end; map_with()
 * goes back through UTF-8 because utf8proc_map takes bytes. search_key() builds the accent-free
 * form, and normalize_search_text() joins it with the accented form for several values. The
 * functions share no state, so they can run on several threads at once.
 */
#include "app/core/models/search_keys.h"

#include <cstdlib>
#include <memory>

#include <utf8proc.h>

namespace zelmo::core {
namespace {

struct FreeDeleter {
    void operator()(utf8proc_uint8_t* p) const { std::free(p); }
};

std::u32string decode(std::string_view text) {
    std::u32string out;
    auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) {  // invalid byte: keep it visible as U+FFFD, go on
            cp = 0xFFFD;
            n = 1;
        }
        out.push_back(static_cast<char32_t>(cp));
        p += n;
        left -= n;
    }
    return out;
}

std::string encode(const std::u32string& text) {
    std::string out;
    // Four bytes hold the longest UTF-8 sequence. utf8proc_encode_char adds no terminator, so the
    // returned length decides how much is appended.
    utf8proc_uint8_t buf[4];
    for (char32_t cp : text) {
        auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    }
    return out;
}

// Whitespace as Unicode defines it for str.strip/split: category Zs or the
// bidirectional classes B, S and WS, plus the ASCII separators.
bool is_space(char32_t cp) {
    if (cp == U' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F)) return true;
    // The line above covers the ASCII whitespace in full, so other ASCII characters skip the
    // property lookup.
    if (cp < 0x80) return false;
    const auto* prop = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp));
    return prop->category == UTF8PROC_CATEGORY_ZS || prop->category == UTF8PROC_CATEGORY_ZL ||
           prop->category == UTF8PROC_CATEGORY_ZP || prop->bidi_class == UTF8PROC_BIDI_CLASS_B ||
           prop->bidi_class == UTF8PROC_BIDI_CLASS_S || prop->bidi_class == UTF8PROC_BIDI_CLASS_WS;
}

std::u32string trimmed(const std::u32string& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::u32string collapse_blanks(const std::u32string& text) {
    std::u32string out;
    bool in_space = false;
    for (char32_t cp : text) {
        if (is_space(cp)) {
            in_space = true;
            continue;
        }
        // A blank is written only once a further character follows, so whitespace at both ends
        // disappears as well: "  a  b " gives "a b".
        if (in_space && !out.empty()) out.push_back(U' ');
        in_space = false;
        out.push_back(cp);
    }
    return out;
}

std::u32string map_with(const std::u32string& text, int options) {
    std::string utf8 = encode(text);
    utf8proc_uint8_t* raw = nullptr;
    utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(utf8.data()),
                                      static_cast<utf8proc_ssize_t>(utf8.size()), &raw,
                                      static_cast<utf8proc_option_t>(options));
    // utf8proc_map allocates its result with malloc, so it is released with free, on the early
    // return too.
    std::unique_ptr<utf8proc_uint8_t, FreeDeleter> owned(raw);
    // If utf8proc reports an error, the text goes on unmapped instead of being lost.
    if (n < 0) return text;
    return decode(std::string_view(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(n)));
}

std::u32string case_folded(const std::u32string& text) {
    return map_with(text, UTF8PROC_STABLE | UTF8PROC_CASEFOLD);
}

// For " Élan  Vital ", trimming and folding give "élan  vital", decomposition splits "é" into "e"
// and U+0301, the mark is dropped, and collapsing leaves "elan vital".
std::u32string search_key(const std::u32string& text) {
    std::u32string folded = case_folded(trimmed(text));
    if (folded.empty()) return {};
    std::u32string decomposed = map_with(folded, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT);
    std::u32string kept;
    for (char32_t cp : decomposed) {
        // Combining class 0 marks base characters; accents split off by the decomposition have
        // another class and are left out.
        if (utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->combining_class == 0) kept.push_back(cp);
    }
    // Collapsing comes last because compatibility decomposition can create new blanks: U+00A8
    // becomes a blank plus a combining mark, and only the blank survives the filter.
    return collapse_blanks(kept);
}

}  // namespace

std::string normalize_search_key(std::optional<std::string_view> value) {
    if (!value) return {};
    return encode(search_key(decode(*value)));
}

// The values "Café" and "Beton" give "café cafe beton": the first has two distinct forms, while
// both forms of the second are "beton" and count once.
std::string normalize_search_text(const std::vector<std::string>& values) {
    std::vector<std::u32string> parts;
    for (const auto& value : values) {
        std::u32string text = decode(value);
        for (const auto& candidate : {case_folded(trimmed(text)), search_key(text)}) {
            std::u32string part = collapse_blanks(candidate);
            if (part.empty()) continue;
            bool seen = false;
            // Whole parts are compared, across all values, not single words; a word may still
            // occur twice within different parts.
            for (const auto& p : parts) seen = seen || p == part;
            if (!seen) parts.push_back(std::move(part));
        }
    }
    std::u32string joined;
    for (const auto& p : parts) {
        if (!joined.empty()) joined.push_back(U' ');
        joined += p;
    }
    return encode(joined);
}

}  // namespace zelmo::core
