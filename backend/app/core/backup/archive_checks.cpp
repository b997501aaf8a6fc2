#include "app/core/backup/archive_checks.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <system_error>
#include <utility>

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "app/core/backup/backup_archive.h"
#include "app/core/backup/backup_queries.h"
#include "app/core/backup/member_names.h"
#include "app/core/backup/sha256_stream.h"
#include "app/core/backup/zip_handles.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/db/data_key_check.h"
#include "app/core/values/json_text.h"
#include "app/core/values/text/utf8.h"

namespace zelmo::core {

namespace {

using json = nlohmann::ordered_json;

const char* const INVALID_DATABASE = "Die ZELMO-Datenbank im Backup ist ungültig.";
const char* const NOT_A_ZIP = "Die Backup-Datei ist kein gültiges ZIP-Archiv.";

bool is_symbolic_link(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return false;
    return opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

std::optional<long long> whole_number(const json& value) {
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (std::isfinite(number) && std::floor(number) == number && std::fabs(number) < 9.0e18) {
            return static_cast<long long>(number);
        }
        return std::nullopt;
    }
    if (value.is_string()) {
        const std::string text(strip_whitespace(value.get_ref<const std::string&>()));
        if (text.empty()) return std::nullopt;
        std::size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
        if (i == text.size() || text.size() > 18) return std::nullopt;
        for (std::size_t k = i; k < text.size(); ++k) {
            if (text[k] < '0' || text[k] > '9') return std::nullopt;
        }
        return std::stoll(text);
    }
    return std::nullopt;
}

// The manifest's entries that are objects, by path in the order the paths first appear;
// a later entry with the same path replaces an earlier one. A path that is not a text
// counts as "".
std::vector<std::pair<std::string, const json*>> listed_entries(const json& files) {
    std::vector<std::pair<std::string, const json*>> listed;
    std::map<std::string, std::size_t, std::less<>> positions;
    for (const auto& entry : files) {
        if (!entry.is_object()) continue;
        const auto path_field = entry.find("path");
        std::string path = (path_field != entry.end() && path_field->is_string())
                               ? path_field->get<std::string>()
                               : "";
        const auto [position, added] = positions.try_emplace(path, listed.size());
        if (added)
            listed.emplace_back(std::move(path), &entry);
        else
            listed[position->second].second = &entry;
    }
    return listed;
}

bool is_supported_path(std::string_view path) {
    if (path == DATABASE_MEMBER) return true;
    for (std::string_view prefix : {"documents/", "logos/", "attachments/", "config/"}) {
        if (path.starts_with(prefix)) return true;
    }
    return false;
}

// An opened upload and the bytes inflated from it so far; every read stops at the
// member's stated size and at MAX_BACKUP_BYTES in all, whatever the archive claims.
class UntrustedArchive {
  public:
    explicit UntrustedArchive(std::string_view data) {
        // libzip opens an empty buffer as an empty archive; an empty file is no ZIP file.
        if (data.empty()) throw BackupError(NOT_A_ZIP);
        zip_error_t error;
        zip_error_init(&error);
        SourceHandle source(zip_source_buffer_create(data.data(), data.size(), 0, &error));
        if (source) {
            archive_.reset(zip_open_from_source(source.get(), ZIP_RDONLY, &error));
            if (archive_) source.release();  // the archive owns it now
        }
        zip_error_fini(&error);
        if (!archive_) throw BackupError(NOT_A_ZIP);
    }

    zip_t* get() const { return archive_.get(); }

    // Streams the member to `sink` in pieces; false when it cannot be read whole
    // (damaged, encrypted, unknown method) or is longer than `stated_size`.
    template <typename Sink>
    bool read(zip_uint64_t index, std::uint64_t stated_size, Sink&& sink) {
        ZipFileHandle file(zip_fopen_index(archive_.get(), index, 0));
        if (!file) return false;
        std::uint64_t length = 0;
        std::string buffer(64 * 1024, '\0');
        while (true) {
            const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
            if (n < 0) return false;
            if (n == 0) break;
            const auto count = static_cast<std::uint64_t>(n);
            length += count;
            inflated_ += count;
            if (inflated_ > MAX_BACKUP_BYTES) throw BackupError("Backup-Inhalt ist zu gross.");
            if (length > stated_size) return false;
            sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        }
        return length == stated_size;
    }

  private:
    ZipHandle archive_;
    std::uint64_t inflated_ = 0;
};

struct Member {
    zip_uint64_t index = 0;
    std::uint64_t size = 0;  // as the archive states it
};

// A private folder for the work of one check, removed with everything in it at the end.
class WorkFolder {
  public:
    explicit WorkFolder(const std::filesystem::path& parent) {
        std::string pattern = (parent / ".check-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::filesystem::filesystem_error(
                "Arbeitsordner kann nicht angelegt werden", parent,
                std::error_code(errno, std::generic_category()));
        }
        path_ = pattern;
    }
    ~WorkFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The file name as an SQLite URI: "%", "?" and "#" would end or change the path part.
std::string sqlite_file_uri(const std::filesystem::path& file, std::string_view query) {
    std::string uri = "file:";
    for (const char c : std::filesystem::absolute(file).string()) {
        if (c == '%' || c == '?' || c == '#') {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
            uri += escaped;
        } else {
            uri += c;
        }
    }
    return uri + "?" + std::string(query);
}

// A database copied whole from a write-ahead-log installation says so in its header
// (bytes 18 and 19); the check reads the file in the rollback mode instead, and the
// header is put back as it came once the check is done, so the file stays the member's
// bytes.
class RollbackHeader {
  public:
    explicit RollbackHeader(const std::filesystem::path& file) : file_(file) {
        const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) throw BackupError(INVALID_DATABASE);
        char header[2];
        if (::pread(fd, header, 2, 18) == 2 && header[0] == 2 && header[1] == 2) {
            const char rollback[2] = {1, 1};
            patched_ = ::pwrite(fd, rollback, 2, 18) == 2;
        }
        ::close(fd);
    }
    ~RollbackHeader() {
        if (!patched_) return;
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return;
        const char wal[2] = {2, 2};
        [[maybe_unused]] const auto written = ::pwrite(fd, wal, 2, 18);
        ::close(fd);
    }
    RollbackHeader(const RollbackHeader&) = delete;
    RollbackHeader& operator=(const RollbackHeader&) = delete;

  private:
    std::filesystem::path file_;
    bool patched_ = false;
};

// Checks 14 and 15 on the private, extracted copy, opened read-only as a file nobody
// changes (no locks, no journal, no write-ahead log) and with SQLite told to distrust it:
// defensive mode, no untrusted schema functions, no extensions, triggers or views. Only
// SQLite's small page cache is held in memory, whatever the database's size.
SqliteHandle open_checked_database(const std::filesystem::path& file) {
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(
        sqlite_file_uri(file, "immutable=1").c_str(), &raw,
        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_PRIVATECACHE | SQLITE_OPEN_NOFOLLOW,
        nullptr);
    SqliteHandle db(raw);
    if (opened != SQLITE_OK || !db) throw BackupError(INVALID_DATABASE);
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    const auto check = first_cell_text(db.get(), QUICK_CHECK);
    if (!check) throw BackupError(INVALID_DATABASE);
    if (*check != "ok") throw BackupError("Die ZELMO-Datenbank im Backup ist beschädigt.");
    return db;
}

// Every page reads the current user first, so the users table must be there (an empty
// file or another program's database has none). Other missing tables and columns are
// what the next start's schema upkeep adds, as for the program's own older databases.
void check_program_tables(sqlite3* db) {
    if (!gives_row(db, USERS_TABLE_PRESENT)) throw BackupError(INVALID_DATABASE);
}

// The start-up's data-key check, on the uploaded database.
DataKeyFit key_fit(sqlite3* db, const TokenDeciphers& deciphers) {
    const auto read_sample = [db](std::string_view table, std::string_view column) {
        return column_texts(db, key_sample_sql(table, column));
    };
    return data_key_fit(read_sample, deciphers);
}

// The key file's text as the key file is read: UTF-8, trimmed, not empty.
std::string archive_key_text(const std::string& content) {
    static constexpr std::string_view KEY_FILE_BLANKS = " \t\n\r\f\v\x1c\x1d\x1e\x1f";
    const std::string_view key = is_valid_utf8(content) ? trim_ascii(content, KEY_FILE_BLANKS) : "";
    if (key.empty()) throw BackupError("Die Schlüsseldatei im Backup ist ungültig.");
    return std::string(key);
}

void check_data_key(sqlite3* db, const std::optional<std::string>& archive_key,
                    const RestoredDataKey& restored_key) {
    const std::optional<std::string> key_text =
        restored_key ? restored_key(archive_key) : archive_key;
    DataKeyFit fit = DataKeyFit::nothing_stored;
    if (key_text) {
        const std::string fernet_key = derive_fernet_key(*key_text);
        fit = key_fit(db, [&](std::string_view token) {
            const auto plaintext = fernet_decrypt(fernet_key, token);
            return plaintext && is_valid_utf8(*plaintext);
        });
    } else {
        fit = key_fit(db, installed_key_deciphers);
    }
    if (fit == DataKeyFit::does_not_fit)
        throw BackupError("Der Schlüssel im Backup passt nicht zu seiner Datenbank.");
}

// ---- the checks, in their order --------------------------------------------------

// The members by name; the first member of a name is the one every later step uses.
using MemberIndex = std::map<std::string, Member, std::less<>>;

// Checks 3 to 5: every name is safe, short enough and names one file or folder, and the
// sizes the archive states stay within the limit. Folder members (a zip tool's "documents/")
// pass; only the listed members are read.
MemberIndex index_members(zip_t* archive) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0) throw BackupError(NOT_A_ZIP);
    MemberIndex members;
    MemberTree tree;
    std::uint64_t stated_total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* raw_name = zip_get_name(archive, index, 0);
        if (raw_name == nullptr) throw BackupError(NOT_A_ZIP);
        const std::string name(raw_name);
        if (is_unsafe_member_name(name) || is_symbolic_link(archive, index))
            throw BackupError("Backup enthält einen unsicheren Dateipfad.");
        if (is_too_long_member_name(name))
            throw BackupError("Backup enthält einen zu langen Dateipfad.");
        if (!tree.add(name)) throw BackupError("Backup enthält einen unsicheren Dateipfad.");
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE))
            throw BackupError(NOT_A_ZIP);
        members.try_emplace(name, Member{index, stat.size});
        stated_total += std::min<std::uint64_t>(stat.size, MAX_BACKUP_BYTES + 1);
    }
    if (stated_total > MAX_BACKUP_BYTES) throw BackupError("Backup-Inhalt ist zu gross.");
    return members;
}

// A member's file being written below the checks' folder. A failed write throws the
// system's error for the file (on a full disk ENOSPC, which the frame answers with 507).
class ExtractedFile {
  public:
    ExtractedFile() = default;
    ExtractedFile(const std::filesystem::path& folder, const std::string& path)
        : file_(folder / std::filesystem::path(path)) {
        std::filesystem::create_directories(file_.parent_path());
        fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd_ < 0) fail();
    }
    ~ExtractedFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    ExtractedFile(ExtractedFile&& other) noexcept
        : file_(std::move(other.file_)), fd_(std::exchange(other.fd_, -1)) {}
    ExtractedFile& operator=(ExtractedFile&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            file_ = std::move(other.file_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }

    bool is_open() const { return fd_ >= 0; }
    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail();
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void close() {
        if (::close(std::exchange(fd_, -1)) != 0) fail();
    }

  private:
    [[noreturn]] void fail() const {
        const std::error_code error(errno, std::generic_category());
        throw std::filesystem::filesystem_error("Datei kann nicht geschrieben werden", file_,
                                                error);
    }

    std::filesystem::path file_;
    int fd_ = -1;
};

// Where the checks write: below `folder`, every member with `every_member`, else the
// database alone.
struct CheckTarget {
    const std::filesystem::path& folder;
    bool every_member = false;

    ExtractedFile open(const std::string& path) const { return ExtractedFile(folder, path); }
};

// Checks 6 and 7: the manifest is there, UTF-8 and a JSON object.
json read_manifest(UntrustedArchive& archive, const MemberIndex& members,
                   const CheckTarget& target) {
    const auto member = members.find(MANIFEST_MEMBER);
    if (member == members.end()) throw BackupError("Backup-Manifest fehlt.");
    std::string text;
    if (!archive.read(member->second.index, member->second.size,
                      [&](std::string_view piece) { text.append(piece); }) ||
        !is_valid_utf8(text)) {
        throw BackupError("Backup-Manifest ist ungültig.");
    }
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) throw BackupError("Backup-Manifest ist ungültig.");
    if (target.every_member) {
        ExtractedFile file = target.open(std::string(MANIFEST_MEMBER));
        file.write(text);
        file.close();
    }
    return std::move(*parsed);
}

// Checks 8 and 9: this program's format and version, and a list of files.
const json& listed_files(const json& manifest) {
    const auto format = manifest.find("format");
    const auto version_field = manifest.find("version");
    const auto version = version_field == manifest.end() ? std::optional<long long>(0)
                                                         : whole_number(*version_field);
    if (format == manifest.end() || !format->is_string() ||
        format->get_ref<const std::string&>() != BACKUP_FORMAT || version != BACKUP_VERSION) {
        throw BackupError("Backup-Version wird nicht unterstützt.");
    }
    const auto files = manifest.find("files");
    if (files == manifest.end() || !files->is_array())
        throw BackupError("Backup-Dateiliste ist ungültig.");
    return *files;
}

// What the listed members tell the database's checks.
struct ListedMembers {
    bool has_database = false;
    std::optional<std::string> key_file;  // the key file's bytes, when listed
};

// Checks 10 to 12 for one entry: a supported path of a member the archive holds, whose
// stated size and SHA-256 match what it inflates to (written out on the way).
void check_listed_member(UntrustedArchive& archive, const MemberIndex& members,
                         const std::string& path, const json& entry, const CheckTarget& target,
                         ListedMembers& listed) {
    // A folder member holds no file to restore: listed as one, it would become a file in
    // the folder's place.
    if (is_folder_member_name(path))
        throw BackupError("Backup enthält einen unsicheren Dateipfad.");
    if (!is_supported_path(path))
        throw BackupError("Backup enthält einen nicht unterstützten Pfad.");
    const auto member = members.find(path);
    if (member == members.end()) throw BackupError("Backup-Dateiliste ist unvollständig.");
    const std::string damaged = "Backup-Datei ist beschädigt: " + path;
    const auto size_field = entry.find("size");
    const long long size = size_field == entry.end() ? -1 : whole_number(*size_field).value_or(-1);
    const auto sha = entry.value("sha256", json());
    if (size < 0 || static_cast<std::uint64_t>(size) != member->second.size || !sha.is_string())
        throw BackupError(damaged);
    const bool is_database = path == DATABASE_MEMBER;
    const bool is_key_file = path == "config/secret.key";
    if (is_key_file) listed.key_file.emplace();
    ExtractedFile out;
    if (target.every_member || is_database) out = target.open(path);
    Sha256 digest;
    const bool whole =
        archive.read(member->second.index, member->second.size, [&](std::string_view piece) {
            digest.update(piece);
            if (is_key_file) listed.key_file->append(piece);
            if (out.is_open()) out.write(piece);
        });
    if (!whole || digest.hex() != sha.get_ref<const std::string&>()) throw BackupError(damaged);
    if (out.is_open()) out.close();
    listed.has_database = listed.has_database || is_database;
}

// Checks 13 to 15 and what the restore needs beyond them, on the database written below
// the folder, before anything changes.
void check_database(const std::filesystem::path& folder, const ListedMembers& listed,
                    const RestoredDataKey& restored_key) {
    if (!listed.has_database) throw BackupError("Backup enthält keine ZELMO-Datenbank.");
    const std::filesystem::path database_file = folder / DATABASE_MEMBER;
    const RollbackHeader rollback(database_file);
    const SqliteHandle database = open_checked_database(database_file);
    check_program_tables(database.get());
    const auto archive_key = listed.key_file
                                 ? std::optional<std::string>(archive_key_text(*listed.key_file))
                                 : std::nullopt;
    check_data_key(database.get(), archive_key, restored_key);
}

// The checks, member by member: each listed member is inflated in pieces into its digest
// and, with `every_member`, into its file below `folder`; the database member always goes
// into its file there, to be checked in place.
json check_archive(std::string_view data, const std::filesystem::path& folder, bool every_member,
                   const RestoredDataKey& restored_key) {
    if (data.size() > MAX_BACKUP_BYTES) throw BackupError("Backup-Datei ist zu gross.");  // 1
    UntrustedArchive archive(data);                                                       // 2
    const MemberIndex members = index_members(archive.get());
    const CheckTarget target{folder, every_member};
    json manifest = read_manifest(archive, members, target);
    ListedMembers listed;
    for (const auto& [path, entry] : listed_entries(listed_files(manifest)))
        check_listed_member(archive, members, path, *entry, target, listed);
    check_database(folder, listed, restored_key);
    return manifest;
}

}  // namespace

json validate_backup(std::string_view data, const RestoredDataKey& restored_key,
                     const std::optional<std::filesystem::path>& work_folder) {
    // Check 1 first: nothing is written for an upload that is too large.
    if (data.size() > MAX_BACKUP_BYTES) throw BackupError("Backup-Datei ist zu gross.");
    const WorkFolder work(work_folder.value_or(std::filesystem::temp_directory_path()));
    return check_archive(data, work.path(), false, restored_key);
}

json extract_backup(std::string_view data, const std::filesystem::path& folder,
                    const RestoredDataKey& restored_key) {
    return check_archive(data, folder, true, restored_key);
}

std::vector<std::string> listed_backup_paths(const json& manifest) {
    std::vector<std::string> paths;
    const auto files = manifest.find("files");
    if (files == manifest.end() || !files->is_array()) return paths;
    for (auto& [path, entry] : listed_entries(*files)) paths.push_back(std::move(path));
    return paths;
}

}  // namespace zelmo::core
