/*
 * Limits how often a sign-in may be tried for a name and from an address, and how many password
 * checks run at once. AttemptLimiter::begin either refuses or counts the attempt as pending and
 * hands out an Attempt, which settles the counts once, by a verdict or on destruction. The counts
 * live in memory under mutex_ or, when an Engine is given, in database rows shared by processes;
 * both ways decide through refusal_of and settle. PasswordCheckPool runs jobs from two bounded
 * queues on its own threads, and SignInGuard sets up limiter and pool from the settings and thins
 * out the log lines about refusals.
 */
#include "app/core/accounts/signin_guard.h"

#include <algorithm>
#include <exception>

#include "app/core/accounts/signin_attempt_queries.h"
#include "app/core/crypto/digest.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/db/engine.h"
#include "app/core/db/upkeep_marks.h"
#include "app/core/platform/logging.h"
#include "app/core/values/text/utf8.h"

namespace zelmo::core {

namespace {

// A forwarded address is header text of any length and becomes a count key, so it is cut to this
// size.
constexpr std::size_t MAX_ADDRESS_LENGTH = 64;

// Compares whole strings, so a proxy must be listed in the same spelling as the request's address.
bool is_trusted(std::string_view address, const std::vector<std::string>& trusted_proxies) {
    return std::find(trusted_proxies.begin(), trusted_proxies.end(), address) !=
           trusted_proxies.end();
}

// Whole seconds, rounded up, at least one: what Retry-After says.
std::chrono::seconds seconds_until(AttemptLimiter::Clock::time_point until,
                                   AttemptLimiter::Clock::time_point now) {
    // Rounding down would send the client back too early: 1.2 seconds left must become 2, not 1.
    auto left = std::chrono::ceil<std::chrono::seconds>(until - now);
    return std::max(left, std::chrono::seconds(1));
}

// Both rules share window and waits and differ only in their limit. The cap is raised to the first
// wait if it is set lower: a first wait of 30 and a cap of 10 give 30 for both.
AttemptRule rule_of(int limit, const Settings& settings) {
    return {.limit = limit,
            .window = std::chrono::seconds(settings.login_attempt_window_seconds),
            .first_wait = std::chrono::seconds(settings.login_wait_seconds),
            .max_wait = std::chrono::seconds(
                std::max(settings.login_wait_max_seconds, settings.login_wait_seconds))};
}

}  // namespace

// Walks the forwarded hops from the nearest back to the first untrusted one. With P and Q trusted,
// a connection from P and the header "X, C, Q" skip Q and return C; X is ignored because the
// client could have written it. If all hops are trusted, the farthest one is returned.
std::string client_address(const Request& request,
                           const std::vector<std::string>& trusted_proxies) {
    std::string address = request.remote_address;
    // A sender that is no trusted proxy can put anything in the header, so its connection address
    // counts and the header is not read.
    if (trusted_proxies.empty() || !is_trusted(address, trusted_proxies)) return address;
    // Each proxy appends the address it received from, so the nearest hop is the last
    // item; the first one that is not a trusted proxy is the client.
    std::vector<std::string> hops;
    // The header may occur several times; its items are put in one list in the order received.
    for (const auto& [name, value] : request.headers) {
        if (ascii_lower(name) != "x-forwarded-for") continue;
        for (std::string_view rest = value; !rest.empty();) {
            auto comma = rest.find(',');
            hops.emplace_back(trim_ascii(rest.substr(0, comma)));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
    for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
        // An empty item, as in "C,,Q", ends the walk, and the trusted address reached so far is
        // kept.
        if (hop->empty()) break;
        address = hop->substr(0, MAX_ADDRESS_LENGTH);
        if (!is_trusted(address, trusted_proxies)) break;
    }
    return address;
}

// The log can link lines about one user without showing the name. 16 hex digits are 64 bits of the
// HMAC, and without the secret a guessed name cannot be checked against them.
std::string hashed_user_name(std::string_view secret, std::string_view name) {
    return hex_encode(hmac_sha256(secret, name)).substr(0, 16);
}

// ---- attempt limits -------------------------------------------------------

namespace {

using Clock = AttemptLimiter::Clock;
using Refusal = AttemptLimiter::Refusal;

// A refused or finished attempt whose check never came back (a process that ended in
// the middle) stops counting as in progress after this long.
constexpr double PENDING_FORGOTTEN_SECONDS = 120.0;
// How often a process drops the rows whose window has passed (seconds of its clock).
constexpr double EXPIRED_ROWS_EVERY_SECONDS = 60.0;
// The upkeep mark of the name rows' keys: 1 once they are keyed digests.
constexpr std::string_view NAME_KEYS_MARK = "signin_name_keys";
// Sets a known browser's keys apart from name digests. drop_unkeyed_signin_counts keeps rows by
// this prefix, and stored rows are found by it, so a change would cut them off from their counts.
constexpr std::string_view DEVICE_KEY_PREFIX = "device ";

enum Verdict { no_verdict = 0, failed_verdict = 1, succeeded_verdict = 2 };

// The window runs from the last failure or the end of the block, whichever is later: with a window
// of 900, a failure at 1000 and a block until 1060, the failures go at 1960. Pending checks are
// left alone.
void forget_if_quiet(const AttemptRule& rule, AttemptCounts& entry, Clock::time_point now) {
    const auto quiet_since = std::max(entry.last_failure, entry.blocked_until);
    if (entry.failures > 0 && now - quiet_since >= rule.window) {
        entry.failures = 0;
        entry.blocked_until = {};
    }
}

// Changes the entry as well as judging it: old failures are forgotten and refusal_told is set, so
// a caller working on a copy must store it even after a refusal.
std::optional<Refusal> refusal_of(const AttemptRule& rule, AttemptCounts& entry,
                                  Clock::time_point now, const std::string& rule_name) {
    forget_if_quiet(rule, entry, now);
    if (now < entry.blocked_until) {
        // Takes the flag before the next line sets it, so only the first refusal of a block
        // carries first_of_burst.
        Refusal refused{seconds_until(entry.blocked_until, now), rule_name, entry.failures,
                        !entry.refusal_told};
        entry.refusal_told = true;
        return refused;
    }
    // Checks still running would take the count past the limit: one at a time then.
    if (entry.pending > 0 && entry.failures + entry.pending >= rule.limit) {
        // With a limit of 5, 3 failures and 2 pending checks refuse a third. With none pending,
        // one attempt passes even at the limit once its block has ended, so a user can still get
        // in.
        return Refusal{std::max(rule.first_wait, std::chrono::seconds(1)), rule_name,
                       entry.failures, false};
    }
    return std::nullopt;
}

void settle(const AttemptRule& rule, AttemptCounts& entry, Clock::time_point now, int verdict,
            bool success_clears) {
    // The pending count may already be gone, because touch evicted the entry or SharedCounts::lock
    // forgot an old check; it must not go below zero.
    if (entry.pending > 0) --entry.pending;
    if (verdict == failed_verdict) {
        ++entry.failures;
        entry.last_failure = now;
        if (entry.failures >= rule.limit) {
            // With a limit of 5, a first wait of 30 s and a cap of 900 s, the fifth failure blocks
            // for 30 s, the sixth for 60 s and the tenth for 900 s instead of 960 s. Stopping at
            // 20 doublings keeps the shift within an int.
            const int doublings = std::min(entry.failures - rule.limit, 20);
            const auto wait =
                std::min<std::chrono::seconds>(rule.max_wait, rule.first_wait * (1 << doublings));
            entry.blocked_until = now + wait;
            // The new block may be logged once again.
            entry.refusal_told = false;
        }
    } else if (verdict == succeeded_verdict && success_clears) {
        // Only name keys are cleared by a success. The address keeps its failures, or one working
        // account would wipe out those made there against other names.
        entry.failures = 0;
        entry.blocked_until = {};
    }
}

// Times in the table are seconds since the epoch of the database's clock, shared by every
// process; 0 is "never".
Clock::time_point time_of(double seconds) {
    // The time_point only carries a number of seconds, so it may be compared with times from the
    // same source, not with a reading of some other clock.
    if (seconds <= 0) return {};
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}
double seconds_of(Clock::time_point time) {
    if (time == Clock::time_point{}) return 0;
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

double system_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The rows of one attempt, locked in one order (the name's first), so two attempts never
// wait for each other in a circle. SQLite's writing transaction holds the whole file.
struct SharedRow {
    std::string rule;
    std::string key;
    AttemptCounts counts;
    double pending_since = 0;
};

// One write transaction for one step of an attempt. The time is read once in the constructor, so
// both rows are judged by the same instant.
class SharedCounts {
  public:
    // `given`: the limiter's own clock, when it has one.
    SharedCounts(Engine& engine, std::optional<double> given) : db_(engine.session(Intent::write)) {
        if (given) {
            now_seconds_ = *given;
        } else if (engine.dialect() == Dialect::postgresql) {
            // Read before any row is locked. After a wait for a lock, this time can lie before one
            // just stored by the other transaction; the difference is then negative and counts as
            // not quiet.
            now_seconds_ = database_clock_seconds(db_);
        } else {
            now_seconds_ = system_seconds();
        }
        now_ = time_of(now_seconds_);
    }
    Clock::time_point now() const { return now_; }

    SharedRow lock(const std::string& rule, const std::string& key) {
        const auto stored = lock_attempt_counts(db_, rule, key);
        SharedRow out{rule, key, {}, 0};
        // A row that could not be read counts as fresh, so it does not refuse the attempt.
        if (!stored) return out;
        out.counts.failures = stored->failures;
        out.counts.pending = stored->pending;
        out.pending_since = stored->pending_since;
        out.counts.last_failure = time_of(stored->last_failure);
        out.counts.blocked_until = time_of(stored->blocked_until);
        out.counts.refusal_told = stored->refusal_told;
        // The row holds one start time, renewed by each new attempt, so the 120 seconds run from
        // the latest start: pending since 1000 still counts at 1120 and is dropped at 1121.
        if (out.counts.pending > 0 && now_seconds_ - out.pending_since > PENDING_FORGOTTEN_SECONDS)
            out.counts.pending = 0;
        return out;
    }

    void write(const SharedRow& row) {
        const AttemptCounts& c = row.counts;
        // A missing row reads as zeros, so an empty one is deleted rather than stored. This also
        // removes the row that lock has just made for a refused attempt.
        if (c.failures == 0 && c.pending == 0) {
            drop_attempt_counts(db_, row.rule, row.key);
            return;
        }
        store_attempt_counts(db_, row.rule, row.key,
                             {.failures = c.failures,
                              .pending = c.pending,
                              .pending_since = row.pending_since,
                              .last_failure = seconds_of(c.last_failure),
                              .blocked_until = seconds_of(c.blocked_until),
                              .refusal_told = c.refusal_told});
    }

    void commit() { db_.commit(); }
    double now_seconds() const { return now_seconds_; }

  private:
    DbSession db_;
    double now_seconds_ = 0;
    Clock::time_point now_{};
};

}  // namespace

std::string signin_name_key(std::string_view name) {
    // The leading text separates this use from other digests of the same name; changing it would
    // orphan the stored name rows.
    return data_key_digest("sign-in name\x1f" + std::string(name));
}

void drop_unkeyed_signin_counts(Engine& engine) {
    DbSession session = engine.session(Intent::write);
    // Mark and deletion share a transaction, so a run that breaks off is repeated as a whole and a
    // finished one is not. Affected names start again at zero.
    if (upkeep_mark(session, NAME_KEYS_MARK) == 1) return;
    drop_attempt_counts_not_prefixed(session, "name", std::string(DEVICE_KEY_PREFIX));
    set_upkeep_mark(session, NAME_KEYS_MARK, 1);
    session.commit();
}

// The capacity is at least one because touch takes the front of the order list when the table is
// full, and that list must not be empty. Whether a clock was given is noted before `now` is moved
// away.
AttemptLimiter::AttemptLimiter(AttemptRule name_rule, AttemptRule address_rule,
                               std::size_t capacity, std::function<Clock::time_point()> now)
    : capacity_(std::max<std::size_t>(capacity, 1)), clock_given_(static_cast<bool>(now)) {
    now_ = clock_given_ ? std::move(now) : std::function<Clock::time_point()>(Clock::now);
    names_.rule = name_rule;
    addresses_.rule = address_rule;
}

// No value lets SharedCounts take the database's or the system's clock; a given clock governs the
// shared rows too.
std::optional<double> AttemptLimiter::given_seconds() const {
    if (!clock_given_) return std::nullopt;
    return seconds_of(now_());
}

// Clearing the source's limiter leaves one owner of the pending count, so it is not given back
// twice.
AttemptLimiter::Attempt::Attempt(Attempt&& other) noexcept
    : limiter_(std::exchange(other.limiter_, nullptr)),
      name_(std::move(other.name_)),
      address_(std::move(other.address_)),
      shared_(other.shared_) {}

// An attempt left without a verdict, for instance through an exception, gives back its pending
// count and adds no failure.
AttemptLimiter::Attempt::~Attempt() {
    if (limiter_ != nullptr) limiter_->finish(name_, address_, no_verdict, shared_);
}

void AttemptLimiter::Attempt::failed() {
    // The limiter is cleared before finish runs, so a second verdict or the destructor finds
    // nothing to do.
    if (limiter_ != nullptr)
        std::exchange(limiter_, nullptr)->finish(name_, address_, failed_verdict, shared_);
}

void AttemptLimiter::Attempt::succeeded() {
    if (limiter_ != nullptr)
        std::exchange(limiter_, nullptr)->finish(name_, address_, succeeded_verdict, shared_);
}

// Returns the key's entry, made if needed, and moves it to the end of the order, so the front is
// the one untouched for longest. The caller holds mutex_.
AttemptLimiter::Entry& AttemptLimiter::touch(Table& table, const std::string& key,
                                             Clock::time_point now) {
    if (auto it = table.entries.find(key); it != table.entries.end()) {
        // splice moves the list node without invalidating its iterator, so the entry's stored
        // position stays right.
        table.order.splice(table.order.end(), table.order, it->second.order);
        forget_if_quiet(table.rule, it->second, now);
        return it->second;
    }
    if (table.entries.size() >= capacity_) {
        // The map entry goes first because its key is read from the list node that pop_front
        // destroys.
        table.entries.erase(table.order.front());
        table.order.pop_front();
    }
    table.order.push_back(key);
    Entry& entry = table.entries[key];
    entry.order = std::prev(table.order.end());
    return entry;
}

std::optional<AttemptLimiter::Refusal> AttemptLimiter::refusal(Table& table, const std::string& key,
                                                               Clock::time_point now) {
    // Looks up without touch: an unknown key gets no entry, and a refusal does not renew a key's
    // place in the order.
    auto it = table.entries.find(key);
    if (it == table.entries.end()) return std::nullopt;
    return refusal_of(table.rule, it->second, now, &table == &names_ ? "name" : "address");
}

std::variant<AttemptLimiter::Attempt, AttemptLimiter::Refusal> AttemptLimiter::begin(
    const std::optional<std::string>& name, const std::string& address,
    const std::optional<std::string>& device, Engine* shared) {
    std::optional<std::string> name_key;
    // A known browser counts under its own key; a name's key has a bounded size whatever
    // is posted, and a stored one names nobody without the data key.
    if (name) {
        // With a device, the posted name has no part in the key, so failures by strangers on that
        // name do not block this browser.
        name_key = device              ? std::string(DEVICE_KEY_PREFIX) + *device
                   : shared != nullptr ? signin_name_key(*name)
                                       : sha256_hex(*name);
    }
    // Must leave before mutex_ is taken: begin_shared reaches drop_expired_rows, which locks it
    // itself.
    if (shared != nullptr) return begin_shared(name_key, address, *shared);
    std::lock_guard lock(mutex_);
    const auto now = now_();
    if (name_key) {
        if (auto refused = refusal(names_, *name_key, now)) return *refused;
    }
    // Both keys are checked before either is counted, so a refusal by the address leaves no
    // pending check on the name.
    if (auto refused = refusal(addresses_, address, now)) return *refused;
    if (name_key) ++touch(names_, *name_key, now).pending;
    ++touch(addresses_, address, now).pending;
    return Attempt(this, name_key, address, nullptr);
}

std::variant<AttemptLimiter::Attempt, AttemptLimiter::Refusal> AttemptLimiter::begin_shared(
    const std::optional<std::string>& name_key, const std::string& address, Engine& engine) {
    SharedCounts counts(engine, given_seconds());
    std::optional<SharedRow> name_row;
    if (name_key) name_row = counts.lock("name", *name_key);
    SharedRow address_row = counts.lock("address", address);
    std::optional<Refusal> refused;
    // The address is judged only if the name passed; otherwise its refusal_told could be used up
    // by a refusal that is reported under the name rule.
    if (name_row) refused = refusal_of(names_.rule, name_row->counts, counts.now(), "name");
    if (!refused)
        refused = refusal_of(addresses_.rule, address_row.counts, counts.now(), "address");
    if (!refused) {
        for (SharedRow* row : {name_row ? &*name_row : nullptr, &address_row}) {
            if (row == nullptr) continue;
            ++row->counts.pending;
            row->pending_since = counts.now_seconds();
        }
    }
    // Written after a refusal too, to keep refusal_told and any forgotten counts.
    if (name_row) counts.write(*name_row);
    counts.write(address_row);
    counts.commit();
    // Comes after the commit because the sweep opens a write transaction of its own, which on
    // SQLite cannot run beside this one.
    drop_expired_rows(engine, counts.now_seconds());
    if (refused) return *refused;
    return Attempt(this, name_key, address, &engine);
}

// Rows quiet for a whole window (and with no check running that is not forgotten) would
// be forgotten at their next attempt anyway: they go, now and then, in a transaction of
// their own, so a flood of names leaves no rows behind.
void AttemptLimiter::drop_expired_rows(Engine& engine, double now_seconds) {
    {
        // The lock covers only the time mark, not the database work. The mark is set before the
        // sweep, so a failing one is tried again after 60 seconds, not at each attempt. A clock
        // that has gone back leads to a sweep at once.
        std::lock_guard lock(mutex_);
        if (rows_dropped_at_ != 0 && now_seconds >= rows_dropped_at_ &&
            now_seconds - rows_dropped_at_ < EXPIRED_ROWS_EVERY_SECONDS)
            return;
        rows_dropped_at_ = now_seconds;
    }
    try {
        DbSession db = engine.session(Intent::write);
        for (const auto& [rule, window] : {std::pair{"name", names_.rule.window},
                                           std::pair{"address", addresses_.rule.window}}) {
            // At 10000 with a window of 900, rows need their last failure and block end before
            // 9100.
            const double quiet_before = now_seconds - static_cast<double>(window.count());
            drop_quiet_attempt_counts(db, rule, quiet_before,
                                      now_seconds - PENDING_FORGOTTEN_SECONDS);
        }
        db.commit();
    } catch (const std::exception& error) {
        logger("zelmo.auth")->warn("Expired sign-in counts not dropped: {}", error.what());
    }
}

void AttemptLimiter::finish(const std::optional<std::string>& name_key, const std::string& address,
                            int verdict, Engine* shared) {
    if (shared != nullptr) {
        // Finish also runs from the destructor, where an escaping exception would end the program.
        // If storing fails, the pending count stays until it is forgotten after 120 seconds.
        try {
            finish_shared(name_key, address, verdict, *shared);
        } catch (const std::exception& error) {
            logger("zelmo.auth")->warn("Sign-in count not stored: {}", error.what());
        }
        return;
    }
    std::lock_guard lock(mutex_);
    const auto now = now_();
    auto settle_key = [&](Table& table, const std::string& key) {
        // The entry may have been evicted since begin, so it is made again if needed and a failure
        // still counts.
        Entry& entry = touch(table, key, now);
        settle(table.rule, entry, now, verdict, &table == &names_);
        if (entry.failures == 0 && entry.pending == 0) {
            // The list node goes first: the iterator to it lives in the entry that the next line
            // destroys.
            table.order.erase(entry.order);
            table.entries.erase(key);
        }
    };
    if (name_key) settle_key(names_, *name_key);
    settle_key(addresses_, address);
}

void AttemptLimiter::finish_shared(const std::optional<std::string>& name_key,
                                   const std::string& address, int verdict, Engine& engine) {
    // The rows are read afresh under lock, since other attempts may have changed them while the
    // password was checked.
    SharedCounts counts(engine, given_seconds());
    if (name_key) {
        SharedRow row = counts.lock("name", *name_key);
        // The in-memory way forgets old failures inside touch; SharedCounts::lock does not, so it
        // happens here before the verdict is added.
        forget_if_quiet(names_.rule, row.counts, counts.now());
        settle(names_.rule, row.counts, counts.now(), verdict, true);
        counts.write(row);
    }
    SharedRow row = counts.lock("address", address);
    forget_if_quiet(addresses_.rule, row.counts, counts.now());
    settle(addresses_.rule, row.counts, counts.now(), verdict, false);
    counts.write(row);
    counts.commit();
}

// Counts the entries held in memory; shared rows are not included.
std::size_t AttemptLimiter::size() const {
    std::lock_guard lock(mutex_);
    return names_.entries.size() + addresses_.entries.size();
}

// ---- password checks ------------------------------------------------------

struct PasswordCheckPool::Task {
    // The state changes only under the pool's mutex. The worker writes `error` before it sets
    // `done` there, so a caller that has seen `done` may read it.
    enum class State { queued, running, done };
    std::function<void()> job;
    State state = State::queued;
    std::exception_ptr error;
    std::condition_variable finished;
};

PasswordCheckPool::PasswordCheckPool(std::size_t threads, std::size_t max_waiting,
                                     std::chrono::milliseconds max_wait)
    : max_waiting_(max_waiting), max_wait_(max_wait) {
    // Threads start in the body, once the members they use are initialised; a count of zero still
    // gives one.
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i)
        workers_.emplace_back([this] { work(); });
}

PasswordCheckPool::~PasswordCheckPool() {
    {
        // Setting the flag under the lock keeps a worker from missing it between its check and its
        // sleep. Workers empty both queues before they leave, so join waits for those jobs too.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_) worker.join();
}

std::size_t PasswordCheckPool::default_threads() {
    // hardware_concurrency may return 0 for unknown. One core gives one thread; four or more give
    // two.
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(cores / 2, 1, 2);
}

// Blocks the caller until the job is done. False means the job was not run; an exception from the
// job is thrown again here.
bool PasswordCheckPool::run_job(std::function<void()> job,
                                std::chrono::steady_clock::time_point since, Lane lane) {
    const auto now = std::chrono::steady_clock::now();
    // `since` lets time already spent count against the wait: begun 2 s ago with a maximum of 3 s,
    // only 1 s is left.
    const auto deadline =
        (since == std::chrono::steady_clock::time_point{} ? now : since) + max_wait_;
    auto task = std::make_shared<Task>();
    task->job = std::move(job);
    auto& queue = queue_of(lane);
    std::unique_lock lock(mutex_);
    if (stopping_ || queue.size() >= max_waiting_ || now >= deadline) return false;
    queue.push_back(task);
    wake_.notify_one();
    const bool started = task->finished.wait_until(
        lock, deadline, [&] { return task->state != Task::State::queued; });
    if (!started) {
        // The state is still queued under the lock, so no worker has taken the task and find must
        // succeed. Left in place, the job would run after its caller had gone.
        queue.erase(std::find(queue.begin(), queue.end(), task));
        return false;
    }
    // The deadline limits only the wait for a start; a running job is awaited to its end, so what
    // it refers to in the caller stays alive.
    task->finished.wait(lock, [&] { return task->state == Task::State::done; });
    if (task->error) std::rethrow_exception(task->error);
    return true;
}

std::size_t PasswordCheckPool::waiting(Lane lane) {
    std::lock_guard lock(mutex_);
    return queue_of(lane).size();
}

bool PasswordCheckPool::full(Lane lane) {
    std::lock_guard lock(mutex_);
    return stopping_ || queue_of(lane).size() >= max_waiting_;
}

void PasswordCheckPool::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [&] { return stopping_ || !known_queue_.empty() || !queue_.empty(); });
        // The known lane goes first whenever it holds a task; the other is served only while it is
        // empty.
        auto& queue = known_queue_.empty() ? queue_ : known_queue_;
        if (queue.empty()) return;  // stopping, nothing left
        auto task = queue.front();
        queue.pop_front();
        task->state = Task::State::running;
        task->finished.notify_all();
        // The job runs without the lock, so callers can queue and other workers can start
        // meanwhile.
        lock.unlock();
        try {
            task->job();
        } catch (...) {
            // An exception leaving a thread would end the program, so it is kept for run_job to
            // throw.
            task->error = std::current_exception();
        }
        lock.lock();
        task->state = Task::State::done;
        task->finished.notify_all();
    }
}

// ---- the guard ------------------------------------------------------------

namespace {

// Checks that may wait in each lane of the guard's pool.
std::size_t checks_waiting() { return 2 * PasswordCheckPool::default_threads(); }

}  // namespace

// Callers block in run_job, so each running or waiting check holds a handler thread. With two pool
// threads, that is 2 running, 4 waiting in each of two lanes and 2 spare, 12 in all; the spare
// ones can still answer a refusal when both lanes are full.
std::size_t sign_in_handler_threads() {
    return PasswordCheckPool::default_threads() + 2 * checks_waiting() + 2;
}

SignInGuard::SignInGuard(const Settings& settings, std::string secret_text)
    : limiter(rule_of(settings.login_name_attempt_limit, settings),
              rule_of(settings.login_address_attempt_limit, settings)),
      checks(PasswordCheckPool::default_threads(), checks_waiting(), std::chrono::seconds(3)),
      trusted_proxies(settings.trusted_proxies),
      secret(secret_text.empty() ? settings.secret_key : std::move(secret_text)) {}

void SignInGuard::log_refusal(const AttemptLimiter::Refusal& refusal,
                              const std::optional<std::string>& name,
                              const std::string& address) const {
    // A block that goes on refusing writes one line, not one for each request.
    if (!refusal.first_of_burst) return;
    logger("zelmo.auth")
        ->warn(
            "Sign-in attempts refused by the {} rule: user {}, address {}, {} failures, "
            "next check in {} s",
            refusal.rule, name ? hashed_user_name(secret, *name) : std::string("-"),
            address.empty() ? std::string("-") : address, refusal.failures,
            refusal.retry_after.count());
}

// Writes at most one line in ten seconds and carries the untold refusals over: refusals at 0, 3, 8
// and 12 s give a line with 1 at 0 s and one with 3 at 12 s.
void SignInGuard::log_busy(const std::string& address) {
    std::lock_guard lock(busy_mutex_);
    ++busy_untold_;
    const auto now = std::chrono::steady_clock::now();
    if (busy_told_ != std::chrono::steady_clock::time_point{} &&
        now - busy_told_ < std::chrono::seconds(10)) {
        return;
    }
    logger("zelmo.auth")
        ->warn("Sign-in attempts refused, password checks busy: {} refused, last address {}",
               busy_untold_, address.empty() ? std::string("-") : address);
    busy_told_ = now;
    busy_untold_ = 0;
}

}  // namespace zelmo::core
