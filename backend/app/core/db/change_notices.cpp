/*
 * Carries short text notices between processes over PostgreSQL's LISTEN and NOTIFY, with a
 * background thread that owns one libpq connection. A process-wide registry holds the handlers, a
 * weak reference to the current listener and the callbacks that free server slots. A broadcast
 * queues its text in the listener's state, wakes the thread and waits briefly for the send; the
 * same thread reads arriving notices and calls their handlers. Registry and state have separate
 * mutexes, and neither is held while handlers, slot callbacks or libpq calls run.
 */
#include "app/core/db/change_notices.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "app/core/db/change_notice_queries.h"
#include "app/core/db/statement_errors.h"
#include "app/core/platform/logging.h"

namespace zelmo::core {

namespace {

// A broadcast waits at most this long for the listener to send it.
constexpr auto SEND_LIMIT = std::chrono::seconds(2);

struct SlotGiver {
    std::weak_ptr<const void> owner;
    std::function<bool()> give;
};

// The mutex guards every field. std::less<> lets equal_range look up a string_view topic without
// building a string.
struct Registry {
    std::mutex mutex;
    std::multimap<std::string, NoticeHandler, std::less<>> handlers;
    std::weak_ptr<ChangeListener::State> listener;
    std::vector<SlotGiver> slot_givers;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

// "pdf quote 5 17" splits at the first blank into the topic "pdf" and the subject "quote 5 17"; a
// text without a blank is all topic, with an empty subject.
void dispatch(std::string_view text) {
    const auto blank = text.find(' ');
    const std::string_view topic = text.substr(0, blank);
    const std::string_view subject =
        blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
    // Copied so that handlers run without the registry's lock; one that subscribes another would
    // otherwise lock the same mutex twice.
    std::vector<NoticeHandler> handlers;
    {
        std::lock_guard lock(registry().mutex);
        auto [first, last] = registry().handlers.equal_range(topic);
        for (auto it = first; it != last; ++it) handlers.push_back(it->second);
    }
    for (const auto& handler : handlers) handler(subject);
}

// Asks the pools of the process for a slot; true when one was given back.
bool take_slot_from_pools() {
    std::vector<std::function<bool()>> givers;
    {
        std::lock_guard lock(registry().mutex);
        std::erase_if(registry().slot_givers,
                      [](const SlotGiver& giver) { return giver.owner.expired(); });
        for (const auto& giver : registry().slot_givers) givers.push_back(giver.give);
    }
    for (const auto& give : givers) {
        // Stops at the first pool that gave something back, so the later ones keep their idle
        // connections.
        if (give()) return true;
    }
    return false;
}

}  // namespace

// The mutex guards the flags, the queue and the two counters; conn and told_failure are touched by
// the listener thread alone and need no lock.
struct ChangeListener::State {
    std::string connect_string;
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    bool connected = false;
    bool tried = false;  // the first connection attempt is over
    std::deque<std::string> outgoing;
    // Each broadcast takes the next number of queued as its ticket. If 4, 5 and 6 wait together,
    // one pass sets sent to 6 and releases all three senders.
    std::uint64_t queued = 0, sent = 0;  // broadcasts
    int wake_fd = -1;
    std::thread thread;
    // The listener thread's own.
    PGconn* conn = nullptr;
    bool told_failure = false;

    // An eventfd keeps its count until it is read, so a wake that comes before the thread reaches
    // poll is not lost, and several merge into one.
    void wake() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_fd, &one, sizeof one);
    }

    void run();

  private:
    bool stopping_now();
    bool connect();
    void lose();
    bool send_outgoing();
    bool wait_and_read();
};

namespace {

// One statement with text parameters; false when it failed.
bool exec(PGconn* conn, std::string_view sql, std::initializer_list<std::string> params = {}) {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    PGresult* result = PQexecParams(conn, std::string(sql).c_str(), static_cast<int>(values.size()),
                                    nullptr, values.data(), nullptr, nullptr, 0);
    // LISTEN ends in COMMAND_OK and the SELECT of pg_notify in TUPLES_OK, so both count as
    // success.
    const auto status = PQresultStatus(result);
    PQclear(result);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// Hands every notice that arrived to its handlers; false when the connection is lost.
bool read_notices(PGconn* conn) {
    if (!PQconsumeInput(conn)) return false;
    while (PGnotify* notice = PQnotifies(conn)) {
        const std::string text = notice->extra;
        PQfreemem(notice);
        dispatch(text);
    }
    return true;
}

}  // namespace

void ChangeListener::State::run() {
    pthread_setname_np(pthread_self(), "change-notices");
    while (!stopping_now()) {
        if (!conn && !connect()) continue;
        if (!send_outgoing() || !wait_and_read()) lose();
    }
    if (conn) PQfinish(conn);
}

bool ChangeListener::State::stopping_now() {
    std::lock_guard lock(mutex);
    return stopping;
}

// A failed attempt is told once and tried again a second later; one refused for want of
// slots at once when a pool of the process gave one back (after a moment, so the pool's
// connection is closed on the server first).
bool ChangeListener::State::connect() {
    conn = PQconnectdb(connect_string.c_str());
    if (conn) log_server_notices(conn);
    if (PQstatus(conn) != CONNECTION_OK || !exec(conn, listen_sql(CHANGE_CHANNEL))) {
        // Copied before lose() frees the connection that holds the text.
        const std::string reason = conn ? PQerrorMessage(conn) : "";
        if (!told_failure)
            logger("zelmo.db")->warn("change notices: no listener connection: {}", reason);
        told_failure = true;
        lose();
        const bool slot_given = names_no_free_slot(reason) && take_slot_from_pools();
        std::unique_lock lock(mutex);
        tried = true;
        changed.wait_for(lock, slot_given ? std::chrono::milliseconds(50) : std::chrono::seconds(1),
                         [&] { return stopping; });
        return false;
    }
    told_failure = false;
    {
        // Set after LISTEN succeeded; until then broadcast_change returns without queueing.
        std::lock_guard lock(mutex);
        connected = true;
        tried = true;
    }
    changed.notify_all();
    return true;
}

void ChangeListener::State::lose() {
    if (conn) PQfinish(conn);
    conn = nullptr;
    {
        std::lock_guard lock(mutex);
        connected = false;
    }
    // Releases senders waiting in broadcast_change, whose condition also ends on a lost
    // connection.
    changed.notify_all();
}

// Sends the queued broadcasts and tells their senders.
bool ChangeListener::State::send_outgoing() {
    std::vector<std::string> to_send;
    std::uint64_t send_upto = 0;
    {
        std::lock_guard lock(mutex);
        to_send.assign(outgoing.begin(), outgoing.end());
        outgoing.clear();
        // Read under the same lock that empties the queue, so the number covers just the texts
        // taken; a broadcast queued during the sending gets a higher one and waits for the next
        // pass.
        send_upto = queued;
    }
    bool ok = true;
    for (const auto& text : to_send)
        ok = ok && exec(conn, NOTIFY_SQL, {std::string(CHANGE_CHANNEL), text});
    if (ok && !to_send.empty()) {
        std::lock_guard lock(mutex);
        sent = send_upto;
        changed.notify_all();
    }
    return ok;
}

// Waits at most a second for a notice or a broadcast to send, reading what arrived.
bool ChangeListener::State::wait_and_read() {
    // Sending may already have pulled notices into libpq's buffer, where poll cannot see them, so
    // they are read out before the wait.
    if (!read_notices(conn)) return false;
    pollfd fds[2] = {{PQsocket(conn), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, 1000);
    if (ready > 0 && (fds[1].revents & POLLIN)) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto got = ::read(wake_fd, &count, sizeof count);
    }
    return read_notices(conn);
}

ChangeListener::ChangeListener(std::string connect_string) : state_(std::make_shared<State>()) {
    state_->connect_string = std::move(connect_string);
    state_->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // The thread holds a bare pointer to the state, so the destructor must join it before letting
    // go of state_. The connection text and wake_fd are set before it starts.
    state_->thread = std::thread([state = state_.get()] { state->run(); });
    {
        std::lock_guard lock(registry().mutex);
        registry().listener = state_;
    }
    // Broadcasts from now on reach the other processes.
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state_->tried; });
}

ChangeListener::~ChangeListener() {
    {
        std::lock_guard lock(registry().mutex);
        // A later listener may have taken this place and then stays registered.
        if (registry().listener.lock() == state_) registry().listener.reset();
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    // The notify reaches waits on the condition, the wake a thread blocked in poll; the join is
    // prompt only with both.
    state_->wake();
    state_->thread.join();
    ::close(state_->wake_fd);
}

void add_listener_slot_giver(std::weak_ptr<const void> owner, std::function<bool()> give) {
    std::lock_guard lock(registry().mutex);
    registry().slot_givers.push_back({std::move(owner), std::move(give)});
}

void subscribe_change_notices(std::string topic, NoticeHandler handler) {
    std::lock_guard lock(registry().mutex);
    registry().handlers.emplace(std::move(topic), std::move(handler));
}

void broadcast_change(std::string_view topic, std::string_view subject) {
    std::shared_ptr<ChangeListener::State> state;
    {
        std::lock_guard lock(registry().mutex);
        state = registry().listener.lock();
    }
    if (!state) return;
    ChangeListener::State& s = *state;
    std::unique_lock lock(s.mutex);
    if (!s.connected) return;
    s.outgoing.push_back(std::string(topic) + " " + std::string(subject));
    const std::uint64_t ticket = ++s.queued;
    s.wake();
    // Waiting releases the mutex, which the listener needs to take the queue. After SEND_LIMIT the
    // call returns even if nothing was sent, and the caller is not told.
    s.changed.wait_for(lock, SEND_LIMIT,
                       [&] { return s.sent >= ticket || s.stopping || !s.connected; });
}

}  // namespace zelmo::core
