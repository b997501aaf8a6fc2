/*
 * Reads and bulk-changes catalogue rows through the caller's session; nothing here commits, so the
 * caller decides when the changes hold. Statements that take a set of ids get their table names
 * filled in first and are then run batch by batch, with the ids as bound values. Curve points come
 * back as encrypted cells and are deciphered in parallel slices before they are grouped by
 * parameter. Parameters and articles are read through the record store instead, parameter names
 * page by page.
 */
#include "app/calculation/catalogue/exchange_queries.h"

#include <algorithm>
#include <array>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "app/core/crypto/field_encryption.h"
#include "app/core/db/bound_list.h"
#include "app/core/records/record_store.h"
#include "app/core/values/form_readers.h"

namespace zelmo::calculation {

using namespace zelmo::core;

namespace {

constexpr const char* ACTIVE_OF_OWNER_BY_ID =
    "owner_id = :owner_id AND is_active = :active ORDER BY id";
constexpr const char* ALL_OF_OWNER_BY_ID = "owner_id = :owner_id ORDER BY id";
// Goes on after the last id read instead of counting an offset, so rows added or deactivated
// between two pages do not shift the ones still to come. The ORDER BY id is what makes :after a
// valid mark.
constexpr const char* ACTIVE_OF_OWNER_PAGE_AFTER =
    "owner_id = :owner_id AND is_active = :active AND id > :after ORDER BY id LIMIT :limit";
// Parameters whose names are read with one statement.
constexpr std::int64_t NAMES_PAGE = 1000;

// The statements name their tables in braces and end in an id list, {ids}; both are put
// in when they run (the tables are ours, the ids always bound).
constexpr std::string_view POINTS_OF_PARAMETERS =
    "SELECT parameter_id, x_encrypted, y_encrypted, note_encrypted FROM {points}"
    " WHERE parameter_id IN ({ids}) ORDER BY parameter_id, id";
constexpr std::string_view DELETE_POINTS_OF_PARAMETERS =
    "DELETE FROM {points} WHERE parameter_id IN ({ids})";
constexpr std::string_view DELETE_LINKS_OF_PRODUCTS =
    "DELETE FROM {links} WHERE product_id IN ({ids})";
constexpr std::string_view SET_LINKED_PARAMETER =
    "UPDATE {parameters} SET linked_parameter_id = :linked WHERE id = :id AND owner_id = :owner";

// Replaces the first occurrence of each marker, so a statement may name a table once. A marker
// that is absent is skipped, which lets all statements share this one function; {ids} is left for
// the batches.
std::string with_tables(DbSession& session, std::string_view statement) {
    const std::pair<std::string_view, std::string> tables[] = {
        {"{points}", session.engine().table(record_table<CurvePoint>().name)},
        {"{links}", session.engine().table(record_table<CalculationProductParameter>().name)},
        {"{parameters}", session.engine().table(record_table<CalculationParameter>().name)},
    };
    std::string sql(statement);
    for (const auto& [marker, table] : tables)
        if (const auto at = sql.find(marker); at != std::string::npos)
            sql.replace(at, marker.size(), table);
    return sql;
}

// Runs the statement once for every 500 of the ids (ascending), each bound in {ids}.
template <class Run>
void for_id_batches(DbSession& session, std::string_view statement, const std::set<RecordId>& ids,
                    Run run) {
    // The tables go in before {ids} is located, because their names change the length of the text
    // and with it the offset. The statement must contain {ids}: without it the replace below would
    // throw std::out_of_range.
    const std::string sql = with_tables(session, statement);
    const auto at = sql.find("{ids}");
    const std::vector<RecordId> sorted(ids.begin(), ids.end());
    // 1200 ids make three runs, starting at 0, 500 and 1000. An empty set makes none, so the
    // database never sees an empty IN list.
    for (std::size_t start = 0; start < sorted.size(); start += BOUND_LIST_BATCH) {
        NamedValues values;
        const std::string list = bound_list("p", bound_batch(sorted, start), values);
        // Works on a fresh copy, so the offset stays right for the next batch; 5 is the length of
        // "{ids}".
        run(std::string(sql).replace(at, 5, list), values);
    }
}

// A whole catalogue's points are read once and would only push out of the decipher cache
// what the pages read, so they bypass it.
std::string deciphered_cell(const SqlRow& row, std::size_t i) {
    // A cell that already holds a string is deciphered through a view, without copying the token;
    // other kinds go through their text form, and a cell without text is passed on as nullopt.
    if (const auto* token = std::get_if<std::string>(&row.values.at(i)))
        return decrypt_text_uncached(std::string_view(*token));
    const auto text = row.text(i);
    return decrypt_text_uncached(text ? std::optional<std::string_view>(*text) : std::nullopt);
}

// A point's number as its record reads it: empty or unreadable is 0.
double point_number(const SqlRow& row, std::size_t i) {
    const std::string plain = deciphered_cell(row, i);
    return plain.empty() ? 0.0 : parse_number(plain).value_or(0.0);
}

// Runs work(begin, end) over [0, count) in a few slices side by side; deciphering a whole
// catalogue is most of its reading, and each token is deciphered on its own.
template <class Work>
void in_slices(std::size_t count, Work work) {
    constexpr std::size_t min_slice = 1000;
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    // At least one slice, at most four and no more than there are cores: on 8 cores 2500 rows make
    // 2 slices of 1250, and 10000 make 4 of 2500. Fewer than 2000 rows stay on the calling thread.
    const std::size_t slices =
        std::clamp<std::size_t>(count / min_slice, 1, std::min<std::size_t>(cores, 4));
    // Rounded up so that no remainder is left over: 3001 rows in 3 slices give a size of 1001, and
    // the last slice ends at 3001.
    const std::size_t size = (count + slices - 1) / slices;
    std::vector<std::future<void>> others;
    for (std::size_t begin = size; begin < count; begin += size)
        others.push_back(
            std::async(std::launch::async, work, begin, std::min(count, begin + size)));
    // The caller takes the first slice itself. Should it throw, the futures of std::async still
    // wait for their threads when they are destroyed, so no slice outlives the data it refers to.
    work(std::size_t{0}, std::min(count, size));
    // get() also rethrows what a slice threw, so a failure there reaches the caller.
    for (auto& other : others) other.get();
}

}  // namespace

std::map<RecordId, std::vector<CurvePoint>> points_of_parameters(
    DbSession& session, const std::set<RecordId>& parameter_ids) {
    std::map<RecordId, std::vector<CurvePoint>> points;
    for_id_batches(session, POINTS_OF_PARAMETERS, parameter_ids,
                   [&](const std::string& sql, const NamedValues& values) {
                       const auto rows = session.query(sql, values);
                       // Sized beforehand so that each slice writes to its own elements and needs
                       // no lock. The map is filled afterwards on one thread, in row order, which
                       // keeps the points of a parameter in ascending id order.
                       std::vector<CurvePoint> read(rows.size());
                       in_slices(rows.size(), [&](std::size_t begin, std::size_t end) {
                           for (std::size_t i = begin; i < end; ++i)
                               read[i] = CurvePoint{
                                   .parameter_id = rows[i].integer(0).value_or(0),
                                   .x_value = point_number(rows[i], 1),
                                   .y_value = point_number(rows[i], 2),
                                   .note = deciphered_cell(rows[i], 3),
                               };
                       });
                       for (auto& point : read)
                           points[point.parameter_id].push_back(std::move(point));
                   });
    return points;
}

std::vector<ParameterName> active_parameter_names_by_id(DbSession& session, RecordId owner) {
    static constexpr std::array<std::string_view, 3> COLUMNS{"name_encrypted", "type_encrypted",
                                                             "category_encrypted"};
    std::vector<ParameterName> names;
    RecordId after = 0;
    // Ends on the first page that is not full. With exactly 1000 parameters a second, empty page
    // is read and ends the loop, so page.back() is never called on an empty page.
    while (true) {
        auto page = find_record_columns<CalculationParameter>(
            session, COLUMNS, ACTIVE_OF_OWNER_PAGE_AFTER,
            {{"owner_id", owner}, {"active", true}, {"after", after}, {"limit", NAMES_PAGE}});
        for (auto& p : page)
            names.push_back(
                {p.id, std::move(p.name), std::move(p.category), std::move(p.parameter_type)});
        if (static_cast<std::int64_t>(page.size()) < NAMES_PAGE) return names;
        after = page.back().id;
    }
}

std::vector<CalculationProduct> active_products_with_links(DbSession& session, RecordId owner) {
    return find_records<CalculationProduct>(session, ACTIVE_OF_OWNER_BY_ID,
                                            {{"owner_id", owner}, {"active", true}});
}

std::vector<CalculationProduct> all_products_without_links(DbSession& session, RecordId owner) {
    return find_records_without_children<CalculationProduct>(session, ALL_OF_OWNER_BY_ID,
                                                             {{"owner_id", owner}});
}

// Neither DELETE looks at the owner, so the ids must already be limited to the owner's rows.
void delete_rows_in_batches(DbSession& session, BulkDelete rows, const std::set<RecordId>& ids) {
    const std::string_view statement = rows == BulkDelete::points_of_parameters
                                           ? DELETE_POINTS_OF_PARAMETERS
                                           : DELETE_LINKS_OF_PRODUCTS;
    for_id_batches(session, statement, ids, [&](const std::string& sql, const NamedValues& values) {
        session.execute(sql, values);
    });
}

// The owner is part of the WHERE clause, so the id of another owner's parameter matches no row and
// changes nothing.
void set_linked_parameter(DbSession& session, RecordId owner, RecordId parameter_id,
                          std::optional<RecordId> linked) {
    session.execute(with_tables(session, SET_LINKED_PARAMETER),
                    {{"linked", linked ? SqlValue(*linked) : SqlValue()},
                     {"id", parameter_id},
                     {"owner", owner}});
}

}  // namespace zelmo::calculation
