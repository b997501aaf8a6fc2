#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelmo::core {

// ENV trimmed and lower-cased is "production" (unset means "development").
bool is_production_env(const std::optional<std::string>& env);

// The one rule for the data key text and the session secret: the configured setting
// when not empty; else the desktop key file in the desktop edition; else a refusal in
// production; else the development setting; else a refusal (there is no built-in value).
std::string settle_secret_text(const std::optional<std::string>& configured, bool desktop,
                               const std::function<std::string()>& desktop_key_text,
                               const std::optional<std::string>& env,
                               const std::optional<std::string>& development,
                               std::string_view configured_name, std::string_view development_name);

}  // namespace zelmo::core
