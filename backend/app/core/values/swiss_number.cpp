/*
 * Turns a typed amount into a double with a status and builds the German refusal texts. The text
 * loses its outer blanks and is walked once from left to right, which checks the grouping and
 * builds a bare copy without marks or plus sign; that copy is then converted and held against the
 * limit.
 */
#include "app/core/values/swiss_number.h"

#include <charconv>
#include <cmath>

#include "app/core/values/formatters.h"
#include "app/core/values/text/char_classes.h"

namespace zelmo::core {

namespace {

constexpr std::string_view RIGHT_QUOTE = "\xE2\x80\x99";  // ’
constexpr std::string_view NO_BREAK_SPACE = "\xC2\xA0";
constexpr std::string_view NARROW_NO_BREAK_SPACE = "\xE2\x80\xAF";

// Repeats until a pass removes nothing, because different kinds of blanks can be mixed at either
// end. The no-break spaces are several bytes long, so they are compared as whole strings.
std::string_view strip_blanks(std::string_view text) {
    bool changed = true;
    while (changed && !text.empty()) {
        changed = false;
        for (std::string_view blank :
             {std::string_view(" "), std::string_view("\t"), std::string_view("\n"),
              std::string_view("\r"), NO_BREAK_SPACE, NARROW_NO_BREAK_SPACE}) {
            if (text.starts_with(blank)) {
                text.remove_prefix(blank.size());
                changed = true;
            }
            if (text.ends_with(blank)) {
                text.remove_suffix(blank.size());
                changed = true;
            }
        }
    }
    return text;
}

// The length of a group mark at pos ("'" or "’"), 0 when there is none.
std::size_t group_mark_at(std::string_view text, std::size_t pos) {
    if (pos < text.size() && text[pos] == '\'') return 1;
    if (text.substr(pos, RIGHT_QUOTE.size()) == RIGHT_QUOTE) return RIGHT_QUOTE.size();
    return 0;
}

std::string money_limit_text(double max_abs) {
    // 1'000'000'000'000 for the usual limit: the grouping of the money texts.
    std::string text = format_money(max_abs, "");
    // Drops a blank at the front and a plain .00, so that a whole limit reads without cents; a
    // limit with other cents keeps them.
    if (!text.empty() && text.front() == ' ') text.erase(0, 1);
    if (text.size() > 3 && text.ends_with(".00")) text.resize(text.size() - 3);
    return text;
}

}  // namespace

SwissNumber read_swiss_number(std::string_view raw, double max_abs) {
    const std::string_view text = strip_blanks(raw);
    if (text.empty()) return {SwissNumberStatus::empty, 0.0};
    const SwissNumber unreadable{SwissNumberStatus::not_a_number, 0.0};

    std::size_t pos = 0;
    bool negative = false;
    if (text[pos] == '+' || text[pos] == '-') {
        negative = text[pos] == '-';
        ++pos;
    }
    // Holds the text for from_chars, which takes a minus but no plus sign, no group marks and only
    // a point as decimal sign.
    std::string digits = negative ? "-" : "";
    // Whole part: digits, or groups of three after the first one to three.
    std::size_t group = 0;
    bool grouped = false;
    while (pos < text.size()) {
        if (is_ascii_digit(text[pos])) {
            digits += text[pos++];
            ++group;
            continue;
        }
        const std::size_t mark = group_mark_at(text, pos);
        if (mark == 0) break;
        // The first mark needs one to three digits before it, each later one exactly three: 1'00'0
        // fails at the second mark with group 2, 1000'000 at the first with group 4.
        if (group == 0 || (grouped ? group != 3 : group > 3)) return unreadable;
        grouped = true;
        group = 0;
        pos += mark;
        if (pos >= text.size() || !is_ascii_digit(text[pos])) return unreadable;
    }
    // No mark follows the last group, so its length is checked here: 1'00 and 1'0000 both fail.
    if (grouped && group != 3) return unreadable;
    const std::size_t whole_digits = digits.size() - (negative ? 1 : 0);
    std::size_t fraction_digits = 0;
    if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
        ++pos;
        digits += '.';
        while (pos < text.size() && is_ascii_digit(text[pos])) {
            digits += text[pos++];
            ++fraction_digits;
        }
    }
    // Leftover text, such as the second comma of 1,2,3, and a lone sign or point are refused,
    // while ,5 and 5, read as 0.5 and 5.
    if (pos != text.size() || whole_digits + fraction_digits == 0) return unreadable;

    double value = 0.0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                              std::chars_format::fixed);
    if (error == std::errc::result_out_of_range) return {SwissNumberStatus::out_of_range, 0.0};
    if (error != std::errc() || end != digits.data() + digits.size()) return unreadable;
    if (!std::isfinite(value) || std::fabs(value) > max_abs)
        return {SwissNumberStatus::out_of_range, 0.0};
    if (value == 0.0) value = 0.0;  // -0 reads as 0
    return {SwissNumberStatus::ok, value};
}

std::string not_a_number_message(std::string_view subject) {
    return std::string(subject) + " ist keine Zahl.";
}

std::string out_of_range_message(std::string_view subject, double max_abs) {
    return std::string(subject) + " ist zu gross: höchstens " + money_limit_text(max_abs) +
           " sind möglich.";
}

std::string negative_number_message(std::string_view subject) {
    return std::string(subject) + " darf nicht negativ sein.";
}

std::string missing_number_message(std::string_view subject) {
    return std::string(subject) + " fehlt.";
}

std::string plain_number_text(double value) {
    // Room for the longest fixed texts: the largest double has 309 digits before the point, the
    // smallest ones need over 320 places after it.
    char buffer[400];
    const auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (error != std::errc()) return "0";
    return std::string(buffer, end);
}

}  // namespace zelmo::core
