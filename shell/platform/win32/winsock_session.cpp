#include "platform/win32/winsock_session.h"

#include <winsock2.h>

namespace zelmo::shell::win32 {

int ensure_winsock() {
    // Never cleaned up: sockets may be in use until the process ends.
    static const int started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    return started;
}

}  // namespace zelmo::shell::win32
