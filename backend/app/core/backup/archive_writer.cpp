/*
 * Writes a backup ZIP from a list of files, with a manifest of sizes and SHA-256 digests as its
 * last member. write_backup_archive registers one MemberRead per file and a ManifestRead as libzip
 * callback sources; the file data is read only inside zip_close, which drives member_source and
 * manifest_source. Files below a length limit are handed over plain for libzip to deflate, longer
 * ones arrive already deflated from ParallelDeflate. Reading a member leaves its digest in its
 * MemberRead, and the manifest is built from those, so it has to be added after all of them.
 * Failures are recorded in these states during zip_close and turned into exceptions afterwards.
 */
#include "app/core/backup/archive_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/core/backup/backup_archive.h"
#include "app/core/backup/parallel_deflate.h"
#include "app/core/backup/sha256_stream.h"
#include "app/core/backup/zip_handles.h"
#include "app/core/values/json_text.h"

namespace zelmo::core {

namespace {

using json = nlohmann::ordered_json;

// zlib's fastest level: deflating is most of a backup's time, and the database's pages,
// mostly enciphered text, shrink nearly as much at 1 as at the default 6.
constexpr zip_uint32_t ARCHIVE_DEFLATE_LEVEL = 1;
// From this length a member is deflated on worker threads (the database, large files);
// shorter ones by libzip as it writes them.
constexpr std::uint64_t PARALLEL_DEFLATE_FROM = 2 * ParallelDeflate::PIECE;
// The general purpose flags libzip's own deflate writes for level 1 ("fast", bits 1 and 2),
// and the version a deflated member needs: the members deflated apart look the same.
constexpr zip_uint16_t FAST_DEFLATE_FLAGS = 2 << 1;
// 3 << 1 is 6, so the mask covers bits 1 and 2 alone; the flags value 2 << 1 is 4, which sets bit
// 2 and clears bit 1. Flag bits outside the mask stay libzip's own.
constexpr zip_uint16_t DEFLATE_FLAGS_MASK = 3 << 1;
constexpr zip_uint8_t DEFLATE_VERSION_NEEDED = 20;

// One member being written: libzip reads it through `member_source` while it writes the
// archive, in pieces, and the digest and length of what it read are kept for the manifest.
// A long member comes to libzip deflated already, by workers (`deflated`), with its CRC.
struct MemberRead {
    std::string path;
    std::filesystem::path file;
    std::uint64_t size = 0;  // the length when the member was added; the read must match it
    std::time_t mtime = 0;
    bool deflated_apart = false;
    // -1 while the file is not open; CLOSE and FREE both test it and set it back, so the
    // descriptor is closed once.
    int fd = -1;
    // Plain bytes read so far. For a member deflated apart it stays 0 until the end and then jumps
    // to `size`, so in both cases position == size means read whole.
    std::uint64_t position = 0;
    std::optional<Sha256> digest;
    std::unique_ptr<ParallelDeflate> deflated;
    std::optional<std::uint32_t> crc;  // of a member deflated apart, once read whole
    std::string sha256;                // set once the member has been read whole
    // Set when the file turned out shorter or longer than `size`; write_backup_archive looks at it
    // after a failed zip_close to name the file.
    bool changed = false;
    int open_errno = 0;
    zip_error_t error{};
};

// A libzip source callback reports failure with -1 only; libzip then fetches the reason through
// ZIP_SOURCE_ERROR, so it has to be stored in the member first.
zip_int64_t read_error(MemberRead& member, int zip_code, int system_code) {
    zip_error_set(&member.error, zip_code, system_code);
    return -1;
}

// The next deflated bytes of a member deflated apart; its end gives the CRC.
zip_int64_t read_deflated(MemberRead& member, void* data, zip_uint64_t length) {
    // The request is capped at 1 GiB; returning less than `length` is allowed, as libzip goes on
    // reading until it gets 0.
    const std::int64_t n =
        member.deflated->read(static_cast<char*>(data),
                              static_cast<std::size_t>(std::min<zip_uint64_t>(length, 1u << 30)));
    if (n < 0) {
        // failure() tells a changed file from a read error and from a deflate error. Only the
        // first sets `changed`, which later gives the message with the member's path.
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
        // The deflated byte count says nothing about the plain length, so the position is set only
        // here, at the end; without it CLOSE would take the member for unfinished and leave its
        // digest empty.
        member.position = member.size;
        member.crc = member.deflated->crc32();
    }
    return n;
}

// The libzip callback for one file. `state` is the MemberRead, and `data` and `length` mean
// something different for each command: a buffer to fill for READ, a struct to fill for STAT and
// the attributes.
zip_int64_t member_source(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto& member = *static_cast<MemberRead*>(state);
    switch (command) {
        case ZIP_SOURCE_OPEN:
            // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
            // The errno is kept apart from the zip error so that the caller can throw it as a
            // system error for this file.
            member.fd = ::open(member.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (member.fd < 0) {
                member.open_errno = errno;
                return read_error(member, ZIP_ER_OPEN, errno);
            }
            // Each open starts from nothing: position, digest and CRC belong to one pass over the
            // file.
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
            // With size 10 and length 8 the reads ask for 8, then 2, then 1 byte into `extra`;
            // that last one must give 0, which is the end of the member. An empty file goes
            // straight to the one-byte read.
            const std::size_t wanted =
                left == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(length, left));
            ssize_t n = 0;
            do {
                n = ::read(member.fd, into, wanted);
            } while (n < 0 && errno == EINTR);
            if (n < 0) return read_error(member, ZIP_ER_READ, errno);
            // Exactly one side being zero means the length no longer matches. A file of 10 bytes
            // cut to 6 gives n == 0 with 4 left; a file that grew gives n == 1 with 0 left. Going
            // on would put a wrong size into the manifest.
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
            // The ParallelDeflate was given this descriptor and a callback into the digest, so it
            // goes before the descriptor is closed and the digest is taken.
            member.deflated.reset();
            if (member.fd >= 0) ::close(member.fd);
            member.fd = -1;
            // After a failed or broken-off read the digest stays empty, and manifest_source
            // refuses to open on an empty one, so a partial digest never reaches the manifest.
            if (member.position == member.size && !member.changed && member.digest)
                member.sha256 = member.digest->hex();
            return 0;
        case ZIP_SOURCE_STAT: {
            if (length < sizeof(zip_stat_t)) return read_error(member, ZIP_ER_INVAL, 0);
            auto* stat = static_cast<zip_stat_t*>(data);
            zip_stat_init(stat);
            // The plain length, also for a member deflated apart; the compressed length is not
            // known here and is left out of `valid`.
            stat->size = member.size;
            stat->mtime = member.mtime;
            stat->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
            // Stating deflate as the method tells libzip that the bytes are compressed already, so
            // it stores them as they come instead of deflating them again.
            if (member.deflated_apart) {
                stat->comp_method = ZIP_CM_DEFLATE;
                stat->valid |= ZIP_STAT_COMP_METHOD;
            }
            // Absent until the member has been read to its end, so a STAT before that leaves the
            // CRC out and one after it supplies it. For plain members libzip computes the CRC
            // itself.
            if (member.crc) {
                stat->crc = *member.crc;
                stat->valid |= ZIP_STAT_CRC;
            }
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
            if (length < sizeof(zip_file_attributes_t)) return read_error(member, ZIP_ER_INVAL, 0);
            auto* attributes = static_cast<zip_file_attributes_t*>(data);
            // Only the fields marked here are taken from the source. The command is offered under
            // SUPPORTS just for members deflated apart, as libzip sets these values itself when it
            // deflates.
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
            // Frees what an open left behind when no CLOSE came. The MemberRead itself stays, as
            // it belongs to the vector in write_backup_archive.
            member.deflated.reset();
            if (member.fd >= 0) ::close(member.fd);
            member.fd = -1;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            if (member.deflated_apart) {
                // The list of commands ends with -1. No seek command is offered, so libzip reads
                // the source from front to back.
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

// Called twice with the same members: first with 64 zeros for each digest to learn the length,
// then with the real ones. Both texts are equally long because a SHA-256 in hex has 64 digits and
// the sizes, paths and time are fixed before the first call.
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
                // An empty digest means that this member has not been read whole, so its entry
                // could not be filled in.
                if (member->sha256.empty()) {
                    zip_error_set(&manifest.error, ZIP_ER_INTERNAL, 0);
                    return -1;
                }
            }
            manifest.text = manifest_text(*manifest.members, manifest.created_at, true);
            // libzip was told `size` through STAT before the text existed; a text of another
            // length would contradict it.
            if (manifest.text.size() != manifest.size) {
                zip_error_set(&manifest.error, ZIP_ER_INTERNAL, 0);
                return -1;
            }
            manifest.position = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            // At most what is left: a text of 100 bytes read with length 64 gives 64, then 36,
            // then 0 as the end.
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

// Makes what is already written at `path` durable; it serves for a directory too, where the flags
// carry O_DIRECTORY. fsync works on a descriptor opened for reading.
void sync_file(const std::filesystem::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        // Saved before close, which may overwrite errno.
        const int saved = errno;
        if (fd >= 0) ::close(fd);
        throw std::filesystem::filesystem_error("Backup-Datei kann nicht geschrieben werden", path,
                                                std::error_code(saved, std::generic_category()));
    }
    ::close(fd);
}

}  // namespace

// Returns only when the archive and its directory entry are synced to disk. Throws BackupError for
// ZIP failures and changed files, and filesystem_error when a file cannot be measured or opened or
// the sync fails.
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
        // Held by pointer so that the address given to libzip stays the same while the vector
        // grows.
        auto read = std::make_unique<MemberRead>();
        read->path = member.path;
        read->file = member.file;
        // The length is fixed here and each later read is held to it; the manifest's length
        // depends on it as well.
        read->size = std::filesystem::file_size(member.file);
        // Every member carries the backup's time, not the file's own modification time.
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
    // Releases the zip errors on each way out, exceptions included. It is declared before
    // `archive`, so it is destroyed after it, when libzip no longer calls the sources that use
    // these errors.
    struct ErrorsFini {
        std::vector<std::unique_ptr<MemberRead>>& reads;
        ManifestRead& manifest;
        ~ErrorsFini() {
            for (auto& read : reads) zip_error_fini(&read->error);
            zip_error_fini(&manifest.error);
        }
    } errors_fini{reads, manifest};

    int open_error = 0;
    // ZIP_TRUNCATE ignores the content of an existing target, so no old members are carried into
    // the new archive.
    zip_t* raw = zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &open_error);
    if (raw == nullptr) fail("kann nicht geöffnet werden");
    ZipHandle archive(raw);
    auto add = [&](const std::string& name, zip_source_callback callback, void* state,
                   bool deflated_apart) {
        zip_source_t* source = zip_source_function(archive.get(), callback, state);
        if (source == nullptr) fail(zip_strerror(archive.get()));
        const zip_int64_t index =
            zip_file_add(archive.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8);
        // zip_file_add takes over the source only on success; after a failure it still belongs to
        // this code and has to be freed here.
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
    // The order of adding is the order of reading: the manifest comes last because it needs the
    // digests of all the others.
    for (auto& read : reads) add(read->path, member_source, read.get(), read->deflated_apart);
    add(std::string(MANIFEST_MEMBER), manifest_source, &manifest, false);
    // On failure the archive stays open, so its error text can still be read and the handle still
    // has to dispose of it.
    if (zip_close(archive.get()) != 0) {
        const std::string what = zip_strerror(archive.get());
        // The recorded causes come before libzip's general text because they name the file. A
        // changed file gives a BackupError, a failed open the system's own error.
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
    // Syncing the file alone does not secure its name; the directory holding the entry has to be
    // synced too, or the new archive could be missing after a power loss.
    sync_file(target.parent_path(), O_RDONLY | O_DIRECTORY);
}

}  // namespace zelmo::core
