/*
 * Checks the notice about a new account from its wording to its mail form: how sign-in claims
 * become an origin label, how a user and a time become subject, text and HTML, and how these
 * become a MIME message. Hostile names with quotes, tags and line breaks run through the cases,
 * because the name ends up both in HTML and in a mail header. The functions are called directly
 * with fixed input, and no mail leaves the machine.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "app/core/accounts/new_account_notice.h"
#include "app/core/crypto/digest.h"

namespace zelmo::core::testing {
namespace {

using json = nlohmann::ordered_json;

TEST(RegistrationOrigin, GoogleByProviderClaimOrGmailAddress) {
    // The provider is matched trimmed, without regard to case and as a part of the value, while
    // the Gmail domain must match to its end: gmail.com.example does not count. A claim that is no
    // string, such as 7, gives the plain label instead of an exception.
    const std::vector<std::pair<json, std::string>> cases = {
        {json{{"identity_provider", " Google "}}, "Google Registrierung"},
        {json{{"idp", "google-workspace"}}, "Google Registrierung"},
        {json{{"kc_idp_hint", "GOOGLE"}}, "Google Registrierung"},
        {json{{"provider", "google"}}, "Google Registrierung"},
        // The first non-empty provider claim counts.
        {json{{"identity_provider", ""}, {"idp", "github"}, {"provider", "google"}},
         "Registrierung"},
        {json{{"preferred_username", " Anna@GMail.com "}}, "Google Registrierung"},
        {json{{"email", "anna@gmail.com"}}, "Google Registrierung"},
        {json{{"email", "anna@gmail.com.example"}}, "Registrierung"},
        {json{{"email", "anna@googlemail.ch"}}, "Registrierung"},
        {json{{"idp", 7}}, "Registrierung"},
        {json::object(), "Registrierung"},
    };
    for (const auto& [claims, label] : cases) {
        EXPECT_EQ(auth_registration_origin(claims), label) << claims;
    }
}

// Month counts from 0 and year from 1900, so 2 and 126 come out as 05.03.2026. The remaining
// fields stay zero.
std::tm fixed_time() {
    std::tm t{};
    t.tm_mday = 5;
    t.tm_mon = 2;  // March
    t.tm_year = 2026 - 1900;
    t.tm_hour = 9;
    t.tm_min = 7;
    return t;
}

TEST(NewAccountMessage, LinesInOrderAndTheHtmlEscaped) {
    User user;
    user.username = "anna";
    user.full_name = "Anna <b>\"O'Neil\" & Co\nZweite";
    user.email = "";
    user.auth_provider = "keycloak";
    const auto message =
        new_account_message(user, "Registrierung", "https://zavovez.example", fixed_time());
    // The subject carries the full name raw, line break included; breaks are dealt with when the
    // header is written, as the MIME test below shows.
    EXPECT_EQ(message.subject, "Neuer Account in Zelmo Zavovez: " + user.full_name);
    EXPECT_EQ(message.text, "Name: " + user.full_name +
                                "\nBenutzername: anna\nE-Mail: -\nAuth-Anbieter: keycloak\n"
                                "Erstellt über: Registrierung\nZeitpunkt: 05.03.2026 09:07\n"
                                "Link: https://zavovez.example/");
    // Here the name is escaped, quotes included, and its line break becomes a br tag. Escaping has
    // to come before that tag is put in, or the tag itself would be escaped.
    EXPECT_EQ(message.html,
              "<h2>Neuer Account in Zelmo Zavovez</h2>"
              "<p>Name: Anna &lt;b&gt;&quot;O&#x27;Neil&quot; &amp; Co<br>Zweite</p>"
              "<p>Benutzername: anna</p><p>E-Mail: -</p><p>Auth-Anbieter: keycloak</p>"
              "<p>Erstellt über: Registrierung</p><p>Zeitpunkt: 05.03.2026 09:07</p>"
              "<p>Link: https://zavovez.example/</p>");

    // An empty full name falls back to the username, in the subject as well as in the text.
    user.full_name = "";
    user.email = "anna@muster.ch";
    const auto plain =
        new_account_message(user, "Google Registrierung", "http://localhost:8004", fixed_time());
    EXPECT_EQ(plain.subject, "Neuer Account in Zelmo Zavovez: anna");
    EXPECT_NE(plain.text.find("Name: anna\n"), std::string::npos);
    EXPECT_NE(plain.text.find("E-Mail: anna@muster.ch\n"), std::string::npos);
}

// The decoded text of every RFC 2047 word in a header value.
std::string decoded_header(std::string value) {
    const std::regex word(R"(=\?utf-8\?b\?([A-Za-z0-9+/=]*)\?=)");
    std::string out;
    auto last = value.cbegin();
    for (std::sregex_iterator it(value.begin(), value.end(), word), end; it != end; ++it) {
        std::string between(last, value.cbegin() + it->position());
        // Blank space between two encoded words only separates them and is dropped; anything else
        // between them is real text and stays.
        if (between.find_first_not_of(" \r\n") != std::string::npos) out += between;
        out += *base64_decode((*it)[1].str());
        last = value.cbegin() + it->position() + it->length();
    }
    return out + std::string(last, value.cend());
}

TEST(MimeMessage, HeadersStayOnTheirLinesAndTheHtmlIsBase64) {
    const std::string subject =
        "Neuer Account in Zelmo Zavovez: Jörg Müller-Lüdenscheidt von und zu Überlingen\r\n"
        "Bcc: victim@example.ch";
    const std::string html = "<p>Grüezi – ünd tschüss</p>";
    const std::string message =
        mime_message("Zelmo Zavovez <noreply@zelmo.example>",
                     "Büro <office@zelmo.example>\nCc: x@y.ch", subject, html, "=_boundary");
    const auto head_end = message.find("\r\n\r\n");
    // The two extra characters keep the last header's line end, so the loop below finds a CRLF for
    // every line.
    const std::string head = message.substr(0, head_end + 2);
    // Every header line starts with a known name or is a folded continuation.
    for (std::size_t start = 0; start < head.size();) {
        const auto end = head.find("\r\n", start);
        const std::string line = head.substr(start, end - start);
        EXPECT_TRUE(std::regex_match(
            line, std::regex(R"(^(Subject|From|To|Date|MIME-Version|Content-Type): .*| \S.*)")))
            << line;
        // Lines are cut at CRLF, so a line feed left inside one would be a bare break taken over
        // from the input.
        EXPECT_EQ(line.find('\n'), std::string::npos);
        EXPECT_LE(line.size(), 78u) << line;
        start = end + 2;
    }
    EXPECT_EQ(head.find("\nBcc:"), std::string::npos);
    EXPECT_EQ(head.find("\nCc:"), std::string::npos);

    std::smatch found;
    // The pattern runs on over each CRLF followed by a space, so it takes the folded value whole
    // and stops at the real end of the header.
    ASSERT_TRUE(std::regex_search(head, found, std::regex("Subject: ((.|\r\n )*)\r\n")));
    std::string folded = found[1].str();
    // CR and LF each turn into one space: the subject's CRLF leaves two before Bcc, the lone line
    // feed in the To value leaves one before Cc.
    EXPECT_EQ(decoded_header(folded),
              "Neuer Account in Zelmo Zavovez: Jörg Müller-Lüdenscheidt von und zu Überlingen  "
              "Bcc: victim@example.ch");
    EXPECT_NE(head.find("From: Zelmo Zavovez <noreply@zelmo.example>\r\n"), std::string::npos);
    ASSERT_TRUE(std::regex_search(head, found, std::regex("To: ((.|\r\n )*)\r\n")));
    EXPECT_EQ(decoded_header(found[1].str()), "Büro <office@zelmo.example> Cc: x@y.ch");
    EXPECT_NE(head.find("Content-Type: multipart/alternative; boundary=\"=_boundary\""),
              std::string::npos);

    const std::string part_head =
        "--=_boundary\r\nContent-Type: text/html; charset=\"utf-8\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n";
    const auto part = message.find(part_head);
    ASSERT_NE(part, std::string::npos);
    const auto body_start = part + part_head.size();
    const auto body_end = message.find("--=_boundary--\r\n", body_start);
    ASSERT_NE(body_end, std::string::npos);
    // The slice reaches to the closing boundary, so it gives back the HTML only if the HTML part
    // is the last one.
    EXPECT_EQ(base64_decode(message.substr(body_start, body_end - body_start)), html);
}

TEST(MimeMessage, TheEnvelopeAddressIsTheAddressPart) {
    EXPECT_EQ(address_part("Zelmo Zavovez <noreply@zelmo.example>"), "noreply@zelmo.example");
    EXPECT_EQ(address_part("  noreply@zelmo.example "), "noreply@zelmo.example");
}

TEST(NewAccountNotice, WithoutAnSmtpPasswordNoMailIsSent) {
    Settings settings;
    // The loopback host keeps even an attempted delivery on this machine.
    settings.email_host = "127.0.0.1";
    settings.email_port = 1;  // nothing listens; an attempt would fail with a warning
    EXPECT_FALSE(send_html_email(settings, "office@zelmo.example", "s", "<p>h</p>"));
}

}  // namespace
}  // namespace zelmo::core::testing
