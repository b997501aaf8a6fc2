#include "app/sales/numbering/document_numbers.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <boost/multiprecision/cpp_int.hpp>

#include "app/core/records/record_store.h"
#include "app/core/records/sales_queries.h"

namespace zelmo::sales {
namespace {

int local_year() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_year + 1900;
}

// One lock per (owner, table) for SQLite, which has no advisory locks. The
// entries stay for the life of the process: at most four per owner.
std::shared_ptr<void> hold_process_number_lock(core::RecordId owner, std::string_view table) {
    static std::mutex map_mutex;
    static std::map<std::pair<core::RecordId, std::string>, std::shared_ptr<std::recursive_mutex>>
        locks;
    std::shared_ptr<std::recursive_mutex> lock;
    {
        std::lock_guard guard(map_mutex);
        auto& slot = locks[{owner, std::string(table)}];
        if (!slot) slot = std::make_shared<std::recursive_mutex>();
        lock = slot;
    }
    lock->lock();
    return std::shared_ptr<void>(lock.get(), [lock](void*) { lock->unlock(); });
}

}  // namespace

int number_lock_type_key(std::string_view table_name) {
    static const std::map<std::string_view, int> keys = {{"zavovez_quotes", 1},
                                                         {"zavovez_invoices", 2},
                                                         {"zavovez_delivery_notes", 3},
                                                         {"zavovez_work_orders", 4}};
    auto found = keys.find(table_name);
    return found == keys.end() ? 0 : found->second;
}

std::string next_number_from(const std::vector<std::string>& numbers,
                             std::string_view search_prefix) {
    using boost::multiprecision::cpp_int;
    cpp_int highest = 0;
    for (const std::string& number : numbers) {
        // LIKE ignores the case of ASCII letters on SQLite: only the exact prefix counts.
        if (!std::string_view(number).starts_with(search_prefix)) continue;
        const std::string_view rest = std::string_view(number).substr(search_prefix.size());
        if (rest.empty() ||
            !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        // Without its leading zeros: cpp_int reads a leading 0 as octal.
        const std::string_view digits =
            rest.substr(std::min(rest.find_first_not_of('0'), rest.size()));
        if (!digits.empty()) highest = std::max(highest, cpp_int(std::string(digits)));
    }
    std::string sequence = cpp_int(highest + 1).str();
    if (sequence.size() < 4) sequence.insert(0, 4 - sequence.size(), '0');
    return std::string(search_prefix) + sequence;
}

template <class R>
std::string next_number(core::DbSession& session, const core::User& user, std::string_view prefix) {
    const std::string_view table = core::record_table<R>().name;
    if (session.dialect() == core::Dialect::postgresql) {
        session.query_one("SELECT 1 FROM pg_advisory_xact_lock(:owner_key, :type_key)",
                          {static_cast<std::int64_t>(user.id & 0x7FFFFFFF),
                           static_cast<std::int64_t>(number_lock_type_key(table))});
    } else {
        // Open the transaction first: a writing session then holds the database's
        // write lock, so whoever waits here never holds what the holder needs.
        session.query_one("SELECT 1");
        session.hold_until_end(hold_process_number_lock(user.id, table));
    }
    const std::string search_prefix = fmt::format("{}-{}-", prefix, local_year());
    return next_number_from(core::document_numbers_with_prefix<R>(session, user.id, search_prefix),
                            search_prefix);
}

template std::string next_number<core::Quote>(core::DbSession&, const core::User&,
                                              std::string_view);
template std::string next_number<core::WorkOrder>(core::DbSession&, const core::User&,
                                                  std::string_view);
template std::string next_number<core::DeliveryNote>(core::DbSession&, const core::User&,
                                                     std::string_view);
template std::string next_number<core::Invoice>(core::DbSession&, const core::User&,
                                                std::string_view);

}  // namespace zelmo::sales
