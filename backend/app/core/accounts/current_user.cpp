#include "app/core/accounts/current_user.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "app/core/accounts/account_queries.h"
#include "app/core/accounts/ended_sessions.h"
#include "app/core/accounts/request_services.h"
#include "app/core/crypto/digest.h"
#include "app/core/db/get_or_create.h"
#include "app/core/records/record_store.h"
#include "app/core/security/passwords.h"
#include "app/core/web/http_error.h"

namespace zelmo::core {

namespace {

// The session's user id: a whole number, or digits as text; anything else is none.
std::optional<RecordId> session_user_id(const Session& session) {
    const auto& data = session.data();
    auto it = data.find("user_id");
    if (it == data.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<RecordId>();
    if (it->is_string()) {
        const auto& text = it->get_ref<const std::string&>();
        if (text.empty() || text.size() > 18 ||
            text.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        RecordId id = 0;
        std::from_chars(text.data(), text.data() + text.size(), id);
        return id;
    }
    return std::nullopt;
}

// The session's user, unless its session id has been ended; a session without an id (a
// cookie made before sessions had ids) cannot be ended and counts as signed out.
std::optional<User> open_session_user(RequestContext& ctx) {
    const auto user_id = session_user_id(ctx.session);
    if (!user_id) return std::nullopt;
    const auto& data = ctx.session.data();
    auto it = data.find(SESSION_ID_KEY);
    if (it == data.end() || !it->is_string()) return std::nullopt;
    const auto& id = it->get_ref<const std::string&>();
    if (id.empty() || id.size() > 64) return std::nullopt;
    return user_of_open_session(core_services(ctx).db(), *user_id, id);
}

bool session_names_user(const Session& session) {
    const auto& data = session.data();
    auto it = data.find("user_id");
    return it != data.end() && !it->is_null() &&
           !(it->is_string() && it->get_ref<const std::string&>().empty());
}

}  // namespace

User desktop_local_user(DbSession& session, const std::string& username) {
    auto make = [&] {
        User fresh;
        fresh.username = username;
        fresh.password_hash = hash_password(hex_encode(random_bytes(24)));
        fresh.role = "admin";
        fresh.auth_provider = "desktop";
        fresh.full_name = std::string(LOCAL_USER_FULL_NAME);
        fresh.email = "";
        fresh.is_active = true;
        return fresh;
    };
    return get_or_create_committed<User>(
        session, [&](DbSession& in) { return active_user_named(in, username); }, make);
}

std::optional<User> session_user(RequestContext& ctx) {
    if (ctx.settings.desktop_mode) return current_user(ctx);
    return open_session_user(ctx);
}

const User& current_user(RequestContext& ctx) {
    auto& services = core_services(ctx);
    if (services.user) return *services.user;
    if (ctx.settings.desktop_mode) {
        services.user = desktop_local_user(services.db(), services.local_user_name());
        return *services.user;
    }
    if (!session_names_user(ctx.session)) throw HttpError(401, std::string(LOGIN_REQUIRED_MESSAGE));
    std::optional<User> user = open_session_user(ctx);
    if (!user) {
        // A removed or deactivated user's id, or an ended session, must not come back
        // with the next request.
        ctx.session.clear();
        throw HttpError(401, std::string(LOGIN_REQUIRED_MESSAGE));
    }
    services.user = std::move(user);
    return *services.user;
}

std::string safe_next_target(const std::optional<std::string>& target) {
    if (!target || target->empty()) return "/";
    const std::string& text = *target;
    if (text.front() != '/' || text.starts_with("//")) return "/";
    for (unsigned char c : text) {
        // Browsers drop tabs and line breaks from addresses, so "/\t/host" would turn
        // into "//host"; a backslash counts as a slash to them.
        if (c < 0x20 || c == 0x7F || c == '\\') return "/";
    }
    // Starting with a single "/", the text has neither a scheme nor an authority.
    return text;
}

}  // namespace zelmo::core
