#include "app/sales/numbering/document_numbers.h"

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/multiprecision/cpp_int.hpp>

#include "app/core/records/record_store.h"
#include "app/core/values/time_text.h"
#include "app/sales/numbering/numbering_queries.h"

namespace zelmo::sales {
namespace {

int local_year() { return static_cast<int>(core::local_today().year()); }

// The rest after the prefix: all digits, or none when the number does not count.
std::optional<std::string_view> sequence_of(std::string_view number,
                                            std::string_view search_prefix) {
    // LIKE ignores the case of ASCII letters on SQLite: only the exact prefix counts.
    if (!number.starts_with(search_prefix)) return std::nullopt;
    const std::string_view rest = number.substr(search_prefix.size());
    if (rest.empty() ||
        !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return rest;
}

bool has_sequence(const std::vector<std::string>& numbers, std::string_view search_prefix) {
    return std::any_of(numbers.begin(), numbers.end(), [&](const std::string& number) {
        return sequence_of(number, search_prefix).has_value();
    });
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
    // The highest sequence by its digits without leading zeros: more digits, or as many
    // and larger text, is the larger number; only that one is read as a number.
    std::string_view highest;
    for (const std::string& number : numbers) {
        const auto rest = sequence_of(number, search_prefix);
        if (!rest) continue;
        const std::string_view digits =
            rest->substr(std::min(rest->find_first_not_of('0'), rest->size()));
        if (digits.size() > highest.size() || (digits.size() == highest.size() && digits > highest))
            highest = digits;
    }
    // Without its leading zeros: cpp_int reads a leading 0 as octal.
    const cpp_int value = highest.empty() ? cpp_int(0) : cpp_int(std::string(highest));
    std::string sequence = cpp_int(value + 1).str();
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
    // The largest numbers first: the first with a sequence of digits is the highest,
    // unless every one of them has another rest, then all of them are read.
    constexpr std::int64_t candidates = 64;
    auto numbers = document_numbers_with_prefix<R>(session, user.id, search_prefix, candidates);
    if (static_cast<std::int64_t>(numbers.size()) == candidates &&
        !has_sequence(numbers, search_prefix))
        numbers = document_numbers_with_prefix<R>(session, user.id, search_prefix);
    return next_number_from(numbers, search_prefix);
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
