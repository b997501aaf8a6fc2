#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/core/platform/settings.h"
#include "app/core/records/users.h"

namespace zelmo::core {

inline constexpr std::string_view NEW_ACCOUNT_SOURCE = "Zelmo Zavovez - Neuer Account";

// "Google Registrierung" when the identity came through Google, else "Registrierung".
std::string auth_registration_origin(const nlohmann::ordered_json& claims);

// The news of one new account: subject, the lines as text and as HTML.
struct NewAccountMessage {
    std::string subject;
    std::string text;
    std::string html;
};
NewAccountMessage new_account_message(const User& user, std::string_view origin,
                                      std::string_view app_base_url, const std::tm& local_time);

// A whole message: multipart/alternative with one text/html part in UTF-8, Base64. Header
// values lose every CR and LF (no text can add a header); outside ASCII they become
// RFC 2047 encoded words.
std::string mime_message(std::string_view from, std::string_view to, std::string_view subject,
                         std::string_view html, std::string_view boundary);
// The address of "Name <a@b.ch>" or of a bare address.
std::string address_part(std::string_view mailbox);

// Hands the mail to EMAIL_HOST over STARTTLS (certificate and host name checked, 10 s).
// False when EMAIL_HOST_PASSWORD is empty (nothing logged) or on any failure (a warning).
bool send_html_email(const Settings& settings, std::string_view recipient, std::string_view subject,
                     std::string_view html);

// The form post to CUSTOMER_NOTIFICATION_WEBHOOK (https, an allowed host, 8 s, no
// redirects). Never raises; failures end as warnings.
void post_customer_notification_fallback(const Settings& settings, std::string_view subject,
                                         std::string_view message, std::string_view email,
                                         std::string_view source);

// The mail to CUSTOMER_NOTIFICATION_EMAIL, else the fallback post. Never raises.
void notify_new_account(const Settings& settings, const User& user, std::string_view origin);

}  // namespace zelmo::core
