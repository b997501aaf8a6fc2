/*
 * Reads single fields of a posted form as text, checkbox or number, without refusing: what is
 * absent or does not read as a number becomes a default or false.
 */
#include "app/core/web/posted_fields.h"

#include "app/core/values/form_readers.h"
#include "app/core/values/text/utf8.h"

namespace zelmo::core {

std::string form_text(const FormData& form, std::string_view name, std::string_view default_value) {
    const auto posted = form.get(name);
    // The default stands in only for an absent field; one posted empty stays empty.
    if (!posted) return std::string(default_value);
    return std::string(strip_whitespace(clean_posted_text(*posted)));
}

bool form_checkbox(const FormData& form, std::string_view name) {
    const auto posted = form.get(name);
    if (!posted) return false;
    const std::string word = ascii_lower(strip_whitespace(*posted));
    return word == "1" || word == "ja" || word == "on" || word == "yes" || word == "true";
}

double form_float(const FormData& form, std::string_view name, double default_value) {
    std::string text = form.get(name).value_or("");
    // Allows a decimal comma: "2,5" is parsed as 2.5.
    for (char& c : text) {
        if (c == ',') c = '.';
    }
    return parse_number(text).value_or(default_value);
}

}  // namespace zelmo::core
