/*
 * Checks, without a running server, how the web core maps a request path to a navigation section,
 * turns environment pairs into settings, signs and verifies session cookies, and picks one cookie
 * out of a request header. The settings cases hand their variables to settings_from and compare
 * the resulting fields; check_start_refusals then decides whether such settings may start at all.
 * The signer cases pass the time into both sign and verify, so age limits are tested without
 * waiting.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/core/platform/settings.h"
#include "app/core/web/session.h"
#include "app/core/web/templates.h"
#include "support/settings_from.h"

namespace zelmo::core {
namespace {

using zelmo::testing::settings_from;

TEST(NavigationSection, FirstMatchingPrefix) {
    // A prefix counts only up to a path segment's end: "/settings/productsx" is not "products" and
    // falls back to the wider "settings", while "/quotesx" has no wider prefix and yields no
    // section. "/settings/products/7" also matches "settings", so the narrower prefix has to be
    // tried first.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/settings/products/7", "products"},
        {"/settings/history", "history"},
        {"/settings/pdf", "settings"},
        {"/settings/productsx", "settings"},
        {"/document-presets/3", "templates"},
        {"/work-orders", "work_orders"},
        {"/dashboard", "dashboard"},
        {"/setup", ""},
        {"/", ""},
        {"", ""},
        {"/quotesx", ""},
    };
    for (const auto& [path, section] : cases) EXPECT_EQ(navigation_section(path), section) << path;
}

TEST(ReadSettings, Defaults) {
    auto s = settings_from({});
    EXPECT_FALSE(s.desktop_mode);
    EXPECT_EQ(s.env, "development");
    EXPECT_FALSE(s.is_production);
    EXPECT_TRUE(s.allow_bootstrap_admin);
    EXPECT_EQ(s.session_cookie_name, "zavovez_session");
    EXPECT_EQ(s.app_base_url, "http://localhost:8004");
    EXPECT_EQ(s.keycloak_client_id, "zelmo-auftrag");
    EXPECT_EQ(s.keycloak_redirect_uri, "/auth/callback");
    EXPECT_EQ(s.email_port, 587);
    EXPECT_EQ(s.desktop_user, "desktop");
    EXPECT_EQ(s.bootstrap_admin_username, "admin");
    EXPECT_TRUE(s.secret_key.empty());
    EXPECT_FALSE(s.keycloak_enabled);
}

TEST(ReadSettings, EditionProductionAndDerivedValues) {
    // The mode is trimmed and compared without regard to case. Desktop mode counts as production
    // and overrides the other two variables: the bootstrap administrator and Keycloak stay off
    // although both are configured here.
    auto desktop = settings_from({{"ZELMO_MODE", " Desktop "},
                                  {"ALLOW_BOOTSTRAP_ADMIN", "true"},
                                  {"KEYCLOAK_CLIENT_SECRET", "k"}});
    EXPECT_TRUE(desktop.desktop_mode);
    EXPECT_TRUE(desktop.is_production);
    EXPECT_FALSE(desktop.allow_bootstrap_admin);
    EXPECT_FALSE(desktop.keycloak_enabled);
    EXPECT_EQ(desktop.app_base_url, "http://127.0.0.1:8004");
    // Passes because desktop mode has already turned the bootstrap administrator off; the same
    // variable set to true in web production is refused below.
    EXPECT_NO_THROW(check_start_refusals(desktop));

    EXPECT_FALSE(settings_from({{"ZELMO_MODE", ""}}).desktop_mode);

    // Production alone flips the bootstrap default from true to false, so it may start. Only an
    // explicit request for the bootstrap administrator makes the start fail.
    auto production = settings_from({{"ENV", " PRODUCTION "}});
    EXPECT_TRUE(production.is_production);
    EXPECT_FALSE(production.allow_bootstrap_admin);
    EXPECT_NO_THROW(check_start_refusals(production));
    EXPECT_THROW(check_start_refusals(
                     settings_from({{"ENV", "production"}, {"ALLOW_BOOTSTRAP_ADMIN", " True"}})),
                 SettingsError);

    // All trailing slashes go, and the redirect address is built on PUBLIC_BASE_URL rather than
    // APP_BASE_URL. The host list is split at commas, trimmed and lowercased, and its blank middle
    // entry is dropped.
    auto web = settings_from({{"KEYCLOAK_CLIENT_SECRET", "k"},
                              {"APP_BASE_URL", "https://a.example//"},
                              {"PUBLIC_BASE_URL", "https://www.example/"},
                              {"ALLOWED_NOTIFICATION_WEBHOOK_HOSTS", "Hooks.example, ,b.example"}});
    EXPECT_TRUE(web.keycloak_enabled);
    EXPECT_EQ(web.app_base_url, "https://a.example");
    EXPECT_EQ(web.keycloak_redirect_uri, "https://www.example/auth/callback");
    EXPECT_EQ(web.allowed_notification_webhook_hosts,
              (std::set<std::string>{"hooks.example", "b.example"}));
}

TEST(ReadSettings, ValuesLoseUnicodeWhiteSpaceToo) {
    // The bytes are a no-break space (C2 A0), the control character 1F and an em space (E2 80 83).
    // The port literal is split in two because a hex escape takes every hex digit that follows, so
    // "2525" would otherwise join \x83.
    auto s = settings_from({{"ENV", "\xC2\xA0production\x1F"},
                            {"EMAIL_PORT",
                             "\xE2\x80\x83"
                             "2525"}});
    EXPECT_EQ(s.env, "production");
    EXPECT_EQ(s.email_port, 2525);
}

TEST(ReadSettings, NotificationRecipientChainAndAdminUrl) {
    // FEEDBACK_TO_EMAIL comes before EMAIL_HOST_USER, which serves as the last resort.
    EXPECT_EQ(settings_from({{"CUSTOMER_NOTIFICATION_EMAIL", ""},
                             {"FEEDBACK_TO_EMAIL", "f@x.ch"},
                             {"EMAIL_HOST_USER", "u@x.ch"}})
                  .customer_notification_email,
              "f@x.ch");
    EXPECT_EQ(settings_from({{"EMAIL_HOST_USER", "u@x.ch"}}).customer_notification_email, "u@x.ch");
    EXPECT_EQ(settings_from({{"DB_ADMIN_DATABASE_URL", ""},
                             {"SUPABASE_ADMIN_DATABASE_URL", "postgresql://s"}})
                  .db_admin_database_url,
              "postgresql://s");
}

TEST(ReadSettings, EmailPortMustBeAnInteger) {
    EXPECT_EQ(settings_from({{"EMAIL_PORT", " 2525 "}}).email_port, 2525);
    // The whole text must be a number: "25.5" is refused, not read as 25.
    for (const char* bad : {"abc", "", "25.5"}) {
        EXPECT_THROW(settings_from({{"EMAIL_PORT", bad}}), SettingsError) << bad;
    }
}

TEST(SessionSigner, SignsReadablyAndRefusesChangesAndAge) {
    using namespace std::chrono;
    SessionSigner signer("geheim", hours(1));
    auto now = system_clock::time_point(seconds(1'800'000'000));
    nlohmann::ordered_json session = {{"user_id", 7}, {"next", "/quotes"}};
    auto cookie = signer.sign(session, now);

    EXPECT_EQ(signer.verify(cookie, now + minutes(59)).value(), session);
    EXPECT_FALSE(signer.verify(cookie, now + minutes(61)));
    // A cookie dated in the future is refused as well, not just one that is too old.
    EXPECT_FALSE(signer.verify(cookie, now - minutes(1)));
    EXPECT_FALSE(SessionSigner("anders", hours(1)).verify(cookie, now));

    // Signed with the time: the same map at another second gives another cookie.
    EXPECT_NE(signer.sign(session, now + seconds(1)), cookie);
    EXPECT_THROW(SessionSigner("", hours(1)), std::invalid_argument);
}

TEST(SessionSigner, RefusesASignatureCutShort) {
    SessionSigner signer("geheim", std::chrono::seconds(60));
    const auto now = SessionSigner::Clock::now();
    const std::string cookie = signer.sign({{"user_id", 7}}, now);
    ASSERT_TRUE(signer.verify(cookie, now));
    const auto dot = cookie.rfind('.');
    const std::size_t length = cookie.size() - dot - 1;
    // More than two characters are needed so that length - 1 is a different cut from keeping one.
    ASSERT_GT(length, 2u);
    for (std::size_t kept : {std::size_t{0}, std::size_t{1}, length / 2, length - 1}) {
        // The signature follows the last dot, which each cut keeps. A comparison that stopped at
        // the shorter length would accept these prefixes.
        EXPECT_FALSE(signer.verify(cookie.substr(0, dot + 1 + kept), now)) << kept;
    }
    EXPECT_FALSE(signer.verify(cookie + "A", now));
}

TEST(SessionSigner, ValidUpToTheAgeLimitAndNotOneSecondLonger) {
    using std::chrono::seconds;
    SessionSigner signer("geheim", seconds(14 * 24 * 3600));
    const SessionSigner::Clock::time_point signed_at{seconds(1'800'000'000)};
    const std::string cookie = signer.sign({{"user_id", 7}}, signed_at);
    struct Case {
        seconds later;
        bool valid;
    };
    // The limit itself is still valid: 14 * 24 * 3600 = 1209600 seconds passes, 1209601 does not.
    for (const Case& c : {Case{seconds(0), true}, Case{seconds(14 * 24 * 3600 - 1), true},
                          Case{seconds(14 * 24 * 3600), true},
                          Case{seconds(14 * 24 * 3600 + 1), false}, Case{seconds(-1), false}}) {
        EXPECT_EQ(signer.verify(cookie, signed_at + c.later).has_value(), c.valid)
            << c.later.count();
    }
}

TEST(CookieValue, FindsTheNamedCookie) {
    EXPECT_EQ(cookie_value("a=1; zavovez_session=abc.1.x; b=2", "zavovez_session").value(),
              "abc.1.x");
    EXPECT_EQ(cookie_value("zavovez_session=\"q\"", "zavovez_session").value(), "q");
    // The name must match whole, not as the tail of a longer one.
    EXPECT_FALSE(cookie_value("xzavovez_session=1", "zavovez_session"));
}

}  // namespace
}  // namespace zelmo::core
