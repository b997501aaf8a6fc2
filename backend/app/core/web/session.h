#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zelmo::core {

// The session map of one request: a JSON object kept in the signed cookie.
// Include <nlohmann/json.hpp> where the values are read or written.
class Session {
  public:
    Session();
    explicit Session(const nlohmann::ordered_json& object);
    ~Session();
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;

    nlohmann::ordered_json& data() { return *data_; }
    const nlohmann::ordered_json& data() const { return *data_; }
    bool empty() const;
    void clear();

  private:
    std::unique_ptr<nlohmann::ordered_json> data_;
};

// Signs and checks the cookie value: base64url(JSON) "." signing time "." base64url(HMAC-SHA256).
// The payload stays readable; any change to it or to the time breaks the signature.
class SessionSigner {
  public:
    using Clock = std::chrono::system_clock;

    SessionSigner(std::string secret, std::chrono::seconds max_age);

    std::string sign(const nlohmann::ordered_json& object,
                     Clock::time_point now = Clock::now()) const;
    // The session object, or no value when the cookie is forged, expired or not an object.
    std::optional<nlohmann::ordered_json> verify(std::string_view cookie,
                                                 Clock::time_point now = Clock::now()) const;

    std::chrono::seconds max_age() const { return max_age_; }

  private:
    std::string signature(std::string_view signed_part) const;

    std::string secret_;
    std::chrono::seconds max_age_;
};

// Value of a cookie in a Cookie header, or no value.
std::optional<std::string> cookie_value(std::string_view cookie_header, std::string_view name);

}  // namespace zelmo::core
