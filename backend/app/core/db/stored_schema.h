#pragma once

// The schema of an SQLite file as the schema upkeep sees it, to tell before a start whether
// the upkeep will change a stored file (and so a safety backup is due). The comparison is
// with what this build's upkeep makes of an empty file, so a table, column, index or trigger
// that the code declares anew is found without any number to raise by hand.

#include <map>
#include <string>
#include <vector>

namespace zelmo::core {

class Engine;

// Keyed "table <name>", "column <table>.<column>", "links <table>" (its foreign keys and their
// deletion rules), "index <name>" and "trigger <name>"; the value holds what the upkeep
// would mend (the table's id rule, the links, the trigger's text). SQLite only.
using SchemaDescription = std::map<std::string, std::string>;
SchemaDescription sqlite_schema_description(Engine& engine);

// What this build's schema upkeep makes of an empty SQLite file: made once per process in a
// temporary file of its own, which is removed again.
const SchemaDescription& declared_sqlite_schema();

// The items of `declared` that `stored` lacks or holds otherwise, as "key: value" lines in
// key order. What a stored file holds beyond the declarations (tables of earlier versions)
// is left out: the upkeep leaves it alone.
std::vector<std::string> schema_differences(const SchemaDescription& declared,
                                            const SchemaDescription& stored);

}  // namespace zelmo::core
