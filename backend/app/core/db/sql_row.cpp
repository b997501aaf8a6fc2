/*
 * Converts database values between their stored form and the types the program asks for. The
 * SqlRow readers look at which alternative a cell holds and convert it where they have a case for
 * it; NULL and whatever has no reading come back as an empty optional, while an index past the row
 * throws std::out_of_range. Times pass through the functions at the top, which work in whole
 * seconds.
 */
#include "app/core/db/sql_row.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "app/core/values/text/value_text.h"

namespace zelmo::core {

std::string datetime_text(DateTime value) {
    // floor rounds down before 1970 as well, so the time of day is never negative: one second
    // before the epoch gives 1969-12-31 and 23:59:59.
    auto days = std::chrono::floor<std::chrono::days>(value);
    std::chrono::year_month_day ymd{days};
    std::chrono::hh_mm_ss<std::chrono::seconds> hms{value - days};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return buf;
}

DateTime datetime_from_tm(const std::tm& t) {
    namespace c = std::chrono;
    // std::tm counts years from 1900 and months from 0: 2024-03-05 arrives as 124, 2, 5.
    auto date = c::year{t.tm_year + 1900} / c::month{static_cast<unsigned>(t.tm_mon + 1)} /
                c::day{static_cast<unsigned>(t.tm_mday)};
    return c::sys_days{date} + c::hours{t.tm_hour} + c::minutes{t.tm_min} + c::seconds{t.tm_sec};
}

std::optional<DateTime> parse_datetime_text(std::string_view text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // 19 characters are exactly "YYYY-MM-DD HH:MM:SS"; what follows, such as fractions of a
    // second, is dropped. The copy also gives sscanf the terminating NUL that a string_view need
    // not have.
    std::string copy(text.substr(0, 19));
    // `%*[ T]` takes the separator without counting it, so n counts numbers only: "2024-03-05"
    // gives 3 and "2024-03-05T14:07" gives 5, with the seconds left at 0. Empty text gives EOF,
    // which is below 3 too.
    int n = std::sscanf(copy.c_str(), "%d-%d-%d%*[ T]%d:%d:%d", &y, &mo, &d, &h, &mi, &s);
    if (n < 3) return std::nullopt;
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = n >= 4 ? h : 0;
    t.tm_min = n >= 5 ? mi : 0;
    t.tm_sec = n >= 6 ? s : 0;
    return datetime_from_tm(t);
}

std::optional<std::string> SqlRow::text(std::size_t i) const {
    const auto& v = values.at(i);
    if (auto p = std::get_if<std::string>(&v)) return *p;
    if (auto p = std::get_if<std::int64_t>(&v)) {
        // The longest value, -9223372036854775808, has 20 characters, so to_chars cannot run out
        // of room.
        char digits[24];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *p);
        (void)ec;
        return std::string(digits, end);
    }
    if (auto p = std::get_if<double>(&v)) return number_text(*p);
    if (auto p = std::get_if<bool>(&v)) return *p ? "true" : "false";
    if (auto p = std::get_if<DateTime>(&v)) return datetime_text(*p);
    return std::nullopt;
}

std::optional<std::int64_t> SqlRow::integer(std::size_t i) const {
    const auto& v = values.at(i);
    if (auto p = std::get_if<std::int64_t>(&v)) return *p;
    // The fraction is cut towards zero: 2.9 becomes 2 and -2.9 becomes -2.
    if (auto p = std::get_if<double>(&v)) return static_cast<std::int64_t>(*p);
    if (auto p = std::get_if<bool>(&v)) return *p ? 1 : 0;
    if (auto p = std::get_if<std::string>(&v)) {
        std::int64_t n = 0;
        auto [end, ec] = std::from_chars(p->data(), p->data() + p->size(), n);
        // The whole text must be the number: "42" is read, while "42 ", "+42" and "4.5" give no
        // value.
        if (ec == std::errc() && end == p->data() + p->size()) return n;
    }
    return std::nullopt;
}

// Unlike integer(), this has no case for a bool, which gives no value. Integers beyond 2^53 may be
// rounded.
std::optional<double> SqlRow::number(std::size_t i) const {
    const auto& v = values.at(i);
    if (auto p = std::get_if<double>(&v)) return *p;
    if (auto p = std::get_if<std::int64_t>(&v)) return static_cast<double>(*p);
    if (auto p = std::get_if<std::string>(&v)) {
        // Never through the locale: "1.5" is one and a half wherever the program runs.
        double n = 0;
        auto [end, ec] = std::from_chars(p->data(), p->data() + p->size(), n);
        if (ec == std::errc() && end == p->data() + p->size()) return n;
    }
    return std::nullopt;
}

std::optional<bool> SqlRow::flag(std::size_t i) const {
    const auto& v = values.at(i);
    if (auto p = std::get_if<bool>(&v)) return *p;
    if (auto p = std::get_if<std::int64_t>(&v)) return *p != 0;
    // PostgreSQL writes a true boolean as "t". Other text, the empty one included, is false rather
    // than no value.
    if (auto p = std::get_if<std::string>(&v)) return *p == "1" || *p == "t" || *p == "true";
    return std::nullopt;
}

std::optional<DateTime> SqlRow::datetime(std::size_t i) const {
    const auto& v = values.at(i);
    if (auto p = std::get_if<DateTime>(&v)) return *p;
    // SQLite has no date type of its own, so a time may arrive as text.
    if (auto p = std::get_if<std::string>(&v)) return parse_datetime_text(*p);
    return std::nullopt;
}

}  // namespace zelmo::core
