#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelmo::shell::win32 {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring to_wide(std::string_view text);
std::string to_utf8(std::wstring_view text);

// One argument quoted so that CommandLineToArgvW and the C runtime read it back unchanged.
std::wstring quote_argument(std::wstring_view argument);

// The command line of program with args, each argument quoted.
std::wstring command_line(std::wstring_view program, const std::vector<std::string>& args);

}  // namespace zelmo::shell::win32
