#include "app/core/web/form_data.h"

#include <algorithm>

namespace zelmo::core {

void FormData::add(std::string name, std::string value) {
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

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string url_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string url_encode(std::string_view text) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0F]);
        }
    }
    return out;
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
