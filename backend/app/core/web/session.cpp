/*
 * Keeps a session inside the cookie itself: SessionSigner::sign() turns a JSON object into text
 * with a time and an HMAC, and verify() takes the text apart again, checking the HMAC before it
 * reads anything else. Both go through signature() with the same secret, so a changed secret makes
 * earlier cookies fail. Nothing is recorded here on signing, so a signed cookie stays acceptable
 * until its age passes the limit. cookie_value() finds the cookie's text in the request header.
 */
#include "app/core/web/session.h"

#include "app/core/crypto/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace zelmo::core {

namespace {

// Cookie parts are URL-safe Base64 without "=" padding.
std::string base64url_encode(std::string_view bytes) {
    return base64_encode(bytes, Base64Alphabet::url_safe, false);
}

std::optional<std::string> base64url_decode(std::string_view text) {
    return base64_decode_strict(text, Base64Alphabet::url_safe, false);
}

}  // namespace

// A default-made JSON value would be null; starting from an object gives a new session the shape
// that verify() demands.
Session::Session()
    : data_(std::make_unique<nlohmann::ordered_json>(nlohmann::ordered_json::object())) {}
Session::Session(const nlohmann::ordered_json& object)
    : data_(std::make_unique<nlohmann::ordered_json>(object)) {}
Session::~Session() = default;
// A moved-from session holds no object, so data(), empty() and clear() must not be called on it
// until another session is assigned to it.
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

bool Session::empty() const { return data_->empty(); }
void Session::clear() { *data_ = nlohmann::ordered_json::object(); }

SessionSigner::SessionSigner(std::string secret, std::chrono::seconds max_age)
    : secret_(std::move(secret)), max_age_(max_age) {
    if (secret_.empty()) throw std::invalid_argument("The session secret must not be empty");
}

std::string SessionSigner::signature(std::string_view signed_part) const {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
         reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), digest,
         &length);
    // SHA-256 fills 32 bytes of the larger buffer, which become 43 characters without padding.
    return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string SessionSigner::sign(const nlohmann::ordered_json& object, Clock::time_point now) const {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // For {"a":1} signed at second 1000 this is "eyJhIjoxfQ.1000". URL-safe Base64 has no dot, so
    // verify() can split the parts at the dots.
    std::string signed_part = base64url_encode(object.dump()) + "." + std::to_string(seconds);
    return signed_part + "." + signature(signed_part);
}

std::optional<nlohmann::ordered_json> SessionSigner::verify(std::string_view cookie,
                                                            Clock::time_point now) const {
    auto last_dot = cookie.rfind('.');
    if (last_dot == std::string_view::npos) return std::nullopt;
    auto signed_part = cookie.substr(0, last_dot);
    auto expected = signature(signed_part);
    auto given = cookie.substr(last_dot + 1);
    // The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from
    // both sides. Its running time does not depend on where they differ.
    if (given.size() != expected.size() ||
        CRYPTO_memcmp(given.data(), expected.data(), given.size()) != 0) {
        return std::nullopt;
    }
    auto time_dot = signed_part.rfind('.');
    if (time_dot == std::string_view::npos) return std::nullopt;
    auto time_text = signed_part.substr(time_dot + 1);
    long long signed_at = 0;
    auto [end, error] =
        std::from_chars(time_text.data(), time_text.data() + time_text.size(), signed_at);
    // Parsing stops at the first character that is no digit, so "12x" gives 12 without an error;
    // only the end position shows the rest.
    if (error != std::errc() || end != time_text.data() + time_text.size()) return std::nullopt;
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() -
               signed_at;
    // A time in the future is refused too. The limit is inclusive: with a maximum of 3600, an age
    // of 3600 passes and 3601 does not.
    if (age < 0 || age > max_age_.count()) return std::nullopt;
    auto payload = base64url_decode(signed_part.substr(0, time_dot));
    if (!payload) return std::nullopt;
    // With exceptions switched off, broken JSON gives a discarded value, which is_object() refuses
    // as well.
    auto object = nlohmann::ordered_json::parse(*payload, nullptr, false);
    if (!object.is_object()) return std::nullopt;
    return object;
}

// Goes through the pairs from left to right and returns the first exact match: for "a=1; b=2" and
// "b" it skips the first pair, drops the blank and returns "2".
std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        auto semicolon = header.find(';');
        auto pair = header.substr(0, semicolon);
        header =
            semicolon == std::string_view::npos ? std::string_view() : header.substr(semicolon + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        auto equals = pair.find('=');
        if (equals == std::string_view::npos || pair.substr(0, equals) != name) continue;
        auto value = pair.substr(equals + 1);
        while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
        // The size check keeps a single quote character from counting as both the opening and the
        // closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        return std::string(value);
    }
    return std::nullopt;
}

}  // namespace zelmo::core
