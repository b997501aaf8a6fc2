#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelmo::core {

// A database setting or address that cannot be used: the start stops with it.
class DatabaseConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class Dialect { sqlite, postgresql };
std::string_view dialect_name(Dialect dialect);  // "sqlite" or "postgresql"

// The value when it is empty or a valid SQL identifier (ASCII letter or "_",
// then letters, digits, "_"); otherwise DatabaseConfigError "Invalid <label>: '<value>'".
std::string validate_identifier(std::string_view value, std::string_view label);
// The validated value in double quotes.
std::string quoted_identifier(std::string_view value, std::string_view label);

// dialect[+driver]://user:password@host:port/database?key=value&...
struct DatabaseUrl {
    std::string scheme;  // with the driver suffix, as given
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::string host;
    std::optional<int> port;
    std::string database;  // for SQLite: the file path ("" or ":memory:" for memory)
    std::vector<std::pair<std::string, std::string>> query;

    // Throws DatabaseConfigError for an address that cannot be read.
    static DatabaseUrl parse(std::string_view text);
    std::string render() const;  // the password in clear
    // For messages and logs: the password replaced by "***".
    std::string render_masked() const;

    std::string dialect_part() const;  // the scheme before any "+"
    std::optional<std::string> query_value(std::string_view key) const;
};

// The user name of the address up to its first "."; empty when it has none or
// the address cannot be read.
std::string database_username(std::string_view url);

// The address with its PostgreSQL "options" rewritten for the schema (the
// search path item replaced, or dropped without a schema); other dialects unchanged.
// A non-empty schema must be an identifier (DatabaseConfigError labelled DB_SCHEMA).
std::string build_database_url(std::string_view url, std::string_view db_schema);

// The dialect of an effective address; DatabaseConfigError for any other.
Dialect dialect_of(std::string_view url);

// Connection options by dialect: how the engine opens its connections.
struct EngineOptions {
    Dialect dialect = Dialect::sqlite;
    // SQLite: the file; PostgreSQL: libpq keyword/value connection text.
    std::string connect_string;
    std::optional<std::string> sqlite_path;
    // SQLite: how long a connection waits for another connection's lock.
    int sqlite_busy_timeout_seconds = 30;
};
EngineOptions engine_options_for(std::string_view url);

// Escapes "\", "%" and "_" for a LIKE pattern written with ESCAPE '\'.
std::string escape_like(std::string_view text);

}  // namespace zelmo::core
