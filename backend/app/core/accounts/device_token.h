#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/core/web/request.h"

namespace zelmo::core {

// A browser that has signed in with a name before carries a signed token of its own (a
// cookie beside the session's, kept at sign-out): a random device id and the HMACs of the
// names signed in with it. A flood of wrong passwords for a name then refuses strangers,
// while the owner's known browser is counted under its own device.

inline constexpr std::string_view DEVICE_COOKIE_NAME = "zavovez_device";

class DeviceTokens {
  public:
    // An empty secret makes no tokens and reads none.
    explicit DeviceTokens(std::string secret, bool secure_cookie);

    // The device id when the request's token is genuine and names the user name.
    std::optional<std::string> known_device(const Request& request, std::string_view name) const;
    // The Set-Cookie value after a successful sign-in with the name: the request's device
    // (a new one when it has none) with the name added.
    std::string cookie_after_sign_in(const Request& request, std::string_view name) const;

  private:
    struct Token;
    std::optional<Token> read(const Request& request) const;
    std::string name_mark(std::string_view name) const;

    std::string secret_;
    bool secure_cookie_;
};

}  // namespace zelmo::core
