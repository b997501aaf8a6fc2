#pragma once

// The search of a key text: the match keys of many records back to back in one text, the
// record i's keys from starts[i] to starts[i + 1] (starts begins with 0 and ends with the
// text's length).

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace zelmo::sales {

// Calls found(i) for each record whose keys hold the needle, in the text's order and once
// each; the needle is never empty.
template <class Found>
void for_each_record_holding(const std::string& text, const std::vector<std::size_t>& starts,
                             std::string_view needle, Found found) {
    std::size_t from = 0;
    while (from < text.size()) {
        // glibc's memmem: far quicker than a first-character scan over megabytes of keys.
        const void* hit =
            memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
        if (hit == nullptr) break;
        const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        // The record whose keys hold the match; the search goes on after it.
        const auto next = std::upper_bound(starts.begin(), starts.end(), at);
        found(static_cast<std::size_t>(next - starts.begin()) - 1);
        from = *next;
    }
}

}  // namespace zelmo::sales
