/*
 * Carries a handler's answer as plain data: status, content type, body and further headers.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelmo::core {

struct Response {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type

    void set_header(std::string name, std::string value);
    std::optional<std::string> header(std::string_view name) const;

    static Response text(std::string body, int status = 200);
    static Response html(std::string body, int status = 200);
    // body must already be JSON text.
    static Response json(std::string body, int status = 200);
    // The default 303 makes a browser fetch the location with GET after a POST, so reloading the
    // page doesn't post the form again.
    static Response redirect(std::string location, int status = 303);
};

}  // namespace zelmo::core
