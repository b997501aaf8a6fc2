#pragma once

#include <optional>
#include <string>

#include "core/unique_fd.h"

namespace zelmo::shell {

// One running instance per user and display session: an abstract UNIX socket named after
// the application identifier, the user id and the display (single_instance_key). It works with and
// without D-Bus, and the kernel drops the name with the last descriptor, so no stale lock.
class SingleInstanceGuard {
  public:
    // Takes the key. When another instance holds it, hands over to that one (which then
    // focuses its window) and answers nothing.
    static std::optional<SingleInstanceGuard> acquire(const std::string& application_id);

    // Readable when a second start has handed over.
    int fd() const { return listener_.get(); }
    // Accepts the waiting hand-overs; answers how many there were.
    int accept_handovers();

  private:
    explicit SingleInstanceGuard(UniqueFd listener) : listener_(std::move(listener)) {}
    UniqueFd listener_;
};

}  // namespace zelmo::shell
