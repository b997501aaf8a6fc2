/*
 * Looks up headers and uploaded files of a request and builds responses in the common shapes.
 * Header names match in any case on both sides, while the field name of a file must match exactly.
 * Each factory starts from a default Response and changes what its kind needs, so text and
 * redirect keep the default content type.
 */
#include <strings.h>

#include "app/core/web/request.h"
#include "app/core/web/response.h"

namespace zelmo::core {

namespace {

// The sizes are compared first: a string_view need not end in a zero byte, and strncasecmp must
// not read past either.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool changes_data(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

std::optional<std::string> Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) return value;
    }
    return std::nullopt;
}

const UploadedFile* Request::file(std::string_view field) const {
    for (const auto& f : files) {
        if (f.field == field) return &f;
    }
    return nullptr;
}

std::string Request::path_with_query() const {
    return raw_query.empty() ? path : path + "?" + raw_query;
}

// Replaces a header of the same name in any spelling, keeping its old key and place; otherwise
// appends it.
void Response::set_header(std::string name, std::string value) {
    for (auto& [key, existing] : headers) {
        if (same_name(key, name)) {
            existing = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> Response::header(std::string_view name) const {
    // The content type lives in its own field, so it is answered from there before the list is
    // searched.
    if (same_name(name, "Content-Type")) return content_type;
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) return value;
    }
    return std::nullopt;
}

Response Response::text(std::string body, int status) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

Response Response::html(std::string body, int status) {
    Response r;
    r.status = status;
    r.content_type = "text/html; charset=utf-8";
    r.body = std::move(body);
    return r;
}

Response Response::json(std::string body, int status) {
    Response r;
    r.status = status;
    r.content_type = "application/json";
    r.body = std::move(body);
    return r;
}

Response Response::redirect(std::string location, int status) {
    Response r;
    r.status = status;
    r.set_header("Location", std::move(location));
    return r;
}

}  // namespace zelmo::core
