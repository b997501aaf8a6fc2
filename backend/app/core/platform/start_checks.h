#pragma once

// Settings that read well but cannot work, refused at the start before anything is created
// (the data folder, its log): a start they refuse leaves no trace and says why on standard
// error, in German.

#include <string_view>

namespace zelmo::core {

// An HTTP token: letters, digits and !#$%&'*+-.^_`|~, at least one.
bool is_http_token(std::string_view text);

// A cookie name must be an HTTP token: a browser keeps no cookie of another name, so every
// sign-in would lead back to the sign-in page. Throws SettingsError naming the setting.
void check_cookie_name(std::string_view setting, std::string_view name);

// The database address as the start reads it (DATABASE_URL with DB_SCHEMA): a database this
// program serves from (sqlite or postgresql), readable, and for PostgreSQL only options
// libpq knows. Throws DatabaseConfigError or SettingsError with the reason.
void check_database_address(std::string_view url);

}  // namespace zelmo::core
