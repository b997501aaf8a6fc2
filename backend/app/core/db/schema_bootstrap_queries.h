#pragma once

#include <string>
#include <string_view>
#include <vector>

// The statements that make the web edition's PostgreSQL schema and give the application's
// role its rights there, and the end of the first user's insert. Names come quoted
// (quoted_identifier), never from a request.
namespace zelmo::core {

std::string create_schema_sql(std::string_view quoted_schema);
// What the application's role may do in the schema, now and on what is made later.
std::vector<std::string> schema_grant_statements(std::string_view quoted_schema,
                                                 std::string_view quoted_role);
// On a new PostgreSQL connection with a configured schema: SET search_path TO "S", public.
std::string postgres_search_path_statement(std::string_view db_schema);

// Ends the first user's insert: of processes started together that all insert it, the first
// wins and the others change nothing (the user name is unique).
inline constexpr std::string_view UNLESS_ALREADY_INSERTED = " ON CONFLICT DO NOTHING";

}  // namespace zelmo::core
