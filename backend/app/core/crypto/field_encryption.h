#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zelmo::core {

// Settles the process's data key from the key text (once, at start). A key text
// that is the URL-safe Base64 of 32 bytes is the Fernet key itself; any other
// text goes through SHA-256. Called again, it replaces the key (backup restore).
void install_data_key(std::string_view key_text);
bool data_key_installed();

// Every enciphered column is written and read through these four. The readers
// never throw: an empty column or an unreadable token gives the fallback.
std::string encrypt_text(std::optional<std::string_view> value);
std::string decrypt_text(std::optional<std::string_view> token, std::string_view fallback = "");
std::string encrypt_json(const nlohmann::ordered_json& value);
// Without a fallback, an empty object is the fallback.
nlohmann::ordered_json decrypt_json(std::optional<std::string_view> token);
nlohmann::ordered_json decrypt_json(std::optional<std::string_view> token,
                                    const nlohmann::ordered_json& fallback);

}  // namespace zelmo::core
