#pragma once

// The schema of an SQLite file as the schema upkeep sees it, to tell before a start whether
// the upkeep will change a stored file (and so a safety backup is due). The comparison is
// with what this build's upkeep makes of an empty file, so a table, column, index or trigger
// that the code declares anew is found without any number to raise by hand.
//
// The safety backup (`backup_before_desktop_schema_update`) is made before the upkeep on a
// non-empty desktop file whenever the upkeep will change its schema: when `schema_version` in
// `settings.json` is not this version, and, within one version, when the stored file lacks or
// holds otherwise a table, column, foreign key rule, AUTOINCREMENT id, index or trigger that
// this build makes. The build's schema is found by running the upkeep once per process on an
// empty file in a temporary folder (`declared_sqlite_schema`). What a file holds beyond the
// declarations (tables of earlier versions) plays no part. A difference the upkeep cannot
// mend (an index name taken by another table) is marked in the file after the start
// (`schema_rest` in `zavovez_upkeep_marks`), so the same rest again makes no backup.
// backend/version.json is raised with every change of the stored schema as well: the version
// is what users and the about page see, and `schema_version` keeps the rule for the data that
// a version's upkeep rewrites (keys, search texts) without changing the schema.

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
