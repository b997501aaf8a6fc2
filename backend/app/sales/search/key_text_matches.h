#pragma once

// The search of a key text: the match keys of many records back to back in one text, the
// record i's keys from starts[i] to starts[i + 1] (starts begins with 0 and ends with the
// text's length).

#include <algorithm>
#include <cstddef>
#include <cstdint>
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

// An index of the three-byte runs (trigrams) of a key text, by record: a needle of three
// bytes or more can only be in the records that hold every one of its trigrams, so only
// those are looked at, and a needle with a trigram no record holds finds nothing at once.
// Runs across VALUE_END ('\0') are left out: a needle never holds it. Shorter needles are
// looked for in the whole text. Made once for a text that never changes afterwards.
class KeyTextGrams {
  public:
    static constexpr std::size_t GRAM = 3;

    KeyTextGrams(const std::string& text, const std::vector<std::size_t>& starts) {
        std::vector<std::uint64_t> pairs;  // trigram << 32 | record
        pairs.reserve(text.size());
        for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
            for (std::size_t at = starts[i]; at + GRAM <= starts[i + 1]; ++at) {
                const std::uint32_t gram = gram_at(text.data() + at);
                if (gram != NO_GRAM) pairs.push_back(std::uint64_t{gram} << 32 | i);
            }
        }
        std::sort(pairs.begin(), pairs.end());
        pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
        records_.reserve(pairs.size());
        for (const std::uint64_t pair : pairs) {
            const auto gram = static_cast<std::uint32_t>(pair >> 32);
            if (grams_.empty() || grams_.back() != gram) {
                grams_.push_back(gram);
                firsts_.push_back(records_.size());
            }
            records_.push_back(static_cast<std::uint32_t>(pair));
        }
        firsts_.push_back(records_.size());
    }

    // As for_each_record_holding, through the index for a needle of GRAM bytes or more.
    template <class Found>
    void for_each_record_holding(const std::string& text, const std::vector<std::size_t>& starts,
                                 std::string_view needle, Found found) const {
        if (needle.size() < GRAM) {
            zelmo::sales::for_each_record_holding(text, starts, needle, found);
            return;
        }
        // The shortest list of records among the needle's trigrams: every match is in it.
        const std::uint32_t* best = nullptr;
        const std::uint32_t* best_end = nullptr;
        for (std::size_t at = 0; at + GRAM <= needle.size(); ++at) {
            const std::uint32_t gram = gram_at(needle.data() + at);
            const auto hit = std::lower_bound(grams_.begin(), grams_.end(), gram);
            if (gram == NO_GRAM || hit == grams_.end() || *hit != gram) return;
            const auto g = static_cast<std::size_t>(hit - grams_.begin());
            const std::uint32_t* first = records_.data() + firsts_[g];
            const std::uint32_t* last = records_.data() + firsts_[g + 1];
            if (best == nullptr || last - first < best_end - best) {
                best = first;
                best_end = last;
            }
        }
        // Most records hold it: one look through the whole text is quicker than one per record.
        if (static_cast<std::size_t>(best_end - best) * 2 > starts.size()) {
            zelmo::sales::for_each_record_holding(text, starts, needle, found);
            return;
        }
        for (const std::uint32_t* r = best; r != best_end; ++r) {
            const std::size_t from = starts[*r];
            if (memmem(text.data() + from, starts[*r + 1] - from, needle.data(), needle.size()) !=
                nullptr)
                found(static_cast<std::size_t>(*r));
        }
    }

  private:
    // A trigram that holds VALUE_END is none.
    static constexpr std::uint32_t NO_GRAM = 0xffffffff;
    static std::uint32_t gram_at(const char* at) {
        const auto a = static_cast<unsigned char>(at[0]);
        const auto b = static_cast<unsigned char>(at[1]);
        const auto c = static_cast<unsigned char>(at[2]);
        if (a == 0 || b == 0 || c == 0) return NO_GRAM;
        return std::uint32_t{a} << 16 | std::uint32_t{b} << 8 | c;
    }

    std::vector<std::uint32_t> grams_;  // sorted
    std::vector<std::size_t> firsts_;   // grams_[g]'s records: records_[firsts_[g], firsts_[g + 1])
    std::vector<std::uint32_t> records_;  // ascending for each trigram
};

}  // namespace zelmo::sales
