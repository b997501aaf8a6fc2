#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zelmo::core {

// Several processes may serve one PostgreSQL database. What a process keeps in memory
// stays right by what each request reads anyway (keys, change numbers); a drop that one
// process asks of all (a PDF refresh) is a notice on one channel (NOTIFY), and a listener
// connection of each process hands it to the subscribers of its topic. Nothing a request
// answers waits for a notice.
//
// A notice's text is its topic, a blank and its subject ("pdf quote 5 17").

inline constexpr std::string_view CHANGE_CHANNEL = "zelmo_changes";

// Called with the subject of every notice of the topic.
using NoticeHandler = std::function<void(std::string_view subject)>;

// Process-wide. Subscribe before the listener starts; handlers run on the listener's
// thread and must only take short locks.
void subscribe_change_notices(std::string topic, NoticeHandler handler);

// The listener connection of this process; while it lives, notices are heard.
class ChangeListener {
  public:
    // libpq connection text of the database. Returns once the first connection is made
    // (or has failed: it is tried again every second). Refused for want of server slots,
    // it takes the slots of the idle pooled connections of the process (see
    // add_listener_slot_giver) and tries again at once, so it is back within a moment of
    // the pools' load ending, not only once their idle connections time out.
    explicit ChangeListener(std::string connect_string);
    ~ChangeListener();
    ChangeListener(const ChangeListener&) = delete;
    ChangeListener& operator=(const ChangeListener&) = delete;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// What frees a server slot for the listener when the server refuses it for want of slots:
// closes the idle connections of a pool of the process; true when there were any. Held as long as
// `owner` lives (an engine registers itself when it is made).
void add_listener_slot_giver(std::weak_ptr<const void> owner, std::function<bool()> give);

// A notice at once through this process's listener; nothing when none runs.
void broadcast_change(std::string_view topic, std::string_view subject);

}  // namespace zelmo::core
