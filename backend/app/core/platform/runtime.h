#pragma once

// The runtime module: run mode, the per-user data folder and its small files
// (settings.json, secret.key, the log path), the local user name and the version.
// It is the only code that reads the process environment; everything else asks
// an Environment (process_environment() in the program, a FixedEnvironment in tests).

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/crypto/field_encryption.h"
#include "app/core/security/passwords.h"

namespace zelmo::core {

inline constexpr std::string_view APP_NAME = "ZELMO";
inline constexpr std::string_view PRODUCT_NAME = "Zavovez";
inline constexpr std::string_view DEFAULT_VERSION = "0.0.0-dev";

class Environment {
  public:
    virtual ~Environment() = default;
    // The value of a setting, or no value when it is not set (an empty value is a value).
    virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// The real process environment.
const Environment& process_environment();

// A fixed set of settings, for tests and tools.
class FixedEnvironment final : public Environment {
  public:
    FixedEnvironment() = default;
    FixedEnvironment(std::initializer_list<std::pair<const std::string, std::string>> values)
        : values_(values) {}
    FixedEnvironment& set(std::string name, std::string value) {
        values_[std::move(name)] = std::move(value);
        return *this;
    }
    std::optional<std::string> get(std::string_view name) const override;

  private:
    std::map<std::string, std::string, std::less<>> values_;
};

// Sets ZELMO_MODE to "desktop" in the process environment when it is absent;
// a value that is present, even an empty one, stays.
void fill_in_run_mode();

bool is_desktop_mode(const Environment& env = process_environment());

// The data folder rules differ by operating system; the platform is a parameter so
// every rule can be checked on any machine.
enum class Platform { windows, macos, other };
Platform current_platform();

// The data folder; creates nothing.
std::filesystem::path app_data_dir(const Environment& env = process_environment(),
                                   Platform platform = current_platform());

struct AppDataDirs {
    std::filesystem::path root, data, documents, logos, attachments, backups, logs, config;
    // The folders under their keys "root", "data", ..., "config", in this order.
    std::vector<std::pair<std::string, std::filesystem::path>> entries() const;
};

// Creates the data folder and its seven sub-folders where missing (throws
// std::filesystem::filesystem_error when one cannot be created).
AppDataDirs ensure_app_data_dirs(const Environment& env = process_environment(),
                                 Platform platform = current_platform());

// "sqlite:///" and the absolute path of data/zelmo.db in forward-slash form.
std::string desktop_database_url(const Environment& env = process_environment());
std::filesystem::path runtime_log_path(const Environment& env = process_environment());
std::filesystem::path desktop_config_path(const Environment& env = process_environment());

// ZELMO_DESKTOP_USER cut to 80 characters; "desktop" when unset or empty.
std::string desktop_user_name(const Environment& env = process_environment());

// The text of config/secret.key, created with a fresh random key when missing or blank.
// Throws when the file holds text that is not valid UTF-8 or a new key cannot be written.
std::string desktop_secret_key(const Environment& env = process_environment());

// The object stored in settings.json, or an empty object.
nlohmann::ordered_json load_desktop_config(const Environment& env = process_environment());
// Merges the given object into settings.json (a value that is not an object adds nothing).
void save_desktop_config(const nlohmann::ordered_json& values,
                         const Environment& env = process_environment());
bool desktop_setup_complete(const Environment& env = process_environment());

// The folder of the shipped resources (templates/, static/, version.json): a
// "resources" folder beside the program file in the packaged form, else the
// backend source folder the program was built from.
std::optional<std::filesystem::path> packaged_resource_dir();
std::filesystem::path resource_dir();

// The version files, in the order they are tried.
std::vector<std::filesystem::path> version_candidates(
    const std::optional<std::filesystem::path>& packaged_root,
    const std::filesystem::path& backend_dir);

std::string load_app_version(const Environment& env,
                             const std::vector<std::filesystem::path>& candidates);
std::string load_app_version(const Environment& env = process_environment());

// APP_VERSION: settled by the first call, the same text ever after.
const std::string& app_version();

// The settings the data key text is chosen from (data_key_text picks it): the
// desktop edition's key file is read or made only when it is the one asked for.
// The sources refer to `env`, which must outlive them.
DataKeySources data_key_sources(const Environment& env = process_environment());
// The sources of the session secret, for secret_key.
SessionSecretSources session_secret_sources(const Environment& env = process_environment());

// The machine's own time zone by name: TZ (without a leading ":") when set, else the zone
// /etc/localtime links to below a "zoneinfo" folder; none when neither names one.
std::optional<std::string> machine_time_zone_name(
    const Environment& env = process_environment(),
    const std::filesystem::path& localtime_link = "/etc/localtime");

// The user's home folder under the platform's rule.
std::filesystem::path home_dir(const Environment& env, Platform platform);

}  // namespace zelmo::core
