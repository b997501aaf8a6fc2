/*
 * Collects raw standard error bytes in one buffer and turns them into lines only when asked. A
 * reading thread feeds add() and close() while others may query, so one mutex guards buffer and
 * flag.
 */
#include "core/error_tail.h"

#include <vector>

#include "core/utf8.h"

namespace zelmo::shell {

void ErrorTail::add(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    bytes_.append(bytes);
    // Twice the limit before cutting, so a chatty program costs no copy per read.
    if (bytes_.size() > 2 * ERROR_TAIL_BYTES) bytes_.erase(0, bytes_.size() - ERROR_TAIL_BYTES);
}

void ErrorTail::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

bool ErrorTail::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::string ErrorTail::last_lines() const {
    std::string text;
    {
        // Held for the copy only, so add() need not wait while lines are split.
        std::lock_guard lock(mutex_);
        text = bytes_.size() > ERROR_TAIL_BYTES ? bytes_.substr(bytes_.size() - ERROR_TAIL_BYTES)
                                                : bytes_;
    }
    // The cut above counts bytes and may split a character, so the conversion comes after it.
    text = to_valid_utf8(text);
    std::vector<std::string_view> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!is_blank(line)) lines.push_back(line);
        // Without this break, npos + 1 would wrap to 0 and the loop would never end.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    const std::size_t first = lines.size() > ERROR_TAIL_LINES ? lines.size() - ERROR_TAIL_LINES : 0;
    std::string tail;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) tail += '\n';
        tail += lines[i];
    }
    return tail;
}

}  // namespace zelmo::shell
