#pragma once

// What one look at the search marks brings to kept match keys (the customers' and the
// documents' keys): the records to read again, and the writers whose marks are in the keys
// then, so that the next look leaves their marks out.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "app/core/records/record_base.h"

namespace zelmo::sales {

// So many writers are remembered at most; the marks of one left out are only read again.
inline constexpr std::size_t READ_WRITERS_KEPT = 256;

struct MarkedChanges {
    std::vector<core::RecordId> changed;  // sorted, each once
    std::vector<std::int64_t> writers;    // newest first, each once, at most READ_WRITERS_KEPT
};

// `record` is the mark's member holding the marked record's id. The writers kept are those
// of `marks` and of `read_writers` from `since` up: every change below it is in the keys.
template <class Mark>
MarkedChanges marked_changes(const std::vector<Mark>& marks, core::RecordId Mark::*record,
                             const std::vector<std::int64_t>& read_writers, std::int64_t since) {
    MarkedChanges out;
    for (const auto& mark : marks) {
        out.changed.push_back(mark.*record);
        if (mark.change >= since) out.writers.push_back(mark.change);
    }
    for (const std::int64_t writer : read_writers)
        if (writer >= since) out.writers.push_back(writer);
    std::sort(out.changed.begin(), out.changed.end());
    out.changed.erase(std::unique(out.changed.begin(), out.changed.end()), out.changed.end());
    std::sort(out.writers.begin(), out.writers.end(), std::greater<>());
    out.writers.erase(std::unique(out.writers.begin(), out.writers.end()), out.writers.end());
    if (out.writers.size() > READ_WRITERS_KEPT) out.writers.resize(READ_WRITERS_KEPT);
    return out;
}

}  // namespace zelmo::sales
