/*
 * Remembers in a signed cookie which names have signed in from a browser. After a sign-in,
 * cookie_after_sign_in takes the token found by read, or starts a new one, adds the name's mark
 * and signs the result. Later known_device reads the token back and gives its device id if the
 * mark is in it. Both paths must use name_mark, and signing and verifying must use the same key
 * text, or stored tokens stop matching.
 */
#include "app/core/accounts/device_token.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/crypto/digest.h"
#include "app/core/web/session.h"

namespace zelmo::core {

namespace {

// A browser keeps its token for about a year after its last sign-in.
constexpr std::chrono::seconds DEVICE_TOKEN_LIFETIME = std::chrono::hours(24 * 400);
// The names one browser remembers; the oldest goes first.
constexpr std::size_t MAX_NAMES = 8;

}  // namespace

// The names are marks from name_mark, not user names, ordered from the oldest sign-in to the
// newest.
struct DeviceTokens::Token {
    std::string device;
    std::vector<std::string> names;
};

DeviceTokens::DeviceTokens(std::string secret, bool secure_cookie)
    : secret_(std::move(secret)), secure_cookie_(secure_cookie) {}

// Keeps 32 of the digest's 64 hexadecimal digits. Changing the length or the prefix makes the
// marks in browsers' cookies stop matching.
std::string DeviceTokens::name_mark(std::string_view name) const {
    // Not the log's key: the token is readable by its holder.
    return hex_encode(hmac_sha256(secret_, "device-name\n" + std::string(name))).substr(0, 32);
}

std::optional<DeviceTokens::Token> DeviceTokens::read(const Request& request) const {
    if (secret_.empty()) return std::nullopt;
    const auto cookies = request.header("Cookie");
    if (!cookies) return std::nullopt;
    const auto value = cookie_value(*cookies, DEVICE_COOKIE_NAME);
    if (!value) return std::nullopt;
    const SessionSigner signer("device-token\n" + secret_, DEVICE_TOKEN_LIFETIME);
    const auto object = signer.verify(*value);
    if (!object) return std::nullopt;
    Token token;
    const auto device = object->find("d");
    const auto names = object->find("n");
    if (device == object->end() || !device->is_string() || names == object->end() ||
        !names->is_array())
        return std::nullopt;
    token.device = device->get<std::string>();
    // 32 is the length of hex_encode(random_bytes(16)), the form in which cookie_after_sign_in
    // makes new device ids.
    if (token.device.size() != 32) return std::nullopt;
    for (const auto& name : *names)
        if (name.is_string()) token.names.push_back(name.get<std::string>());
    return token;
}

std::optional<std::string> DeviceTokens::known_device(const Request& request,
                                                      std::string_view name) const {
    auto token = read(request);
    if (!token) return std::nullopt;
    const std::string mark = name_mark(name);
    if (std::find(token->names.begin(), token->names.end(), mark) == token->names.end())
        return std::nullopt;
    return token->device;
}

std::string DeviceTokens::cookie_after_sign_in(const Request& request,
                                               std::string_view name) const {
    if (secret_.empty()) return {};
    Token token = read(request).value_or(Token{hex_encode(random_bytes(16)), {}});
    const std::string mark = name_mark(name);
    // Removing the mark before appending it avoids a duplicate and moves the name to the newest
    // end. With 8 marks stored, a known name leaves 8; a new one makes 9, and the front one is
    // dropped.
    std::erase(token.names, mark);
    token.names.push_back(mark);
    if (token.names.size() > MAX_NAMES)
        token.names.erase(token.names.begin(),
                          token.names.begin() + static_cast<long>(token.names.size() - MAX_NAMES));
    const SessionSigner signer("device-token\n" + secret_, DEVICE_TOKEN_LIFETIME);
    const nlohmann::ordered_json object = {{"d", token.device}, {"n", token.names}};
    return std::string(DEVICE_COOKIE_NAME) + "=" + signer.sign(object) +
           "; Max-Age=" + std::to_string(DEVICE_TOKEN_LIFETIME.count()) +
           "; Path=/; HttpOnly; SameSite=lax" + (secure_cookie_ ? "; Secure" : "");
}

}  // namespace zelmo::core
