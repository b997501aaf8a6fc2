#pragma once

// The backend's listening socket on 127.0.0.1, taken before the program touches its data
// folder: a second start on a port that another process already serves ends there and
// leaves the folder as it was. Connections wait in the socket's queue until the server
// accepts them, after all start-up work.

#include <stdexcept>
#include <string>

namespace zelmo::core {

// The port cannot be bound; what() is the whole German message with the system's reason.
class PortUnavailable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class ListeningSocket {
  public:
    // Binds 127.0.0.1:port and listens; throws PortUnavailable.
    static ListeningSocket bind_loopback(int port);

    ListeningSocket(ListeningSocket&& other) noexcept;
    ListeningSocket& operator=(ListeningSocket&& other) noexcept;
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;
    ~ListeningSocket();

    int port() const { return port_; }
    // Hands the descriptor over (to the HTTP server); this object no longer owns it.
    int release();

  private:
    ListeningSocket(int fd, int port) : fd_(fd), port_(port) {}
    int fd_ = -1;
    int port_ = 0;
};

// "Port <port> auf 127.0.0.1 kann nicht belegt werden: <reason>", and for a port in use
// the question whether the program runs already.
std::string port_unavailable_message(int port, int error_number);

}  // namespace zelmo::core
