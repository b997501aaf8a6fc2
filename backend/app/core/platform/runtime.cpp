/*
 * Answers where the program runs and where it keeps its things: edition, home and data folders,
 * secret key, desktop settings, version and time zone. Every lookup goes through an Environment,
 * and most paths derive from app_data_dir, whose folders ensure_app_data_dirs creates on demand.
 * Small files are read whole by read_file and replaced whole by write_file_atomically, so readers
 * need no lock. The two functions that gather key sources read the plain settings at once but
 * leave the key file to a callback.
 */
#include "app/core/platform/runtime.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include <openssl/crypto.h>
#include <nlohmann/json.hpp>

#include "app/core/crypto/digest.h"
#include "app/core/values/json_text.h"
#include "app/core/values/text/utf8.h"

#ifndef ZELMO_SOURCE_RESOURCE_DIR
#error "ZELMO_SOURCE_RESOURCE_DIR must name the backend source folder"
#endif

namespace fs = std::filesystem;

namespace zelmo::core {

namespace {

constexpr std::string_view WHITESPACE = " \t\n\r\f\v\x1c\x1d\x1e\x1f";
constexpr std::size_t DESKTOP_USER_MAX_CHARS = 80;
constexpr std::size_t VERSION_MAX_CHARS = 32;
constexpr std::size_t SECRET_KEY_BYTES = 48;

// Treats an empty setting like an unset one, so the folder rules fall through to their next
// choice.
std::optional<std::string> non_empty(const Environment& env, std::string_view name) {
    auto value = env.get(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

enum class ReadResult { ok, missing, failed };

// Keeps "not there" apart from "there but unreadable", since desktop_secret_key may create a key
// only in the first case. An error while checking for existence counts as failed, not as missing.
ReadResult read_file(const fs::path& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::error_code ec;
        return fs::exists(path, ec) || ec ? ReadResult::failed : ReadResult::missing;
    }
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return in.bad() ? ReadResult::failed : ReadResult::ok;
}

// Writes the whole file beside its target and renames it into place, so a reader
// (or a start after a crash) sees either the old or the new file, never a torn one.
void write_file_atomically(const fs::path& target, std::string_view content, mode_t mode) {
    // The temporary file lies in the target's own folder because rename is atomic only within one
    // file system. For settings.json the pattern is ".settings.json.tmp-XXXXXX", whose last six
    // characters mkstemp fills in.
    std::string temp =
        (target.parent_path() / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot create " + temp);
    }
    // Cleans up on every way out: an exception closes the descriptor and deletes the half-written
    // file, leaving the target as it was.
    struct TempGuard {
        std::string path;
        int fd;
        bool keep = false;
        ~TempGuard() {
            if (fd >= 0) ::close(fd);
            if (!keep) ::unlink(path.c_str());
        }
    } guard{temp, fd};
    const auto fail = [&](const char* what) {
        throw std::system_error(errno, std::generic_category(), std::string(what) + " " + temp);
    };
    // Set on the open descriptor before any content is written. mkstemp creates the file for its
    // owner only, and fchmod ignores the umask, so the mode comes out exactly as asked.
    if (::fchmod(fd, mode) != 0) fail("cannot set the mode of");
    std::size_t written = 0;
    while (written < content.size()) {
        // write may take only part of the data: if 10 of 25 bytes went out, the next round sends
        // 15 bytes from offset 10. An interrupted call is simply repeated.
        const auto n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write");
        }
        written += static_cast<std::size_t>(n);
    }
    // The content must reach the disk before the new name does; otherwise a crash after the rename
    // could leave the target empty or cut short.
    if (::fsync(fd) != 0) fail("cannot sync");
    const int closing = guard.fd;
    // Given up before the close, because the descriptor must not be closed a second time by the
    // guard: its number may already belong to a file opened by another thread.
    guard.fd = -1;
    if (::close(closing) != 0) fail("cannot close");
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot replace " + target.string());
    }
    // After the rename the temporary name is gone, so the guard has nothing to delete.
    guard.keep = true;
    // Makes the rename itself durable; a failure here loses nothing already written.
    const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

// Expands only "~" itself and a leading "~/" (also "~\" on Windows): with HOME=/home/a, "~/zelmo"
// becomes /home/a/zelmo. A form such as "~other/x" is kept literally.
fs::path expand_user(const std::string& text, const Environment& env, Platform platform) {
    if (text == "~") return home_dir(env, platform);
    if (text.size() > 1 && text[0] == '~' &&
        (text[1] == '/' || (platform == Platform::windows && text[1] == '\\'))) {
        return home_dir(env, platform) / text.substr(2);
    }
    return fs::path(text);
}

// False, null, zero, empty text and empty containers count as false, everything else as true. The
// text "false" is therefore true, as is an array holding a single 0.
bool json_truthy(const nlohmann::ordered_json& value) {
    switch (value.type()) {
        case nlohmann::ordered_json::value_t::boolean:
            return value.get<bool>();
        case nlohmann::ordered_json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case nlohmann::ordered_json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case nlohmann::ordered_json::value_t::number_float:
            return value.get<double>() != 0.0;  // NaN counts as true
        case nlohmann::ordered_json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case nlohmann::ordered_json::value_t::array:
        case nlohmann::ordered_json::value_t::object:
            return !value.empty();
        default:
            return false;
    }
}

class ProcessEnvironment final : public Environment {
  public:
    std::optional<std::string> get(std::string_view name) const override {
        // A string_view need not end in a NUL byte, which getenv requires, hence the copy of the
        // name.
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    }
};

}  // namespace

std::optional<std::string> FixedEnvironment::get(std::string_view name) const {
    const auto found = values_.find(name);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

const Environment& process_environment() {
    // Built on the first call and alive until the program ends, so callbacks may keep a reference
    // to it.
    static const ProcessEnvironment env;
    return env;
}

void fill_in_run_mode() {
    // overwrite = 0: a value that is present, even an empty one, stays.
    ::setenv("ZELMO_MODE", "desktop", 0);
}

bool is_desktop_mode(const Environment& env) {
    // Unset counts as desktop, but a value that is set and blank does not. Case and surrounding
    // blanks are ignored, so " Desktop " matches.
    const auto mode = env.get("ZELMO_MODE").value_or("desktop");
    return ascii_lower(trim_ascii(mode, WHITESPACE)) == "desktop";
}

Platform current_platform() {
#if defined(_WIN32)
    return Platform::windows;
#elif defined(__APPLE__)
    return Platform::macos;
#else
    return Platform::other;
#endif
}

fs::path home_dir(const Environment& env, Platform platform) {
    if (platform == Platform::windows) {
        if (auto profile = non_empty(env, "USERPROFILE")) return fs::path(*profile);
        auto drive = env.get("HOMEDRIVE");
        // The two halves are joined as text, "C:" and "\Users\a" giving "C:\Users\a"; without a
        // drive the path stands alone.
        if (auto home_path = non_empty(env, "HOMEPATH"))
            return fs::path(drive.value_or("") + *home_path);
    }
    // Also the last resort on Windows when none of its own settings helps. The account database is
    // asked only when HOME is unset or empty.
    if (auto home = non_empty(env, "HOME")) return fs::path(*home);
    if (const passwd* entry = ::getpwuid(::getuid());
        entry != nullptr && entry->pw_dir != nullptr) {
        return fs::path(entry->pw_dir);
    }
    throw std::runtime_error("Der Benutzerordner ist nicht bekannt (HOME ist nicht gesetzt).");
}

fs::path app_data_dir(const Environment& env, Platform platform) {
    if (auto configured = env.get("ZELMO_DATA_DIR")) {
        // A value of blanks only counts as unset and falls through to the platform's rule.
        const std::string text(trim_ascii(*configured, WHITESPACE));
        if (!text.empty()) {
            // A relative path is taken from the current folder. weakly_canonical resolves links in
            // the part that exists and accepts a rest that does not, so the folder need not be
            // there yet.
            return fs::weakly_canonical(fs::absolute(expand_user(text, env, platform)));
        }
    }
    fs::path base;
    switch (platform) {
        case Platform::windows:
            if (auto local = non_empty(env, "LOCALAPPDATA")) {
                base = *local;
            } else if (auto roaming = non_empty(env, "APPDATA")) {
                base = *roaming;
            } else {
                base = home_dir(env, platform) / "AppData" / "Local";
            }
            break;
        case Platform::macos:
            base = home_dir(env, platform) / "Library" / "Application Support";
            break;
        case Platform::other:
            // The XDG rule, which the desktop shell follows too when it looks for the log:
            // a relative XDG_DATA_HOME is invalid and ignored.
            if (auto xdg = non_empty(env, "XDG_DATA_HOME"); xdg && xdg->starts_with('/')) {
                base = *xdg;
            } else {
                base = home_dir(env, platform) / ".local" / "share";
            }
            break;
    }
    // With HOME=/home/a and no XDG_DATA_HOME this gives /home/a/.local/share/ZELMO/Zavovez. A
    // folder set by ZELMO_DATA_DIR gets neither name appended.
    return base / APP_NAME / PRODUCT_NAME;
}

std::vector<std::pair<std::string, fs::path>> AppDataDirs::entries() const {
    return {{"root", root},
            {"data", data},
            {"documents", documents},
            {"logos", logos},
            {"attachments", attachments},
            {"backups", backups},
            {"logs", logs},
            {"config", config}};
}

AppDataDirs ensure_app_data_dirs(const Environment& env, Platform platform) {
    AppDataDirs dirs;
    dirs.root = app_data_dir(env, platform);
    dirs.data = dirs.root / "data";
    dirs.documents = dirs.root / "documents";
    dirs.logos = dirs.root / "logos";
    dirs.attachments = dirs.root / "attachments";
    dirs.backups = dirs.root / "backups";
    dirs.logs = dirs.root / "logs";
    dirs.config = dirs.root / "config";
    // Folders that already exist are no error, so this may run on every call.
    for (const auto& [key, path] : dirs.entries()) fs::create_directories(path);
    return dirs;
}

std::string desktop_database_url(const Environment& env) {
    const auto file = fs::absolute(ensure_app_data_dirs(env).data / "zelmo.db");
    return "sqlite:///" + file.generic_string();
}

fs::path runtime_log_path(const Environment& env) {
    // Asking for the path also creates the folders, so the log can be opened straight away.
    return ensure_app_data_dirs(env).logs / "zelmo-zavovez.log";
}

fs::path desktop_config_path(const Environment& env) {
    return ensure_app_data_dirs(env).config / "settings.json";
}

std::string desktop_user_name(const Environment& env) {
    const std::string name(
        utf8_truncate(env.get("ZELMO_DESKTOP_USER").value_or("desktop"), DESKTOP_USER_MAX_CHARS));
    return name.empty() ? "desktop" : name;
}

std::string desktop_secret_key(const Environment& env) {
    const auto path = ensure_app_data_dirs(env).config / "secret.key";
    std::string content;
    const auto read = read_file(path, content);
    if (read == ReadResult::failed) {
        // Replacing a key we merely cannot read would make every stored value unreadable.
        throw std::runtime_error("Die Schlüsseldatei " + path.string() +
                                 " kann nicht gelesen werden.");
    }
    if (!is_valid_utf8(content)) {
        throw std::runtime_error("Die Schlüsseldatei " + path.string() +
                                 " ist kein gültiger UTF-8-Text.");
    }
    // A missing file leaves the content empty, so missing and blank files both go on to make a new
    // key.
    if (const auto key = trim_ascii(content, WHITESPACE); !key.empty()) return std::string(key);

    auto random = random_bytes(SECRET_KEY_BYTES);
    // 48 bytes are a multiple of 3, so they encode to exactly 64 characters and need no padding.
    std::string key = base64_encode(random, Base64Alphabet::url_safe, false);
    // Wipes the raw bytes in a way the compiler may not drop; the encoded key lives on in the
    // returned string.
    OPENSSL_cleanse(random.data(), random.size());
    // The newline is trimmed off on the next read, so later starts get the same text. A failed
    // write throws before the key is returned, so no caller encrypts with a key that was not
    // stored.
    write_file_atomically(path, key + "\n", 0600);
    ::chmod(path.c_str(), 0600);  // where the platform allows it; a failure is ignored
    return key;
}

nlohmann::ordered_json load_desktop_config(const Environment& env) {
    // Pages read this on every request: only read, never create the folders (a missing
    // folder is a missing file).
    std::string content;
    // Missing, unreadable and malformed files all give an empty object, so callers never have to
    // handle an error.
    if (read_file(app_data_dir(env) / "config" / "settings.json", content) != ReadResult::ok ||
        !is_valid_utf8(content)) {
        return nlohmann::ordered_json::object();
    }
    auto parsed = parse_json(content);
    if (!parsed || !parsed->is_object()) return nlohmann::ordered_json::object();
    return std::move(*parsed);
}

void save_desktop_config(const nlohmann::ordered_json& values, const Environment& env) {
    auto config = load_desktop_config(env);
    if (values.is_object()) {
        // Merges the top level only: {"a": 1, "b": {"x": 1}} with {"b": {"y": 2}} becomes {"a": 1,
        // "b": {"y": 2}}. Keys that are not named keep their values.
        for (const auto& [key, value] : values.items()) config[key] = value;
    }
    const auto text = write_json(config, JsonStyle{.indent = 2, .ensure_ascii = false}) + "\n";
    // desktop_config_path creates the folders, which the load above does not, so the first save
    // finds its target folder.
    write_file_atomically(desktop_config_path(env), text, 0644);
}

bool desktop_setup_complete(const Environment& env) {
    const auto config = load_desktop_config(env);
    const auto found = config.find("setup_completed");
    return found != config.end() && json_truthy(*found);
}

std::optional<fs::path> packaged_resource_dir() {
    std::error_code ec;
    // Where this link does not exist the lookup gives no folder, and resource_dir falls back to
    // the source folder.
    const auto program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    auto resources = program.parent_path() / "resources";
    if (!fs::is_directory(resources, ec)) return std::nullopt;
    return resources;
}

fs::path resource_dir() {
    if (auto packaged = packaged_resource_dir()) return *packaged;
    return fs::path(ZELMO_SOURCE_RESOURCE_DIR);
}

std::vector<fs::path> version_candidates(const std::optional<fs::path>& packaged_root,
                                         const fs::path& backend_dir) {
    std::vector<fs::path> candidates;
    if (packaged_root) candidates.push_back(*packaged_root / "version.json");
    // The backend package is backend/app; two levels above it lies the project root.
    const auto package_dir = backend_dir.lexically_normal() / "app";
    // For /src/backend this gives /src/desktop/version.json. Appending "app" before going up twice
    // makes /src/backend/ with a trailing slash give the same.
    candidates.push_back(package_dir.parent_path().parent_path() / "desktop" / "version.json");
    candidates.push_back(backend_dir / "version.json");
    return candidates;
}

std::string load_app_version(const Environment& env, const std::vector<fs::path>& candidates) {
    if (auto configured = env.get("ZELMO_VERSION")) {
        const auto text = trim_ascii(*configured, WHITESPACE);
        if (!text.empty()) return std::string(utf8_truncate(text, VERSION_MAX_CHARS));
    }
    for (const auto& candidate : candidates) {
        std::string content;
        // A candidate that is missing, broken or without a usable version text is passed over, so
        // one bad file does not hide the next.
        if (read_file(candidate, content) != ReadResult::ok || !is_valid_utf8(content)) continue;
        const auto parsed = parse_json(content);
        if (!parsed || !parsed->is_object()) continue;
        const auto found = parsed->find("version");
        if (found == parsed->end() || !found->is_string()) continue;
        const auto text = trim_ascii(found->get_ref<const std::string&>(), WHITESPACE);
        if (!text.empty()) return std::string(utf8_truncate(text, VERSION_MAX_CHARS));
    }
    return std::string(DEFAULT_VERSION);
}

std::string load_app_version(const Environment& env) {
    auto backend_dir = fs::path(ZELMO_SOURCE_RESOURCE_DIR);
    return load_app_version(env, version_candidates(packaged_resource_dir(), backend_dir));
}

const std::string& app_version() {
    // The language lets one thread run the load while others wait for it.
    static const std::string version = load_app_version();
    return version;
}

std::optional<std::string> machine_time_zone_name(const Environment& env,
                                                  const fs::path& localtime_link) {
    if (auto zone = env.get("TZ")) {
        std::string_view name = *zone;
        // ":Europe/Zurich" gives "Europe/Zurich"; a lone ":" goes on to the link. The name is not
        // checked here, and TZ may also hold a rule instead of a zone, so callers must look it up.
        if (name.starts_with(':')) name.remove_prefix(1);
        if (!name.empty()) return std::string(name);
    }
    std::error_code error;
    // Fails when the path is missing or a plain file instead of a link, and then no name is known.
    const fs::path target = fs::read_symlink(localtime_link, error);
    if (error) return std::nullopt;
    const std::string text = target.generic_string();
    const auto at = text.rfind("zoneinfo/");
    if (at == std::string::npos || at + 9 == text.size()) return std::nullopt;
    // Skips the 9 characters of "zoneinfo/": /usr/share/zoneinfo/Europe/Zurich gives
    // "Europe/Zurich".
    return text.substr(at + 9);
}

DataKeySources data_key_sources(const Environment& env) {
    DataKeySources sources;
    sources.data_encryption_key = env.get("DATA_ENCRYPTION_KEY");
    sources.desktop = is_desktop_mode(env);
    // Nothing is read until the callback runs; that call may create the key file or throw.
    sources.desktop_key_text = [&env] { return desktop_secret_key(env); };
    sources.env = env.get("ENV");
    sources.development_key_text = env.get(DEV_DATA_KEY_SETTING);
    return sources;
}

SessionSecretSources session_secret_sources(const Environment& env) {
    SessionSecretSources sources;
    sources.secret_key = env.get("SECRET_KEY");
    sources.desktop = is_desktop_mode(env);
    // The same secret.key text that data_key_sources offers, so replacing that file affects the
    // session secret as well as the data key.
    sources.desktop_key_text = [&env] { return desktop_secret_key(env); };
    sources.env = env.get("ENV");
    sources.development_secret = env.get(DEV_SECRET_KEY_SETTING);
    return sources;
}

}  // namespace zelmo::core
