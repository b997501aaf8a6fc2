#include "app/core/db/sqlite_foreign_keys.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "app/core/db/catalogue_queries.h"
#include "app/core/db/engine.h"
#include "app/core/db/schema.h"
#include "app/core/db/sqlite_rebuild_queries.h"
#include "app/core/db/upkeep_queries.h"

namespace zelmo::core {
namespace {

struct CloseSqlite {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Handle = std::unique_ptr<sqlite3, CloseSqlite>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

using Row = std::vector<std::optional<std::string>>;

[[noreturn]] void fail(sqlite3* db, std::string_view what) {
    throw std::runtime_error("Fremdschlüssel der lokalen Datenbank: " + std::string(what) + ": " +
                             sqlite3_errmsg(db));
}

// The values are bound by name, texts and integers only.
void bind(sqlite3* db, sqlite3_stmt* statement, std::string_view sql, const NamedValues& values) {
    const SqlParams in_order = values_in_order(sql, values.values(), Dialect::sqlite);
    for (std::size_t i = 0; i < in_order.size(); ++i) {
        const int at = static_cast<int>(i + 1);
        if (const auto* text = std::get_if<std::string>(&in_order[i]))
            sqlite3_bind_text(statement, at, text->c_str(), -1, SQLITE_TRANSIENT);
        else if (const auto* number = std::get_if<std::int64_t>(&in_order[i]))
            sqlite3_bind_int64(statement, at, *number);
        else
            fail(db, "Wert ohne Text oder Zahl in " + std::string(sql));
    }
}

std::vector<Row> rows(sqlite3* db, std::string_view sql, const NamedValues& values = {}) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK)
        fail(db, sql);
    Statement statement(raw);
    bind(db, raw, sql, values);
    std::vector<Row> out;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        Row row;
        for (int c = 0, n = sqlite3_column_count(raw); c < n; ++c) {
            const unsigned char* text = sqlite3_column_text(raw, c);
            row.push_back(text ? std::optional<std::string>(reinterpret_cast<const char*>(text))
                               : std::nullopt);
        }
        out.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) fail(db, sql);
    return out;
}

void exec(sqlite3* db, std::string_view sql) {
    const std::string text(sql);
    if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, sql);
}

std::string sql_name(std::string_view name) {
    std::string out = "\"";
    for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

struct Link {
    std::string column, parent, on_delete;
    bool operator<(const Link& other) const {
        return std::tie(column, parent, on_delete) <
               std::tie(other.column, other.parent, other.on_delete);
    }
};

std::set<Link> stored_links(sqlite3* db, std::string_view table) {
    std::set<Link> links;
    // id, seq, table, from, to, on_update, on_delete, match
    for (const auto& row : rows(db, sqlite_foreign_key_list_sql(sql_name(table))))
        links.insert({row[3].value_or(""), row[2].value_or(""), upper(row[6].value_or(""))});
    return links;
}

bool lacks_declared_links(sqlite3* db, const TableDef& table) {
    const std::set<Link> stored = stored_links(db, table.name);
    for (const auto& c : table.columns) {
        if (c.references.empty()) continue;
        const std::string rule =
            c.on_delete.empty() ? "NO ACTION" : upper(std::string(c.on_delete));
        if (!stored.contains({std::string(c.name), std::string(c.references), rule})) return true;
    }
    return false;
}

bool lacks_autoincrement(sqlite3* db, const TableDef& table) {
    const bool declared =
        std::any_of(table.columns.begin(), table.columns.end(),
                    [](const ColumnDef& c) { return autoincrements(c, Dialect::sqlite); });
    if (!declared) return false;
    const std::vector<Row> stored =
        rows(db, SQLITE_TABLE_TEXT, {{"name", std::string(table.name)}});
    return stored.empty() || !stored.front()[0] ||
           upper(*stored.front()[0]).find("AUTOINCREMENT") == std::string::npos;
}

bool table_present(sqlite3* db, std::string_view table) {
    return !rows(db, SQLITE_TABLE_NAMED, {{"name", std::string(table)}}).empty();
}

// An AUTOINCREMENT table gives out ids above its sqlite_sequence row only. The row starts at
// the highest id the file knows to have been given out: the table's own, the ones its row
// versions name (rows deleted since) and `known_ids` (the ones the history names), so that
// no id a history entry holds is given to another record.
void start_numbering_past(sqlite3* db, const std::string& table, std::int64_t known_ids) {
    const std::string versions =
        table_present(db, table + "_versions") ? sql_name(table + "_versions") : "";
    // The known ids go in as a number: a bound text would sort above every integer.
    const auto found = rows(db, highest_given_id_sql(sql_name(table), versions),
                            {{"name", table}, {"known_ids", known_ids}});
    const std::int64_t seq = std::stoll(found.at(0).at(0).value_or("0"));
    rows(db, DELETE_SQLITE_SEQUENCE, {{"name", table}});
    rows(db, INSERT_SQLITE_SEQUENCE, {{"name", table}, {"seq", seq}});
}

// The documented way to change a table's constraints: a new table as declared, the rows
// copied by column name, the old table dropped and the new one renamed, then its indexes
// and triggers made again from their stored text. Foreign keys are off meanwhile, so
// dropping the old table sets nothing to NULL and deletes nothing elsewhere.
void rebuild(sqlite3* db, const TableDef& declared, std::int64_t known_ids) {
    const std::string name(declared.name);
    const std::string temporary = name + "__with_links";
    std::vector<std::string> old_columns;
    std::vector<std::pair<std::string, std::string>> old_types;
    for (const auto& row : rows(db, sqlite_table_info_sql(sql_name(name)))) {
        old_columns.push_back(row[1].value_or(""));
        old_types.emplace_back(row[1].value_or(""), row[2].value_or(""));
    }
    // A declared column the old table lacks and cannot fill: leave the table to the
    // column statements of the upkeep (they run first).
    for (const auto& c : declared.columns) {
        const bool present =
            std::find(old_columns.begin(), old_columns.end(), c.name) != old_columns.end();
        if (!present && c.not_null && !c.primary_key && c.name != "created_at") return;
    }
    const std::vector<Row> kept = rows(db, SQLITE_TABLE_INDEX_AND_TRIGGER_TEXTS, {{"name", name}});

    TableDef copy = declared;
    copy.name = temporary;
    exec(db, create_table_statements(copy, Dialect::sqlite, "").front());
    std::set<std::string> new_columns;
    for (const auto& c : declared.columns) new_columns.insert(std::string(c.name));
    // Columns an earlier version kept beyond the declaration stay, with their values.
    for (const auto& [column, type] : old_types)
        if (!new_columns.contains(column)) {
            exec(db, sqlite_add_column_sql(sql_name(temporary), sql_name(column), type));
            new_columns.insert(column);
        }
    std::string common;
    for (const auto& column : old_columns)
        if (new_columns.contains(column)) common += (common.empty() ? "" : ", ") + sql_name(column);
    exec(db, copy_rows_sql(sql_name(temporary), sql_name(name), common));
    exec(db, drop_table_sql(sql_name(name)));
    exec(db, rename_table_sql(sql_name(temporary), sql_name(name)));
    for (const auto& row : kept)
        if (row[0]) exec(db, *row[0]);
    start_numbering_past(db, name, known_ids);
}

// Each link to a missing row is treated as the deletion of that row would have been
// under the link's rule; a removed row may leave links to it in turn, hence the rounds.
void clear_broken_links(sqlite3* db) {
    for (int round = 0; round < 16; ++round) {
        // table, rowid, parent, fkid
        const std::vector<Row> broken = rows(db, BROKEN_LINKS_CHECK);
        if (broken.empty()) return;
        for (const auto& row : broken) {
            const std::string table = row[0].value_or("");
            if (!row[1]) fail(db, "Tabelle ohne Zeilennummer: " + table);
            const std::string rowid = *row[1];
            std::optional<Row> link;
            for (auto& candidate : rows(db, sqlite_foreign_key_list_sql(sql_name(table))))
                if (candidate[0] == row[3]) link = std::move(candidate);
            if (!link) continue;
            const NamedValues the_row{{"rowid", static_cast<std::int64_t>(std::stoll(rowid))}};
            if (upper(link->at(6).value_or("")) == "SET NULL")
                rows(db, clear_link_sql(sql_name(table), sql_name(link->at(3).value_or(""))),
                     the_row);
            else
                rows(db, delete_row_sql(sql_name(table)), the_row);
        }
    }
    if (!rows(db, BROKEN_LINKS_CHECK).empty())
        throw std::runtime_error(
            "Fremdschlüssel der lokalen Datenbank: Verknüpfungen zu fehlenden Einträgen bleiben.");
}

}  // namespace

void ensure_sqlite_foreign_keys(Engine& engine, const KnownIds& history_ids) {
    const auto path = engine.sqlite_path();
    if (!path) return;
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path->c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    Handle db(raw);
    if (rc != SQLITE_OK) fail(raw, "öffnen");
    sqlite3_busy_timeout(raw, 30000);
    auto to_rebuild = [&] {
        std::vector<const TableDef*> tables;
        for (const TableDef* table : all_tables())
            if (table_present(raw, table->name) &&
                (lacks_declared_links(raw, *table) || lacks_autoincrement(raw, *table)))
                tables.push_back(table);
        return tables;
    };
    // Read before the writing transaction, on a connection of the engine; only a file that
    // still gives freed ids out again needs them.
    std::map<std::string, std::int64_t> known;
    if (history_ids &&
        std::any_of(all_tables().begin(), all_tables().end(), [&](const TableDef* table) {
            return table_present(raw, table->name) && lacks_autoincrement(raw, *table);
        }))
        known = history_ids();
    // Outside a transaction: SQLite ignores these pragmas inside one. The renames of the
    // rebuild leave the other tables' triggers and links as they are written (they name the
    // table, which is there again afterwards).
    exec(raw, REBUILD_FOREIGN_KEYS_OFF);
    exec(raw, REBUILD_LEGACY_ALTER_TABLE);
    exec(raw, REBUILD_BEGIN);
    try {
        bool rebuilt = false;
        for (const TableDef* table : to_rebuild()) {
            const auto it = known.find(std::string(table->name));
            rebuild(raw, *table, it == known.end() ? 0 : it->second);
            rebuilt = true;
        }
        clear_broken_links(raw);
        exec(raw, REBUILD_COMMIT);
        // The pooled connections read the changed schema afresh.
        if (rebuilt) engine.close_idle_connections();
    } catch (...) {
        sqlite3_exec(raw, std::string(REBUILD_ROLLBACK).c_str(), nullptr, nullptr, nullptr);
        throw;
    }
}

}  // namespace zelmo::core
