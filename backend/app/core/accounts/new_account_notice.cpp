/*
 * Tells the operator of a new account, by mail or else through a webhook. notify_new_account
 * builds the message once in two forms: the HTML goes to send_html_email, and if that returns
 * false, the plain text goes to post_customer_notification_fallback. The mail path assembles a
 * MIME message in memory and lets libcurl pull it through read_upload. Failures reported as
 * standard exceptions end as log warnings, so they do not reach the code that created the account.
 */
#include "app/core/accounts/new_account_notice.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/core/accounts/outbound_http.h"
#include "app/core/crypto/digest.h"
#include "app/core/platform/logging.h"
#include "app/core/values/text/html_escape.h"
#include "app/core/values/text/percent_encoding.h"
#include "app/core/values/text/utf8.h"

namespace zelmo::core {

namespace {

using json = nlohmann::ordered_json;

// A claim that is missing or is not a string gives an empty text, so callers need only one check
// for "nothing there".
std::string lower_trimmed_claim(const json& claims, const char* name) {
    auto it = claims.find(name);
    if (it == claims.end() || !it->is_string()) return "";
    return ascii_lower(strip_whitespace(it->get<std::string>()));
}

// HTML text of a mail line: a line feed becomes a line break.
std::string html_line(std::string_view text) {
    // Escaping comes first, in the range of the loop. The other way round, the "<" of the inserted
    // "<br>" would be escaped too and show up as text.
    std::string out;
    for (char c : html_escape(text, "&#x27;")) {
        if (c == '\n')
            out += "<br>";
        else
            out += c;
    }
    return out;
}

// A header value on one line: CR and LF become blanks.
std::string one_line(std::string_view text) {
    // A line break left in a value would end the header there and turn the rest into a header line
    // of its own.
    std::string out(text);
    for (char& c : out) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return out;
}

// The unsigned type matters: where char is signed, bytes from 0x80 up are negative and would pass
// the comparison as ASCII.
bool is_ascii(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

// RFC 2047 encoded words, each at most 75 characters, never splitting a UTF-8 sequence.
std::string encoded_words(std::string_view text) {
    // 52 Base64 characters and "=?utf-8?b?...?=": with "Subject: " within 78 characters.
    constexpr std::size_t MAX_BYTES = 39;
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = std::min(text.size(), start + MAX_BYTES);
        // A byte of the form 10xxxxxx continues a character, so the cut moves back to where that
        // character starts. If a two-byte "ü" takes bytes 38 and 39, the cut at 39 falls inside it
        // and moves to 38; the next word then begins with the "ü".
        while (end < text.size() && end > start &&
               (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
            --end;
        }
        // CRLF and a blank continue the header on the next line. Readers drop the white space
        // between two encoded words, so the text joins up again without a gap.
        if (!out.empty()) out += "\r\n ";
        out += "=?utf-8?b?" + base64_encode(text.substr(start, end - start)) + "?=";
        start = end;
    }
    return out;
}

std::string header_text(std::string_view value) {
    std::string line = one_line(value);
    return is_ascii(line) ? line : encoded_words(line);
}

// "Name <a@b.ch>": only the name is encoded; the address stays as it is.
std::string mailbox_header(std::string_view mailbox) {
    std::string line = one_line(mailbox);
    const auto open = line.rfind('<');
    if (open == std::string::npos || is_ascii(line)) return header_text(line);
    std::string name(strip_whitespace(std::string_view(line).substr(0, open)));
    return encoded_words(name) + " " + line.substr(open);
}

// MIME allows at most 76 characters on a Base64 line. The last, shorter line gets its CRLF too,
// which lets mime_message put the closing boundary at the start of a line.
std::string wrapped_base64(std::string_view bytes) {
    const std::string text = base64_encode(bytes);
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 76) out += text.substr(i, 76) + "\r\n";
    return out;
}

// The message and how much of it libcurl has taken so far; offset never passes data.size().
struct Upload {
    std::string data;
    std::size_t offset = 0;
};

// Read callback for libcurl, which calls it until it returns 0. The buffer holds size * count
// bytes: with 100 bytes left and room for 64, the calls return 64, 36 and then 0.
std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* source) {
    auto* upload = static_cast<Upload*>(source);
    const std::size_t n = std::min(size * count, upload->data.size() - upload->offset);
    std::copy_n(upload->data.data() + upload->offset, n, buffer);
    upload->offset += n;
    return n;
}

// The fixed "+0000" is right because gmtime_r gives UTC. Mail needs English day and month names,
// which strftime writes in the "C" locale.
std::string rfc2822_date() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", &utc);
    return text;
}

}  // namespace

std::string auth_registration_origin(const json& claims) {
    std::string provider;
    // The first of these claims with a text decides, in this order; later ones are not looked at.
    // An "idp" of " Google-Login " is lowered and trimmed, so the search for "google" below finds
    // it.
    for (const char* name : {"identity_provider", "idp", "kc_idp_hint", "provider"}) {
        provider = lower_trimmed_claim(claims, name);
        if (!provider.empty()) break;
    }
    const std::string username = lower_trimmed_claim(claims, "preferred_username");
    const std::string email = lower_trimmed_claim(claims, "email");
    const bool google = provider.find("google") != std::string::npos ||
                        username.ends_with("@gmail.com") || email.ends_with("@gmail.com");
    return google ? "Google Registrierung" : "Registrierung";
}

NewAccountMessage new_account_message(const User& user, std::string_view origin,
                                      std::string_view app_base_url, const std::tm& local_time) {
    const std::string display = user.full_name.empty() ? user.username : user.full_name;
    char when[64];
    // tm counts months from 0 and years from 1900: tm_mday 5, tm_mon 2 and tm_year 126 give
    // "05.03.2026".
    std::snprintf(when, sizeof when, "%02d.%02d.%04d %02d:%02d", local_time.tm_mday,
                  local_time.tm_mon + 1, local_time.tm_year + 1900, local_time.tm_hour,
                  local_time.tm_min);
    const std::vector<std::string> lines = {
        "Name: " + display,
        "Benutzername: " + user.username,
        "E-Mail: " + (user.email.empty() ? std::string("-") : user.email),
        "Auth-Anbieter: " + user.auth_provider,
        "Erstellt über: " + std::string(origin),
        "Zeitpunkt: " + std::string(when),
        "Link: " + std::string(app_base_url) + "/",
    };
    NewAccountMessage message;
    message.subject = "Neuer Account in Zelmo Zavovez: " + display;
    message.html = "<h2>Neuer Account in Zelmo Zavovez</h2>";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The separator goes before each line but the first, so the text does not end in a line
        // feed.
        if (i > 0) message.text += "\n";
        message.text += lines[i];
        message.html += "<p>" + html_line(lines[i]) + "</p>";
    }
    return message;
}

std::string address_part(std::string_view mailbox) {
    const auto open = mailbox.rfind('<');
    const auto close = mailbox.rfind('>');
    if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
        return std::string(strip_whitespace(mailbox.substr(open + 1, close - open - 1)));
    }
    return std::string(strip_whitespace(mailbox));
}

std::string mime_message(std::string_view from, std::string_view to, std::string_view subject,
                         std::string_view html, std::string_view boundary) {
    std::string message;
    message += "Subject: " + header_text(subject) + "\r\n";
    message += "From: " + mailbox_header(from) + "\r\n";
    message += "To: " + mailbox_header(to) + "\r\n";
    message += "Date: " + rfc2822_date() + "\r\n";
    message += "MIME-Version: 1.0\r\n";
    // The second CRLF makes the empty line that ends the message headers. The part below ends its
    // own headers in the same way before the Base64 text begins.
    message +=
        "Content-Type: multipart/alternative; boundary=\"" + std::string(boundary) + "\"\r\n\r\n";
    message += "--" + std::string(boundary) + "\r\n";
    message += "Content-Type: text/html; charset=\"utf-8\"\r\n";
    message += "Content-Transfer-Encoding: base64\r\n\r\n";
    message += wrapped_base64(html);
    message += "--" + std::string(boundary) + "--\r\n";
    return message;
}

bool send_html_email(const Settings& settings, std::string_view recipient, std::string_view subject,
                     std::string_view html) {
    // Without a password no mail is tried and nothing is logged; the false sends
    // notify_new_account on to the webhook.
    if (settings.email_host_password.empty()) return false;
    // Returns false so that a failure can be logged and reported in one return statement.
    auto warn = [](std::string_view error) {
        logger("zelmo.notifications")
            ->warn("Could not send customer notification email: {}", error);
        return false;
    };
    try {
        // Standard Base64 has no "_", so the encoded body cannot contain this boundary. The random
        // part makes it differ from mail to mail.
        const std::string boundary = "=_zelmo_" + hex_encode(random_bytes(12));
        Upload upload{
            mime_message(settings.default_from_email, recipient, subject, html, boundary)};
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                 curl_easy_cleanup);
        if (!curl) return warn("curl_easy_init failed");
        CURL* h = curl.get();
        char error[CURL_ERROR_SIZE] = {};
        const std::string url =
            "smtp://" + settings.email_host + ":" + std::to_string(settings.email_port);
        // The envelope takes bare addresses in angle brackets, while the From and To headers in
        // the message keep the display names.
        const std::string sender = "<" + one_line(address_part(settings.default_from_email)) + ">";
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcpt(
            curl_slist_append(nullptr, ("<" + one_line(address_part(recipient)) + ">").c_str()),
            curl_slist_free_all);
        const std::string pem = trusted_authorities_pem(settings.extra_ca_file);
        // CURL_BLOB_NOCOPY makes libcurl read the bytes straight from pem, so pem must stay alive
        // and unchanged until the transfer is over.
        curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_NOCOPY};

        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp");
        // An smtp address starts unencrypted and is upgraded by STARTTLS. CURLUSESSL_ALL makes the
        // transfer fail if the server does not offer that, instead of sending the password in the
        // clear.
        curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        // With an empty text the option stays unset, and libcurl uses its default authorities.
        if (!pem.empty()) curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
        // Keeps libcurl from using signals for its timeouts, which a process with several threads
        // needs.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
        curl_easy_setopt(h, CURLOPT_USERNAME, settings.email_host_user.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, settings.email_host_password.c_str());
        curl_easy_setopt(h, CURLOPT_MAIL_FROM, sender.c_str());
        curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());
        // Without a callback of its own, libcurl would treat the READDATA pointer as a FILE*.
        curl_easy_setopt(h, CURLOPT_READFUNCTION, read_upload);
        curl_easy_setopt(h, CURLOPT_READDATA, &upload);
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        const CURLcode code = curl_easy_perform(h);
        // The error buffer often says more than the code, but it can stay empty; then the general
        // text for the code is logged.
        if (code != CURLE_OK) return warn(error[0] != '\0' ? error : curl_easy_strerror(code));
        return true;
    } catch (const std::exception& e) {
        return warn(e.what());
    }
}

void post_customer_notification_fallback(const Settings& settings, std::string_view subject,
                                         std::string_view message, std::string_view email,
                                         std::string_view source) {
    const std::string& endpoint = settings.customer_notification_webhook;
    if (endpoint.empty()) return;
    auto log = logger("zelmo.notifications");
    // The host of an https address: between "://" and the first "/", ":", "?" or "#".
    std::string host;
    // The check ignores case. An endpoint shorter than 8 characters gives a shorter prefix and
    // fails it, so substr(8) below stays within the text.
    const bool https = ascii_lower(endpoint.substr(0, 8)) == "https://";
    if (https) {
        std::string_view rest = std::string_view(endpoint).substr(8);
        host = ascii_lower(rest.substr(0, rest.find_first_of("/:?#")));
        if (host.find('@') != std::string::npos) host.clear();  // no user part
    }
    if (!https || host.empty() || !settings.allowed_notification_webhook_hosts.contains(host)) {
        log->warn("Skipping customer notification fallback because webhook host is not allowed");
        return;
    }
    try {
        // The values are percent-encoded, so a "&" or "=" in a name or message cannot start
        // another form field. Subject and text share one field, with an empty line between them.
        const std::string body =
            "source=" + url_encode(source, true) +
            "&page=" + url_encode(settings.app_base_url, true) +
            "&email=" + url_encode(email, true) +
            "&message=" + url_encode(std::string(subject) + "\n\n" + std::string(message), true) +
            "&next=" + url_encode(settings.app_base_url, true);
        send_outbound({.method = "POST",
                       .url = endpoint,
                       .headers = {{"User-Agent", "ZelmoZavovez/1.0"},
                                   {"Content-Type", "application/x-www-form-urlencoded"}},
                       .body = body,
                       .timeout = std::chrono::seconds(8),
                       .extra_ca_file = settings.extra_ca_file});
    } catch (const std::exception& error) {
        log->warn("Could not send customer notification fallback: {}", error.what());
    }
}

void notify_new_account(const Settings& settings, const User& user, std::string_view origin) {
    try {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        const NewAccountMessage message =
            new_account_message(user, origin, settings.app_base_url, local);
        // The webhook is the second choice: it is called only when the mail was not sent, so a
        // mail that went out is not reported twice.
        if (send_html_email(settings, settings.customer_notification_email, message.subject,
                            message.html)) {
            return;
        }
        post_customer_notification_fallback(settings, message.subject, message.text, user.email,
                                            NEW_ACCOUNT_SOURCE);
    } catch (const std::exception& error) {
        logger("zelmo.notifications")->warn("New-account notice failed: {}", error.what());
    }
}

}  // namespace zelmo::core
