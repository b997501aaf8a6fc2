#pragma once

namespace zelmo::shell::win32 {

// Starts Winsock once for the program; 0 or the WSAStartup error code.
int ensure_winsock();

}  // namespace zelmo::shell::win32
