#include "app/core/accounts/signin_guard.h"

#include <algorithm>
#include <exception>

#include "app/core/crypto/digest.h"
#include "app/core/platform/logging.h"
#include "app/core/values/text/utf8.h"

namespace zelmo::core {

namespace {

constexpr std::size_t MAX_ADDRESS_LENGTH = 64;

bool is_trusted(std::string_view address, const std::vector<std::string>& trusted_proxies) {
    return std::find(trusted_proxies.begin(), trusted_proxies.end(), address) !=
           trusted_proxies.end();
}

// Whole seconds, rounded up, at least one: what Retry-After says.
std::chrono::seconds seconds_until(AttemptLimiter::Clock::time_point until,
                                   AttemptLimiter::Clock::time_point now) {
    auto left = std::chrono::ceil<std::chrono::seconds>(until - now);
    return std::max(left, std::chrono::seconds(1));
}

AttemptRule rule_of(int limit, const Settings& settings) {
    return {.limit = limit,
            .window = std::chrono::seconds(settings.login_attempt_window_seconds),
            .first_wait = std::chrono::seconds(settings.login_wait_seconds),
            .max_wait = std::chrono::seconds(
                std::max(settings.login_wait_max_seconds, settings.login_wait_seconds))};
}

}  // namespace

std::string client_address(const Request& request,
                           const std::vector<std::string>& trusted_proxies) {
    std::string address = request.remote_address;
    if (trusted_proxies.empty() || !is_trusted(address, trusted_proxies)) return address;
    // Each proxy appends the address it received from, so the nearest hop is the last
    // item; the first one that is not a trusted proxy is the client.
    std::vector<std::string> hops;
    for (const auto& [name, value] : request.headers) {
        if (ascii_lower(name) != "x-forwarded-for") continue;
        for (std::string_view rest = value; !rest.empty();) {
            auto comma = rest.find(',');
            hops.emplace_back(trim_ascii(rest.substr(0, comma)));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
    for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
        if (hop->empty()) break;
        address = hop->substr(0, MAX_ADDRESS_LENGTH);
        if (!is_trusted(address, trusted_proxies)) break;
    }
    return address;
}

std::string hashed_user_name(std::string_view name) { return sha256_hex(name).substr(0, 12); }

// ---- attempt limits -------------------------------------------------------

AttemptLimiter::AttemptLimiter(AttemptRule name_rule, AttemptRule address_rule,
                               std::size_t capacity, std::function<Clock::time_point()> now)
    : capacity_(std::max<std::size_t>(capacity, 1)), now_(std::move(now)) {
    names_.rule = name_rule;
    addresses_.rule = address_rule;
}

AttemptLimiter::Attempt::Attempt(Attempt&& other) noexcept
    : limiter_(std::exchange(other.limiter_, nullptr)),
      name_(std::move(other.name_)),
      address_(std::move(other.address_)) {}

AttemptLimiter::Attempt::~Attempt() {
    if (limiter_ != nullptr) limiter_->finish(name_, address_, 0);
}

void AttemptLimiter::Attempt::failed() {
    if (limiter_ != nullptr) std::exchange(limiter_, nullptr)->finish(name_, address_, 1);
}

void AttemptLimiter::Attempt::succeeded() {
    if (limiter_ != nullptr) std::exchange(limiter_, nullptr)->finish(name_, address_, 2);
}

void AttemptLimiter::forget_if_quiet(Table& table, Entry& entry, Clock::time_point now) {
    const auto quiet_since = std::max(entry.last_failure, entry.blocked_until);
    if (entry.failures > 0 && now - quiet_since >= table.rule.window) {
        entry.failures = 0;
        entry.blocked_until = {};
    }
}

AttemptLimiter::Entry& AttemptLimiter::touch(Table& table, const std::string& key,
                                             Clock::time_point now) {
    if (auto it = table.entries.find(key); it != table.entries.end()) {
        table.order.splice(table.order.end(), table.order, it->second.order);
        forget_if_quiet(table, it->second, now);
        return it->second;
    }
    if (table.entries.size() >= capacity_) {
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
    auto it = table.entries.find(key);
    if (it == table.entries.end()) return std::nullopt;
    Entry& entry = it->second;
    forget_if_quiet(table, entry, now);
    const std::string rule = &table == &names_ ? "name" : "address";
    if (now < entry.blocked_until) {
        Refusal refused{seconds_until(entry.blocked_until, now), rule, entry.failures,
                        !entry.refusal_told};
        entry.refusal_told = true;
        return refused;
    }
    // Checks still running would take the count past the limit: one at a time then.
    if (entry.pending > 0 && entry.failures + entry.pending >= table.rule.limit) {
        return Refusal{std::max(table.rule.first_wait, std::chrono::seconds(1)), rule,
                       entry.failures, false};
    }
    return std::nullopt;
}

std::variant<AttemptLimiter::Attempt, AttemptLimiter::Refusal> AttemptLimiter::begin(
    const std::optional<std::string>& name, const std::string& address) {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    std::optional<std::string> name_key;
    if (name) name_key = sha256_hex(*name);  // bounded key size whatever is posted
    if (name_key) {
        if (auto refused = refusal(names_, *name_key, now)) return *refused;
    }
    if (auto refused = refusal(addresses_, address, now)) return *refused;
    if (name_key) ++touch(names_, *name_key, now).pending;
    ++touch(addresses_, address, now).pending;
    return Attempt(this, name_key, address);
}

void AttemptLimiter::finish(const std::optional<std::string>& name_key, const std::string& address,
                            int verdict) {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    auto settle = [&](Table& table, const std::string& key) {
        Entry& entry = touch(table, key, now);
        if (entry.pending > 0) --entry.pending;
        if (verdict == 1) {
            ++entry.failures;
            entry.last_failure = now;
            if (entry.failures >= table.rule.limit) {
                const int doublings = std::min(entry.failures - table.rule.limit, 20);
                const auto wait = std::min<std::chrono::seconds>(
                    table.rule.max_wait, table.rule.first_wait * (1 << doublings));
                entry.blocked_until = now + wait;
                entry.refusal_told = false;
            }
        } else if (verdict == 2 && &table == &names_) {
            entry.failures = 0;
            entry.blocked_until = {};
        }
        if (entry.failures == 0 && entry.pending == 0) {
            table.order.erase(entry.order);
            table.entries.erase(key);
        }
    };
    if (name_key) settle(names_, *name_key);
    settle(addresses_, address);
}

std::size_t AttemptLimiter::size() const {
    std::lock_guard lock(mutex_);
    return names_.entries.size() + addresses_.entries.size();
}

// ---- password checks ------------------------------------------------------

struct PasswordCheckPool::Task {
    enum class State { queued, running, done };
    std::function<void()> job;
    State state = State::queued;
    std::exception_ptr error;
    std::condition_variable finished;
};

PasswordCheckPool::PasswordCheckPool(std::size_t threads, std::size_t max_waiting,
                                     std::chrono::milliseconds max_wait)
    : max_waiting_(max_waiting), max_wait_(max_wait) {
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i)
        workers_.emplace_back([this] { work(); });
}

PasswordCheckPool::~PasswordCheckPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_) worker.join();
}

std::size_t PasswordCheckPool::default_threads() {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(cores / 2, 1, 2);
}

bool PasswordCheckPool::run_job(std::function<void()> job,
                                std::chrono::steady_clock::time_point since) {
    const auto now = std::chrono::steady_clock::now();
    const auto deadline =
        (since == std::chrono::steady_clock::time_point{} ? now : since) + max_wait_;
    auto task = std::make_shared<Task>();
    task->job = std::move(job);
    std::unique_lock lock(mutex_);
    if (stopping_ || queue_.size() >= max_waiting_ || now >= deadline) return false;
    queue_.push_back(task);
    wake_.notify_one();
    const bool started = task->finished.wait_until(
        lock, deadline, [&] { return task->state != Task::State::queued; });
    if (!started) {
        queue_.erase(std::find(queue_.begin(), queue_.end(), task));
        return false;
    }
    task->finished.wait(lock, [&] { return task->state == Task::State::done; });
    if (task->error) std::rethrow_exception(task->error);
    return true;
}

void PasswordCheckPool::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, nothing left
        auto task = queue_.front();
        queue_.pop_front();
        task->state = Task::State::running;
        task->finished.notify_all();
        lock.unlock();
        try {
            task->job();
        } catch (...) {
            task->error = std::current_exception();
        }
        lock.lock();
        task->state = Task::State::done;
        task->finished.notify_all();
    }
}

// ---- the guard ------------------------------------------------------------

SignInGuard::SignInGuard(const Settings& settings)
    : limiter(rule_of(settings.login_name_attempt_limit, settings),
              rule_of(settings.login_address_attempt_limit, settings)),
      checks(PasswordCheckPool::default_threads(), 2 * PasswordCheckPool::default_threads(),
             std::chrono::seconds(3)),
      trusted_proxies(settings.trusted_proxies) {}

void SignInGuard::log_refusal(const AttemptLimiter::Refusal& refusal,
                              const std::optional<std::string>& name,
                              const std::string& address) const {
    if (!refusal.first_of_burst) return;
    logger("zelmo.auth")
        ->warn(
            "Sign-in attempts refused by the {} rule: user {}, address {}, {} failures, "
            "next check in {} s",
            refusal.rule, name ? hashed_user_name(*name) : std::string("-"),
            address.empty() ? std::string("-") : address, refusal.failures,
            refusal.retry_after.count());
}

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
