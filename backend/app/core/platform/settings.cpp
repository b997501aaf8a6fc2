#include "app/core/platform/settings.h"

#include <charconv>
#include <cstdlib>

#include "app/core/values/text/utf8.h"

namespace zelmo::core {

namespace {

std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// A comma-separated list: each entry trimmed, empty entries dropped, order kept.
std::vector<std::string> comma_list(std::string_view text) {
    std::vector<std::string> items;
    for (std::string_view rest = text; !rest.empty();) {
        auto comma = rest.find(',');
        auto item = strip_whitespace(rest.substr(0, comma));
        if (!item.empty()) items.emplace_back(item);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return items;
}

// A whole number of at least 1; anything else stops the start.
int positive_setting(const Environment& environment, std::string_view name, int fallback) {
    auto raw = environment.get(name);
    if (!raw) return fallback;
    auto text = strip_whitespace(*raw);
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1) {
        throw SettingsError(std::string(name) + " must be a whole number of at least 1: '" + *raw +
                            "'");
    }
    return value;
}

}  // namespace

Settings read_settings(const Environment& environment) {
    auto get = [&](std::string_view name, std::string_view fallback = {}) {
        return environment.get(name).value_or(std::string(fallback));
    };
    auto first_not_empty = [&](std::initializer_list<std::string_view> names) {
        for (auto name : names) {
            auto value = environment.get(name);
            if (value && !value->empty()) return *value;
        }
        return std::string();
    };

    Settings s;
    s.desktop_mode = ascii_lower(strip_whitespace(get("ZELMO_MODE"))) == "desktop";
    s.data_dir = get("ZELMO_DATA_DIR");
    s.desktop_user = get("ZELMO_DESKTOP_USER", "desktop");
    s.version = get("ZELMO_VERSION");
    s.env = ascii_lower(strip_whitespace(get("ENV", "development")));
    s.is_production = s.env == "production" || s.desktop_mode;

    s.data_encryption_key = get("DATA_ENCRYPTION_KEY");
    s.secret_key = get("SECRET_KEY");

    s.database_url = environment.get("DATABASE_URL");
    s.db_schema = get("DB_SCHEMA");
    s.db_create_schema = get("DB_CREATE_SCHEMA", "0");
    s.db_admin_database_url = first_not_empty(
        {"DB_ADMIN_DATABASE_URL", "DATABASE_ADMIN_URL", "SUPABASE_ADMIN_DATABASE_URL"});
    s.db_app_role = environment.get("DB_APP_ROLE");

    s.session_cookie_name = get("SESSION_COOKIE_NAME", "zavovez_session");
    s.session_https_only =
        ascii_lower(strip_whitespace(get("SESSION_HTTPS_ONLY", "false"))) == "true";

    s.allow_bootstrap_admin =
        !s.desktop_mode &&
        ascii_lower(strip_whitespace(
            get("ALLOW_BOOTSTRAP_ADMIN", s.is_production ? "false" : "true"))) == "true";
    s.bootstrap_admin_username = get("BOOTSTRAP_ADMIN_USERNAME", "admin");
    s.bootstrap_admin_password = get("BOOTSTRAP_ADMIN_PASSWORD");

    s.app_base_url = without_trailing_slashes(
        get("APP_BASE_URL", s.desktop_mode ? "http://127.0.0.1:8004" : "http://localhost:8004"));

    s.public_base_url =
        without_trailing_slashes(std::string(strip_whitespace(get("PUBLIC_BASE_URL"))));
    const std::string hosts = get("ALLOWED_NOTIFICATION_WEBHOOK_HOSTS");
    for (std::string_view rest = hosts; !rest.empty();) {
        auto comma = rest.find(',');
        auto host = ascii_lower(strip_whitespace(rest.substr(0, comma)));
        if (!host.empty()) s.allowed_notification_webhook_hosts.insert(host);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }

    s.keycloak_issuer = get("KEYCLOAK_ISSUER");
    s.keycloak_client_id = get("KEYCLOAK_CLIENT_ID", "zelmo-auftrag");
    s.keycloak_client_secret = get("KEYCLOAK_CLIENT_SECRET");
    s.keycloak_redirect_uri = get("KEYCLOAK_REDIRECT_URI", s.public_base_url + "/auth/callback");
    s.keycloak_enabled = !s.desktop_mode && !s.keycloak_client_secret.empty();

    s.email_host = get("EMAIL_HOST");
    if (auto port = environment.get("EMAIL_PORT")) {
        auto text = strip_whitespace(*port);
        int value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
            throw SettingsError("EMAIL_PORT must be an integer: '" + *port + "'");
        }
        s.email_port = value;
    }
    s.email_host_user = get("EMAIL_HOST_USER");
    s.email_host_password = get("EMAIL_HOST_PASSWORD");
    s.default_from_email = get("DEFAULT_FROM_EMAIL");
    s.customer_notification_email =
        first_not_empty({"CUSTOMER_NOTIFICATION_EMAIL", "FEEDBACK_TO_EMAIL", "EMAIL_HOST_USER"});
    s.customer_notification_webhook = get("CUSTOMER_NOTIFICATION_WEBHOOK");

    s.logout_redirect_prefixes = comma_list(get("LOGOUT_REDIRECT_PREFIXES"));
    s.partner_logout_urls = comma_list(get("PARTNER_LOGOUT_URLS"));
    s.hub_logout_client_id = std::string(strip_whitespace(get("HUB_LOGOUT_CLIENT_ID")));
    s.hub_logout_return_url = std::string(strip_whitespace(get("HUB_LOGOUT_RETURN_URL")));
    s.account_session_origins = comma_list(get("ACCOUNT_SESSION_ORIGINS"));
    s.account_page_url = std::string(strip_whitespace(get("ACCOUNT_PAGE_URL")));
    s.extra_ca_file = std::string(strip_whitespace(get("ZELMO_EXTRA_CA_FILE")));

    s.login_name_attempt_limit =
        positive_setting(environment, "LOGIN_NAME_ATTEMPT_LIMIT", s.login_name_attempt_limit);
    s.login_address_attempt_limit =
        positive_setting(environment, "LOGIN_ADDRESS_ATTEMPT_LIMIT", s.login_address_attempt_limit);
    s.login_attempt_window_seconds = positive_setting(environment, "LOGIN_ATTEMPT_WINDOW_SECONDS",
                                                      s.login_attempt_window_seconds);
    s.login_wait_seconds =
        positive_setting(environment, "LOGIN_WAIT_SECONDS", s.login_wait_seconds);
    s.login_wait_max_seconds =
        positive_setting(environment, "LOGIN_WAIT_MAX_SECONDS", s.login_wait_max_seconds);
    s.trusted_proxies = comma_list(get("TRUSTED_PROXIES"));
    return s;
}

void check_start_refusals(const Settings& settings) {
    if (settings.is_production && !settings.desktop_mode && settings.allow_bootstrap_admin) {
        throw SettingsError("ALLOW_BOOTSTRAP_ADMIN must be false in production");
    }
}

}  // namespace zelmo::core
