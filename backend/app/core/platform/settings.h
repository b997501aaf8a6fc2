#pragma once

#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/platform/runtime.h"

namespace zelmo::core {

// A setting that stops the start (bad value or unsafe combination).
class SettingsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::string_view SITE_NAME = "Zelmo Zavovez";
inline constexpr std::string_view SEO_LASTMOD = "2026-07-26";

// Every setting of the backend, read once at start. Texts are as given unless noted.
struct Settings {
    // Edition: ZELMO_MODE trimmed and lower-cased equal to "desktop".
    bool desktop_mode = false;
    std::string data_dir;                  // ZELMO_DATA_DIR
    std::string desktop_user = "desktop";  // ZELMO_DESKTOP_USER
    std::string version;                   // ZELMO_VERSION
    std::string env = "development";       // ENV, trimmed and lower-cased

    // No built-in values: empty when not set.
    std::string data_encryption_key;  // DATA_ENCRYPTION_KEY
    std::string secret_key;           // SECRET_KEY

    // Database settings, raw; their derivation belongs to the database layer.
    std::optional<std::string> database_url;  // DATABASE_URL
    std::string db_schema;                    // DB_SCHEMA
    std::string db_create_schema = "0";       // DB_CREATE_SCHEMA
    std::string db_admin_database_url;        // first non-empty of the three admin URLs
    std::optional<std::string> db_app_role;   // DB_APP_ROLE

    std::string session_cookie_name = "zavovez_session";  // SESSION_COOKIE_NAME
    bool session_https_only = false;                      // SESSION_HTTPS_ONLY == "true"

    bool allow_bootstrap_admin = false;  // ALLOW_BOOTSTRAP_ADMIN, off in the desktop edition
    std::string bootstrap_admin_username = "admin";  // BOOTSTRAP_ADMIN_USERNAME
    std::string bootstrap_admin_password;            // BOOTSTRAP_ADMIN_PASSWORD

    std::string app_base_url;  // APP_BASE_URL without trailing "/"

    std::string keycloak_issuer;                       // KEYCLOAK_ISSUER
    std::string keycloak_client_id = "zelmo-auftrag";  // KEYCLOAK_CLIENT_ID
    std::string keycloak_client_secret;                // KEYCLOAK_CLIENT_SECRET
    std::string keycloak_redirect_uri;                 // KEYCLOAK_REDIRECT_URI

    std::string email_host;           // EMAIL_HOST
    int email_port = 587;             // EMAIL_PORT
    std::string email_host_user;      // EMAIL_HOST_USER
    std::string email_host_password;  // EMAIL_HOST_PASSWORD
    std::string default_from_email;   // DEFAULT_FROM_EMAIL
    // CUSTOMER_NOTIFICATION_EMAIL, else FEEDBACK_TO_EMAIL, else EMAIL_HOST_USER.
    std::string customer_notification_email;
    std::string customer_notification_webhook;  // CUSTOMER_NOTIFICATION_WEBHOOK

    // Values of the installation without a built-in value, also read from the environment.
    std::string public_base_url;  // PUBLIC_BASE_URL without trailing "/"
    std::set<std::string>
        allowed_notification_webhook_hosts;  // ALLOWED_NOTIFICATION_WEBHOOK_HOSTS, comma-separated

    // The sign-out chain and the account routes (values of the installation, comma-separated).
    std::vector<std::string> logout_redirect_prefixes;  // LOGOUT_REDIRECT_PREFIXES
    std::vector<std::string> partner_logout_urls;       // PARTNER_LOGOUT_URLS, in chain order
    std::string hub_logout_client_id;                   // HUB_LOGOUT_CLIENT_ID
    std::string hub_logout_return_url;                  // HUB_LOGOUT_RETURN_URL
    std::vector<std::string> account_session_origins;   // ACCOUNT_SESSION_ORIGINS
    std::string account_page_url;                       // ACCOUNT_PAGE_URL

    // A PEM file of certificate authorities trusted beside the system's for outgoing
    // connections (identity server, mail server, web hook); ZELMO_EXTRA_CA_FILE.
    std::string extra_ca_file;

    // Password sign-in under attack: failures per user name and per client address
    // within the window lead to a wait before the next check, doubled with every further
    // failure up to the longest wait. Kept in memory, per process.
    int login_name_attempt_limit = 5;        // LOGIN_NAME_ATTEMPT_LIMIT
    int login_address_attempt_limit = 20;    // LOGIN_ADDRESS_ATTEMPT_LIMIT
    int login_attempt_window_seconds = 900;  // LOGIN_ATTEMPT_WINDOW_SECONDS
    int login_wait_seconds = 1;              // LOGIN_WAIT_SECONDS, the first wait
    int login_wait_max_seconds = 900;        // LOGIN_WAIT_MAX_SECONDS
    // The proxies whose X-Forwarded-For names the client (TRUSTED_PROXIES, comma-separated
    // addresses); without them the client is the connection's peer.
    std::vector<std::string> trusted_proxies;

    // The business time zone every shown date and every number's year is read in
    // (ZELMO_TIME_ZONE, a name of the tz database): by default "Europe/Zurich" in the web
    // edition and the machine's zone in the desktop edition, "" where that zone has no
    // name (then the machine's clock is read).
    std::string time_zone;

    // Derived.
    bool is_production = false;  // ENV "production" or the desktop edition
    bool keycloak_enabled = false;
};

// Reads every setting once. Throws SettingsError for a value that cannot be read.
Settings read_settings(const Environment& environment = process_environment());

// Makes the settings' time zone the business time zone (time_zone.h).
void install_business_time_zone(const Settings& settings);

// The start refusals of the assembly; throws SettingsError.
void check_start_refusals(const Settings& settings);

}  // namespace zelmo::core
