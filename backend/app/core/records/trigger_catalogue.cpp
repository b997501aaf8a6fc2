/*
 * Asks PostgreSQL's system catalogue whether a function or trigger already stands as wanted.
 */
#include "app/core/records/trigger_catalogue.h"

#include <string_view>

namespace zelmo::core {

namespace {

// to_regprocedure gives NULL for an unknown function, so the query then finds no row and the
// function counts as differing.
constexpr std::string_view FUNCTION_BODY =
    "SELECT prosrc FROM pg_proc WHERE oid = to_regprocedure(:function)";
constexpr std::string_view TRIGGER_BOUND =
    "SELECT 1 FROM pg_trigger WHERE tgname = :name AND tgrelid = to_regclass(:table)";

}  // namespace

bool postgres_function_differs(DbSession& session, const std::string& name,
                               const std::string& body) {
    // The added "()" names a function without arguments; one with parameters would not be found.
    const auto stored = session.query_one(FUNCTION_BODY, {{"function", name + "()"}});
    // The catalogue keeps the text between the dollar quotes, a line break each side.
    return !stored || stored->text(0) != "\n" + body + "\n";
}

bool postgres_trigger_bound(DbSession& session, const std::string& name, const std::string& table) {
    return session.query_one(TRIGGER_BOUND, {{"name", name}, {"table", table}}).has_value();
}

}  // namespace zelmo::core
