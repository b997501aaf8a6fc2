/*
 * Turns an SQLite schema into a sorted map of text keys and compares two such maps. The reference
 * map comes from running upgrade_schema on a new file in a scratch folder and reading it back with
 * sqlite_schema_description, the function that also describes a stored file, so both sides are
 * spelled alike. The comparison itself needs no database.
 */
#include "app/core/db/stored_schema.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "app/core/db/catalogue_queries.h"
#include "app/core/db/database_settings.h"
#include "app/core/db/engine.h"
#include "app/core/db/startup.h"

namespace fs = std::filesystem;

namespace zelmo::core {
namespace {

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Blank runs as one blank: SQLite keeps a statement's text as it was written.
std::string squeezed(const std::string& text) {
    std::string out;
    for (const char c : text) {
        // A blank is written only after a non-blank, so leading blanks vanish too: "  a \n  b "
        // becomes "a b" once the trailing blank is popped.
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!out.empty() && out.back() != ' ') out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// A quote inside the name is doubled, as SQL wants it: a"b becomes "a""b".
std::string quoted(const std::string& name) {
    std::string out = "\"";
    for (const char c : name) {
        out.push_back(c);
        if (c == '"') out.push_back('"');
    }
    return out + "\"";
}

// A folder of its own for the reference file, removed with everything in it.
class ScratchFolder {
  public:
    ScratchFolder() {
        std::string pattern = (fs::temp_directory_path() / "zelmo-schema-XXXXXX").string();
        // mkdtemp replaces the X's in place, so after success the pattern holds the real folder
        // name.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "cannot create " + pattern);
        }
        path_ = pattern;
    }
    ~ScratchFolder() {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

SchemaDescription make_declared_schema() {
    const ScratchFolder folder;
    DatabaseSettings settings;
    settings.raw_database_url = settings.database_url =
        "sqlite:///" + (folder.path() / "declared.db").generic_string();
    SchemaDescription description;
    {
        // The inner block ends the engine before the folder's destructor removes the database file
        // under it.
        const auto engine = Engine::create(settings);
        upgrade_schema(*engine, settings, StartupSettings{.desktop_mode = false});
        description = sqlite_schema_description(*engine);
        engine->close_idle_connections();
    }
    return description;
}

}  // namespace

SchemaDescription sqlite_schema_description(Engine& engine) {
    SchemaDescription description;
    DbSession session = engine.session();
    const auto objects = session.query(SQLITE_OBJECTS);
    for (const auto& object : objects) {
        const std::string type = object.text(0).value_or("");
        const std::string name = object.text(1).value_or("");
        const std::string table = object.text(2).value_or("");
        const std::string sql = object.text(3).value_or("");
        if (type == "table") {
            description["table " + name] =
                upper(sql).find("AUTOINCREMENT") != std::string::npos ? "AUTOINCREMENT" : "";
            for (const auto& column : session.query(sqlite_table_info_sql(quoted(name))))
                description["column " + name + "." + column.text(1).value_or("")] = "";
            std::vector<std::string> links;
            for (const auto& link : session.query(sqlite_foreign_key_list_sql(quoted(name))))
                links.push_back(link.text(3).value_or("") + "->" + link.text(2).value_or("") + " " +
                                link.text(6).value_or(""));
            // Sorted, so that the order in which SQLite lists the foreign keys never counts as a
            // difference. Each link reads "column->table rule", for example "order_id->orders
            // CASCADE".
            std::sort(links.begin(), links.end());
            std::string joined;
            for (const auto& link : links) joined += (joined.empty() ? "" : ", ") + link;
            description["links " + name] = joined;
        } else if (type == "index") {
            // The value is the owning table, so an index name held by another table shows up as a
            // difference.
            description["index " + name] = table;
        } else if (type == "trigger") {
            description["trigger " + name] = squeezed(sql);
        }
    }
    return description;
}

const SchemaDescription& declared_sqlite_schema() {
    // The first caller makes it and concurrent callers wait for it. If making it throws, nothing
    // is kept and the next call tries again.
    static const SchemaDescription declared = make_declared_schema();
    return declared;
}

std::vector<std::string> schema_differences(const SchemaDescription& declared,
                                            const SchemaDescription& stored) {
    std::vector<std::string> differences;
    // A missing table gives one line for each of its keys: the table, its columns and its links. A
    // table declared with AUTOINCREMENT but stored without it gives "table a:  statt
    // AUTOINCREMENT", the stored value being empty.
    for (const auto& [key, value] : declared) {
        const auto found = stored.find(key);
        if (found == stored.end()) {
            differences.push_back(key + ": fehlt");
        } else if (found->second != value) {
            differences.push_back(key + ": " + found->second + " statt " + value);
        }
    }
    return differences;
}

}  // namespace zelmo::core
