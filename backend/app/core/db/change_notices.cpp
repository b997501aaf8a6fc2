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

#include "app/core/platform/logging.h"

namespace zelmo::core {

namespace {

// A broadcast waits at most this long for the listener to send it.
constexpr auto SEND_LIMIT = std::chrono::seconds(2);

struct Registry {
    std::mutex mutex;
    std::multimap<std::string, NoticeHandler, std::less<>> handlers;
    std::weak_ptr<ChangeListener::State> listener;
};

Registry& registry() {
    static Registry instance;
    return instance;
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
    bool tried = false;  // the first connection attempt is over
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
    bool told_failure = false;
    auto read_notices = [&](PGconn* c) {
        if (!PQconsumeInput(c)) return false;
        while (PGnotify* notice = PQnotifies(c)) {
            const std::string text = notice->extra;
            PQfreemem(notice);
            dispatch(text);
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
    };
    while (true) {
        {
            std::lock_guard lock(mutex);
            if (stopping) break;
        }
        if (!conn) {
            conn = PQconnectdb(connect_string.c_str());
            const bool ok = PQstatus(conn) == CONNECTION_OK;
            if (!ok || !exec(conn, ("LISTEN " + std::string(CHANGE_CHANNEL)).c_str())) {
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
            {
                std::lock_guard lock(mutex);
                connected = true;
                tried = true;
            }
            changed.notify_all();
        }
        std::vector<std::string> to_send;
        std::uint64_t send_upto = 0;
        {
            std::lock_guard lock(mutex);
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
        if (!ok) lost();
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
    // Broadcasts from now on reach the other processes.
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
    s.changed.wait_for(lock, SEND_LIMIT,
                       [&] { return s.sent >= ticket || s.stopping || !s.connected; });
}

}  // namespace zelmo::core
