/*
 * Reads user accounts by handing fixed conditions and named parameters to find_records, so a name
 * or subject never becomes part of the condition text. Look-ups of a single user take the front of
 * the result, which is the oldest only because their conditions order by id.
 */
#include "app/core/accounts/account_queries.h"

#include <string_view>

#include "app/core/records/record_store.h"

namespace zelmo::core {

namespace {

constexpr std::string_view ACTIVE_USERS_NAMED =
    "username = :username AND is_active = :active ORDER BY id";
constexpr std::string_view USERS_NAMED = "username = :username";
constexpr std::string_view USERS_WITH_SUBJECT = "keycloak_sub = :sub ORDER BY id";
// The condition is true for every row; it is there so that the ordering has a condition to follow.
constexpr std::string_view ALL_USERS_BY_ID = "1 = 1 ORDER BY id";

std::optional<User> first(std::vector<User> users) {
    if (users.empty()) return std::nullopt;
    return std::move(users.front());
}

}  // namespace

std::optional<User> active_user_named(DbSession& session, const std::string& username) {
    return first(find_records<User>(session, ACTIVE_USERS_NAMED,
                                    {{"username", username}, {"active", true}}));
}

bool user_name_taken(DbSession& session, const std::string& username) {
    return !find_records<User>(session, USERS_NAMED, {{"username", username}}).empty();
}

std::optional<User> user_with_subject(DbSession& session, const std::string& subject) {
    return first(find_records<User>(session, USERS_WITH_SUBJECT, {{"sub", subject}}));
}

std::vector<User> all_users(DbSession& session) {
    return find_records<User>(session, ALL_USERS_BY_ID);
}

}  // namespace zelmo::core
