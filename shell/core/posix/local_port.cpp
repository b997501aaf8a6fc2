/*
 * Finds a free loopback TCP port by binding a socket to port 0 and asking the kernel which number
 * it chose.
 */
#include "core/local_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/system_error.h"
#include "core/unique_fd.h"

namespace zelmo::shell {

Outcome<std::uint16_t> reserve_local_port() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    ::inet_pton(AF_INET, LOOPBACK_ADDRESS, &address.sin_addr);

    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid() ||
        ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return Outcome<std::uint16_t>::failed("Lokaler Port konnte nicht reserviert werden: " +
                                              system_error_text(errno));
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // bind leaves the chosen number in the kernel, so getsockname has to fetch it. The port comes
    // back in network byte order; ntohs turns the bytes 1F 90 into 8080.
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        return Outcome<std::uint16_t>::failed(system_error_text(errno));
    }
    return Outcome<std::uint16_t>::ok(ntohs(bound.sin_port));
}

}  // namespace zelmo::shell
