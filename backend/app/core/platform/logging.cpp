/*
 * Writes the log entries of all components to one size-limited file and turns exceptions into
 * readable traces. Loggers are created on demand by logger() and share a single distributing sink
 * held in state(); open_log_file() and close_log_file() only exchange what is behind that sink. An
 * entry passes from its logger through the sink to RotatingLogFile, which formats it, rotates the
 * files if needed, then writes and flushes. Loggers may therefore be fetched before the file is
 * opened, but their entries reach it only afterwards.
 */
#include "app/core/platform/logging.h"

#include <cxxabi.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <system_error>
#include <typeinfo>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include "app/core/values/text/utf8.h"

namespace fs = std::filesystem;

namespace zelmo::core {

namespace {

std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARNING";
        case spdlog::level::err:
            return "ERROR";
        case spdlog::level::critical:
            return "CRITICAL";
        default:
            return "NOTSET";
    }
}

std::FILE* open_for_append(const fs::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (file == nullptr) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot open log file " + path.string());
    }
    return file;
}

fs::path numbered(const fs::path& path, int n) {
    return fs::path(path.string() + "." + std::to_string(n));
}

std::string demangle(const char* name) {
    int status = 0;
    // __cxa_demangle returns a malloc'ed buffer, hence std::free as the deleter. If it fails, the
    // raw name is used.
    std::unique_ptr<char, void (*)(void*)> readable(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    std::string text = status == 0 && readable ? std::string(readable.get()) : std::string(name);
    // std::throw_with_nested wraps the thrown type; the trace names the type thrown.
    constexpr std::string_view nested = "std::_Nested_exception<";
    // "std::_Nested_exception<std::runtime_error>" becomes "std::runtime_error": the prefix and
    // the closing bracket are cut off.
    if (text.rfind(nested, 0) == 0 && text.back() == '>') {
        text = text.substr(nested.size(), text.size() - nested.size() - 1);
    }
    return text;
}

// An exception_ptr can only be inspected by throwing it again. Each nested cause is handled by a
// recursive call, so a "load" error wrapping a "disk" error reads "std::runtime_error: load", then
// "Ursache: std::runtime_error: disk" on the next line.
void append_trace(std::string& out, const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        out += demangle(typeid(e).name());
        out += ": ";
        out += e.what();
        try {
            std::rethrow_if_nested(e);
        } catch (...) {
            out += "\nUrsache: ";
            append_trace(out, std::current_exception());
        }
    } catch (...) {
        // Reached for thrown values not derived from std::exception; they have no message, so the
        // type alone is given, such as "int" for a thrown number.
        const std::type_info* type = abi::__cxa_current_exception_type();
        out += type != nullptr ? demangle(type->name()) : std::string("unbekannte Ausnahme");
    }
}

// Every logger writes into this one sink; the log file is its only member once opened.
struct LogState {
    std::shared_ptr<spdlog::sinks::dist_sink_mt> destination =
        std::make_shared<spdlog::sinks::dist_sink_mt>();
    // Guards the loggers map; the sink has a lock of its own.
    std::mutex mutex;
    // std::less<> permits lookup by string_view without building a string first.
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

// A local static is built on first use and thread-safely, so logging also works during the
// start-up of other static objects.
LogState& state() {
    static LogState instance;
    return instance;
}

}  // namespace

RotatingLogFile::RotatingLogFile(fs::path path, std::size_t max_bytes, int backups)
    : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {
    file_ = open_for_append(path_);
    // The file may hold entries from an earlier run, and these count towards the limit. An
    // unreadable size counts as 0.
    std::error_code ec;
    const auto size = fs::file_size(path_, ec);
    size_ = ec ? 0 : static_cast<std::size_t>(size);
}

RotatingLogFile::~RotatingLogFile() {
    if (file_ != nullptr) std::fclose(file_);
}

std::string RotatingLogFile::format_entry(const spdlog::details::log_msg& msg) {
    const auto since_epoch = msg.time.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    // Only the part beyond the whole second is left, so it fits the three digits after the comma.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds);
    const std::time_t when = static_cast<std::time_t>(seconds.count());
    std::tm local{};
    ::localtime_r(&when, &local);
    char stamp[40];
    const auto length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char with_millis[48];
    std::snprintf(with_millis, sizeof with_millis, "%.*s,%03d", static_cast<int>(length), stamp,
                  static_cast<int>(millis.count()));

    std::string line(with_millis);
    line += ' ';
    line += level_name(msg.level);
    line += ' ';
    line.append(msg.logger_name.data(), msg.logger_name.size());
    line += ' ';
    line.append(msg.payload.data(), msg.payload.size());
    // The 1 is the line feed added below. A longer line is cut to at most 8192 - 1 - 3 = 8188
    // bytes; the three-byte ellipsis and the line feed then bring it to 8192 at most.
    if (line.size() + 1 > LOG_MAX_ENTRY_BYTES) {
        constexpr std::string_view ELLIPSIS = "\u2026";
        line.resize(utf8_truncate_bytes(line, LOG_MAX_ENTRY_BYTES - 1 - ELLIPSIS.size()).size());
        line += ELLIPSIS;
    }
    line += '\n';
    return line;
}

// spdlog's base_sink calls this with its mutex held, so file_ and size_ need no further lock.
void RotatingLogFile::sink_it_(const spdlog::details::log_msg& msg) {
    const auto line = format_entry(msg);
    // An empty file is never rotated: that would only push a real old file out.
    if (size_ > 0 && size_ + line.size() >= max_bytes_ && backups_ > 0) rotate();
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) {
        throw spdlog::spdlog_ex("cannot write log file " + path_.string(), errno);
    }
    std::fflush(file_);
    // Counting the bytes here spares a file system query for each entry.
    size_ += line.size();
}

void RotatingLogFile::flush_() { std::fflush(file_); }

void RotatingLogFile::rotate() {
    std::fclose(file_);
    file_ = nullptr;
    std::error_code ec;
    fs::remove(numbered(path_, backups_), ec);
    // Runs from the oldest copy down so that no rename overwrites a copy still to be moved. With 3
    // backups, .3 is removed, .2 becomes .3, .1 becomes .2, and then the current file becomes .1.
    for (int n = backups_ - 1; n >= 1; --n) {
        if (fs::exists(numbered(path_, n), ec))
            fs::rename(numbered(path_, n), numbered(path_, n + 1), ec);
    }
    fs::rename(path_, numbered(path_, 1), ec);
    file_ = open_for_append(path_);
    // Rename errors are ignored above, so the reopened file may still have its old content; its
    // size is read rather than taken as 0.
    std::error_code size_ec;
    const auto size = fs::file_size(path_, size_ec);
    size_ = size_ec ? 0 : static_cast<std::size_t>(size);
}

void open_log_file(const fs::path& path, std::size_t max_bytes, int backups) {
    // Opened before anything is changed: if this throws, the previous destination stays in place.
    auto file = std::make_shared<RotatingLogFile>(path, max_bytes, backups);
    file->set_level(spdlog::level::info);
    auto& log = state();
    // Existing loggers hold the shared sink, not the file, so they switch over too.
    log.destination->set_sinks({file});
    log.destination->set_level(spdlog::level::info);
    // Whatever logs through spdlog's default logger lands in the same file.
    spdlog::set_default_logger(logger("root"));
}

void close_log_file() { state().destination->set_sinks({}); }

std::shared_ptr<spdlog::logger> logger(std::string_view component) {
    auto& log = state();
    std::lock_guard lock(log.mutex);
    // A component gets the same logger on each call, so settings changed on it apply to all its
    // users.
    if (auto found = log.loggers.find(component); found != log.loggers.end()) return found->second;
    auto created = std::make_shared<spdlog::logger>(std::string(component), log.destination);
    created->set_level(spdlog::level::info);
    // Each entry at INFO or above is flushed at once, so it is not left in a buffer if the process
    // ends abruptly.
    created->flush_on(spdlog::level::info);
    log.loggers.emplace(std::string(component), created);
    return created;
}

std::string exception_trace(std::exception_ptr error) {
    if (!error) return {};
    std::string out;
    append_trace(out, error);
    return out;
}

void log_error_with_trace(spdlog::logger& log, std::string_view message, std::exception_ptr error) {
    std::string text(message);
    // Outside a catch block the default argument is a null pointer, its trace is empty, and the
    // message is logged alone.
    if (auto trace = exception_trace(error); !trace.empty()) {
        text += '\n';
        text += trace;
    }
    // The text is passed as an argument, not as the format string, so braces in a message or trace
    // are printed as they are.
    log.error("{}", text);
}

}  // namespace zelmo::core
