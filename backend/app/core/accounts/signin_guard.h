#pragma once

// The sign-in limits per name and address are rows of `zavovez_signin_attempts` (unlogged on
// PostgreSQL), no cache, on both dialects, so several processes allow together what one
// allows; user names are stored as keyed digests under the data key; rows past their window are
// dropped now and then.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "app/core/platform/settings.h"
#include "app/core/web/request.h"

namespace zelmo::core {

inline constexpr std::string_view TOO_MANY_SIGN_INS_MESSAGE =
    "Zu viele Anmeldeversuche. Bitte später erneut versuchen.";

// The client of a request: the connection's peer, or, when the peer is one of the trusted
// proxies, the nearest address in X-Forwarded-For that is not a trusted proxy itself.
std::string client_address(const Request& request, const std::vector<std::string>& trusted_proxies);

// One rule of the attempt limits: `limit` failures of a key, each within `window` of the
// one before, make the next check wait `first_wait`, and every further failure doubles the
// wait up to `max_wait`. A key is forgotten a whole window after its last wait has ended.
struct AttemptRule {
    int limit = 5;
    std::chrono::seconds window{900};
    std::chrono::seconds first_wait{1};
    std::chrono::seconds max_wait{900};
};

// The counts of one key of a rule.
struct AttemptCounts {
    int failures = 0;
    int pending = 0;
    std::chrono::steady_clock::time_point last_failure{};
    std::chrono::steady_clock::time_point blocked_until{};
    bool refusal_told = false;
};

class Engine;

// Failed sign-ins per user name (or per known browser of that name) and per client
// address. With an engine (`begin` given it, as the web edition always does) the counts
// are rows of the database, on SQLite as on PostgreSQL: every process counts the same
// attempts, a restart keeps them, and no flood of other names pushes a name's count out;
// each step is a short transaction of its own, never open during a password check, and a
// row goes once its window has passed. A user name is stored only as its keyed digest
// (signin_name_key). Without an engine the counts are kept in memory and bounded: past
// `capacity` keys per rule the least recently used go first; one lock, held for map
// operations only. A check in progress counts, so parallel attempts cannot get past the
// limit together; one whose process never came back stops counting after two minutes.
class AttemptLimiter {
  public:
    using Clock = std::chrono::steady_clock;

    // `now`, when given, is the clock of every count, in memory and in the database (tests);
    // otherwise memory reads the steady clock, PostgreSQL its own clock (shared by every
    // process) and SQLite the system clock.
    AttemptLimiter(AttemptRule name_rule, AttemptRule address_rule, std::size_t capacity = 10000,
                   std::function<Clock::time_point()> now = {});

    struct Refusal {
        std::chrono::seconds retry_after{1};
        std::string rule;  // "name" or "address"
        int failures = 0;
        bool first_of_burst = false;  // the first refusal since the wait began
    };

    // An admitted attempt. Say failed() or succeeded(); otherwise (no verdict, e.g. the
    // checks were busy) it counts for nothing.
    class Attempt {
      public:
        Attempt(Attempt&& other) noexcept;
        Attempt& operator=(Attempt&&) = delete;
        ~Attempt();
        void failed();
        void succeeded();  // clears the name's count

      private:
        friend class AttemptLimiter;
        Attempt(AttemptLimiter* limiter, std::optional<std::string> name, std::string address,
                Engine* shared)
            : limiter_(limiter),
              name_(std::move(name)),
              address_(std::move(address)),
              shared_(shared) {}
        AttemptLimiter* limiter_;
        std::optional<std::string> name_;
        std::string address_;
        Engine* shared_;
    };

    // Admits an attempt for the name (none: the address rule alone) from the address, or
    // says how long to wait. With `device` (a browser that signed in with this name before)
    // the device's own count takes the place of the name's, so failures of strangers under
    // that name never refuse it. With an engine the counts are the database's.
    std::variant<Attempt, Refusal> begin(const std::optional<std::string>& name,
                                         const std::string& address,
                                         const std::optional<std::string>& device = std::nullopt,
                                         Engine* shared = nullptr);

    std::size_t size() const;

  private:
    struct Entry : AttemptCounts {
        std::list<std::string>::iterator order;
    };
    struct Table {
        AttemptRule rule;
        std::unordered_map<std::string, Entry> entries;
        std::list<std::string> order;  // least recently used first
    };

    std::optional<Refusal> refusal(Table& table, const std::string& key, Clock::time_point now);
    Entry& touch(Table& table, const std::string& key, Clock::time_point now);
    void finish(const std::optional<std::string>& name, const std::string& address, int verdict,
                Engine* shared);
    std::variant<Attempt, Refusal> begin_shared(const std::optional<std::string>& name_key,
                                                const std::string& address, Engine& engine);
    void finish_shared(const std::optional<std::string>& name_key, const std::string& address,
                       int verdict, Engine& engine);
    std::optional<double> given_seconds() const;
    void drop_expired_rows(Engine& engine, double now_seconds);

    std::size_t capacity_;
    std::function<Clock::time_point()> now_;
    bool clock_given_ = false;
    double rows_dropped_at_ = 0;  // under mutex_
    mutable std::mutex mutex_;
    Table names_;
    Table addresses_;
};

// The key of a user name in the sign-in counts: the keyed digest under the data key (as a
// customer's name key), so the stored rows name nobody to whoever reads them without the
// key. Throws std::logic_error when no data key is installed.
std::string signin_name_key(std::string_view name);

// Start-up, once the counts' table exists: rows of names stored as unkeyed digests by an
// older version are dropped (counts are short-lived; a name starts afresh), once.
void drop_unkeyed_signin_counts(Engine& engine);

// A few threads of their own for password hashing and checking (PBKDF2, ~55 ms of a
// core), so a flood of sign-ins never takes the threads that serve pages. A caller waits
// for its job; when `max_waiting` jobs wait already, or its job has not started within
// `max_wait` of the request's arrival, it gets no value and should answer 429. Jobs of
// known browsers (`Lane::known`) go before every waiting job of the other lane and have
// a waiting line of the same length of their own, so a flood of unknown names never
// makes them wait for more than the checks already running.
class PasswordCheckPool {
  public:
    PasswordCheckPool(std::size_t threads, std::size_t max_waiting,
                      std::chrono::milliseconds max_wait);
    ~PasswordCheckPool();
    PasswordCheckPool(const PasswordCheckPool&) = delete;
    PasswordCheckPool& operator=(const PasswordCheckPool&) = delete;

    // Runs the job on a pool thread and returns its result; an exception of the job is
    // thrown here. The wait counts from `since` (when the request arrived) when it is set.
    enum class Lane { unknown, known };
    template <typename T>
    std::optional<T> run(const std::function<T()>& job,
                         std::chrono::steady_clock::time_point since = {},
                         Lane lane = Lane::unknown) {
        std::optional<T> result;
        if (!run_job([&] { result = job(); }, since, lane)) return std::nullopt;
        return result;
    }

    std::size_t threads() const { return workers_.size(); }
    // The jobs of the lane that wait for a thread.
    std::size_t waiting(Lane lane);
    // Whether a job of the lane would be refused at once, its waiting line being full.
    bool full(Lane lane);

    // At most two checks at a time, or half the cores when that is fewer.
    static std::size_t default_threads();

  private:
    struct Task;
    bool run_job(std::function<void()> job, std::chrono::steady_clock::time_point since, Lane lane);
    void work();
    std::deque<std::shared_ptr<Task>>& queue_of(Lane lane) {
        return lane == Lane::known ? known_queue_ : queue_;
    }

    std::size_t max_waiting_;
    std::chrono::milliseconds max_wait_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Task>> known_queue_;
    std::deque<std::shared_ptr<Task>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// The handler threads of the password sign-in's path (the server's own pool for it): one
// for each check that runs or waits in either lane of the guard's checks, and two more
// that answer refusals at once. With fewer, sign-ins that wait for a check hold every
// handler, and a known browser's sign-in queues behind the flood before it reaches its lane.
std::size_t sign_in_handler_threads();

// What the sign-in routes share for the life of the process: the attempt limits and the
// password checks (the counts themselves are the database's).
struct SignInGuard {
    // `secret` keys the user names in the log (HMAC); empty: SECRET_KEY.
    explicit SignInGuard(const Settings& settings, std::string secret = {});
    AttemptLimiter limiter;
    PasswordCheckPool checks;
    std::vector<std::string> trusted_proxies;

    std::string secret;

    // One log line per refused burst: user name as its HMAC, address, failures.
    void log_refusal(const AttemptLimiter::Refusal& refusal, const std::optional<std::string>& name,
                     const std::string& address) const;
    // Refusals because the checks were busy, told at most every ten seconds with their count.
    void log_busy(const std::string& address);

  private:
    std::mutex busy_mutex_;
    std::chrono::steady_clock::time_point busy_told_{};
    std::size_t busy_untold_ = 0;
};

// What the log shows of a user name: the first 16 hex digits of its HMAC-SHA-256 under the
// server's secret, which no word list reverses without the secret.
std::string hashed_user_name(std::string_view secret, std::string_view name);

}  // namespace zelmo::core
