/*
 * Turns the environment into one Settings value at start and stops with a SettingsError when a
 * checked value makes no sense. read_settings runs one reader per topic, and their order matters:
 * later readers use the edition, the production flag and the public address that earlier ones
 * stored. The chosen time zone is kept as a name, which install_business_time_zone resolves again
 * when it puts the zone into force. check_start_refusals then judges combinations of settings that
 * are each valid alone.
 */
#include "app/core/platform/settings.h"

#include <charconv>
#include <cstdlib>

#include "app/core/values/text/utf8.h"
#include "app/core/values/time_zone.h"

namespace zelmo::core {

namespace {

// Lets paths be appended with their own leading slash without doubling it. Text made of slashes
// only becomes empty.
std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// A comma-separated list: each entry trimmed, empty entries dropped, order kept.
std::vector<std::string> comma_list(std::string_view text) {
    std::vector<std::string> items;
    for (std::string_view rest = text; !rest.empty();) {
        auto comma = rest.find(',');
        // Without a further comma find gives npos, and substr then takes the whole rest. "a, ,b"
        // yields "a" and "b".
        auto item = strip_whitespace(rest.substr(0, comma));
        if (!item.empty()) items.emplace_back(item);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return items;
}

// A whole number of at least 1; anything else stops the start.
int positive_setting(const Environment& environment, std::string_view name, int fallback) {
    auto raw = environment.get(name);
    // Only an unset name takes the fallback; one that is set but empty is refused below.
    if (!raw) return fallback;
    auto text = strip_whitespace(*raw);
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that does not fit, so the end must be checked too:
    // "5x" parses as 5 but leaves the "x". "+5", "0" and numbers too large for an int are refused
    // as well.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1) {
        throw SettingsError(std::string(name) + " must be a whole number of at least 1: '" + *raw +
                            "'");
    }
    return value;
}

std::string text_of(const Environment& environment, std::string_view name,
                    std::string_view fallback = {}) {
    // The fallback stands in for an unset name only; a name set to empty text stays empty.
    return environment.get(name).value_or(std::string(fallback));
}

std::string stripped_of(const Environment& environment, std::string_view name) {
    return std::string(strip_whitespace(text_of(environment, name)));
}

bool true_of(const Environment& environment, std::string_view name, std::string_view fallback) {
    // Only the word "true" switches a setting on, in any case and with blanks around it; "1" and
    // "yes" count as off.
    return ascii_lower(strip_whitespace(text_of(environment, name, fallback))) == "true";
}

// The first of the names that is set and not empty, else "".
std::string first_not_empty(const Environment& environment,
                            std::initializer_list<std::string_view> names) {
    // The order of the names is their precedence, and an empty value does not block the names
    // after it.
    for (auto name : names) {
        auto value = environment.get(name);
        if (value && !value->empty()) return *value;
    }
    return std::string();
}

// The edition, the data folder and the keys.
void read_run_settings(const Environment& environment, Settings& s) {
    // An unset ZELMO_MODE gives false here, while is_desktop_mode takes it as desktop.
    // fill_in_run_mode has to run before read_settings for the two to agree.
    s.desktop_mode = ascii_lower(strip_whitespace(text_of(environment, "ZELMO_MODE"))) == "desktop";
    s.data_dir = text_of(environment, "ZELMO_DATA_DIR");
    s.desktop_user = text_of(environment, "ZELMO_DESKTOP_USER", "desktop");
    s.version = text_of(environment, "ZELMO_VERSION");
    s.env = ascii_lower(strip_whitespace(text_of(environment, "ENV", "development")));
    // The desktop edition counts as production whatever ENV says, so development defaults such as
    // the start-up administrator do not apply to it.
    s.is_production = s.env == "production" || s.desktop_mode;
    s.data_encryption_key = text_of(environment, "DATA_ENCRYPTION_KEY");
    s.secret_key = text_of(environment, "SECRET_KEY");
}

void read_database_settings(const Environment& environment, Settings& s) {
    // Stored without a fallback, which keeps "not set" apart from "set to empty"; DB_APP_ROLE
    // below is treated the same way.
    s.database_url = environment.get("DATABASE_URL");
    s.db_schema = text_of(environment, "DB_SCHEMA");
    s.db_create_schema = text_of(environment, "DB_CREATE_SCHEMA", "0");
    s.db_admin_database_url = first_not_empty(
        environment,
        {"DB_ADMIN_DATABASE_URL", "DATABASE_ADMIN_URL", "SUPABASE_ADMIN_DATABASE_URL"});
    s.db_app_role = environment.get("DB_APP_ROLE");
}

// The session cookie, the start-up administrator and the addresses the backend answers at.
void read_session_settings(const Environment& environment, Settings& s) {
    s.session_cookie_name = text_of(environment, "SESSION_COOKIE_NAME", "zavovez_session");
    s.session_https_only = true_of(environment, "SESSION_HTTPS_ONLY", "false");
    // Never on in the desktop edition. Elsewhere the default follows ENV: on in development, off
    // in production, where only an explicit "true" enables it.
    s.allow_bootstrap_admin = !s.desktop_mode && true_of(environment, "ALLOW_BOOTSTRAP_ADMIN",
                                                         s.is_production ? "false" : "true");
    s.bootstrap_admin_username = text_of(environment, "BOOTSTRAP_ADMIN_USERNAME", "admin");
    s.bootstrap_admin_password = text_of(environment, "BOOTSTRAP_ADMIN_PASSWORD");
    s.app_base_url = without_trailing_slashes(
        text_of(environment, "APP_BASE_URL",
                s.desktop_mode ? "http://127.0.0.1:8004" : "http://localhost:8004"));
    s.public_base_url = without_trailing_slashes(stripped_of(environment, "PUBLIC_BASE_URL"));
    // Stored in lower case because host names ignore case; whoever looks a host up here must lower
    // it first.
    for (const std::string& host :
         comma_list(text_of(environment, "ALLOWED_NOTIFICATION_WEBHOOK_HOSTS")))
        s.allowed_notification_webhook_hosts.insert(ascii_lower(host));
}

void read_sign_in_settings(const Environment& environment, Settings& s) {
    s.keycloak_issuer = text_of(environment, "KEYCLOAK_ISSUER");
    s.keycloak_client_id = text_of(environment, "KEYCLOAK_CLIENT_ID", "zelmo-auftrag");
    s.keycloak_client_secret = text_of(environment, "KEYCLOAK_CLIENT_SECRET");
    // Needs public_base_url, already stripped of its trailing slashes, so read_session_settings
    // must have run. With that address empty the default is just "/auth/callback".
    s.keycloak_redirect_uri =
        text_of(environment, "KEYCLOAK_REDIRECT_URI", s.public_base_url + "/auth/callback");
    // The client secret is the switch: without one this sign-in stays off, whatever the other
    // Keycloak settings say.
    s.keycloak_enabled = !s.desktop_mode && !s.keycloak_client_secret.empty();
    s.logout_redirect_prefixes = comma_list(text_of(environment, "LOGOUT_REDIRECT_PREFIXES"));
    s.partner_logout_urls = comma_list(text_of(environment, "PARTNER_LOGOUT_URLS"));
    s.hub_logout_client_id = stripped_of(environment, "HUB_LOGOUT_CLIENT_ID");
    s.hub_logout_return_url = stripped_of(environment, "HUB_LOGOUT_RETURN_URL");
    s.account_session_origins = comma_list(text_of(environment, "ACCOUNT_SESSION_ORIGINS"));
    s.account_page_url = stripped_of(environment, "ACCOUNT_PAGE_URL");
    s.extra_ca_file = stripped_of(environment, "ZELMO_EXTRA_CA_FILE");
}

void read_email_settings(const Environment& environment, Settings& s) {
    s.email_host = text_of(environment, "EMAIL_HOST");
    // An unset port keeps the default that Settings carries. A set one must be a whole number to
    // its last character, so "587 tls" stops the start.
    if (auto port = environment.get("EMAIL_PORT")) {
        auto text = strip_whitespace(*port);
        int value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
            throw SettingsError("EMAIL_PORT must be an integer: '" + *port + "'");
        }
        s.email_port = value;
    }
    s.email_host_user = text_of(environment, "EMAIL_HOST_USER");
    s.email_host_password = text_of(environment, "EMAIL_HOST_PASSWORD");
    s.default_from_email = text_of(environment, "DEFAULT_FROM_EMAIL");
    // Falls back to the mail account itself when no recipient is named.
    s.customer_notification_email = first_not_empty(
        environment, {"CUSTOMER_NOTIFICATION_EMAIL", "FEEDBACK_TO_EMAIL", "EMAIL_HOST_USER"});
    s.customer_notification_webhook = text_of(environment, "CUSTOMER_NOTIFICATION_WEBHOOK");
}

// The sign-in guard's limits and the proxies whose forwarded address is believed.
void read_guard_settings(const Environment& environment, Settings& s) {
    // Each limit passes its own current value as the fallback, so the defaults live in Settings
    // alone.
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
    s.trusted_proxies = comma_list(text_of(environment, "TRUSTED_PROXIES"));
}

constexpr std::string_view WEB_TIME_ZONE = "Europe/Zurich";

// A zone set by hand must be one of the tz database; the desktop edition's machine zone
// may be a TZ rule without a name there, and then the machine's clock stands for it.
std::optional<TimeZone> zone_of(const Settings& s) {
    // An empty name is a valid choice, the machine's clock; only a name that cannot be loaded
    // gives no zone.
    if (s.time_zone.empty()) return TimeZone::machine_clock();
    return TimeZone::load(s.time_zone);
}

void read_time_zone_setting(const Environment& environment, Settings& s) {
    const std::string chosen = stripped_of(environment, "ZELMO_TIME_ZONE");
    if (!chosen.empty()) {
        s.time_zone = chosen;
        // zone_of looks at s.time_zone, so the name has to be stored before this check.
        if (!zone_of(s))
            throw SettingsError("ZELMO_TIME_ZONE: Die Zeitzone '" + chosen +
                                "' ist unbekannt. Erwartet wird ein Name der Zeitzonendatenbank "
                                "wie Europe/Zurich.");
        return;
    }
    if (!s.desktop_mode) {
        // The web edition does not ask for the machine's zone, so TZ on a server does not change
        // its business days.
        s.time_zone = WEB_TIME_ZONE;
        if (!zone_of(s))
            throw SettingsError(
                "Die Zeitzone Europe/Zurich fehlt in der Zeitzonendatenbank "
                "dieses Rechners (" +
                std::string(ZONEINFO_DIR) + ").");
        return;
    }
    const auto machine = machine_time_zone_name(environment);
    // A machine name that cannot be loaded is dropped without an error, and the empty text makes
    // zone_of use the machine's clock.
    s.time_zone = machine && TimeZone::load(*machine) ? *machine : "";
}

}  // namespace

Settings read_settings(const Environment& environment) {
    Settings s;
    // Must come first, since the session, sign-in and time zone readers branch on desktop_mode.
    read_run_settings(environment, s);
    read_database_settings(environment, s);
    read_session_settings(environment, s);
    read_sign_in_settings(environment, s);
    read_email_settings(environment, s);
    read_guard_settings(environment, s);
    read_time_zone_setting(environment, s);
    return s;
}

void install_business_time_zone(const Settings& settings) {
    // Loaded afresh because Settings holds only the name, and checked again since a Settings value
    // need not come from read_settings.
    const auto zone = zone_of(settings);
    if (!zone)
        throw SettingsError("ZELMO_TIME_ZONE: Die Zeitzone '" + settings.time_zone +
                            "' ist unbekannt.");
    set_business_time_zone(*zone);
}

void check_start_refusals(const Settings& settings) {
    // In production the default is already off, so this stops only a start where
    // ALLOW_BOOTSTRAP_ADMIN was explicitly set to "true".
    if (settings.is_production && !settings.desktop_mode && settings.allow_bootstrap_admin) {
        throw SettingsError("ALLOW_BOOTSTRAP_ADMIN must be false in production");
    }
}

}  // namespace zelmo::core
