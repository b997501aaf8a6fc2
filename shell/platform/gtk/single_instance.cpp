/*
 * Claims one abstract UNIX socket name per key, so the bind itself decides which process is first.
 * The winner listens on it; a later start finds the name taken, connects, sends a short message
 * and gets nothing back, while the winner counts such connections in accept_handovers. Any other
 * bind failure yields a guard with no listener, so the program still starts.
 */
#include "platform/gtk/single_instance.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "core/instance_key.h"

namespace zelmo::shell {
namespace {

sockaddr_un abstract_address(const std::string& application_id, socklen_t& length) {
    const std::string name = single_instance_key(application_id, ::getuid(), process_environment());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path[0] stays NUL: an abstract name, not a file.
    const std::size_t size = std::min(name.size(), sizeof address.sun_path - 1);
    std::memcpy(address.sun_path + 1, name.data(), size);
    // Every byte within the length belongs to an abstract name, so it must stop at the last used
    // one: 10 name bytes give 2 + 1 + 10 = 13.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
    return address;
}

}  // namespace

std::optional<SingleInstanceGuard> SingleInstanceGuard::acquire(const std::string& application_id) {
    socklen_t length = 0;
    const sockaddr_un address = abstract_address(application_id, length);
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener.valid()) return SingleInstanceGuard(UniqueFd());  // run unguarded

    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        ::listen(listener.get(), 8);
        return SingleInstanceGuard(std::move(listener));
    }
    if (errno != EADDRINUSE) return SingleInstanceGuard(UniqueFd());

    UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (client.valid() &&
        ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        (void)!::send(client.get(), "focus\n", 6, MSG_NOSIGNAL);
    }
    return std::nullopt;
}

int SingleInstanceGuard::accept_handovers() {
    int count = 0;
    for (;;) {
        // The listener is non-blocking, so once the queue is empty accept4 fails and the loop
        // ends. Each connection closes at once, its message unread.
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.valid()) {
            if (errno == EINTR) continue;
            return count;
        }
        ++count;
    }
}

}  // namespace zelmo::shell
