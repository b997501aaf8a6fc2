#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/web/form_data.h"

namespace zelmo::core {

// One file part of a multipart form.
struct UploadedFile {
    std::string field;
    std::string filename;  // as sent; may be empty
    std::string content_type;
    std::string content;
};

// An incoming request, independent of the transport.
// True for the methods that change data (POST, PUT, PATCH, DELETE): they carry a body,
// write in a transaction of their own and must come from a trusted origin. Upper case.
bool changes_data(std::string_view method);

struct Request {
    std::string method;     // upper case
    std::string path;       // decoded by the server
    std::string raw_query;  // exactly as received, without "?"
    std::string scheme = "http";
    std::string remote_address;  // the connection's peer, as text; empty when unknown
    // When the transport had the whole request and handed it on; unset in tests that build
    // requests by hand.
    std::chrono::steady_clock::time_point received_at{};
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;  // raw body; empty for multipart forms (see form and files)
    FormData query;    // from raw_query, in order
    FormData form;     // from an urlencoded or multipart body, in order
    std::vector<UploadedFile> files;

    // First header of that name (case-insensitive), or no value.
    std::optional<std::string> header(std::string_view name) const;
    // First file part of that field, or null.
    const UploadedFile* file(std::string_view field) const;
    // The request's path with "?" and the raw query when there is one.
    std::string path_with_query() const;
};

}  // namespace zelmo::core
