#pragma once

#include <string>
#include <string_view>

// The one form every PostgreSQL trigger function is made in, by the row versions, the kept
// counts, the change marks and the customers' search marks alike.
namespace zelmo::core {

// CREATE OR REPLACE FUNCTION <function>() RETURNS trigger LANGUAGE plpgsql AS $<tag>$ ... $<tag>$:
// the body stands between the dollar quotes with a line break each side, which the catalogue
// keeps with it (postgres_function_differs compares it so). The tag ends the body's quoting;
// `function` is qualified. Names and body come from the declarations, never from a request.
std::string create_trigger_function_sql(std::string_view function, std::string_view tag,
                                        std::string_view body);

}  // namespace zelmo::core
