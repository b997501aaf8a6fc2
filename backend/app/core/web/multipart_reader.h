#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelmo::core {

// Reads a multipart/form-data body piece by piece, as it arrives, so that a large upload
// never has to sit whole in one buffer before its parts are known.
class MultipartReader {
  public:
    struct Part {
        std::string name;
        std::string filename;      // empty when the part has none
        std::string content_type;  // empty when the part has none
    };
    using PartSink = std::function<bool(const Part&)>;       // false stops reading
    using DataSink = std::function<bool(std::string_view)>;  // false stops reading

    MultipartReader(std::string boundary, PartSink on_part, DataSink on_data);

    // The boundary of a Content-Type header value, or no value when it names none.
    static std::optional<std::string> boundary_of(std::string_view content_type);

    // False when the body is malformed or a sink stopped reading.
    bool feed(std::string_view data);
    // True when the closing boundary has been read.
    bool complete() const { return state_ == State::done; }

  private:
    enum class State { preamble, after_boundary, headers, body, done, failed };
    bool parse_headers(std::string_view block);

    std::string dash_boundary_;  // "--" boundary
    std::string delimiter_;      // CRLF "--" boundary
    PartSink on_part_;
    DataSink on_data_;
    std::string pending_;
    State state_ = State::preamble;
};

}  // namespace zelmo::core
