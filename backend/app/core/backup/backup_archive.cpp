#include "app/core/backup/backup_archive.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include <openssl/evp.h>
#include <sqlite3.h>
#include <zip.h>
#include <nlohmann/json.hpp>

#include "app/core/backup/backup_queries.h"
#include "app/core/backup/parallel_deflate.h"
#include "app/core/crypto/digest.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/db/data_key_check.h"
#include "app/core/values/json_text.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/time_text.h"

namespace zelmo::core {

namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view ARCHIVE_PREFIX = "ZELMO-Backup-";
constexpr std::string_view ARCHIVE_SUFFIX = ".zip";
// zlib's fastest level: deflating is most of a backup's time, and the database's pages,
// mostly enciphered text, shrink nearly as much at 1 as at the default 6.
constexpr zip_uint32_t ARCHIVE_DEFLATE_LEVEL = 1;
// From this length a member is deflated on worker threads (the database, large files);
// shorter ones by libzip as it writes them.
constexpr std::uint64_t PARALLEL_DEFLATE_FROM = 2 * ParallelDeflate::PIECE;
// The general purpose flags libzip's own deflate writes for level 1 ("fast", bits 1 and 2),
// and the version a deflated member needs: the members deflated apart look the same.
constexpr zip_uint16_t FAST_DEFLATE_FLAGS = 2 << 1;
constexpr zip_uint16_t DEFLATE_FLAGS_MASK = 3 << 1;
constexpr zip_uint8_t DEFLATE_VERSION_NEEDED = 20;

struct ZipDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipDiscard>;

struct ZipFileClose {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipFileHandle = std::unique_ptr<zip_file_t, ZipFileClose>;

struct SourceFree {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using SourceHandle = std::unique_ptr<zip_source_t, SourceFree>;

class Sha256 {
  public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
            throw std::runtime_error("SHA-256 ist nicht verfügbar.");
        }
    }
    void update(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx_.get(), digest, &length);
        return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
    }

  private:
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// ---- reading an untrusted archive ------------------------------------------

const char* const INVALID_DATABASE = "Die ZELMO-Datenbank im Backup ist ungültig.";
const char* const NOT_A_ZIP = "Die Backup-Datei ist kein gültiges ZIP-Archiv.";

// The "/"-separated components of a member name, empty ones included.
std::vector<std::string_view> name_components(std::string_view name) {
    std::vector<std::string_view> components;
    std::size_t start = 0;
    while (true) {
        const auto end = name.find('/', start);
        components.push_back(name.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return components;
        start = end + 1;
    }
}

// Check 3, widened: the name becomes a file path, so besides absolute names, ".." and
// backslashes a ":" (drive letters, alternate streams) is refused, and so is every name
// that does not denote exactly one file: a folder member (trailing "/"), an empty or "."
// component ("documents//x" and "documents/./x" would be "documents/x").
bool is_unsafe_member_name(std::string_view name) {
    if (name.find('\\') != std::string_view::npos || name.find(':') != std::string_view::npos)
        return true;
    for (std::string_view component : name_components(name)) {
        if (component.empty() || component == "." || component == "..") return true;
    }
    return false;
}

// Check 4, widened: a component longer than the file system allows cannot be written,
// even in a name under the character limit.
bool is_too_long_member_name(std::string_view name) {
    if (utf8_length(name) > MAX_MEMBER_NAME_LENGTH) return true;
    for (std::string_view component : name_components(name)) {
        if (component.size() > MAX_NAME_COMPONENT_BYTES) return true;
    }
    return false;
}

// The member names seen so far as files and as folders above them; a name that is
// used as both ("documents/x" and "documents/x/y") cannot be extracted.
class MemberTree {
  public:
    // Adds a (safe) name; false when it clashes with an earlier one.
    bool add(std::string_view name) {
        if (folders_.contains(name)) return false;
        std::vector<std::string_view> parents;
        for (auto slash = name.find('/'); slash != std::string_view::npos;
             slash = name.find('/', slash + 1)) {
            parents.push_back(name.substr(0, slash));
        }
        for (std::string_view parent : parents) {
            if (files_.contains(parent)) return false;
        }
        files_.emplace(name);
        folders_.insert(parents.begin(), parents.end());
        return true;
    }

  private:
    std::set<std::string, std::less<>> files_;
    std::set<std::string, std::less<>> folders_;
};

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

// Checks 3 to 5: every name is safe, short enough and names one file, and the sizes the
// archive states stay within the limit.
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

// Where the checks write: below `folder`, every member with `every_member`, else the
// database alone.
struct CheckTarget {
    const std::filesystem::path& folder;
    bool every_member = false;

    std::ofstream open(const std::string& path) const {
        const auto target = folder / std::filesystem::path(path);
        std::filesystem::create_directories(target.parent_path());
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("Datei kann nicht geschrieben werden: " + path);
        return out;
    }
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
    if (target.every_member) target.open(std::string(MANIFEST_MEMBER)) << text;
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
    std::ofstream out;
    if (target.every_member || is_database) out = target.open(path);
    Sha256 digest;
    const bool whole =
        archive.read(member->second.index, member->second.size, [&](std::string_view piece) {
            digest.update(piece);
            if (is_key_file) listed.key_file->append(piece);
            if (out.is_open()) out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        });
    if (!whole || digest.hex() != sha.get_ref<const std::string&>()) throw BackupError(damaged);
    if (out.is_open()) {
        out.close();
        if (!out) throw std::runtime_error("Datei kann nicht geschrieben werden: " + path);
    }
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

std::string backup_archive_name(std::chrono::system_clock::time_point utc) {
    return time_text(utc, "ZELMO-Backup-%Y-%m-%d-%H%M.zip");
}

bool is_backup_archive_name(std::string_view name) {
    return name.size() >= ARCHIVE_PREFIX.size() + ARCHIVE_SUFFIX.size() &&
           name.starts_with(ARCHIVE_PREFIX) && name.ends_with(ARCHIVE_SUFFIX);
}

std::string manifest_time_text(std::chrono::system_clock::time_point utc) {
    return utc_iso_timestamp(utc);
}

namespace {

// ---- writing an archive --------------------------------------------------------

// One member being written: libzip reads it through `member_source` while it writes the
// archive, in pieces, and the digest and length of what it read are kept for the manifest.
// A long member comes to libzip deflated already, by workers (`deflated`), with its CRC.
struct MemberRead {
    std::string path;
    std::filesystem::path file;
    std::uint64_t size = 0;  // the length when the member was added; the read must match it
    std::time_t mtime = 0;
    bool deflated_apart = false;
    int fd = -1;
    std::uint64_t position = 0;
    std::optional<Sha256> digest;
    std::unique_ptr<ParallelDeflate> deflated;
    std::optional<std::uint32_t> crc;  // of a member deflated apart, once read whole
    std::string sha256;                // set once the member has been read whole
    bool changed = false;
    int open_errno = 0;
    zip_error_t error{};
};

zip_int64_t read_error(MemberRead& member, int zip_code, int system_code) {
    zip_error_set(&member.error, zip_code, system_code);
    return -1;
}

// The next deflated bytes of a member deflated apart; its end gives the CRC.
zip_int64_t read_deflated(MemberRead& member, void* data, zip_uint64_t length) {
    const std::int64_t n =
        member.deflated->read(static_cast<char*>(data),
                              static_cast<std::size_t>(std::min<zip_uint64_t>(length, 1u << 30)));
    if (n < 0) {
        switch (member.deflated->failure()) {
            case DeflateFailure::changed:
                member.changed = true;
                return read_error(member, ZIP_ER_INCONS, 0);
            case DeflateFailure::read:
                return read_error(member, ZIP_ER_READ, member.deflated->failure_errno());
            default:
                return read_error(member, ZIP_ER_ZLIB, 0);
        }
    }
    if (n == 0) {
        member.position = member.size;
        member.crc = member.deflated->crc32();
    }
    return n;
}

zip_int64_t member_source(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto& member = *static_cast<MemberRead*>(state);
    switch (command) {
        case ZIP_SOURCE_OPEN:
            member.fd = ::open(member.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (member.fd < 0) {
                member.open_errno = errno;
                return read_error(member, ZIP_ER_OPEN, errno);
            }
            member.position = 0;
            member.digest.emplace();
            member.crc.reset();
            if (member.deflated_apart) {
                member.deflated = std::make_unique<ParallelDeflate>(
                    member.fd, member.size, static_cast<int>(ARCHIVE_DEFLATE_LEVEL),
                    backup_deflate_threads(),
                    [&member](std::string_view piece) { member.digest->update(piece); });
            }
            return 0;
        case ZIP_SOURCE_READ: {
            if (member.deflated) return read_deflated(member, data, length);
            const std::uint64_t left = member.size - member.position;
            // One byte past the end shows a file that grew since it was added.
            char extra = 0;
            char* into = left == 0 ? &extra : static_cast<char*>(data);
            const std::size_t wanted =
                left == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(length, left));
            ssize_t n = 0;
            do {
                n = ::read(member.fd, into, wanted);
            } while (n < 0 && errno == EINTR);
            if (n < 0) return read_error(member, ZIP_ER_READ, errno);
            if ((n == 0) != (left == 0)) {
                member.changed = true;
                return read_error(member, ZIP_ER_INCONS, 0);
            }
            if (n == 0) return 0;
            const auto count = static_cast<std::size_t>(n);
            member.digest->update(std::string_view(into, count));
            member.position += count;
            return static_cast<zip_int64_t>(count);
        }
        case ZIP_SOURCE_CLOSE:
            member.deflated.reset();
            if (member.fd >= 0) ::close(member.fd);
            member.fd = -1;
            if (member.position == member.size && !member.changed && member.digest)
                member.sha256 = member.digest->hex();
            return 0;
        case ZIP_SOURCE_STAT: {
            if (length < sizeof(zip_stat_t)) return read_error(member, ZIP_ER_INVAL, 0);
            auto* stat = static_cast<zip_stat_t*>(data);
            zip_stat_init(stat);
            stat->size = member.size;
            stat->mtime = member.mtime;
            stat->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
            if (member.deflated_apart) {
                stat->comp_method = ZIP_CM_DEFLATE;
                stat->valid |= ZIP_STAT_COMP_METHOD;
            }
            if (member.crc) {
                stat->crc = *member.crc;
                stat->valid |= ZIP_STAT_CRC;
            }
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
            if (length < sizeof(zip_file_attributes_t)) return read_error(member, ZIP_ER_INVAL, 0);
            auto* attributes = static_cast<zip_file_attributes_t*>(data);
            attributes->valid |=
                ZIP_FILE_ATTRIBUTES_GENERAL_PURPOSE_BIT_FLAGS | ZIP_FILE_ATTRIBUTES_VERSION_NEEDED;
            attributes->general_purpose_bit_flags = FAST_DEFLATE_FLAGS;
            attributes->general_purpose_bit_mask = DEFLATE_FLAGS_MASK;
            attributes->version_needed = DEFLATE_VERSION_NEEDED;
            return sizeof(zip_file_attributes_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&member.error, data, length);
        case ZIP_SOURCE_FREE:
            member.deflated.reset();
            if (member.fd >= 0) ::close(member.fd);
            member.fd = -1;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            if (member.deflated_apart) {
                return zip_source_make_command_bitmap(
                    ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                    ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_GET_FILE_ATTRIBUTES,
                    static_cast<zip_source_cmd_t>(-1));
            }
            return zip_source_make_command_bitmap(
                ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, static_cast<zip_source_cmd_t>(-1));
        default:
            return read_error(member, ZIP_ER_OPNOTSUPP, 0);
    }
}

// The manifest, the last member: written when libzip comes to it, so after every other
// member has been read. Its length is known before (a digest is always 64 digits), so
// libzip is told it when the member is added.
struct ManifestRead {
    const std::vector<std::unique_ptr<MemberRead>>* members = nullptr;
    std::string created_at;
    std::time_t mtime = 0;
    std::uint64_t size = 0;
    std::string text;
    std::size_t position = 0;
    zip_error_t error{};
};

std::string manifest_text(const std::vector<std::unique_ptr<MemberRead>>& members,
                          const std::string& created_at, bool with_digests) {
    json files = json::array();
    for (const auto& member : members) {
        files.push_back({{"path", member->path},
                         {"size", member->size},
                         {"sha256", with_digests ? member->sha256 : std::string(64, '0')}});
    }
    const json manifest = {{"format", BACKUP_FORMAT},
                           {"version", BACKUP_VERSION},
                           {"created_at", created_at},
                           {"files", std::move(files)}};
    return write_json(manifest, JsonStyle{.indent = 2, .ensure_ascii = false});
}

zip_int64_t manifest_source(void* state, void* data, zip_uint64_t length,
                            zip_source_cmd_t command) {
    auto& manifest = *static_cast<ManifestRead*>(state);
    switch (command) {
        case ZIP_SOURCE_OPEN:
            for (const auto& member : *manifest.members) {
                if (member->sha256.empty()) {
                    zip_error_set(&manifest.error, ZIP_ER_INTERNAL, 0);
                    return -1;
                }
            }
            manifest.text = manifest_text(*manifest.members, manifest.created_at, true);
            if (manifest.text.size() != manifest.size) {
                zip_error_set(&manifest.error, ZIP_ER_INTERNAL, 0);
                return -1;
            }
            manifest.position = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            const std::size_t count = static_cast<std::size_t>(
                std::min<std::uint64_t>(length, manifest.text.size() - manifest.position));
            std::memcpy(data, manifest.text.data() + manifest.position, count);
            manifest.position += count;
            return static_cast<zip_int64_t>(count);
        }
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_STAT: {
            if (length < sizeof(zip_stat_t)) {
                zip_error_set(&manifest.error, ZIP_ER_INVAL, 0);
                return -1;
            }
            auto* stat = static_cast<zip_stat_t*>(data);
            zip_stat_init(stat);
            stat->size = manifest.size;
            stat->mtime = manifest.mtime;
            stat->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&manifest.error, data, length);
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(
                ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, static_cast<zip_source_cmd_t>(-1));
        default:
            zip_error_set(&manifest.error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

void sync_file(const std::filesystem::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        const int saved = errno;
        if (fd >= 0) ::close(fd);
        throw std::filesystem::filesystem_error("Backup-Datei kann nicht geschrieben werden", path,
                                                std::error_code(saved, std::generic_category()));
    }
    ::close(fd);
}

}  // namespace

void write_backup_archive(const std::filesystem::path& target,
                          const std::vector<ArchiveSource>& members,
                          std::chrono::system_clock::time_point created_at) {
    auto fail = [](const std::string& what) {
        throw BackupError("ZIP-Archiv konnte nicht geschrieben werden: " + what);
    };
    const std::time_t mtime = std::chrono::system_clock::to_time_t(created_at);

    // The states outlive the archive handle: libzip calls the sources until it is closed.
    std::vector<std::unique_ptr<MemberRead>> reads;
    for (const auto& member : members) {
        auto read = std::make_unique<MemberRead>();
        read->path = member.path;
        read->file = member.file;
        read->size = std::filesystem::file_size(member.file);
        read->mtime = mtime;
        read->deflated_apart = read->size >= PARALLEL_DEFLATE_FROM;
        zip_error_init(&read->error);
        reads.push_back(std::move(read));
    }
    ManifestRead manifest;
    manifest.members = &reads;
    manifest.created_at = manifest_time_text(created_at);
    manifest.mtime = mtime;
    manifest.size = manifest_text(reads, manifest.created_at, false).size();
    zip_error_init(&manifest.error);
    struct ErrorsFini {
        std::vector<std::unique_ptr<MemberRead>>& reads;
        ManifestRead& manifest;
        ~ErrorsFini() {
            for (auto& read : reads) zip_error_fini(&read->error);
            zip_error_fini(&manifest.error);
        }
    } errors_fini{reads, manifest};

    int open_error = 0;
    zip_t* raw = zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &open_error);
    if (raw == nullptr) fail("kann nicht geöffnet werden");
    ZipHandle archive(raw);
    auto add = [&](const std::string& name, zip_source_callback callback, void* state,
                   bool deflated_apart) {
        zip_source_t* source = zip_source_function(archive.get(), callback, state);
        if (source == nullptr) fail(zip_strerror(archive.get()));
        const zip_int64_t index =
            zip_file_add(archive.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            fail(zip_strerror(archive.get()));
        }
        if (!deflated_apart &&
            zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index),
                                     ZIP_CM_DEFLATE, ARCHIVE_DEFLATE_LEVEL) != 0) {
            fail(zip_strerror(archive.get()));
        }
    };
    for (auto& read : reads) add(read->path, member_source, read.get(), read->deflated_apart);
    add(std::string(MANIFEST_MEMBER), manifest_source, &manifest, false);
    if (zip_close(archive.get()) != 0) {
        const std::string what = zip_strerror(archive.get());
        for (const auto& read : reads) {
            if (read->changed)
                throw BackupError("Datei wurde während des Backups verändert: " + read->path);
            if (read->open_errno != 0) {
                throw std::filesystem::filesystem_error(
                    "Datei kann nicht gelesen werden", read->file,
                    std::error_code(read->open_errno, std::generic_category()));
            }
        }
        fail(what);
    }
    archive.release();  // zip_close freed it
    sync_file(target, O_RDONLY);
    sync_file(target.parent_path(), O_RDONLY | O_DIRECTORY);
}

void SqliteClose::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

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
