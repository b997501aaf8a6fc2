/*
 * Finds a free loopback port by binding a socket to it, reading back the number and closing the
 * socket again. The caller gets only the number; on failure it gets the system's error text.
 */
#include "core/local_port.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "core/system_error.h"
#include "platform/win32/winsock_session.h"

namespace zelmo::shell {

Outcome<std::uint16_t> reserve_local_port() {
    const std::string prefix = "Lokaler Port konnte nicht reserviert werden: ";
    if (const int error = win32::ensure_winsock(); error != 0) {
        return Outcome<std::uint16_t>::failed(prefix + system_error_text(error));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the system pick a free one during bind.
    address.sin_port = 0;
    ::inet_pton(AF_INET, LOOPBACK_ADDRESS, &address.sin_addr);

    const SOCKET listener =
        ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (listener == INVALID_SOCKET) {
        return Outcome<std::uint16_t>::failed(prefix + system_error_text(::WSAGetLastError()));
    }
    // Closed before every return, and so before the backend starts.
    struct Closer {
        SOCKET socket;
        ~Closer() { ::closesocket(socket); }
    } closer{listener};
    // A port that another program also binds must not be handed out.
    BOOL exclusive = TRUE;
    (void)::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                       reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // The error text is built before closer runs, so closesocket can't change the error it
        // reads.
        return Outcome<std::uint16_t>::failed(prefix + system_error_text(::WSAGetLastError()));
    }
    sockaddr_in bound{};
    int length = sizeof bound;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        return Outcome<std::uint16_t>::failed(system_error_text(::WSAGetLastError()));
    }
    // The port is in network byte order: 8080 is stored as the bytes 1F 90, and ntohs turns it
    // into the host's number.
    return Outcome<std::uint16_t>::ok(ntohs(bound.sin_port));
}

}  // namespace zelmo::shell
