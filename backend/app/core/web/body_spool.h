#pragma once

// A request body as the transport received it, held for the frame: in memory, past
// SPOOL_MEMORY in an unlinked temporary file, and read back by the frame after its checks.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "app/core/web/application.h"

namespace zelmo::core {

// Body bytes kept in memory; the rest of a large upload waits in a temporary file.
inline constexpr std::size_t SPOOL_MEMORY = 8 * 1024 * 1024;

class BodySpool {
  public:
    BodySpool() = default;
    ~BodySpool();
    BodySpool(const BodySpool&) = delete;
    BodySpool& operator=(const BodySpool&) = delete;

    std::size_t size() const { return size_; }
    // False when the temporary file could not take the bytes.
    bool append(const char* data, std::size_t size);
    bool replay(const BodySource::DataSink& sink) const;

  private:
    bool open_file();
    bool write_all(const char* data, std::size_t size);

    std::string memory_;
    int fd_ = -1;
    std::size_t size_ = 0;
};

// The frame reads the body after its checks; by then the transport has it whole (or as
// much of it as the route could accept), so reading never waits for the client.
class SpooledBody : public BodySource {
  public:
    SpooledBody(bool has_body, std::optional<std::uint64_t> length, std::string content_type,
                const BodySpool& spool, bool complete)
        : has_body_(has_body),
          length_(length),
          content_type_(std::move(content_type)),
          spool_(spool),
          complete_(complete) {}

    bool has_body() const override { return has_body_; }
    std::optional<std::uint64_t> content_length() const override { return length_; }
    bool is_multipart() const override;
    bool read(const DataSink& on_data) override { return spool_.replay(on_data) && complete_; }
    bool read_multipart(const std::function<bool(const Part&)>& on_part,
                        const DataSink& on_data) override;

  private:
    bool has_body_;
    std::optional<std::uint64_t> length_;
    std::string content_type_;
    const BodySpool& spool_;
    bool complete_;
};

}  // namespace zelmo::core
