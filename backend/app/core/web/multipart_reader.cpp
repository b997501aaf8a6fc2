/*
 * Splits a form body into its parts with a small state machine that keeps the unread bytes between
 * calls. Each feed appends to that buffer and moves through boundary, headers and body until more
 * bytes are needed, the closing boundary is read or something fails. A part is announced to its
 * sink before any of its data is handed on, and the data may come in several pieces. Both end
 * states last: after a failure each further feed returns false, after the closing boundary true.
 */
#include "app/core/web/multipart_reader.h"

#include <strings.h>

#include <utility>
#include <vector>

#include "app/core/values/text/utf8.h"

namespace zelmo::core {

namespace {

// A part's header block beyond this is not a form any browser sends.
constexpr std::size_t MAX_PART_HEADERS = 16 * 1024;

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Splits "a; b=1; c=\"x;y\"" at the semicolons outside quotes.
std::vector<std::string_view> split_parameters(std::string_view value) {
    std::vector<std::string_view> items;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '"') quoted = !quoted;
        if (value[i] == ';' && !quoted) {
            items.push_back(trim_ascii(value.substr(start, i - start)));
            start = i + 1;
        }
    }
    // The rest after the last semicolon is added even when empty, so the result holds at least one
    // item and callers may use front().
    items.push_back(trim_ascii(value.substr(start)));
    return items;
}

std::string unquote(std::string_view value) {
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return std::string(value);
}

}  // namespace

MultipartReader::MultipartReader(std::string boundary, PartSink on_part, DataSink on_data)
    : dash_boundary_("--" + boundary),
      delimiter_("\r\n--" + boundary),
      on_part_(std::move(on_part)),
      on_data_(std::move(on_data)) {}

std::optional<std::string> MultipartReader::boundary_of(std::string_view content_type) {
    auto items = split_parameters(content_type);
    // Item 0 is the media type itself, which is not checked here. The first parameter named
    // boundary decides: if it is empty or longer than 200 bytes, there is no value, and later ones
    // are not tried.
    for (std::size_t i = 1; i < items.size(); ++i) {
        auto eq = items[i].find('=');
        if (eq == std::string_view::npos) continue;
        if (!same_name(trim_ascii(items[i].substr(0, eq)), "boundary")) continue;
        auto boundary = unquote(trim_ascii(items[i].substr(eq + 1)));
        if (boundary.empty() || boundary.size() > 200) return std::nullopt;
        return boundary;
    }
    return std::nullopt;
}

// Reads one part's header lines and announces the part. A line without a colon, a disposition
// other than form-data or a missing name refuses the body; unknown headers are skipped, and of
// repeated parameters the last one wins.
bool MultipartReader::parse_headers(std::string_view block) {
    Part part;
    bool has_name = false;
    while (!block.empty()) {
        auto end = block.find("\r\n");
        auto line = block.substr(0, end);
        // The last line has no line end in the block, so the rest becomes empty there and the loop
        // stops.
        block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return false;
        auto name = trim_ascii(line.substr(0, colon));
        auto value = trim_ascii(line.substr(colon + 1));
        if (same_name(name, "Content-Type")) {
            part.content_type = std::string(value);
        } else if (same_name(name, "Content-Disposition")) {
            auto items = split_parameters(value);
            if (!same_name(items.front(), "form-data")) return false;
            for (std::size_t i = 1; i < items.size(); ++i) {
                auto eq = items[i].find('=');
                if (eq == std::string_view::npos) continue;
                auto key = trim_ascii(items[i].substr(0, eq));
                auto text = unquote(trim_ascii(items[i].substr(eq + 1)));
                if (same_name(key, "name")) {
                    part.name = std::move(text);
                    has_name = true;
                } else if (same_name(key, "filename")) {
                    part.filename = std::move(text);
                }
            }
        }
    }
    if (!has_name) return false;
    return on_part_(part);
}

bool MultipartReader::feed(std::string_view data) {
    if (state_ == State::failed) return false;
    if (state_ == State::done) return true;  // the epilogue is ignored
    pending_.append(data);
    auto fail = [this] {
        state_ = State::failed;
        pending_.clear();
        return false;
    };
    // One piece may hold several parts, so the loop goes on from state to state and returns only
    // when it lacks bytes, is done or fails.
    for (;;) {
        switch (state_) {
            case State::preamble: {
                // The first boundary is searched without a leading line break, since the body may
                // begin with it.
                auto at = pending_.find(dash_boundary_);
                if (at == std::string::npos) {
                    // Keep only what could still be the start of the boundary.
                    if (pending_.size() >= dash_boundary_.size())
                        pending_.erase(0, pending_.size() - dash_boundary_.size() + 1);
                    return true;
                }
                pending_.erase(0, at + dash_boundary_.size());
                state_ = State::after_boundary;
                break;
            }
            case State::after_boundary: {
                // Two bytes are needed to tell the closing "--" from a line end; a single "-" must
                // wait for the next piece.
                if (pending_.size() < 2) return true;
                if (pending_.compare(0, 2, "--") == 0) {
                    state_ = State::done;
                    pending_.clear();
                    return true;
                }
                // Blanks may follow a boundary before its line end.
                std::size_t i = 0;
                while (i < pending_.size() && (pending_[i] == ' ' || pending_[i] == '\t')) ++i;
                // The line end itself may be cut between two pieces, as in a blank and "\r", so
                // this waits rather than fails.
                if (pending_.size() - i < 2) return true;
                if (pending_.compare(i, 2, "\r\n") != 0) return fail();
                pending_.erase(0, i + 2);
                state_ = State::headers;
                break;
            }
            case State::headers: {
                std::size_t block_end = 0;
                std::size_t skip = 0;
                // A blank line at once means a part without headers; parse_headers then refuses
                // it, as it has no name.
                if (pending_.starts_with("\r\n")) {
                    skip = 2;
                } else {
                    auto at = pending_.find("\r\n\r\n");
                    if (at == std::string::npos) {
                        if (pending_.size() > MAX_PART_HEADERS) return fail();
                        return true;
                    }
                    block_end = at;
                    skip = at + 4;
                }
                // The limit holds here too, for a block that arrived whole in one large piece and
                // never passed the check above.
                if (block_end > MAX_PART_HEADERS) return fail();
                if (!parse_headers(std::string_view(pending_).substr(0, block_end))) return fail();
                pending_.erase(0, skip);
                state_ = State::body;
                break;
            }
            case State::body: {
                auto at = pending_.find(delimiter_);
                if (at == std::string::npos) {
                    // Hand on all but a tail that could be the start of the delimiter.
                    if (pending_.size() < delimiter_.size()) return true;
                    // With the boundary "abc" the delimiter has 7 bytes. Of 10 pending bytes, 10 -
                    // 7 + 1 = 4 can be handed on; the other 6 stay, as they may be a delimiter
                    // lacking its last byte. The view points into the buffer, so the sink must use
                    // or copy it before the erase below.
                    const std::size_t safe = pending_.size() - delimiter_.size() + 1;
                    if (!on_data_(std::string_view(pending_).substr(0, safe))) return fail();
                    pending_.erase(0, safe);
                    return true;
                }
                // An empty part has the delimiter at 0, and its data sink is not called at all.
                if (at > 0 && !on_data_(std::string_view(pending_).substr(0, at))) return fail();
                pending_.erase(0, at + delimiter_.size());
                state_ = State::after_boundary;
                break;
            }
            case State::done:
                return true;
            case State::failed:
                return false;
        }
    }
}

}  // namespace zelmo::core
