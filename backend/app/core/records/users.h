#pragma once

#include "app/core/records/record_base.h"

namespace zelmo::core {

// Table zavovez_users: the account behind every request.
struct User {
    RecordId id = 0;
    std::string username{};
    std::string password_hash{};
    std::string full_name{};  // enciphered; reads as the username when unreadable
    std::string email{};      // enciphered
    std::optional<std::string> keycloak_sub{};
    std::string auth_provider = "local";  // "local", "desktop" or "keycloak"
    std::string role = "admin";
    bool is_active = true;
    std::optional<DateTime> created_at{};  // no value: the database's current time on insert
    bool operator==(const User&) const = default;
};

}  // namespace zelmo::core
