#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelmo::core {

class Engine;

// The fixed list of optional schema statements, in their order: they upgrade
// databases of earlier versions and add the indexes (among them the unique
// document numbers per owner) that the table declarations lack.
const std::vector<std::string>& optional_schema_statements();

// Runs one statement in its own transaction. On SQLite "ADD COLUMN IF NOT
// EXISTS" is translated, ALTER COLUMN and CREATE TABLE are skipped. Errors of a
// missing table or object and of missing rights are ignored (on PostgreSQL by
// SQLSTATE); any other error is thrown.
void run_optional_schema_statement(Engine& engine, std::string_view statement);

// Run after that list in the same way: the customers' name key, on the table and on its
// row versions (so the history keeps it), and the index the match by name reads through.
const std::vector<std::string>& customer_name_key_statements();

}  // namespace zelmo::core
