/*
 * Asks a local port over plain TCP whether the server behind it is healthy. probe_health connects
 * with a time limit, sends one fixed request and judges the first bytes that come back; a failure
 * at any of these steps counts as unhealthy and gives false.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <array>

#include "core/health.h"
#include "core/local_port.h"
#include "platform/win32/winsock_session.h"

namespace zelmo::shell {
namespace {

// Closes the socket on every return path of probe_health.
struct Connection {
    SOCKET socket = INVALID_SOCKET;
    ~Connection() {
        if (socket != INVALID_SOCKET) ::closesocket(socket);
    }
};

bool connect_with_timeout(SOCKET socket, const sockaddr_in& address) {
    // A blocking connect can't be given this time limit, so the socket is non-blocking until
    // select has reported the result.
    u_long non_blocking = 1;
    if (::ioctlsocket(socket, FIONBIO, &non_blocking) != 0) return false;
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (::WSAGetLastError() != WSAEWOULDBLOCK) return false;
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(socket, &writable);
        FD_SET(socket, &failed);
        timeval timeout{};
        // select wants seconds and microseconds: 1500 ms would become 1 s and 500000 µs.
        timeout.tv_sec = static_cast<long>(PROBE_CONNECT_TIMEOUT.count() / 1000);
        timeout.tv_usec = static_cast<long>((PROBE_CONNECT_TIMEOUT.count() % 1000) * 1000);
        // Windows reports a refused connect in the exception set, not as writable.
        if (::select(0, nullptr, &writable, &failed, &timeout) != 1 ||
            !FD_ISSET(socket, &writable)) {
            return false;
        }
        // Writable alone doesn't prove success; SO_ERROR holds the result of the connect.
        int error = 0;
        int length = sizeof error;
        if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) !=
                0 ||
            error != 0) {
            return false;
        }
    }
    // Blocking again, or recv would fail with WSAEWOULDBLOCK at once instead of waiting for the
    // reply.
    u_long blocking = 0;
    return ::ioctlsocket(socket, FIONBIO, &blocking) == 0;
}

bool send_all(SOCKET socket, std::string_view bytes) {
    // send may take only part of the bytes, so the rest goes out in the next round.
    while (!bytes.empty()) {
        const int sent = ::send(socket, bytes.data(), static_cast<int>(bytes.size()), 0);
        if (sent == SOCKET_ERROR && ::WSAGetLastError() == WSAEINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

}  // namespace

bool probe_health(std::uint16_t port) {
    if (win32::ensure_winsock() != 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, LOOPBACK_ADDRESS, &address.sin_addr);

    Connection connection;
    connection.socket =
        ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (connection.socket == INVALID_SOCKET || !connect_with_timeout(connection.socket, address)) {
        return false;
    }
    // Winsock takes the receive time-out in milliseconds; without it the read waits longer.
    const DWORD read_timeout = static_cast<DWORD>(PROBE_READ_TIMEOUT.count());
    (void)::setsockopt(connection.socket, SOL_SOCKET, SO_RCVTIMEO,
                       reinterpret_cast<const char*>(&read_timeout), sizeof read_timeout);

    if (!send_all(connection.socket, HEALTH_REQUEST)) return false;

    std::array<char, PROBE_REPLY_BUFFER> reply{};
    const int received = ::recv(connection.socket, reply.data(), static_cast<int>(reply.size()), 0);
    // 0 means the peer closed without an answer, a negative value an error or the time-out.
    if (received <= 0) return false;
    return is_healthy_reply(std::string_view(reply.data(), static_cast<std::size_t>(received)));
}

}  // namespace zelmo::shell
