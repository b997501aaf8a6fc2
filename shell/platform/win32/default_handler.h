#pragma once

#include <string>

namespace zelmo::shell::win32 {

// Hands the address to the system's default handler for its scheme (ShellExecuteExW with the
// default verb and a normal window). False when the system refused it.
bool open_with_default_handler(const std::string& url);

}  // namespace zelmo::shell::win32
