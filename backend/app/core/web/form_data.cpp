#include "app/core/web/form_data.h"

#include <algorithm>

#include "app/core/values/text/text_key.h"
#include "app/core/values/text/utf8.h"

namespace zelmo::core {

void FormData::add(std::string name, std::string value) {
    // Every posted text is one spelling from here on (decomposed umlauts as macOS pastes
    // them become composed); a password is checked as typed, against its stored hash. Broken
    // bytes stay as they came, so the frame still refuses the request instead of storing U+FFFD.
    if (name.find("password") == std::string::npos && is_valid_utf8(value)) value = to_nfc(value);
    fields_.push_back({std::move(name), std::move(value)});
}

bool FormData::contains(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(),
                       [&](const FormField& f) { return f.name == name; });
}

std::optional<std::string> FormData::get(std::string_view name) const {
    for (auto it = fields_.rbegin(); it != fields_.rend(); ++it) {
        if (it->name == name) return it->value;
    }
    return std::nullopt;
}

std::vector<std::string> FormData::get_all(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& f : fields_) {
        if (f.name == name) values.push_back(f.value);
    }
    return values;
}

FormData parse_urlencoded(std::string_view text) {
    FormData form;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('&', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view pair = text.substr(pos, end - pos);
        if (!pair.empty()) {
            std::size_t eq = pair.find('=');
            if (eq == std::string_view::npos) {
                form.add(url_decode(pair), "");
            } else {
                form.add(url_decode(pair.substr(0, eq)), url_decode(pair.substr(eq + 1)));
            }
        }
        pos = end + 1;
    }
    return form;
}

}  // namespace zelmo::core
