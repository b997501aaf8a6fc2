#include "app/sales/search/customer_search_index.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "app/core/db/database_gate.h"
#include "app/core/records/sales_queries.h"
#include "app/core/values/text/text_key.h"
#include "app/sales/search/search_queries.h"
#include "app/sales/search/search_values.h"

namespace zelmo::sales {

namespace {

// Between two values and between two customers: a match key never holds it (stored texts
// are cleaned of control characters), so no match runs across two values.
constexpr char VALUE_END = '\0';

// The keys of one owner's active customers, newest first: customer i's values, each
// followed by VALUE_END, lie in text[starts[i], starts[i + 1]).
struct CustomerKeys {
    std::vector<core::RecordId> ids;
    std::vector<std::size_t> starts;
    std::string text;
};

CustomerKeys read_customer_keys(core::DbSession& session, core::RecordId owner) {
    CustomerKeys keys;
    const std::vector<core::Customer> customers = active_customer_search_fields(session, owner);
    keys.ids.reserve(customers.size());
    keys.starts.reserve(customers.size() + 1);
    for (const auto& customer : customers) {
        keys.ids.push_back(customer.id);
        keys.starts.push_back(keys.text.size());
        for (const auto& value : customer_search_values(customer)) {
            keys.text += core::match_key(value.value_or(""));
            keys.text += VALUE_END;
        }
    }
    keys.starts.push_back(keys.text.size());
    return keys;
}

struct KeptKeys {
    std::uint64_t engine = 0;
    core::RecordId owner = 0;
    std::uint64_t commits = 0;
    std::shared_ptr<const CustomerKeys> keys;
};

// The kept keys, most recently used first. The lock is held for the list alone, never
// while keys are read or searched.
class KeptCustomerKeys {
  public:
    std::shared_ptr<const CustomerKeys> find(std::uint64_t engine, core::RecordId owner,
                                             std::uint64_t commits) {
        std::lock_guard lock(mutex_);
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (it->engine != engine || it->owner != owner) continue;
            if (it->commits != commits) return nullptr;
            kept_.splice(kept_.begin(), kept_, it);
            return kept_.front().keys;
        }
        return nullptr;
    }
    std::uint64_t generation() {
        std::lock_guard lock(mutex_);
        return generation_;
    }
    // Keys read under an older generation (a clear came between) are not kept.
    void keep(KeptKeys entry, std::uint64_t generation) {
        std::lock_guard lock(mutex_);
        if (generation != generation_) return;
        kept_.remove_if([&](const KeptKeys& old) {
            return old.engine == entry.engine && old.owner == entry.owner;
        });
        kept_.push_front(std::move(entry));
        while (kept_.size() > CUSTOMER_SEARCH_KEPT_OWNERS) kept_.pop_back();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        kept_.clear();
        ++generation_;
    }

  private:
    std::mutex mutex_;
    std::list<KeptKeys> kept_;
    std::uint64_t generation_ = 0;
};

KeptCustomerKeys& kept() {
    static KeptCustomerKeys instance;
    static const bool registered = [] {
        core::register_cache_clear([] { instance.clear(); });
        return true;
    }();
    (void)registered;
    return instance;
}

std::shared_ptr<const CustomerKeys> customer_keys(core::DbSession& session, core::RecordId owner) {
    // Taken before the rows are read, so the rows are at least as new as the count.
    const std::optional<std::uint64_t> commits = session.sqlite_commits_at_begin();
    const std::uint64_t engine = session.engine().serial();
    if (commits) {
        if (auto keys = kept().find(engine, owner, *commits)) return keys;
    }
    const std::uint64_t generation = kept().generation();
    auto keys = std::make_shared<const CustomerKeys>(read_customer_keys(session, owner));
    if (commits) kept().keep({engine, owner, *commits, keys}, generation);
    return keys;
}

}  // namespace

std::vector<core::RecordId> matching_customer_ids(core::DbSession& session, core::RecordId owner,
                                                  const std::string& query) {
    const std::string needle = core::match_key(query);
    std::vector<core::RecordId> found;
    // A key with the separator in it could only match across two values: look value by
    // value then.
    if (needle.find(VALUE_END) != std::string::npos) {
        for (const auto& customer : core::active_customers(session, owner))
            if (customer_matches(query, customer)) found.push_back(customer.id);
        return found;
    }
    const std::shared_ptr<const CustomerKeys> keys = customer_keys(session, owner);
    const std::string& text = keys->text;
    std::size_t from = 0;
    while (from < text.size()) {
        // glibc's memmem: far quicker than a first-character scan over megabytes of keys.
        const void* hit =
            memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
        if (hit == nullptr) break;
        const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        // The customer whose values hold the match; the search goes on after them.
        const auto next = std::upper_bound(keys->starts.begin(), keys->starts.end(), at);
        const auto index = static_cast<std::size_t>(next - keys->starts.begin()) - 1;
        found.push_back(keys->ids[index]);
        from = *next;
    }
    return found;
}

}  // namespace zelmo::sales
