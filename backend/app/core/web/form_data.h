#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/values/text/percent_encoding.h"

namespace zelmo::core {

struct FormField {
    std::string name;
    std::string value;
};

// Posted form or query fields in the order they arrived. A field that was not
// posted is told apart from one posted empty; for repeated names the last one counts.
// Values are kept in NFC (broken UTF-8 bytes as U+FFFD), except password fields.
class FormData {
  public:
    void add(std::string name, std::string value);

    bool contains(std::string_view name) const;
    // The last value posted under this name, or no value when it was not posted.
    std::optional<std::string> get(std::string_view name) const;
    std::vector<std::string> get_all(std::string_view name) const;

    const std::vector<FormField>& fields() const { return fields_; }
    std::size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }

  private:
    std::vector<FormField> fields_;
};

// application/x-www-form-urlencoded (also a query string without its "?"):
// "+" is a blank, %XX a byte; "name" without "=" is a field posted empty.
FormData parse_urlencoded(std::string_view text);

}  // namespace zelmo::core
