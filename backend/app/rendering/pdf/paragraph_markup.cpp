#include "app/rendering/pdf/paragraph_markup.h"

#include <algorithm>
#include <cstdlib>

#include "app/core/values/text/text_key.h"
#include "app/core/values/text/utf8.h"

namespace zelmo::rendering::pdf {

namespace {

bool starts_with_at(std::string_view text, std::size_t at, std::string_view prefix) {
    return text.substr(at, prefix.size()) == prefix;
}

}  // namespace

StyledText parse_paragraph_markup(std::string_view given) {
    // One spelling of every character, whether typed composed or decomposed.
    const std::string composed = core::to_nfc(given);
    const std::string_view markup = composed;
    StyledText out;
    std::vector<std::size_t> open[3];
    bool pending_space = false;
    auto emit = [&](std::string_view piece) {
        if (pending_space && !out.text.empty() && out.text.back() != '\n') out.text += ' ';
        pending_space = false;
        out.text += piece;
    };
    std::vector<double> open_sizes;
    std::size_t i = 0;
    while (i < markup.size()) {
        const char c = markup[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            pending_space = true;
            ++i;
            continue;
        }
        if (c == '<') {
            auto close_at = markup.find('>', i);
            if (close_at != std::string_view::npos) {
                std::string_view tag = markup.substr(i + 1, close_at - i - 1);
                auto open_kind = [&](StyledText::Span::Kind kind) {
                    emit("");  // a blank before the tag stays outside the span
                    open[kind].push_back(out.text.size());
                };
                auto close_kind = [&](StyledText::Span::Kind kind) {
                    if (open[kind].empty()) return;
                    StyledText::Span span{kind, open[kind].back(), out.text.size(), 0};
                    open[kind].pop_back();
                    if (kind == StyledText::Span::font_size) {
                        span.size = open_sizes.back();
                        open_sizes.pop_back();
                    }
                    if (span.end > span.start) out.spans.push_back(span);
                };
                bool known = true;
                if (tag == "b") {
                    open_kind(StyledText::Span::bold);
                } else if (tag == "/b") {
                    close_kind(StyledText::Span::bold);
                } else if (tag == "i") {
                    open_kind(StyledText::Span::italic);
                } else if (tag == "/i") {
                    close_kind(StyledText::Span::italic);
                } else if (tag == "/font") {
                    close_kind(StyledText::Span::font_size);
                } else if (tag == "br/" || tag == "br /" || tag == "br") {
                    out.text += '\n';
                    pending_space = false;
                } else if (tag.substr(0, 10) == "font size=") {
                    std::string value(tag.substr(10));
                    value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
                    char* end = nullptr;
                    double size = std::strtod(value.c_str(), &end);
                    if (end != value.c_str() && size > 0) {
                        open_kind(StyledText::Span::font_size);
                        open_sizes.push_back(size);
                    } else {
                        known = false;
                    }
                } else {
                    known = false;
                }
                if (known) {
                    i = close_at + 1;
                    continue;
                }
            }
            emit("<");
            ++i;
            continue;
        }
        if (c == '&') {
            static const std::pair<std::string_view, std::string_view> entities[] = {
                {"&amp;", "&"},   {"&lt;", "<"},  {"&gt;", ">"},
                {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", "\u00a0"}};
            bool done = false;
            for (const auto& [entity, value] : entities) {
                if (starts_with_at(markup, i, entity)) {
                    emit(value);
                    i += entity.size();
                    done = true;
                    break;
                }
            }
            if (done) continue;
            emit("&");
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < markup.size() && markup[j] != '<' && markup[j] != '&' && markup[j] != ' ' &&
               markup[j] != '\t' && markup[j] != '\n' && markup[j] != '\r') {
            ++j;
        }
        emit(markup.substr(i, j - i));
        i = j;
    }
    // Unclosed spans run to the end.
    for (int kind = 0; kind < 3; ++kind) {
        while (!open[kind].empty()) {
            StyledText::Span span{static_cast<StyledText::Span::Kind>(kind), open[kind].back(),
                                  out.text.size(), 0};
            open[kind].pop_back();
            if (kind == StyledText::Span::font_size) {
                span.size = open_sizes.back();
                open_sizes.pop_back();
            }
            if (span.end > span.start) out.spans.push_back(span);
        }
    }
    if (!core::is_valid_utf8(out.text)) {
        // Broken bytes would shift the ranges; drop the spans rather than misplace them.
        out.text = core::to_valid_utf8(out.text);
        out.spans.clear();
    }
    return out;
}

}  // namespace zelmo::rendering::pdf
