#include "app/core/records/search_keys.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <utf8proc.h>

#include "app/core/values/text/utf8.h"

namespace zelmo::core {
namespace {

std::string case_folded(std::string_view text) {
    const std::string valid = to_valid_utf8(strip_whitespace(text));
    if (valid.empty()) return {};
    utf8proc_uint8_t* mapped = nullptr;
    const utf8proc_ssize_t length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                     static_cast<utf8proc_ssize_t>(valid.size()), &mapped,
                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_CASEFOLD));
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(mapped, &std::free);
    if (length < 0) return valid;
    return collapse_whitespace(
        std::string_view(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length)));
}

}  // namespace

std::string normalize_search_text(const std::vector<std::string>& values) {
    std::vector<std::string> parts;
    for (const auto& value : values) {
        for (std::string part : {case_folded(value), normalize_search_key_text(value)}) {
            if (part.empty() || std::find(parts.begin(), parts.end(), part) != parts.end())
                continue;
            parts.push_back(std::move(part));
        }
    }
    std::string joined;
    for (const auto& part : parts) {
        if (!joined.empty()) joined.push_back(' ');
        joined += part;
    }
    return joined;
}

}  // namespace zelmo::core
