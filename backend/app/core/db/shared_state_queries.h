#pragma once

#include <span>
#include <string>
#include <string_view>

#include "app/core/db/database_url.h"

// The statements that make what the web edition's processes share beside the data model:
// its tables, and on PostgreSQL the functions and triggers that mark each change of an
// owner's catalogue or quotes with the changing transaction.
namespace zelmo::core {

struct SharedStateTable {
    std::string_view name;
    std::string_view columns;  // the column list of CREATE TABLE
    bool postgres_only = false;
    // Counts that a crash of PostgreSQL may lose: unlogged there, so a flood writes no WAL.
    bool unlogged = false;
};
// In the order they are made.
std::span<const SharedStateTable> shared_state_table_list();
std::string create_shared_state_table_sql(const SharedStateTable& table,
                                          const std::string& qualified_name, Dialect dialect);

// The bodies of the marking functions, without the line break each side that they are
// made with (postgres_function_differs). `marks` and `parameters` are qualified.
// An owner's row changed, or moved to another owner: both owners are marked.
std::string owner_change_mark_body(const std::string& marks);
// A curve point changed or moved to another parameter: the parameters' owners are marked.
std::string point_change_mark_body(const std::string& marks, const std::string& parameters);

std::string create_change_mark_function_sql(const std::string& function, const std::string& body);
std::string create_change_mark_trigger_sql(const std::string& trigger, const std::string& table,
                                           const std::string& function);

}  // namespace zelmo::core
