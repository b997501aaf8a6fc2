/*
 * Builds lookup keys in which accents, case and extra blanks make no difference. Both overloads
 * here turn their value into text and end in normalize_search_key_text, which starts from
 * match_key, lets utf8proc take the characters apart and drops the marks that come loose.
 */
#include "app/core/values/text/search_key.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <utf8proc.h>
#include <nlohmann/json.hpp>

#include "app/core/values/text/text_key.h"
#include "app/core/values/text/value_text.h"

namespace zelmo::core {

std::string normalize_search_key_text(std::string_view text) {
    const std::string key = match_key(text);
    if (key.empty()) return "";
    utf8proc_uint8_t* mapped = nullptr;
    const utf8proc_ssize_t length = utf8proc_map(
        reinterpret_cast<const utf8proc_uint8_t*>(key.data()),
        static_cast<utf8proc_ssize_t>(key.size()), &mapped,
        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT));
    // Takes the buffer before the length is checked, so that the throw below frees it too.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(mapped, &std::free);
    // Only reachable on memory exhaustion: the key is valid UTF-8.
    if (length < 0) throw std::runtime_error(utf8proc_errmsg(length));
    const std::string_view decomposed(reinterpret_cast<const char*>(mapped),
                                      static_cast<std::size_t>(length));
    std::u32string kept;
    for (char32_t cp : decode_utf8(decomposed)) {
        // "Müller" arrives as "mu", U+0308, "ller"; the mark has a class other than 0, which
        // leaves "muller".
        if (utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->combining_class == 0) {
            kept.push_back(cp);
        }
    }
    // Decomposition can bring in new blanks: U+00B4 becomes a blank and U+0301, so the blank rule
    // has to run again.
    return collapse_whitespace(encode_utf8(kept));
}

std::string normalize_search_key(const nlohmann::ordered_json& value) {
    return normalize_search_key_text(value_text(value));
}

std::string normalize_search_key(const std::optional<std::string>& value) {
    return value ? normalize_search_key_text(*value) : std::string();
}

}  // namespace zelmo::core
