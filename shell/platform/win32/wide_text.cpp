/*
 * Converts between UTF-8 and UTF-16 with paired Windows calls, and builds a command line by
 * widening each UTF-8 argument before quoting it, with one space between the pieces.
 */
#include "platform/win32/wide_text.h"

#include <windows.h>

namespace zelmo::shell::win32 {

std::wstring to_wide(std::string_view text) {
    // The Windows call fails on a length of zero, so empty text returns before it.
    if (text.empty()) return {};
    const int length =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    // The input length is passed explicitly, so the count includes no terminating null and the
    // string is exactly as long as the converted text.
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                          length);
    return wide;
}

std::string to_utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                             nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(),
                          length, nullptr, nullptr);
    return narrow;
}

std::wstring quote_argument(std::wstring_view argument) {
    // An empty argument still needs its pair of quotation marks, or it would vanish from the line.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        return std::wstring(argument);
    }
    // Backslashes count only before a quotation mark: double them there and at the end.
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            // One backslash before a quotation mark gives 1 * 2 + 1 = 3: two that read back as
            // one, and one that escapes the mark.
            quoted.append(backslashes * 2 + 1, L'\\');
        } else {
            quoted.append(backslashes, L'\\');
        }
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(backslashes * 2, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

std::wstring command_line(std::wstring_view program, const std::vector<std::string>& args) {
    std::wstring line = quote_argument(program);
    for (const auto& arg : args) {
        line.push_back(L' ');
        line += quote_argument(to_wide(arg));
    }
    return line;
}

}  // namespace zelmo::shell::win32
