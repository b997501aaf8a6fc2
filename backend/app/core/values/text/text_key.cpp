/*
 * Brings text to NFC or to a case-folded key, so that equal spellings become equal bytes. Pure
 * ASCII takes a short way without utf8proc; other text is first made valid UTF-8, which map_utf8
 * relies on, and then mapped with one of the two flag sets. The JSON functions walk a value
 * recursively and rebuild it only when some string or key holds a non-ASCII byte.
 */
#include "app/core/values/text/text_key.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <utf8proc.h>
#include <nlohmann/json.hpp>

#include "app/core/values/text/utf8.h"

namespace zelmo::core {
namespace {

// True for empty text too, so the callers answer that without utf8proc. The cast matters where
// char is signed: the byte 0xC3 would be negative there and pass as less than 0x80.
bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// utf8proc_map on valid UTF-8; its result is freed on return.
std::string map_utf8(std::string_view valid, utf8proc_option_t options) {
    utf8proc_uint8_t* mapped = nullptr;
    const utf8proc_ssize_t length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                     static_cast<utf8proc_ssize_t>(valid.size()), &mapped, options);
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(mapped, &std::free);
    // Only reachable on memory exhaustion: the input is valid and the options are legal.
    if (length < 0) throw std::runtime_error(utf8proc_errmsg(length));
    return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
}

constexpr auto NFC = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE);
// The one set of folding flags: canonical decomposition, fold, recomposition.
constexpr auto FOLD =
    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD);

}  // namespace

std::string to_nfc(std::string_view text) {
    if (is_ascii(text)) return std::string(text);
    return map_utf8(to_valid_utf8(text), NFC);
}

namespace {

bool holds_non_ascii(const nlohmann::ordered_json& value) {
    if (value.is_string()) return !is_ascii(value.get_ref<const std::string&>());
    if (value.is_array()) return std::any_of(value.begin(), value.end(), holds_non_ascii);
    if (value.is_object()) {
        for (const auto& [key, item] : value.items())
            if (!is_ascii(key) || holds_non_ascii(item)) return true;
    }
    return false;
}

nlohmann::ordered_json composed(const nlohmann::ordered_json& value) {
    if (value.is_string()) return to_nfc(value.get_ref<const std::string&>());
    if (value.is_array()) {
        auto out = nlohmann::ordered_json::array();
        for (const auto& item : value) out.push_back(composed(item));
        return out;
    }
    if (value.is_object()) {
        auto out = nlohmann::ordered_json::object();
        // Two keys that become equal in NFC fall together: the later item replaces the earlier one
        // and keeps its place in the order.
        for (const auto& [key, item] : value.items()) out[to_nfc(key)] = composed(item);
        return out;
    }
    return value;
}

}  // namespace

nlohmann::ordered_json to_nfc_json(const nlohmann::ordered_json& value) {
    return holds_non_ascii(value) ? composed(value) : value;
}

std::string fold_case(std::string_view text) {
    // Within ASCII, case folding changes nothing but A-Z, so this gives the same result as the
    // full mapping.
    if (is_ascii(text)) return ascii_lower(text);
    const std::string valid = to_valid_utf8(text);
    if (valid.empty()) return valid;
    return map_utf8(valid, FOLD);
}

std::string match_key(std::string_view text) {
    // Stripping first only spares the fold some work; the collapse then handles the inner runs. "
    // STRASSE   12 " becomes "strasse 12".
    return collapse_whitespace(fold_case(strip_whitespace(text)));
}

}  // namespace zelmo::core
