#include "app/core/platform/listening_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace zelmo::core {

std::string port_unavailable_message(int port, int error_number) {
    std::string message =
        "Port " + std::to_string(port) +
        " auf 127.0.0.1 kann nicht belegt werden: " + std::strerror(error_number) + ".";
    if (error_number == EADDRINUSE) message += " Läuft ZELMO Zavovez bereits?";
    return message;
}

ListeningSocket ListeningSocket::bind_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw PortUnavailable(port_unavailable_message(port, errno));
    // Owned from here on, so the throw below closes the descriptor during unwinding. The message
    // reads errno before that close can change it.
    ListeningSocket socket(fd, port);
    // As every server does: a port whose last connections still linger (TIME_WAIT) can be
    // taken again at once; a port that another process listens on cannot.
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        throw PortUnavailable(port_unavailable_message(port, errno));
    }
    // With port 0 the system chooses the port, so the real number is read back from the socket.
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        socket.port_ = ntohs(address.sin_port);
    }
    return socket;
}

ListeningSocket::ListeningSocket(ListeningSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

ListeningSocket& ListeningSocket::operator=(ListeningSocket&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed first, or it would leak when overwritten.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        port_ = other.port_;
    }
    return *this;
}

ListeningSocket::~ListeningSocket() {
    if (fd_ >= 0) ::close(fd_);
}

// Leaving -1 behind keeps the destructor from closing a descriptor that the caller now owns; a
// second call returns -1.
int ListeningSocket::release() { return std::exchange(fd_, -1); }

}  // namespace zelmo::core
