/*
 * Turns money, quantities, date-times and byte values into text, and reads date-times and bytes
 * back. Money and quantities round by different rules: money_text leaves the rounding to to_chars,
 * while decimal_text_half_up rounds on the digits that shortest_decimal gives, so neither can
 * stand in for the other. round_money and round_quantity_half_up read the rounded text back as a
 * number, which keeps number and text in step. JSON values become text through value_text first.
 * No state is shared between calls; an unreadable date-time gives no value, undecodable Base64
 * empty bytes.
 */
#include "app/core/values/formatters.h"

#include "app/core/crypto/digest.h"
#include "app/core/values/text/char_classes.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "app/core/values/text/value_text.h"

namespace zelmo::core {

namespace {

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. An empty search text would match at every position without end, hence the
// early return.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    for (std::size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}

// Adds one to a text of decimal digits ("199" -> "200", "99" -> "100").
void increment_digits(std::string& digits) {
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (*it != '9') {
            ++*it;
            return;
        }
        *it = '0';
    }
    // Reached only when every digit was a 9 and has become 0. The text is now one digit longer,
    // which is why decimal_text_half_up measures the whole part from the right end afterwards.
    digits.insert(digits.begin(), '1');
}

}  // namespace

// ---- money ----

std::string money_text(double amount) {
    // to_chars with a precision rounds the exact binary value, exact ties to even.
    char buffer[400];
    // The largest double has 309 whole digits; with sign, point and two decimals that makes 313
    // characters, so the buffer holds any finite amount.
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, amount, std::chars_format::fixed, 2);
    if (ec != std::errc{}) return number_text(amount);
    return std::string(buffer, end);
}

// Rounds by way of the text, because scaling by 100 would itself round: 2.675 * 100 gives exactly
// 267.5 and hides that the stored value lies below the tie. The result is the double nearest to
// the two-decimal text; a tiny negative amount stays a negative zero.
double round_money(double amount) {
    if (!std::isfinite(amount)) return amount;
    const std::string text = money_text(amount);
    double rounded = amount;
    std::from_chars(text.data(), text.data() + text.size(), rounded);
    return rounded;
}

std::string format_money(double amount, std::string_view currency) {
    std::string number = money_text(amount);
    // The sign is not a digit of the first group: without this, -123.00 would get a separator
    // right after the minus.
    const std::size_t digits_begin = (!number.empty() && number.front() == '-') ? 1 : 0;
    std::size_t whole_end = number.find('.');
    if (whole_end == std::string::npos) whole_end = number.size();
    if (std::isfinite(amount)) {
        // Goes from right to left, so an insertion never shifts a position still to be visited.
        // For 1234567.89 pos is 7, then 4: the separators go in at 4 and at 1, giving
        // 1,234,567.89.
        for (std::size_t pos = whole_end; pos > digits_begin + 3; pos -= 3) {
            number.insert(pos - 3, 1, ',');
        }
    }
    std::string result;
    result.reserve(currency.size() + 1 + number.size());
    result.append(currency);
    result.push_back(' ');
    result.append(number);
    // The group separator is written as "," first and replaced over the whole text,
    // so a comma in the currency becomes an apostrophe too.
    replace_all(result, ",", "'");
    return result;
}

// ---- quantities ----

std::string decimal_text_half_up(double value, int places) {
    if (places < 0) places = 0;
    const auto frac_len = static_cast<std::size_t>(places);
    if (!std::isfinite(value)) value = 0.0;

    // Example: 2.675 has the digits 2675 and the exponent 0, so point is 1 and the text splits
    // into 2 and 675. Zero gets point 1 as well, which makes its single digit the whole part.
    const ShortestDecimal d = shortest_decimal(value);
    // value = 0.digits * 10^point
    const int point = d.digits == "0" ? 1 : d.exponent + 1;
    std::string whole;
    std::string fraction;
    if (point <= 0) {
        whole = "0";
        // The value is below 1: the zeros between the point and the first digit are put back. With
        // digits 125 and point -2 the fraction is 00125.
        fraction = std::string(static_cast<std::size_t>(-point), '0') + d.digits;
    } else if (static_cast<std::size_t>(point) >= d.digits.size()) {
        // The digits end before the decimal point, so zeros fill the whole part: digits 12 with
        // point 4 give 1200, and the fraction stays empty.
        whole = d.digits + std::string(static_cast<std::size_t>(point) - d.digits.size(), '0');
    } else {
        whole = d.digits.substr(0, static_cast<std::size_t>(point));
        fraction = d.digits.substr(static_cast<std::size_t>(point));
    }

    bool round_up = false;
    if (fraction.size() > frac_len) {
        // Shortest digits: a first dropped digit of 5 or more is at least the half.
        round_up = fraction[frac_len] >= '5';
        fraction.resize(frac_len);
    }
    // The fraction is at most frac_len long by now, so the subtraction cannot wrap around.
    fraction.append(frac_len - fraction.size(), '0');

    // Whole part and fraction are rounded as one number so that a carry crosses the point: 9.995
    // at 2 places is cut to 999 with round_up set, becomes 1000, and splits into 10 and 00.
    std::string digits = whole + fraction;
    if (round_up) increment_digits(digits);
    const std::size_t whole_len = digits.size() - frac_len;
    // The sign comes from the input, not from the rounded digits, so -0.001 at 2 places reads
    // -0.00. Quantity texts remove it later with drop_negative_zero.
    std::string out = d.negative ? "-" : "";
    out += digits.substr(0, whole_len);
    if (frac_len > 0) {
        out += '.';
        out += digits.substr(whole_len);
    }
    return out;
}

double round_quantity_half_up(double value, int places) {
    const std::string text = decimal_text_half_up(value, places);
    double result = 0.0;
    const char* first = text.data();
    std::from_chars(first, text.data() + text.size(), result);
    return result;
}

namespace {

// The decimal places of the value's shortest decimal text (0.185 has 3, 2500 none).
int carried_places(double value) {
    if (!std::isfinite(value)) return 0;
    const ShortestDecimal d = shortest_decimal(value);
    if (d.digits == "0") return 0;
    // The exponent is that of the first digit: 0.185 has 3 digits and exponent -1, so 3 - 1 + 1 =
    // 3 places. Digits 25 with exponent 3 (2500) give -2, which counts as none.
    const int places = static_cast<int>(d.digits.size()) - 1 - d.exponent;
    return places > 0 ? places : 0;
}

// The value half up at max_places, with trailing zeros dropped down to min_places.
std::string trimmed_decimal(double value, int min_places, int max_places) {
    std::string text = decimal_text_half_up(value, max_places);
    const std::size_t point = text.find('.');
    // Without a point there are only whole digits; trimming zeros here would turn 500 into 5.
    if (point == std::string::npos) return text;
    const std::size_t keep = point + 1 + static_cast<std::size_t>(min_places);
    while (text.size() > keep && text.back() == '0') text.pop_back();
    // With min_places 0 the zeros can go right up to the point: 500.0000 becomes "500." and then
    // 500.
    if (text.back() == '.') text.pop_back();
    return text;
}

// "-0" and "-0.00" from a tiny negative value read as no sign at all.
void drop_negative_zero(std::string& text) {
    if (text.starts_with('-') && text.find_first_not_of("0.", 1) == std::string::npos)
        text.erase(0, 1);
}

}  // namespace

std::string format_unit_price(double amount, std::string_view currency, int max_places) {
    // decimal_text_half_up would turn such an amount into 0 and show it as a real price of zero;
    // format_money keeps it visible as not a number.
    if (!std::isfinite(amount)) return format_money(amount, currency);
    // std::clamp needs a lower bound that is not above the upper one, so a max_places below 2 is
    // raised to 2. An amount of 0.12345 carries 5 places, is held to the default 4 and reads
    // 0.1235.
    const int most = std::max(2, max_places);
    const int places = std::clamp(carried_places(amount), 2, most);
    std::string number = trimmed_decimal(amount, 2, places);
    const std::size_t digits_begin = number.starts_with('-') ? 1 : 0;
    std::size_t whole_end = number.find('.');
    if (whole_end == std::string::npos) whole_end = number.size();
    // Same grouping as in format_money, but the apostrophe goes in directly, so a comma in the
    // currency stays as it is.
    for (std::size_t pos = whole_end; pos > digits_begin + 3; pos -= 3)
        number.insert(pos - 3, 1, '\'');
    std::string result(currency);
    result.push_back(' ');
    result += number;
    return result;
}

std::string format_quantity(double value, int max_places) {
    if (!std::isfinite(value)) return "0";
    std::string text = trimmed_decimal(value, 0, std::max(0, max_places));
    drop_negative_zero(text);
    return text;
}

std::string quantity_field_text(double value) {
    if (!std::isfinite(value)) return "0";
    // The limit is the number of places the value itself carries, so nothing is rounded away.
    std::string text = trimmed_decimal(value, 0, carried_places(value));
    drop_negative_zero(text);
    return text;
}

// ---- display ----

std::string display_text_of(std::string_view text) {
    // Each pair works on the result of the pairs before it and matches parts of words too, in
    // exact case: "dafuer" changes, "Fuer" does not. A new entry must therefore be checked against
    // longer words that contain it.
    std::string result(text);
    for (const auto& [from, to] : GERMAN_DISPLAY_REPLACEMENTS) replace_all(result, from, to);
    return result;
}

std::string display_text(const nlohmann::ordered_json& value) {
    using value_t = nlohmann::ordered_json::value_t;
    switch (value.type()) {
        case value_t::boolean:
            if (!value.get<bool>()) return "";
            break;
        case value_t::number_integer:
        case value_t::number_unsigned:
        case value_t::number_float:
            // The conversion to double serves only the test for zero, which holds for -0.0 too;
            // the text is still made from the original value, so large integers lose no digits.
            if (value.get<double>() == 0.0) return "";
            break;
        case value_t::array:
        case value_t::object:
            if (value.empty()) return "";
            break;
        default:
            break;
    }
    return display_text_of(value_text(value));
}

// ---- date-times ----

namespace {

// The minus stands before the zeros and does not count towards the width: -5 at width 4 gives
// -0005. A number longer than the width is written in full.
void append_padded(std::string& out, long long number, int width) {
    if (number < 0) {
        out.push_back('-');
        number = -number;
    }
    std::string digits = std::to_string(number);
    if (static_cast<int>(digits.size()) < width) {
        out.append(static_cast<std::size_t>(width) - digits.size(), '0');
    }
    out += digits;
}

// Reads exactly n digits at pos.
std::optional<int> read_digits(std::string_view text, std::size_t& pos, std::size_t n) {
    // pos moves only when all n digits were read. Signs and blanks are refused, and with the n of
    // 2 or 4 used here the value cannot overflow.
    if (pos + n > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    pos += n;
    return value;
}

bool accept(std::string_view text, std::size_t& pos, char c) {
    if (pos < text.size() && text[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

// HH[:MM[:SS[.f{1,6}]]]; returns the time of day, or no value.
std::optional<std::chrono::microseconds> read_time_of_day(std::string_view text, std::size_t& pos) {
    using namespace std::chrono;
    const auto hours = read_digits(text, pos, 2);
    if (!hours || *hours > 23) return std::nullopt;
    int minutes = 0;
    int seconds = 0;
    long long micros = 0;
    if (accept(text, pos, ':')) {
        const auto m = read_digits(text, pos, 2);
        if (!m || *m > 59) return std::nullopt;
        minutes = *m;
        if (accept(text, pos, ':')) {
            const auto s = read_digits(text, pos, 2);
            if (!s || *s > 59) return std::nullopt;
            seconds = *s;
            if (accept(text, pos, '.')) {
                std::size_t count = 0;
                // The digits are gathered as an integer and then scaled to microseconds: ".5"
                // gives 5, and five more factors of ten make 500000. A seventh digit is refused,
                // not cut off.
                while (pos < text.size() && is_ascii_digit(text[pos])) {
                    if (count >= 6) return std::nullopt;
                    micros = micros * 10 + (text[pos] - '0');
                    ++pos;
                    ++count;
                }
                if (count == 0) return std::nullopt;
                for (; count < 6; ++count) micros *= 10;
            }
        }
    }
    return std::chrono::hours(*hours) + std::chrono::minutes(minutes) +
           std::chrono::seconds(seconds) + std::chrono::microseconds(micros);
}

// ±HH:MM[:SS[.ffffff]] or ±HHMM, which must end the text.
bool read_offset(std::string_view text, std::size_t& pos) {
    if (!(accept(text, pos, '+') || accept(text, pos, '-'))) return false;
    const auto hours = read_digits(text, pos, 2);
    if (!hours || *hours > 23) return false;
    // Seconds may follow only in the form with a colon: +01:00:30 is read, +0100:30 fails at the
    // end check. The offset is checked for form and range only; its value is not returned.
    const bool colon = accept(text, pos, ':');
    const auto minutes = read_digits(text, pos, 2);
    if (!minutes || *minutes > 59) return false;
    if (colon && accept(text, pos, ':')) {
        const auto seconds = read_digits(text, pos, 2);
        if (!seconds || *seconds > 59) return false;
        if (accept(text, pos, '.')) {
            std::size_t count = 0;
            while (pos < text.size() && is_ascii_digit(text[pos])) {
                ++pos;
                ++count;
            }
            if (count == 0 || count > 6) return false;
        }
    }
    return pos == text.size();
}

}  // namespace

std::string snapshot_datetime(const std::optional<SnapshotDateTime>& value) {
    using namespace std::chrono;
    if (!value) return "";
    // floor, unlike a plain duration_cast, rounds down before 1970 too: half a second before the
    // epoch becomes 23:59:59 of the day before. So the time left over for the clock is never
    // negative.
    const auto seconds_time = floor<seconds>(value->time);
    const auto day = floor<days>(seconds_time);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> clock{seconds_time - day};

    std::string out;
    append_padded(out, static_cast<int>(ymd.year()), 4);
    out.push_back('-');
    append_padded(out, static_cast<unsigned>(ymd.month()), 2);
    out.push_back('-');
    append_padded(out, static_cast<unsigned>(ymd.day()), 2);
    out.push_back('T');
    append_padded(out, clock.hours().count(), 2);
    out.push_back(':');
    append_padded(out, clock.minutes().count(), 2);
    out.push_back(':');
    append_padded(out, clock.seconds().count(), 2);
    if (value->utc_offset) {
        const long long total = value->utc_offset->count();
        out.push_back(total < 0 ? '-' : '+');
        // The sign is written once and the parts come from the magnitude: -90 minutes gives
        // -01:30, where dividing the negative total would put a second minus before the minutes.
        const long long magnitude = total < 0 ? -total : total;
        append_padded(out, magnitude / 60, 2);
        out.push_back(':');
        append_padded(out, magnitude % 60, 2);
    }
    return out;
}

std::optional<SnapshotTime> restore_datetime_text(std::string_view raw) {
    using namespace std::chrono;
    // No ISO text is longer than a date with a time and an offset, each to the
    // microsecond (42 characters): a longer one is unreadable before its "Z"s are
    // rewritten, which takes a pass over the text for each of them.
    if (raw.empty() || raw.size() > 42) return std::nullopt;
    std::string text(raw);
    // Done before any reading, so read_offset needs no case for "Z". A "Z" right after a bare date
    // still fails, because a date may be followed only by "T" or a blank.
    replace_all(text, "Z", "+00:00");

    std::size_t pos = 0;
    const auto y = read_digits(text, pos, 4);
    if (!y || !accept(text, pos, '-')) return std::nullopt;
    const auto m = read_digits(text, pos, 2);
    if (!m || !accept(text, pos, '-')) return std::nullopt;
    const auto d = read_digits(text, pos, 2);
    if (!d) return std::nullopt;
    const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*m)},
                             day{static_cast<unsigned>(*d)}};
    // ok() refuses days that the month does not have, such as 30 February; chrono knows a year 0,
    // so that is refused separately.
    if (*y < 1 || !ymd.ok()) return std::nullopt;
    SnapshotTime result{sys_days{ymd}};
    if (pos == text.size()) return result;

    if (!(accept(text, pos, 'T') || accept(text, pos, ' '))) return std::nullopt;
    const auto clock = read_time_of_day(text, pos);
    if (!clock) return std::nullopt;
    result += *clock;
    if (pos == text.size()) return result;
    // Must reach the end of the text, so trailing characters make the whole text unreadable. The
    // result is not shifted: 14:05:09+02:00 stays 14:05:09.
    if (!read_offset(text, pos)) return std::nullopt;
    return result;
}

std::optional<SnapshotTime> restore_datetime(const nlohmann::ordered_json& value) {
    return restore_datetime_text(value_text(value));
}

// ---- bytes ----

std::string bytes_to_snapshot(std::string_view bytes) {
    return base64_encode(bytes, Base64Alphabet::standard, true);
}

// Lenient: characters outside the alphabet are skipped; non-ASCII text or wrong
// padding gives empty bytes.
std::string bytes_from_snapshot_text(std::string_view text) {
    // A failed decode becomes empty bytes, so a caller cannot tell it from a text that holds none.
    return base64_decode(text, Base64Alphabet::standard).value_or(std::string{});
}

std::string bytes_from_snapshot(const nlohmann::ordered_json& value) {
    return bytes_from_snapshot_text(value_text(value));
}

}  // namespace zelmo::core
