#pragma once

#include <string>
#include <string_view>

namespace zelmo::core {

// Escapes &, <, >, " and ' for HTML and XML-like markup (pages, mail, Pango text).
// `apostrophe` is the entity written for "'": each output keeps the form its readers expect.
std::string html_escape(std::string_view text, std::string_view apostrophe = "&#39;");

}  // namespace zelmo::core
