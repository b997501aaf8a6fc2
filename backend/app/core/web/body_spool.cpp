/*
 * Collects body bytes in a string until the next append would pass SPOOL_MEMORY, then moves them
 * all to a temporary file and writes there from then on; fd_ tells which of the two holds the
 * body. replay() hands the bytes to a sink in pieces of at most REPLAY_CHUNK from either place,
 * and SpooledBody feeds them through a MultipartReader. A failed write or read, or a sink that
 * returns false, ends the call with false.
 */
#include "app/core/web/body_spool.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "app/core/values/text/utf8.h"
#include "app/core/web/multipart_reader.h"

namespace zelmo::core {

namespace {

constexpr std::size_t REPLAY_CHUNK = 256 * 1024;

}  // namespace

BodySpool::~BodySpool() {
    if (fd_ >= 0) ::close(fd_);
}

bool BodySpool::append(const char* data, std::size_t size) {
    // With 5 MiB held, 3 MiB more still fits; 4 MiB more first moves the 5 to the file, so the
    // bytes keep their order.
    if (fd_ < 0 && memory_.size() + size <= SPOOL_MEMORY) {
        memory_.append(data, size);
        size_ += size;
        return true;
    }
    if (fd_ < 0) {
        if (!open_file() || !write_all(memory_.data(), memory_.size())) return false;
        std::string().swap(memory_);
    }
    if (!write_all(data, size)) return false;
    size_ += size;
    return true;
}

bool BodySpool::replay(const BodySource::DataSink& sink) const {
    if (fd_ < 0) {
        std::string_view rest = memory_;
        while (!rest.empty()) {
            auto piece = rest.substr(0, REPLAY_CHUNK);
            if (!sink(piece)) return false;
            rest.remove_prefix(piece.size());
        }
        return true;
    }
    std::vector<char> buffer(REPLAY_CHUNK);
    // pread takes its own offset and leaves the file position at the end, so a replay can be
    // repeated and a later append still lands after the last byte.
    for (off_t offset = 0; static_cast<std::size_t>(offset) < size_;) {
        const auto n = ::pread(fd_, buffer.data(), buffer.size(), offset);
        if (n <= 0) return false;
        if (!sink({buffer.data(), static_cast<std::size_t>(n)})) return false;
        offset += n;
    }
    return true;
}

bool BodySpool::open_file() {
    std::error_code error;
    auto pattern = (std::filesystem::temp_directory_path(error) / "zelmo-body-XXXXXX").string();
    if (error) pattern = "/tmp/zelmo-body-XXXXXX";
    fd_ = ::mkstemp(pattern.data());
    if (fd_ < 0) return false;
    ::unlink(pattern.c_str());  // gone with the descriptor, whatever happens
    return true;
}

bool BodySpool::write_all(const char* data, std::size_t size) {
    while (size > 0) {
        const auto n = ::write(fd_, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool SpooledBody::is_multipart() const {
    return ascii_lower(content_type_).starts_with("multipart/form-data");
}

bool SpooledBody::read_multipart(const std::function<bool(const Part&)>& on_part,
                                 const DataSink& on_data) {
    auto boundary = MultipartReader::boundary_of(content_type_);
    if (!boundary) return false;
    MultipartReader reader(
        *boundary,
        [&](const MultipartReader::Part& part) {
            return on_part({part.name, part.filename, part.content_type});
        },
        on_data);
    bool fed = spool_.replay([&](std::string_view data) { return reader.feed(data); });
    // By the time this turns out false, on_part and on_data may already have been called.
    return fed && complete_ && reader.complete();
}

}  // namespace zelmo::core
