/*
 * Decides from the URL text and, for navigations and downloads, the request method where a request
 * goes: into the window, to the system's default handler, to a save dialog or nowhere. The decide_
 * functions split the URL with parse_url and look at scheme, host and path only. They compare with
 * lower-case names and so rely on the lower-casing done there. They keep no state and open nothing
 * themselves; the caller carries out the returned action.
 */
#include "core/url_policy.h"

#include <algorithm>
#include <cctype>

namespace zelmo::shell {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

bool is_handed_over_scheme(std::string_view scheme) {
    return is_web_scheme(scheme) || scheme == "mailto";
}

bool is_local_host(const std::optional<std::string>& host) {
    return host && (*host == "127.0.0.1" || *host == "localhost");
}

// Documents the web view makes itself: the start page (about:blank), frames of the pages,
// and the viewer it shows PDF files in.
bool is_own_document_scheme(std::string_view scheme) {
    return scheme == "about" || scheme == "data" || scheme == "blob" ||
           scheme == "webkit-pdfjs-viewer";
}

}  // namespace

std::optional<UrlParts> parse_url(std::string_view url) {
    const auto colon = url.find(':');
    // A colon at position 0 leaves no scheme, and a leading letter is required, so "/a:b" and
    // "1a:" give nothing.
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(url[0])) {
        return std::nullopt;
    }
    for (const char c : url.substr(0, colon)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return std::nullopt;
        }
    }
    UrlParts parts;
    parts.scheme = lower(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 1);

    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        // Without a path, query or fragment find_first_of gives npos, and min turns it into the
        // full length.
        const auto authority_end = std::min(rest.find_first_of("/?#"), rest.size());
        std::string_view authority = rest.substr(0, authority_end);
        rest.remove_prefix(authority_end);
        // User data before the last "@" is not the host: "localhost@other:80" yields "other", so
        // it does not pass as local.
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
            authority.remove_prefix(at + 1);
        }
        std::string_view host = authority;
        if (host.starts_with('[')) {
            // "[::1]:80" keeps "[::1]". Without "]" npos + 1 wraps to 0, the host becomes empty
            // and parts.host stays unset.
            host = host.substr(0, std::min(host.find(']') + 1, host.size()));
        } else if (const auto port = host.find(':'); port != std::string_view::npos) {
            host = host.substr(0, port);
        }
        // As URL parsers do, "file://localhost/" has no host.
        if (!host.empty() && !(parts.scheme == "file" && lower(host) == "localhost")) {
            parts.host = is_web_scheme(parts.scheme) ? lower(host) : std::string(host);
        }
    }
    parts.path = std::string(rest.substr(0, std::min(rest.find_first_of("?#"), rest.size())));
    // push_back rather than = "/": g++ 12 reports a false -Wrestrict for the latter.
    if (parts.path.empty() && is_web_scheme(parts.scheme)) parts.path.push_back('/');
    return parts;
}

bool is_download_url(const UrlParts& url) {
    std::string_view path = url.path;
    while (path.ends_with('/')) path.remove_suffix(1);
    return path.ends_with("/word") || path.ends_with("/pdf/download");
}

NewWindowAction decide_new_window(std::string_view url) {
    const auto parts = parse_url(url);
    if (!parts) return NewWindowAction::Drop;
    // A local download skips this branch and falls through to the scheme test, which passes http
    // to the default handler. The path "/orders/7/word/" counts as one, "/orders/7/words" does
    // not.
    if (is_local_host(parts->host) && !is_download_url(*parts)) {
        return NewWindowAction::LoadInMainWindow;
    }
    return is_handed_over_scheme(parts->scheme) ? NewWindowAction::OpenWithDefaultHandler
                                                : NewWindowAction::Drop;
}

NavigationAction decide_navigation(std::string_view method, std::string_view url) {
    const auto parts = parse_url(url);
    if (!parts) return NavigationAction::Drop;
    // These schemes are shown whatever their host or the method.
    if (is_own_document_scheme(parts->scheme)) return NavigationAction::Show;
    if (is_web_scheme(parts->scheme) && is_local_host(parts->host)) return NavigationAction::Show;
    const bool handed_over =
        is_web_scheme(parts->scheme) || parts->scheme == "mailto" || parts->scheme == "tel";
    return handed_over && method == "GET" ? NavigationAction::OpenWithDefaultHandler
                                          : NavigationAction::Drop;
}

DownloadAction decide_download(std::string_view method, std::string_view url) {
    const auto parts = parse_url(url);
    // An address that cannot be parsed ends in the save dialog, not in Drop as in the other two
    // decisions.
    if (method == "GET" && parts && is_web_scheme(parts->scheme)) {
        return DownloadAction::OpenWithDefaultHandler;
    }
    return DownloadAction::AskWhereToSave;
}

}  // namespace zelmo::shell
