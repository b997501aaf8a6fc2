#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/core/records/record_base.h"

namespace zelmo::core {

// A bound parameter or a fetched value. Every value from outside reaches SQL
// only this way. Booleans are bound as 1/0.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, bool, DateTime>;
using SqlParams = std::vector<SqlValue>;

struct SqlRow {
    std::vector<SqlValue> values;

    bool is_null(std::size_t i) const {
        return std::holds_alternative<std::monostate>(values.at(i));
    }
    std::optional<std::string> text(std::size_t i) const;
    std::optional<std::int64_t> integer(std::size_t i) const;
    std::optional<double> number(std::size_t i) const;
    std::optional<bool> flag(std::size_t i) const;
    std::optional<DateTime> datetime(std::size_t i) const;
};

// Formats a record time as the database text "YYYY-MM-DD HH:MM:SS".
std::string datetime_text(DateTime value);
// Reads such a text (a date alone is midnight; "T" may stand for the blank); no value when
// it is none.
std::optional<DateTime> parse_datetime_text(std::string_view text);
// A broken-down UTC time as a record time.
DateTime datetime_from_tm(const std::tm& t);

}  // namespace zelmo::core
