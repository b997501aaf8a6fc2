// Every field a user types into carries a maxlength, so the browser stops at the server's
// cap instead of the server refusing the whole form after posting.
#include <gtest/gtest.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/core/values/swiss_number.h"

namespace zelmo::core {
namespace {

namespace fs = std::filesystem;

struct Tag {
    std::string element;  // "input" or "textarea"
    std::string text;     // everything between the name and the closing ">"
    std::size_t line = 0;
};

// The input and textarea tags of a template. A ">" inside "{{ }}" (a partial) does not
// close the tag.
std::vector<Tag> field_tags(const std::string& html) {
    std::vector<Tag> tags;
    for (std::size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
        std::string element;
        for (const char* name : {"input", "textarea"}) {
            const std::size_t length = std::char_traits<char>::length(name);
            if (html.compare(at + 1, length, name) == 0 &&
                (html[at + 1 + length] == ' ' || html[at + 1 + length] == '\n' ||
                 html[at + 1 + length] == '>'))
                element = name;
        }
        if (element.empty()) continue;
        std::size_t end = at + 1 + element.size();
        int braces = 0;
        for (; end < html.size(); ++end) {
            if (html.compare(end, 2, "{{") == 0)
                ++braces, ++end;
            else if (html.compare(end, 2, "}}") == 0 && braces > 0)
                --braces, ++end;
            else if (html[end] == '>' && braces == 0)
                break;
        }
        const std::size_t line = 1 + std::count(html.begin(), html.begin() + at, '\n');
        tags.push_back(
            {element, html.substr(at + 1 + element.size(), end - at - 1 - element.size()), line});
    }
    return tags;
}

std::optional<std::string> attribute(const std::string& tag, const std::string& name) {
    for (std::size_t at = tag.find(name + "=\""); at != std::string::npos;
         at = tag.find(name + "=\"", at + 1)) {
        if (at > 0 && tag[at - 1] != ' ' && tag[at - 1] != '\n') continue;
        const std::size_t begin = at + name.size() + 2;
        return tag.substr(begin, tag.find('"', begin) - begin);
    }
    return std::nullopt;
}

// Kinds of input nobody types a text into (or whose length the browser fixes).
const std::set<std::string> NOT_TYPED = {"hidden", "checkbox", "radio", "file", "submit", "button",
                                         "reset",  "image",    "color", "date", "range"};

TEST(TemplateInputs, EveryTypedFieldHasAMaxlengthAndNumberFieldsTheNumberCap) {
    const fs::path folder = fs::path(ZELMO_SOURCE_RESOURCE_DIR) / "templates";
    std::size_t fields = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().extension() != ".html") continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        for (const Tag& tag : field_tags(text.str())) {
            const std::string where = entry.path().filename().string() + ":" +
                                      std::to_string(tag.line) + " " +
                                      attribute(tag.text, "name").value_or("(no name)");
            if (tag.element == "input" &&
                NOT_TYPED.contains(attribute(tag.text, "type").value_or("text")))
                continue;
            ++fields;
            const auto maxlength = attribute(tag.text, "maxlength");
            if (!maxlength) {
                ADD_FAILURE() << where << " has no maxlength";
                continue;
            }
            std::size_t value = 0;
            const auto [end, error] =
                std::from_chars(maxlength->data(), maxlength->data() + maxlength->size(), value);
            EXPECT_TRUE(error == std::errc() && end == maxlength->data() + maxlength->size() &&
                        value > 0)
                << where << ": maxlength \"" << *maxlength << "\"";
            // An amount or quantity is read by the Swiss number reader, which takes this much.
            if (attribute(tag.text, "inputmode") == "decimal") {
                EXPECT_EQ(value, NUMBER_FIELD_MAX_CHARS) << where;
            }
        }
    }
    EXPECT_GT(fields, 100u);
}

}  // namespace
}  // namespace zelmo::core
