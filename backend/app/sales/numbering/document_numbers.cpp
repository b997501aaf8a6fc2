#include "app/sales/numbering/document_numbers.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/multiprecision/cpp_int.hpp>

#include "app/core/records/record_store.h"
#include "app/sales/numbering/numbering_queries.h"

namespace zelmo::sales {
namespace {

int local_year() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_year + 1900;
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
        take_numbering_lock(session, static_cast<std::int64_t>(user.id & 0x7FFFFFFF),
                            static_cast<std::int64_t>(number_lock_type_key(table)));
    } else {
        // A writing session's transaction begins with BEGIN IMMEDIATE and holds the
        // database's write lock until it ends, so no other creation (of this process or
        // another) can draw a number meanwhile. A reading session could not keep that.
        if (session.intent() != core::Intent::write)
            throw std::logic_error("Document number drawn in a reading session");
        begin_session_transaction(session);
    }
    const std::string search_prefix = fmt::format("{}-{}-", prefix, local_year());
    return next_number_from(document_numbers_with_prefix<R>(session, user.id, search_prefix),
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
