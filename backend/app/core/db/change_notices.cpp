#include "app/core/db/change_notices.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "app/core/db/engine.h"
#include "app/core/platform/logging.h"

namespace zelmo::core {

namespace {

// A catch-up that takes longer than this (a listener stuck behind a lost connection)
// gives up and lets every cache drop what it keeps instead.
constexpr auto CATCH_UP_LIMIT = std::chrono::seconds(2);

struct Registry {
    std::mutex mutex;
    std::multimap<std::string, NoticeHandler, std::less<>> handlers;
    std::vector<std::function<void()>> drops;
    std::weak_ptr<ChangeListener::State> listener;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

void drop_everything() {
    std::vector<std::function<void()>> drops;
    {
        std::lock_guard lock(registry().mutex);
        drops = registry().drops;
    }
    for (const auto& drop : drops) drop();
}

void dispatch(std::string_view text) {
    const auto blank = text.find(' ');
    const std::string_view topic = text.substr(0, blank);
    const std::string_view subject =
        blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
    std::vector<NoticeHandler> handlers;
    {
        std::lock_guard lock(registry().mutex);
        auto [first, last] = registry().handlers.equal_range(topic);
        for (auto it = first; it != last; ++it) handlers.push_back(it->second);
    }
    for (const auto& handler : handlers) handler(subject);
}

}  // namespace

struct ChangeListener::State {
    std::string connect_string;
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    bool connected = false;
    bool tried = false;           // the first connection attempt is over
    std::uint64_t requested = 0;  // catch-ups asked for
    std::uint64_t completed = 0;  // the last one whose echo came back
    std::deque<std::string> outgoing;
    std::uint64_t queued = 0, sent = 0;  // broadcasts
    int wake_fd = -1;
    std::thread thread;

    void wake() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_fd, &one, sizeof one);
    }

    void run();
};

namespace {

// One statement with text parameters; false when it failed.
bool exec(PGconn* conn, const char* sql, std::initializer_list<std::string> params = {}) {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    PGresult* result = PQexecParams(conn, sql, static_cast<int>(values.size()), nullptr,
                                    values.data(), nullptr, nullptr, 0);
    const auto status = PQresultStatus(result);
    PQclear(result);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

}  // namespace

void ChangeListener::State::run() {
    pthread_setname_np(pthread_self(), "change-notices");
    PGconn* conn = nullptr;
    std::string sync_channel;
    bool told_failure = false;
    std::uint64_t asked = 0;  // the last echo asked for
    auto read_notices = [&](PGconn* c) {
        if (!PQconsumeInput(c)) return false;
        while (PGnotify* notice = PQnotifies(c)) {
            const std::string channel = notice->relname;
            const std::string text = notice->extra;
            PQfreemem(notice);
            if (channel == sync_channel) {
                const std::uint64_t echo = std::strtoull(text.c_str(), nullptr, 10);
                std::lock_guard lock(mutex);
                if (echo > completed) completed = echo;
                changed.notify_all();
            } else {
                dispatch(text);
            }
        }
        return true;
    };
    auto lost = [&] {
        if (conn) PQfinish(conn);
        conn = nullptr;
        {
            std::lock_guard lock(mutex);
            connected = false;
        }
        changed.notify_all();
        drop_everything();
    };
    while (true) {
        {
            std::lock_guard lock(mutex);
            if (stopping) break;
        }
        if (!conn) {
            conn = PQconnectdb(connect_string.c_str());
            const bool ok = PQstatus(conn) == CONNECTION_OK;
            if (ok) sync_channel = "zelmo_sync_" + std::to_string(PQbackendPID(conn));
            if (!ok || !exec(conn, ("LISTEN " + std::string(CHANGE_CHANNEL)).c_str()) ||
                !exec(conn, ("LISTEN " + sync_channel).c_str())) {
                if (!told_failure)
                    logger("zelmo.db")
                        ->warn("change notices: no listener connection: {}",
                               conn ? PQerrorMessage(conn) : "");
                told_failure = true;
                lost();
                {
                    std::lock_guard lock(mutex);
                    tried = true;
                }
                std::unique_lock lock(mutex);
                changed.wait_for(lock, std::chrono::seconds(1), [&] { return stopping; });
                continue;
            }
            told_failure = false;
            // Whatever was committed while no listener ran is unknown.
            drop_everything();
            {
                std::lock_guard lock(mutex);
                connected = true;
                tried = true;
            }
            changed.notify_all();
        }
        std::uint64_t ask = 0;
        std::vector<std::string> to_send;
        std::uint64_t send_upto = 0;
        {
            std::lock_guard lock(mutex);
            if (requested > asked) ask = requested;
            to_send.assign(outgoing.begin(), outgoing.end());
            outgoing.clear();
            send_upto = queued;
        }
        bool ok = true;
        for (const auto& text : to_send)
            ok = ok && exec(conn, "SELECT pg_notify($1, $2)", {std::string(CHANGE_CHANNEL), text});
        if (ok && !to_send.empty()) {
            std::lock_guard lock(mutex);
            sent = send_upto;
            changed.notify_all();
        }
        // The echo arrives after every notice committed before it.
        if (ok && ask > 0) {
            ok = exec(conn, "SELECT pg_notify($1, $2)", {sync_channel, std::to_string(ask)});
            asked = ask;
        }
        if (ok && !read_notices(conn)) ok = false;
        if (ok) {
            pollfd fds[2] = {{PQsocket(conn), POLLIN, 0}, {wake_fd, POLLIN, 0}};
            const int ready = ::poll(fds, 2, 1000);
            if (ready > 0 && (fds[1].revents & POLLIN)) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto got = ::read(wake_fd, &count, sizeof count);
            }
            ok = read_notices(conn);
        }
        if (!ok) {
            lost();  // the waiters see the lost connection and drop instead
            asked = 0;
        }
    }
    if (conn) PQfinish(conn);
}

ChangeListener::ChangeListener(std::string connect_string) : state_(std::make_shared<State>()) {
    state_->connect_string = std::move(connect_string);
    state_->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    state_->thread = std::thread([state = state_.get()] { state->run(); });
    {
        std::lock_guard lock(registry().mutex);
        registry().listener = state_;
    }
    // What the caches build from now on is followed by the notices.
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state_->tried; });
}

ChangeListener::~ChangeListener() {
    {
        std::lock_guard lock(registry().mutex);
        if (registry().listener.lock() == state_) registry().listener.reset();
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    state_->wake();
    state_->thread.join();
    ::close(state_->wake_fd);
}

void subscribe_change_notices(std::string topic, NoticeHandler handler) {
    std::lock_guard lock(registry().mutex);
    registry().handlers.emplace(std::move(topic), std::move(handler));
}

void subscribe_missed_notices(std::function<void()> drop) {
    std::lock_guard lock(registry().mutex);
    registry().drops.push_back(std::move(drop));
}

void notify_change(DbSession& session, std::string_view topic, std::string_view subject) {
    if (session.dialect() != Dialect::postgresql) return;
    session.query("SELECT 1 FROM pg_notify(:channel, :text)",
                  {std::string(CHANGE_CHANNEL), std::string(topic) + " " + std::string(subject)});
}

void catch_up_change_notices() {
    std::shared_ptr<ChangeListener::State> state;
    {
        std::lock_guard lock(registry().mutex);
        state = registry().listener.lock();
    }
    if (!state) return;
    bool caught_up = false;
    {
        std::unique_lock lock(state->mutex);
        if (state->connected) {
            const std::uint64_t target = ++state->requested;
            state->wake();
            state->changed.wait_for(lock, CATCH_UP_LIMIT, [&] {
                return state->completed >= target || state->stopping || !state->connected;
            });
            caught_up = state->completed >= target;
        }
    }
    if (!caught_up) drop_everything();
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
    s.changed.wait_for(lock, CATCH_UP_LIMIT,
                       [&] { return s.sent >= ticket || s.stopping || !s.connected; });
}

}  // namespace zelmo::core
