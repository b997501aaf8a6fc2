#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zelmo::core {

class DbSession;

// Several processes may serve one PostgreSQL database; what one of them keeps in memory
// must follow what any of them commits. Changes announce themselves as notices on one
// channel (NOTIFY, delivered when the changing transaction commits, in commit order), and
// a listener connection of each process hands them to the caches that subscribed to
// their topic. Before a cache trusts an entry it calls catch_up(): a round trip through
// the listener after which every notice committed before the call has been handled.
//
// A notice's text is its topic, a blank and its subject ("parameters 5"); the text holds
// no colon, so it passes the placeholder rewriting inside trigger bodies unchanged.

inline constexpr std::string_view CHANGE_CHANNEL = "zelmo_changes";

// Called with the subject of every notice of the topic.
using NoticeHandler = std::function<void(std::string_view subject)>;

// Process-wide. Subscribe before the listener starts; handlers run on the listener's
// thread and must only take short locks.
void subscribe_change_notices(std::string topic, NoticeHandler handler);
// Called when notices may have been missed (the listener lost its connection, or a
// catch-up did not finish in time): every subscriber drops what it keeps.
void subscribe_missed_notices(std::function<void()> drop_everything);

// Adds the notice to the transaction of the session (PostgreSQL; nothing on SQLite, where
// one process serves the file).
void notify_change(DbSession& session, std::string_view topic, std::string_view subject);

// Returns once every notice committed before the call has been handled; at once when no
// listener runs (SQLite, or a process without one).
void catch_up_change_notices();

// The listener connection of this process; while it lives, notices are heard.
class ChangeListener {
  public:
    // libpq connection text of the database. Returns once the first connection is made
    // (or has failed: the caches are then dropped on every catch-up until it is made).
    explicit ChangeListener(std::string connect_string);
    ~ChangeListener();
    ChangeListener(const ChangeListener&) = delete;
    ChangeListener& operator=(const ChangeListener&) = delete;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// A notice at once through this process's listener; nothing when none runs.
void broadcast_change(std::string_view topic, std::string_view subject);

}  // namespace zelmo::core
