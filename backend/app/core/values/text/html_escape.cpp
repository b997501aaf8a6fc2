/*
 * Replaces the five markup characters in a single pass, so the ampersand of an inserted entity is
 * not escaped again. An entity already in the input does get its ampersand escaped once more.
 */
#include "app/core/values/text/html_escape.h"

namespace zelmo::core {

std::string html_escape(std::string_view text, std::string_view apostrophe) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += apostrophe;
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace zelmo::core
