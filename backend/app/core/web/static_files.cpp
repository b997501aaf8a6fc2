/*
 * Answers requests with files from one folder, read from disk into memory on each request. The
 * constructor fixes the folder's real path once; serve() builds a file path from the request's
 * segments, resolves it and checks that it still lies below that folder. Call serve() only for
 * paths that owns() accepts, since it cuts off the "/static" prefix without checking that it is
 * there.
 */
#include "app/core/web/static_files.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/core/values/text/utf8.h"
#include "app/core/web/route_table.h"

namespace zelmo::core {

StaticFiles::StaticFiles(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::error_code error;
    if (!std::filesystem::is_directory(folder_, error)) {
        throw std::runtime_error("Static folder not found: " + folder_.string());
    }
    // The comparison in serve() works part by part, so the folder needs the same form as the
    // resolved file: absolute, without links or dot segments.
    folder_ = std::filesystem::canonical(folder_);
}

namespace {

// Browsers and tools ask for the icon at the root whatever a page links.
constexpr std::string_view FAVICON_PATH = "/favicon.ico";
// This is a request path, not a place on disk: serve() swaps it in and then treats it like any
// other.
constexpr std::string_view FAVICON_FILE = "/static/icons/favicon.ico";

}  // namespace

bool StaticFiles::owns(std::string_view path) {
    constexpr std::string_view prefix = "/static/";
    return (path.starts_with(prefix) && path.size() > prefix.size()) || path == FAVICON_PATH;
}

// Only the last extension counts, in any case: "LOGO.PNG" is image/png and "app.js.map" is
// application/json. The result points at literals, so it stays valid after the call.
std::string_view content_type_for(const std::filesystem::path& file) {
    static const std::pair<std::string_view, std::string_view> types[] = {
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".html", "text/html; charset=utf-8"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".pdf", "application/pdf"},
        {".map", "application/json"},
    };
    const auto extension = ascii_lower(file.extension().string());
    for (const auto& [ext, type] : types) {
        if (ext == extension) return type;
    }
    return "application/octet-stream";
}

Response StaticFiles::serve(std::string_view path) const {
    if (path == FAVICON_PATH) path = FAVICON_FILE;
    Response not_found = Response::text("Nicht gefunden", 404);
    std::filesystem::path file = folder_;
    auto segments = split_path(path.substr(std::string_view("/static").size()));
    // The length 2 in the character search is needed: without it the set would end before its NUL
    // character.
    for (auto segment : segments) {
        // No way out of the folder and no hidden files.
        if (segment.empty() || segment == "." || segment == ".." || segment.front() == '.' ||
            segment.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) {
            return not_found;
        }
        file /= std::string(segment);
    }
    std::error_code error;
    // Resolving follows links, so the check below sees where the file really lies. A missing file
    // sets the error instead of throwing.
    auto resolved = std::filesystem::canonical(file, error);
    if (error || !std::filesystem::is_regular_file(resolved, error)) return not_found;
    // Compares whole path parts: with the folder /srv/static, the file /srv/static2/a.css is
    // outside, though its text begins the same. Reaching the end of the folder's parts means that
    // all of them matched.
    auto [end, _] = std::mismatch(folder_.begin(), folder_.end(), resolved.begin(), resolved.end());
    if (end != folder_.end()) return not_found;

    std::ifstream in(resolved, std::ios::binary);
    if (!in) return not_found;
    std::ostringstream body;
    body << in.rdbuf();
    Response response;
    // A link gets the type of the file it points to, not that of its own name.
    response.content_type = std::string(content_type_for(resolved));
    response.body = body.str();
    return response;
}

}  // namespace zelmo::core
