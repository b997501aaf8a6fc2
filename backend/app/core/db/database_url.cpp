/*
 * Takes database addresses apart, rewrites them for a schema and turns them into what the engine
 * connects with. DatabaseUrl::parse cuts off the scheme, then the query, then reads a file path or
 * a server address; server parts and query items are percent-decoded only after their delimiters
 * are found. build_database_url and engine_options_for both work on that parse: one renders the
 * address again, the other writes a file path or libpq keywords. An address that cannot be read
 * throws DatabaseConfigError, which database_username turns into an empty name.
 */
#include "app/core/db/database_url.h"

#include <cctype>
#include <charconv>

#include "app/core/values/text/percent_encoding.h"

namespace zelmo::core {
namespace {

// Compared by ASCII range, because the answer of isalpha depends on the C locale.
bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }

std::vector<std::string> split_blanks(std::string_view text) {
    std::vector<std::string> items;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i > start) items.emplace_back(text.substr(start, i - start));
    }
    return items;
}

// Quotes and backslashes get a backslash in front, so a'b becomes 'a\'b'. The outer quotes keep a
// value with blanks, or an empty one, together as one value.
std::string libpq_quote(std::string_view value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

}  // namespace

std::string_view dialect_name(Dialect dialect) {
    return dialect == Dialect::postgresql ? "postgresql" : "sqlite";
}

std::string validate_identifier(std::string_view value, std::string_view label) {
    // An empty value passes, as the loop then has nothing to check. "1abc" fails on its first
    // character, "a-b" inside the loop.
    bool valid = value.empty() || is_ident_start(value.front());
    for (char c : value) valid = valid && is_ident_char(c);
    if (!valid)
        throw DatabaseConfigError("Invalid " + std::string(label) + ": '" + std::string(value) +
                                  "'");
    return std::string(value);
}

std::string quoted_identifier(std::string_view value, std::string_view label) {
    return "\"" + validate_identifier(value, label) + "\"";
}

namespace {

DatabaseConfigError unreadable_address() {
    return DatabaseConfigError("Die Datenbankadresse kann nicht gelesen werden.");
}

// The scheme before "://" (letters, digits, "+", "_", "-"); `text` keeps what follows it.
std::string take_scheme(std::string_view& text) {
    const auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) throw unreadable_address();
    std::string scheme(text.substr(0, sep));
    for (char c : scheme)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '_' || c == '-'))
            throw unreadable_address();
    text = text.substr(sep + 3);
    return scheme;
}

// What follows the first "?", taken off `rest`; empty without one.
std::string_view take_query_text(std::string_view& rest) {
    const auto q = rest.find('?');
    if (q == std::string_view::npos) return {};
    const std::string_view query_text = rest.substr(q + 1);
    rest = rest.substr(0, q);
    return query_text;
}

// sqlite:///relative/path, sqlite:////absolute/path
std::string sqlite_path(std::string_view rest) {
    if (!rest.empty() && rest.front() == '/')
        rest.remove_prefix(1);
    else if (!rest.empty())
        throw unreadable_address();
    return std::string(rest);
}

// user[:password]
void read_credentials(std::string_view userinfo, DatabaseUrl& url) {
    // The first colon divides, so "a:b:c" is user "a" with password "b:c". Without a colon the
    // password stays unset, which differs from the set but empty password of "a:".
    if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
        url.username = url_decode(userinfo.substr(0, colon), false);
        url.password = url_decode(userinfo.substr(colon + 1), false);
    } else {
        url.username = url_decode(userinfo, false);
    }
}

// A port of 1 to 65535, digits only.
int read_port(std::string_view port_text) {
    int port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // For an int, from_chars accepts a minus sign, hence the lower bound. An empty text, as in
    // "host:", fails too.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port <= 0 ||
        port > 65535)
        throw unreadable_address();
    return port;
}

// host[:port]; a colon inside an IPv6 address in brackets is no port's.
void read_host_and_port(std::string_view authority, DatabaseUrl& url) {
    std::string_view host = authority;
    // The last colon starts a port only when no "]" follows it: "[::1]" has no port, "[::1]:5432"
    // has port 5432.
    if (auto colon = authority.rfind(':');
        colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
        url.port = read_port(authority.substr(colon + 1));
        host = authority.substr(0, colon);
    }
    url.host = url_decode(host, false);
}

// [user[:password]@]host[:port][/database]
void read_server_address(std::string_view rest, DatabaseUrl& url) {
    std::string_view authority = rest;
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
        authority = rest.substr(0, slash);
        url.database = url_decode(rest.substr(slash + 1), false);
    }
    // The last "@" divides, so one left unencoded in a password still works: "u:p@x@db" gives
    // password "p@x" and host "db". A "/" there must be encoded, since the authority was already
    // cut at the first slash.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        read_credentials(authority.substr(0, at), url);
        authority = authority.substr(at + 1);
    }
    read_host_and_port(authority, url);
}

// key=value&... in order; empty items are passed over, a key without "=" has the value "".
std::vector<std::pair<std::string, std::string>> query_options(std::string_view query_text) {
    std::vector<std::pair<std::string, std::string>> options;
    while (!query_text.empty()) {
        auto amp = query_text.find('&');
        // Without "&" this is substr(0, npos), the whole remainder; the key below relies on the
        // same when "=" is absent.
        std::string_view item = query_text.substr(0, amp);
        query_text =
            amp == std::string_view::npos ? std::string_view{} : query_text.substr(amp + 1);
        if (item.empty()) continue;
        auto eq = item.find('=');
        std::string key = url_decode(item.substr(0, eq), true);
        std::string value =
            eq == std::string_view::npos ? "" : url_decode(item.substr(eq + 1), true);
        options.emplace_back(std::move(key), std::move(value));
    }
    return options;
}

}  // namespace

DatabaseUrl DatabaseUrl::parse(std::string_view text) {
    DatabaseUrl url;
    std::string_view rest = text;
    url.scheme = take_scheme(rest);
    // The query comes off before the address is split, so a "/" or "@" in a query value is not
    // taken for a delimiter. A "?" in a user name or password must therefore be percent-encoded.
    const std::string_view query_text = take_query_text(rest);
    if (url.dialect_part() == "sqlite")
        url.database = sqlite_path(rest);
    else
        read_server_address(rest, url);
    url.query = query_options(query_text);
    return url;
}

std::string DatabaseUrl::dialect_part() const { return scheme.substr(0, scheme.find('+')); }

std::optional<std::string> DatabaseUrl::query_value(std::string_view key) const {
    // When a key is repeated, its first item wins.
    for (const auto& [k, v] : query)
        if (k == key) return v;
    return std::nullopt;
}

static std::string render_url(const DatabaseUrl& url, bool mask) {
    std::string out = url.scheme + "://";
    if (url.dialect_part() == "sqlite") {
        // Puts back the slash that sqlite_path removed. The path is written as held, because parse
        // does not decode it.
        out += "/" + url.database;
    } else {
        if (url.username) {
            out += url_encode(*url.username);
            if (url.password) out += ":" + (mask ? std::string("***") : url_encode(*url.password));
            out += "@";
        }
        out += url.host;
        if (url.port) out += ":" + std::to_string(*url.port);
        if (!url.database.empty()) out += "/" + url_encode(url.database);
    }
    char joiner = '?';
    for (const auto& [k, v] : url.query) {
        out += joiner;
        out += url_encode(k) + "=" + url_encode(v);
        joiner = '&';
    }
    return out;
}

std::string DatabaseUrl::render() const { return render_url(*this, false); }
std::string DatabaseUrl::render_masked() const { return render_url(*this, true); }

std::string database_username(std::string_view url) {
    try {
        auto parsed = DatabaseUrl::parse(url);
        if (!parsed.username) return {};
        return parsed.username->substr(0, parsed.username->find('.'));
    } catch (const DatabaseConfigError&) {
        // In read_database_settings a PostgreSQL address that fails here is still reported, by
        // build_database_url, which parses it next.
        return {};
    }
}

std::string build_database_url(std::string_view url, std::string_view db_schema) {
    auto dialect_end = url.find_first_of("+:");
    // Another dialect's address is returned before any parsing, so it comes back unchanged and
    // unchecked.
    if (url.substr(0, dialect_end).rfind("postgresql", 0) != 0) return std::string(url);
    DatabaseUrl parsed = DatabaseUrl::parse(url);
    // With schema "app", the options "-csearch_path=old -cstatement_timeout=5000" become
    // "-cstatement_timeout=5000 -csearch_path=app,public": the old path is dropped, other items
    // keep their order and the new path goes last.
    std::vector<std::string> items;
    for (auto& item : split_blanks(parsed.query_value("options").value_or("")))
        if (item.rfind("-csearch_path=", 0) != 0) items.push_back(std::move(item));
    std::string options;
    for (const auto& item : items) options += (options.empty() ? "" : " ") + item;
    if (!db_schema.empty()) {
        // The schema reaches the server in the options: only an identifier may go there.
        validate_identifier(db_schema, "DB_SCHEMA");
        options += (options.empty() ? "" : " ") + std::string("-csearch_path=") +
                   std::string(db_schema) + ",public";
    }
    // The rebuilt options take the place of the first "options" item and later ones are dropped,
    // so the key appears at most once. An address without one gets it at the end, and empty
    // options leave no item.
    bool placed = false;
    std::vector<std::pair<std::string, std::string>> query;
    for (auto& [k, v] : parsed.query) {
        if (k != "options") {
            query.emplace_back(k, v);
        } else if (!placed && !options.empty()) {
            query.emplace_back(k, options);
            placed = true;
        }
    }
    if (!placed && !options.empty()) query.emplace_back("options", options);
    parsed.query = std::move(query);
    return parsed.render();
}

Dialect dialect_of(std::string_view url) {
    if (url.rfind("postgresql", 0) == 0) return Dialect::postgresql;
    if (url.rfind("sqlite", 0) == 0) return Dialect::sqlite;
    throw DatabaseConfigError(
        "Die Datenbankadresse nennt keine unterstützte Datenbank (sqlite oder postgresql).");
}

EngineOptions engine_options_for(std::string_view url) {
    EngineOptions options;
    // Settled before the parse, so an unsupported scheme is reported as such and not read as a
    // server address.
    options.dialect = dialect_of(url);
    DatabaseUrl parsed = DatabaseUrl::parse(url);
    if (options.dialect == Dialect::sqlite) {
        // SQLite opens a temporary on-disk database for an empty name, so memory has to be asked
        // for explicitly.
        options.sqlite_path = parsed.database.empty() ? std::string(":memory:") : parsed.database;
        options.connect_string = *options.sqlite_path;
        return options;
    }
    std::string& conn = options.connect_string;
    auto add = [&conn](std::string_view key, std::string_view value) {
        if (!conn.empty()) conn += ' ';
        conn += std::string(key) + "=" + libpq_quote(value);
    };
    // A part the address lacks gets no keyword, which leaves libpq to its own default for it.
    if (!parsed.host.empty()) add("host", parsed.host);
    if (parsed.port) add("port", std::to_string(*parsed.port));
    if (!parsed.database.empty()) add("dbname", parsed.database);
    if (parsed.username) add("user", *parsed.username);
    if (parsed.password) add("password", *parsed.password);
    // Query items become connection keywords too; this is how the "options" with the search path
    // reach the server.
    for (const auto& [k, v] : parsed.query) add(k, v);
    return options;
}

std::string escape_like(std::string_view text) {
    std::string out;
    for (char c : text) {
        // The backslash is escaped as well, or one in the text would change the meaning of the
        // character after it: "50%_a" becomes "50\%\_a".
        if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace zelmo::core
