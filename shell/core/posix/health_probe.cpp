/*
 * Asks the backend's health route once over a fresh loopback connection. The connection is made
 * with a time limit, the request is sent in full, and the first bytes received go to
 * is_healthy_reply. Every failure on the way simply answers false, which lets wait_for_backend try
 * again.
 */
#include "core/health.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "core/local_port.h"
#include "core/unique_fd.h"

namespace zelmo::shell {
namespace {

bool connect_with_timeout(int fd, const sockaddr_in& address) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // A non-blocking connect normally reports EINPROGRESS; poll then waits up to 400 ms for
        // the socket to become writable.
        if (errno != EINPROGRESS) return false;
        pollfd waiting{fd, POLLOUT, 0};
        if (::poll(&waiting, 1, static_cast<int>(PROBE_CONNECT_TIMEOUT.count())) != 1) {
            return false;
        }
        int error = 0;
        socklen_t length = sizeof error;
        // A refused connection also makes the socket writable, so only SO_ERROR tells whether it
        // succeeded.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            return false;
        }
    }
    // Blocking mode is restored because the receive time-out set later works only on blocking
    // reads.
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a connection closed by the peer into an error instead of a SIGPIPE
        // that could end the shell.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

}  // namespace

bool probe_health(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, LOOPBACK_ADDRESS, &address.sin_addr);

    UniqueFd connection(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connection.valid() || !connect_with_timeout(connection.get(), address)) return false;

    timeval read_timeout{};
    read_timeout.tv_sec = PROBE_READ_TIMEOUT.count() / 1000;
    // tv_usec must stay below one million, hence the split: 800 ms becomes 0 s and 800000 µs.
    read_timeout.tv_usec = (PROBE_READ_TIMEOUT.count() % 1000) * 1000;
    // Without the time-out the read below waits longer; the probe still works.
    (void)::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &read_timeout,
                       sizeof read_timeout);

    if (!send_all(connection.get(), HEALTH_REQUEST)) return false;

    std::array<char, PROBE_REPLY_BUFFER> reply{};
    const ssize_t received = ::recv(connection.get(), reply.data(), reply.size(), 0);
    if (received <= 0) return false;
    return is_healthy_reply(std::string_view(reply.data(), static_cast<std::size_t>(received)));
}

}  // namespace zelmo::shell
