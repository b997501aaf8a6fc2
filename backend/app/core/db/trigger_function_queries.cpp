/*
 * Fills one fixed frame with a trigger function's name, tag and body.
 */
#include "app/core/db/trigger_function_queries.h"

#include <fmt/format.h>

namespace zelmo::core {
namespace {

// With the tag t the body stands between $t$ and $t$, so its single quotes need no doubling, but
// it must not contain $t$ itself.
constexpr std::string_view CREATE_TRIGGER_FUNCTION =
    "CREATE OR REPLACE FUNCTION {function}() RETURNS trigger LANGUAGE plpgsql AS "
    "${tag}$\n{body}\n${tag}$";

}  // namespace

std::string create_trigger_function_sql(std::string_view function, std::string_view tag,
                                        std::string_view body) {
    return fmt::format(fmt::runtime(CREATE_TRIGGER_FUNCTION), fmt::arg("function", function),
                       fmt::arg("tag", tag), fmt::arg("body", body));
}

}  // namespace zelmo::core
