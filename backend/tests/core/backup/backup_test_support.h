/*
 * Builds and reads ZIP archives in memory with libzip, so backup tests can craft exact archives,
 * including symbolic links and uncompressed members, and inspect what the program wrote. Archives
 * travel as plain strings of bytes: zip_of produces one, while zip_names and zip_member open one
 * read-only.
 */
#pragma once

#include <sys/stat.h>
#include <zip.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/core/backup/archive_checks.h"
#include "app/core/backup/archive_writer.h"
#include "app/core/backup/backup_archive.h"
#include "support/temp_dir.h"

namespace zelmo::core::testing {

struct ZipEntry {
    std::string name;
    std::string content;
    bool symlink = false;
    bool stored = false;  // no compression, so a test can change a byte of the content in place
};

// An archive of exactly these entries, in this order, written with libzip.
inline std::string zip_of(const std::vector<ZipEntry>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    // The archive takes over one reference to the buffer and drops it on close. This extra one
    // keeps the buffer alive so the finished bytes can be read out afterwards.
    zip_source_keep(buffer);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (archive == nullptr) throw std::runtime_error("zip_open_from_source");
    for (const auto& entry : entries) {
        // The last argument 0 means libzip does not free the data. It reads the content only in
        // zip_close, so the entries must stay unchanged until then.
        zip_source_t* source =
            zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
        const auto index = static_cast<zip_uint64_t>(
            zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8));
        zip_set_file_compression(archive, index, entry.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
        // Unix keeps the file mode in the upper 16 bits of the external attributes: S_IFLNK | 0777
        // is 0xA1FF, which becomes 0xA1FF0000.
        if (entry.symlink) {
            zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX,
                                             (S_IFLNK | 0777u) << 16);
        }
    }
    // Only closing writes the archive into the buffer, so its size is asked for after this.
    if (zip_close(archive) != 0) throw std::runtime_error("zip_close");
    zip_stat_t stat;
    zip_stat_init(&stat);
    zip_source_stat(buffer, &stat);
    std::string bytes(stat.size, '\0');
    zip_source_open(buffer);
    zip_source_read(buffer, bytes.data(), bytes.size());
    zip_source_close(buffer);
    zip_source_free(buffer);
    zip_error_fini(&error);
    return bytes;
}

// The member names of an archive in their order.
inline std::vector<std::string> zip_names(const std::string& bytes,
                                          std::vector<int>* methods = nullptr) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr) throw std::runtime_error("not a zip");
    std::vector<std::string> names;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        names.emplace_back(zip_get_name(archive, static_cast<zip_uint64_t>(i), 0));
        // Methods are appended in step with the names, so index i means the same member in both
        // when the caller passes an empty vector.
        if (methods != nullptr) {
            zip_stat_t stat;
            zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
            methods->push_back(stat.comp_method);
        }
    }
    // Closes without writing anything back and releases the source along with the archive.
    zip_discard(archive);
    zip_error_fini(&error);
    return names;
}

// The content of one member.
inline std::string zip_member(const std::string& bytes, const std::string& name) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    zip_stat_t stat;
    zip_stat(archive, name.c_str(), 0, &stat);
    // The uncompressed size from the archive's directory sets the buffer, so one read can fetch
    // the whole member.
    std::string content(stat.size, '\0');
    zip_file_t* file = zip_fopen(archive, name.c_str(), 0);
    zip_fread(file, content.data(), content.size());
    zip_fclose(file);
    zip_discard(archive);
    zip_error_fini(&error);
    return content;
}

using zelmo::testing::read_all;
using zelmo::testing::write_all;

}  // namespace zelmo::core::testing
