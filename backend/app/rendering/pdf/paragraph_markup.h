#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelmo::rendering::pdf {

// Text with its attribute ranges, read from the paragraph markup: <b>, <i>,
// <font size="S">, their closing tags, <br/> and character references. Any
// other "<" or "&" is text. Runs of blanks and line ends count as one blank.
struct StyledText {
    struct Span {
        enum Kind { bold, italic, font_size } kind;
        std::size_t start = 0;  // byte offsets into text
        std::size_t end = 0;
        double size = 0;
    };
    std::string text;
    std::vector<Span> spans;
};
StyledText parse_paragraph_markup(std::string_view markup);

}  // namespace zelmo::rendering::pdf
