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

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One reading of a paragraph's markup: the text so far, the spans not yet closed and
// whether a blank waits to be written before the next piece.
class MarkupReader {
  public:
    explicit MarkupReader(std::string_view markup) : markup_(markup) {}

    StyledText read() {
        while (i_ < markup_.size()) {
            const char c = markup_[i_];
            if (is_blank(c)) {
                pending_space_ = true;
                ++i_;
            } else if (c == '<') {
                read_tag();
            } else if (c == '&') {
                read_entity();
            } else {
                read_word();
            }
        }
        // Unclosed spans run to the end.
        for (int kind = 0; kind < 3; ++kind) {
            while (!open_[kind].empty()) close_kind(static_cast<StyledText::Span::Kind>(kind));
        }
        return std::move(out_);
    }

  private:
    void emit(std::string_view piece) {
        if (pending_space_ && !out_.text.empty() && out_.text.back() != '\n') out_.text += ' ';
        pending_space_ = false;
        out_.text += piece;
    }

    void open_kind(StyledText::Span::Kind kind) {
        emit("");  // a blank before the tag stays outside the span
        open_[kind].push_back(out_.text.size());
    }

    void close_kind(StyledText::Span::Kind kind) {
        if (open_[kind].empty()) return;
        StyledText::Span span{kind, open_[kind].back(), out_.text.size(), 0};
        open_[kind].pop_back();
        if (kind == StyledText::Span::font_size) {
            span.size = open_sizes_.back();
            open_sizes_.pop_back();
        }
        if (span.end > span.start) out_.spans.push_back(span);
    }

    // Acts on a known tag; false for any other text between angle brackets.
    bool apply_tag(std::string_view tag) {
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
            out_.text += '\n';
            pending_space_ = false;
        } else if (tag.substr(0, 10) == "font size=") {
            std::string value(tag.substr(10));
            value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
            char* end = nullptr;
            double size = std::strtod(value.c_str(), &end);
            if (end == value.c_str() || size <= 0) return false;
            open_kind(StyledText::Span::font_size);
            open_sizes_.push_back(size);
        } else {
            return false;
        }
        return true;
    }

    // A known tag is acted on; any other "<" is text.
    void read_tag() {
        auto close_at = markup_.find('>', i_);
        if (close_at != std::string_view::npos &&
            apply_tag(markup_.substr(i_ + 1, close_at - i_ - 1))) {
            i_ = close_at + 1;
            return;
        }
        emit("<");
        ++i_;
    }

    // A known entity is its character; any other "&" is text.
    void read_entity() {
        static const std::pair<std::string_view, std::string_view> entities[] = {
            {"&amp;", "&"},   {"&lt;", "<"},  {"&gt;", ">"},
            {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", "\u00a0"}};
        for (const auto& [entity, value] : entities) {
            if (starts_with_at(markup_, i_, entity)) {
                emit(value);
                i_ += entity.size();
                return;
            }
        }
        emit("&");
        ++i_;
    }

    void read_word() {
        std::size_t j = i_;
        while (j < markup_.size() && markup_[j] != '<' && markup_[j] != '&' &&
               !is_blank(markup_[j])) {
            ++j;
        }
        emit(markup_.substr(i_, j - i_));
        i_ = j;
    }

    std::string_view markup_;
    std::size_t i_ = 0;
    StyledText out_;
    std::vector<std::size_t> open_[3];
    std::vector<double> open_sizes_;
    bool pending_space_ = false;
};

}  // namespace

StyledText parse_paragraph_markup(std::string_view given) {
    // One spelling of every character, whether typed composed or decomposed.
    const std::string composed = core::to_nfc(given);
    StyledText out = MarkupReader(composed).read();
    if (!core::is_valid_utf8(out.text)) {
        // Broken bytes would shift the ranges; drop the spans rather than misplace them.
        out.text = core::to_valid_utf8(out.text);
        out.spans.clear();
    }
    return out;
}

}  // namespace zelmo::rendering::pdf
