#pragma once

// The ASCII classes of one byte, the same under every locale (std::isdigit and std::isspace
// follow the process's locale). A byte of a multi-byte UTF-8 character is in none.
namespace zelmo::core {

// 0 to 9.
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A to Z and a to z.
constexpr bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Space, tab, line feed, vertical tab, form feed and carriage return: the C locale's space.
constexpr bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace zelmo::core
