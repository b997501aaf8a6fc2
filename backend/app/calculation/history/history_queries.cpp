/*
 * Holds the SQL behind the history list and the restores: it reads entries, deletes rows by id,
 * re-points links between documents, and locks or stamps the rows a restore depends on. Long id
 * lists go through any_id_batch, and link columns pass link_table before they enter a statement.
 * Values are bound, while table and column names are concatenated. The lock and stamp functions
 * act on PostgreSQL only and return at once elsewhere. Their row locks last until the transaction
 * ends, so the caller has to lock and write within the same one.
 */
#include "app/calculation/history/history_queries.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app/core/crypto/field_encryption.h"
#include "app/core/db/bound_list.h"
#include "app/core/db/named_values.h"
#include "app/core/records/record_store.h"
#include "app/core/records/row_locks.h"

namespace zelmo::calculation {

using namespace zelmo::core;

namespace {

template <class R>
std::string table_of(DbSession& session) {
    return session.engine().table(record_table<R>().name);
}

// Only these pairs of table and link column are ever re-pointed.
std::string link_table(DbSession& session, const std::string& table_key,
                       const std::string& column) {
    if (column == "quote_id") {
        if (table_key == "invoices") return table_of<Invoice>(session);
        if (table_key == "work_orders") return table_of<WorkOrder>(session);
        if (table_key == "delivery_notes") return table_of<DeliveryNote>(session);
    }
    if (column == "delivery_note_id" && table_key == "invoices") return table_of<Invoice>(session);
    // Column names cannot be bound as values, so callers put `column` into the SQL text itself.
    // Throwing for every other pair, such as "work_orders" with "delivery_note_id", keeps a
    // statement from being run with a name that is not listed above.
    throw std::invalid_argument("Unbekannte Verknüpfung des Verlaufs.");
}

// Hands the ids to `use` BOUND_LIST_BATCH at a time, as a placeholder list (:i0, :i1, ...)
// and its values with the owner's as :owner_id; stops at the first batch for which `use`
// answers true, and says whether one did.
template <class Use>
bool any_id_batch(RecordId owner, const std::vector<RecordId>& ids, Use use) {
    // With no ids the loop does not run, so no statement with an empty "IN ()" is ever built and
    // the answer is false. If the batch size were 500, then 1200 ids would go out as 500, 500 and
    // 200.
    for (std::size_t start = 0; start < ids.size(); start += BOUND_LIST_BATCH) {
        // Built anew for each batch, because the placeholder names start again at :i0 and must not
        // meet the values of the batch before.
        NamedValues values{{"owner_id", owner}};
        const std::string list = bound_list("i", bound_batch(ids, start), values);
        if (use(list, values)) return true;
    }
    return false;
}

// Runs `sql` (ending in "IN (") for the ids, a batch to a statement, the owner as :owner_id.
void execute_for_ids(DbSession& session, const std::string& sql, RecordId owner,
                     const std::vector<RecordId>& ids) {
    any_id_batch(owner, ids, [&](const std::string& list, const NamedValues& values) {
        session.execute(sql + list + ")", values);
        // False asks for the next batch; true would leave the remaining ids undone.
        return false;
    });
}

}  // namespace

std::vector<HistoryListRow> pricing_history_rows(DbSession& session, RecordId owner,
                                                 std::int64_t limit) {
    // The id breaks ties between entries of the same time, so the order, and with it the cut made
    // by the limit, stays the same from one call to the next.
    const std::string sql =
        "SELECT id, label_encrypted, source_encrypted, created_at FROM " +
        table_of<PricingHistory>(session) +
        " WHERE owner_id = :owner_id ORDER BY created_at DESC, id DESC LIMIT :limit";
    std::vector<HistoryListRow> rows;
    for (const auto& row : session.query(sql, {{"owner_id", owner}, {"limit", limit}})) {
        HistoryListRow item;
        item.id = row.integer(0).value_or(0);
        const auto label = row.text(1);
        const auto source = row.text(2);
        item.label = decrypt_text(label ? std::optional<std::string_view>(*label) : std::nullopt,
                                  "Änderung");
        item.source = decrypt_text(source ? std::optional<std::string_view>(*source) : std::nullopt,
                                   "manual");
        // Whatever the decryption gives back, an empty label or source is replaced by its default,
        // so no row of the list is blank.
        if (item.label.empty()) item.label = "Änderung";
        if (item.source.empty()) item.source = "manual";
        item.created_at = row.datetime(3);
        rows.push_back(std::move(item));
    }
    return rows;
}

namespace {

// Reads the top-level "history_area" of a snapshot text and skips everything else.
class StoredAreaReader : public nlohmann::json_sax<nlohmann::json> {
  public:
    // Stays empty when the top level has no such key or its value is not a string. If the key
    // occurs twice, the later string wins.
    std::string area;

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool string(string_t& value) override {
        // Depth 1 means directly inside the outermost object. In {"a": {"history_area": "x"},
        // "history_area": "quotes"} the first key is met at depth 2 and ignored, and the second
        // one stores "quotes".
        if (depth_ == 1 && key_is_area_) area = value;
        return scalar();
    }
    bool binary(binary_t&) override { return scalar(); }
    bool start_object(std::size_t) override { return enter(); }
    bool key(string_t& value) override {
        // Holds for the very next value only: scalar, enter and leave all reset it.
        key_is_area_ = depth_ == 1 && value == "history_area";
        return true;
    }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    // False ends the parse without an exception. An area read before the broken place is kept, and
    // an empty text leaves the area empty.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    bool scalar() {
        key_is_area_ = false;
        return true;
    }
    bool enter() {
        ++depth_;
        // An object or array uses up the pending key, so the strings inside "history_area": ["x"]
        // are not taken for the area.
        key_is_area_ = false;
        return true;
    }
    bool leave() {
        --depth_;
        key_is_area_ = false;
        return true;
    }
    // Containers open at this point: 0 before the root, 1 directly inside it.
    int depth_ = 0;
    bool key_is_area_ = false;
};

}  // namespace

// Ids that are missing or belong to another owner have no key in the result, while an entry that
// was read but carries no area maps to an empty string. Callers can therefore tell the two cases
// apart.
std::map<RecordId, std::string> history_stored_areas(DbSession& session, RecordId owner,
                                                     const std::vector<RecordId>& ids) {
    std::map<RecordId, std::string> areas;
    // Fewer ids to a statement than elsewhere: every row holds a whole snapshot.
    constexpr std::size_t batch = 200;
    for (std::size_t start = 0; start < ids.size(); start += batch) {
        NamedValues values{{"owner_id", owner}};
        // The minimum keeps the last piece inside the vector: 450 ids are read as 200, 200 and 50.
        const std::string list = bound_list(
            "i", std::span<const RecordId>(ids).subspan(start, std::min(ids.size() - start, batch)),
            values);
        for (const auto& row : session.query(
                 "SELECT id, snapshot_encrypted FROM " + table_of<PricingHistory>(session) +
                     " WHERE owner_id = :owner_id AND id IN (" + list + ")",
                 values)) {
            const auto token = row.text(1);
            const std::string text = decrypt_text_uncached(
                token ? std::optional<std::string_view>(*token) : std::nullopt, "");
            StoredAreaReader reader;
            // The parser reports token by token to the reader, so no tree of the whole snapshot is
            // built just to get one string. The boolean result is ignored; a text that cannot be
            // parsed simply gives what was read so far.
            nlohmann::json::sax_parse(text, &reader);
            areas[row.integer(0).value_or(0)] = std::move(reader.area);
        }
    }
    return areas;
}

// The owner is part of the condition, so another owner's entry looks exactly like one that does
// not exist: both give no value.
std::optional<PricingHistory> owner_history_entry(DbSession& session, RecordId owner, RecordId id) {
    auto found =
        find_records<PricingHistory>(session, OWNED_RECORD, {{"id", id}, {"owner_id", owner}});
    if (found.empty()) return std::nullopt;
    // Moved out of the local vector, because an entry carries its whole snapshot and would be
    // costly to copy.
    return std::move(found.front());
}

// Uses the same condition as delete_history_older_than, so with the same owner and cutoff it tells
// how many entries that call would remove. The comparison is strict: an entry created exactly at
// the cutoff is neither counted nor deleted. The two conditions have to be changed together.
std::int64_t count_history_older_than(DbSession& session, RecordId owner, DateTime cutoff) {
    const auto row = session.query_one("SELECT COUNT(*) FROM " + table_of<PricingHistory>(session) +
                                           " WHERE owner_id = :owner_id AND created_at < :cutoff",
                                       {{"owner_id", owner}, {"cutoff", cutoff}});
    return row ? row->integer(0).value_or(0) : 0;
}

std::int64_t delete_history_older_than(DbSession& session, RecordId owner, DateTime cutoff) {
    return session.execute("DELETE FROM " + table_of<PricingHistory>(session) +
                               " WHERE owner_id = :owner_id AND created_at < :cutoff",
                           {{"owner_id", owner}, {"cutoff", cutoff}});
}

// `table` is the plain record name, as record_table gives it, and is turned into the engine's name
// here. It becomes part of the SQL text, so it must come from the code and not from input.
bool owner_has_record(DbSession& session, RecordId owner, std::string_view table, RecordId id) {
    return session
        .query_one("SELECT id FROM " + session.engine().table(table) + " WHERE " +
                       std::string(OWNED_RECORD),
                   {{"id", id}, {"owner_id", owner}})
        .has_value();
}

std::vector<PdfSettings> owner_pdf_settings(DbSession& session, RecordId owner) {
    return find_records<PdfSettings>(session, OWNER_RECORDS_BY_ID, {{"owner_id", owner}});
}

// Looks for two kinds of broken links: a product's link to a parameter, and a parameter's link to
// another parameter. In both, the target must exist and have the same owner. If product 5 of owner
// 1 is linked to parameter 9 of owner 2, that link counts as dangling although the row is there.
bool owner_has_dangling_catalogue_links(DbSession& session, RecordId owner) {
    Engine& engine = session.engine();
    // Ownership is taken from the product the link belongs to, through the join, and not from the
    // link row itself.
    const auto row = session.query_one(
        "SELECT COUNT(*) FROM " + engine.table(record_table<CalculationProductParameter>().name) +
            " l JOIN " + engine.table(record_table<CalculationProduct>().name) +
            " a ON a.id = l.product_id WHERE a.owner_id = :owner_id AND NOT EXISTS (SELECT 1 "
            "FROM " +
            engine.table(record_table<CalculationParameter>().name) +
            " p WHERE p.id = l.parameter_id AND p.owner_id = :owner_id)",
        {{"owner_id", owner}});
    if (row && row->integer(0).value_or(0) > 0) return true;
    const std::string parameters = engine.table(record_table<CalculationParameter>().name);
    // The parameter table is matched against itself, p as the pointing row and t as the target. A
    // null link means that there is no link, so it is left out before the target is looked for.
    const auto linked = session.query_one(
        "SELECT COUNT(*) FROM " + parameters +
            " p WHERE p.owner_id = :owner_id AND p.linked_parameter_id IS NOT NULL AND NOT EXISTS "
            "(SELECT 1 FROM " +
            parameters + " t WHERE t.id = p.linked_parameter_id AND t.owner_id = :owner_id)",
        {{"owner_id", owner}});
    return linked && linked->integer(0).value_or(0) > 0;
}

// Reads across all owners, at most 100 entries a call. The strict comparison together with the
// order by id lets a caller pass the last id it received and get the next page without a repeat.
// An empty result means that the end is reached.
std::vector<PricingHistory> history_entries_after(DbSession& session, RecordId after) {
    return find_records<PricingHistory>(session, "id > :after ORDER BY id LIMIT 100",
                                        {{"after", after}});
}

// Takes no owner and checks none, so the caller must already know that the parameter is the right
// owner's. delete_points_of_parameters is the form that checks it in the statement.
void delete_parameter_points(DbSession& session, RecordId parameter_id) {
    session.execute(
        "DELETE FROM " + table_of<CurvePoint>(session) + " WHERE parameter_id = :parameter_id",
        {{"parameter_id", parameter_id}});
}

// Ids that belong to another owner do not match the condition and are passed over without an
// error. The SQL is left open at "IN (", since execute_for_ids adds the placeholders and the
// closing bracket.
template <class R>
void delete_owner_records_with_ids(DbSession& session, RecordId owner,
                                   const std::vector<RecordId>& ids) {
    execute_for_ids(
        session, "DELETE FROM " + table_of<R>(session) + " WHERE owner_id = :owner_id AND id IN (",
        owner, ids);
}

// The template body is in this source file, so other files can link only to the record types
// instantiated here. A further type needs its own line, or the build fails at link time.
template void delete_owner_records_with_ids<Customer>(DbSession&, RecordId,
                                                      const std::vector<RecordId>&);
template void delete_owner_records_with_ids<TextTemplate>(DbSession&, RecordId,
                                                          const std::vector<RecordId>&);
template void delete_owner_records_with_ids<PdfSettings>(DbSession&, RecordId,
                                                         const std::vector<RecordId>&);
template void delete_owner_records_with_ids<DocumentPreset>(DbSession&, RecordId,
                                                            const std::vector<RecordId>&);
template void delete_owner_records_with_ids<Quote>(DbSession&, RecordId,
                                                   const std::vector<RecordId>&);
template void delete_owner_records_with_ids<DeliveryNote>(DbSession&, RecordId,
                                                          const std::vector<RecordId>&);
template void delete_owner_records_with_ids<WorkOrder>(DbSession&, RecordId,
                                                       const std::vector<RecordId>&);
template void delete_owner_records_with_ids<Invoice>(DbSession&, RecordId,
                                                     const std::vector<RecordId>&);
template void delete_owner_records_with_ids<CalculationCategory>(DbSession&, RecordId,
                                                                 const std::vector<RecordId>&);
template void delete_owner_records_with_ids<CalculationSubcategory>(DbSession&, RecordId,
                                                                    const std::vector<RecordId>&);
template void delete_owner_records_with_ids<CalculationParameter>(DbSession&, RecordId,
                                                                  const std::vector<RecordId>&);
template void delete_owner_records_with_ids<CalculationProduct>(DbSession&, RecordId,
                                                                const std::vector<RecordId>&);

// Numbers are compared within one owner, so two owners may hold the same one. `except_id` leaves
// out the document being checked, which would otherwise collide with its own number.
template <class R>
bool number_held_by_other(DbSession& session, RecordId owner, const std::string& number,
                          RecordId except_id) {
    return session
        .query_one("SELECT id FROM " + table_of<R>(session) +
                       " WHERE owner_id = :owner_id AND number = :number AND id <> :id",
                   {{"owner_id", owner}, {"number", number}, {"id", except_id}})
        .has_value();
}

// Asks without an owner on purpose of the id itself: a row of any owner occupies it, and an insert
// under that id would fail.
template <class R>
bool record_id_taken(DbSession& session, RecordId id) {
    return session
        .query_one("SELECT id FROM " + table_of<R>(session) + " WHERE id = :id", {{"id", id}})
        .has_value();
}

// Tells whether at least one of the ids is in use by a different owner. The search ends with the
// first batch that has a match, and an empty id list gives false without a query.
template <class R>
bool other_owner_holds_ids(DbSession& session, RecordId owner, const std::vector<RecordId>& ids) {
    return any_id_batch(owner, ids, [&](const std::string& list, const NamedValues& values) {
        return session
            .query_one("SELECT id FROM " + table_of<R>(session) +
                           " WHERE owner_id <> :owner_id AND id IN (" + list + ")",
                       values)
            .has_value();
    });
}

// Includes the links between products and parameters, which have no instantiation of
// delete_owner_records_with_ids because delete_links_of_products removes them by product.
#define ZELMO_OTHER_OWNER_IDS(R) \
    template bool other_owner_holds_ids<R>(DbSession&, RecordId, const std::vector<RecordId>&);
ZELMO_OTHER_OWNER_IDS(Customer)
ZELMO_OTHER_OWNER_IDS(TextTemplate)
ZELMO_OTHER_OWNER_IDS(PdfSettings)
ZELMO_OTHER_OWNER_IDS(DocumentPreset)
ZELMO_OTHER_OWNER_IDS(Quote)
ZELMO_OTHER_OWNER_IDS(DeliveryNote)
ZELMO_OTHER_OWNER_IDS(WorkOrder)
ZELMO_OTHER_OWNER_IDS(Invoice)
ZELMO_OTHER_OWNER_IDS(CalculationCategory)
ZELMO_OTHER_OWNER_IDS(CalculationSubcategory)
ZELMO_OTHER_OWNER_IDS(CalculationParameter)
ZELMO_OTHER_OWNER_IDS(CalculationProduct)
ZELMO_OTHER_OWNER_IDS(CalculationProductParameter)
#undef ZELMO_OTHER_OWNER_IDS

#define ZELMO_DOCUMENT_QUERIES(R)                                                              \
    template bool number_held_by_other<R>(DbSession&, RecordId, const std::string&, RecordId); \
    template bool record_id_taken<R>(DbSession&, RecordId);
ZELMO_DOCUMENT_QUERIES(Quote)
ZELMO_DOCUMENT_QUERIES(Invoice)
ZELMO_DOCUMENT_QUERIES(WorkOrder)
ZELMO_DOCUMENT_QUERIES(DeliveryNote)
#undef ZELMO_DOCUMENT_QUERIES
template bool record_id_taken<CalculationCategory>(DbSession&, RecordId);
// Like the category above, this type gets the id check alone; the macro would instantiate the
// number query for it too.
template bool record_id_taken<CalculationSubcategory>(DbSession&, RecordId);

namespace {

using StampTable = RowStamps::Table;

// A row's id and the transaction that wrote its current version (PostgreSQL's xmin, which
// every update and insert sets anew and a row lock leaves alone), and its parent where the
// query reads one, read from the query.
void add_stamps(RowStamps& stamps, StampTable table, const std::vector<SqlRow>& rows) {
    // A query with two columns leaves the parent at 0; the size test keeps the third column from
    // being read where there is none.
    for (const auto& row : rows)
        stamps.rows.push_back({table, row.integer(0).value_or(0), row.integer(1).value_or(0),
                               row.values.size() > 2 ? row.integer(2).value_or(0) : 0});
}

// PostgreSQL has no direct cast from the type of xmin to BIGINT, hence the way through TEXT.
constexpr std::string_view STAMP_COLUMNS = "SELECT id, CAST(CAST(xmin AS TEXT) AS BIGINT) FROM ";
// The third column is the one add_stamps stores as the parent.
constexpr std::string_view POINT_STAMP_COLUMNS =
    "SELECT id, CAST(CAST(xmin AS TEXT) AS BIGINT), parameter_id FROM ";

// The owner's rows of R by id, locked with `for_update`.
template <class R>
void stamp_owner_rows(DbSession& session, RecordId owner, StampTable table, bool for_update,
                      RowStamps& stamps) {
    // The order by id does two jobs. Transactions that lock the same rows meet them in the same
    // sequence, so one waits for the other instead of both blocking each other, and two readings
    // of unchanged rows give equal lists.
    add_stamps(stamps, table,
               session.query(std::string(STAMP_COLUMNS) + table_of<R>(session) +
                                 " WHERE owner_id = :owner_id ORDER BY id" +
                                 (for_update ? " FOR UPDATE" : ""),
                             {{"owner_id", owner}}));
}

// The owner's catalogue rows, locked with `lock` in the order the edits lock them: the
// owner's catalogue lock first, which every edit of the catalogue takes before its rows.
void stamp_catalogue(DbSession& session, RecordId owner, bool lock, RowStamps& stamps) {
    if (lock) lock_owner_catalogue(session, owner);
    // The sequence of the four tables is part of the lock order. Two transactions that lock the
    // same tables in opposite orders can end up waiting for each other, so a change here has to be
    // made wherever these rows are locked.
    stamp_owner_rows<CalculationCategory>(session, owner, StampTable::categories, lock, stamps);
    stamp_owner_rows<CalculationSubcategory>(session, owner, StampTable::subcategories, lock,
                                             stamps);
    stamp_owner_rows<CalculationProduct>(session, owner, StampTable::products, lock, stamps);
    stamp_owner_rows<CalculationParameter>(session, owner, StampTable::parameters, lock, stamps);
}

}  // namespace

// Goes through stamp_catalogue for its locks and drops the stamps, so that the lock order is
// written down in one place only.
void lock_catalogue_for_restore(DbSession& session, RecordId owner) {
    if (session.dialect() != Dialect::postgresql) return;
    RowStamps unused;
    stamp_catalogue(session, owner, true, unused);
}

// Gives a picture of the owner's lists that can be compared with a later one. An update changes a
// row's stamp, an insert adds a row and a delete takes one away: row 12 written by transaction 900
// and then updated by 905 shows 905 in the second picture. The calls must keep their order, or
// equal data would give different lists. On other databases the result is empty, so a comparison
// there finds no difference.
RowStamps lists_restore_stamps(DbSession& session, RecordId owner, bool lock) {
    RowStamps stamps;
    if (session.dialect() != Dialect::postgresql) return stamps;
    stamp_catalogue(session, owner, lock, stamps);
    // Read without row locks even when `lock` is set. In that case the owner's catalogue lock is
    // already held at this point.
    stamp_owner_rows<CalculationProductParameter>(session, owner, StampTable::product_links, false,
                                                  stamps);
    // Curve points are selected through the owner of their parameter, and the parameter's id goes
    // into the stamp as the parent.
    add_stamps(stamps, StampTable::curve_points,
               session.query(std::string(POINT_STAMP_COLUMNS) + table_of<CurvePoint>(session) +
                                 " WHERE parameter_id IN (SELECT id FROM " +
                                 table_of<CalculationParameter>(session) +
                                 " WHERE owner_id = :owner_id) ORDER BY id",
                             {{"owner_id", owner}}));
    // The business lists, which no restore locks, as the plan read them.
    stamp_owner_rows<Customer>(session, owner, StampTable::customers, false, stamps);
    stamp_owner_rows<TextTemplate>(session, owner, StampTable::text_templates, false, stamps);
    stamp_owner_rows<PdfSettings>(session, owner, StampTable::pdf_settings, false, stamps);
    stamp_owner_rows<DocumentPreset>(session, owner, StampTable::document_presets, false, stamps);
    stamp_owner_rows<Quote>(session, owner, StampTable::quotes, false, stamps);
    stamp_owner_rows<DeliveryNote>(session, owner, StampTable::delivery_notes, false, stamps);
    stamp_owner_rows<WorkOrder>(session, owner, StampTable::work_orders, false, stamps);
    stamp_owner_rows<Invoice>(session, owner, StampTable::invoices, false, stamps);
    return stamps;
}

// Takes the catalogue lock before the row, the same order as stamp_catalogue. The result of the
// query is not looked at, so a parameter that does not exist locks no row and raises no error
// here.
void lock_parameter_for_restore(DbSession& session, RecordId owner, RecordId parameter) {
    if (session.dialect() != Dialect::postgresql) return;
    lock_owner_catalogue(session, owner);
    session.query("SELECT id FROM " + table_of<CalculationParameter>(session) + " WHERE " +
                      std::string(OWNED_RECORD) + " FOR UPDATE",
                  {{"id", parameter}, {"owner_id", owner}});
}

// Locks the document first and then, for each element of `linking` in the order given, the
// documents that point at it. Callers that lock the same tables should pass them in the same
// order.
void lock_document_for_restore(DbSession& session, RecordId owner, std::string_view table,
                               RecordId document, const std::vector<LinkingDocuments>& linking) {
    if (session.dialect() != Dialect::postgresql) return;
    session.query("SELECT id FROM " + session.engine().table(table) + " WHERE " +
                      std::string(OWNED_RECORD) + " FOR UPDATE",
                  {{"id", document}, {"owner_id", owner}});
    for (const auto& documents : linking) {
        const std::string linking_table =
            link_table(session, documents.table_key, documents.column);
        // Joins the ids the caller names with those that link to the document at this moment,
        // sorted and without duplicates. If the caller gives 9 and 4 and the table shows 4 and 6,
        // then 4, 6 and 9 are locked.
        std::set<RecordId> ids(documents.ids.begin(), documents.ids.end());
        // This query only collects ids and locks nothing, because its rows have yet to be merged
        // with the caller's into one order.
        for (const auto& row :
             session.query("SELECT id FROM " + linking_table + " WHERE owner_id = :owner_id AND " +
                               documents.column + " = :document",
                           {{"owner_id", owner}, {"document", document}}))
            if (const auto id = row.integer(0)) ids.insert(*id);
        // The batches follow the ids in order, so the locks do too.
        any_id_batch(owner, {ids.begin(), ids.end()},
                     [&](const std::string& list, const NamedValues& values) {
                         // The sorted set orders the batches among themselves; ORDER BY is still
                         // needed for the order inside a batch, since an IN list promises none.
                         session.query("SELECT id FROM " + linking_table +
                                           " WHERE owner_id = :owner_id AND id IN (" + list +
                                           ") ORDER BY id FOR UPDATE",
                                       values);
                         return false;
                     });
    }
}

// Locks every settings row of the owner, not a single one, in id order. Without any such row
// nothing is locked.
void lock_pdf_settings_for_restore(DbSession& session, RecordId owner) {
    if (session.dialect() != Dialect::postgresql) return;
    session.query("SELECT id FROM " + table_of<PdfSettings>(session) +
                      " WHERE owner_id = :owner_id ORDER BY id FOR UPDATE",
                  {{"owner_id", owner}});
}

// The owner is checked through the parameter table, so the points of another owner's parameter
// stay even if its id is in the list. The id condition comes last because execute_for_ids appends
// the placeholders at the end.
void delete_points_of_parameters(DbSession& session, RecordId owner,
                                 const std::vector<RecordId>& parameter_ids) {
    execute_for_ids(session,
                    "DELETE FROM " + table_of<CurvePoint>(session) +
                        " WHERE parameter_id IN (SELECT id FROM " +
                        table_of<CalculationParameter>(session) +
                        " WHERE owner_id = :owner_id) AND parameter_id IN (",
                    owner, parameter_ids);
}

// Link rows carry an owner_id of their own, so no detour through the products is needed here.
void delete_links_of_products(DbSession& session, RecordId owner,
                              const std::vector<RecordId>& product_ids) {
    execute_for_ids(session,
                    "DELETE FROM " + table_of<CalculationProductParameter>(session) +
                        " WHERE owner_id = :owner_id AND product_id IN (",
                    owner, product_ids);
}

// Covers the three tables that link_table accepts for quote_id. The rows stay and lose only their
// link, so afterwards none of the owner's documents points at the quote.
void clear_links_to_quote(DbSession& session, RecordId owner, RecordId quote) {
    for (const char* key : {"invoices", "work_orders", "delivery_notes"})
        session.execute("UPDATE " + link_table(session, key, "quote_id") +
                            " SET quote_id = NULL WHERE owner_id = :owner_id AND quote_id = :quote",
                        {{"owner_id", owner}, {"quote", quote}});
}

// Invoices are the one table with an accepted link to a delivery note, so a single statement is
// enough.
void clear_links_to_delivery_note(DbSession& session, RecordId owner, RecordId delivery_note) {
    session.execute(
        "UPDATE " + link_table(session, "invoices", "delivery_note_id") +
            " SET delivery_note_id = NULL WHERE owner_id = :owner_id AND delivery_note_id = :note",
        {{"owner_id", owner}, {"note", delivery_note}});
}

// Gives all the listed documents the same target. Target 7 with ids 3 and 5 becomes one UPDATE
// that binds 7 as :target and 3 and 5 as :i0 and :i1. Rows of another owner are left as they are,
// but the owner of the target itself is not checked here.
void point_documents_at(DbSession& session, RecordId owner, const std::string& table_key,
                        const std::string& column, RecordId target,
                        const std::vector<RecordId>& ids) {
    const std::string table = link_table(session, table_key, column);
    // Takes the values as a copy, because :target has to be added to what any_id_batch has
    // prepared.
    any_id_batch(owner, ids, [&](const std::string& list, NamedValues values) {
        values.add("target", target);
        session.execute("UPDATE " + table + " SET " + column +
                            " = :target WHERE owner_id = :owner_id AND id IN (" + list + ")",
                        values);
        return false;
    });
}

// The result has three cases: an id that is absent was not found among the owner's rows, an id
// without a value has a null link, and any other shows its target.
std::map<RecordId, std::optional<RecordId>> document_links_of(DbSession& session, RecordId owner,
                                                              const std::string& table_key,
                                                              const std::string& column,
                                                              const std::vector<RecordId>& ids) {
    const std::string sql = "SELECT id, " + column + " FROM " +
                            link_table(session, table_key, column) +
                            " WHERE owner_id = :owner_id AND id IN (";
    std::map<RecordId, std::optional<RecordId>> links;
    any_id_batch(owner, ids, [&](const std::string& list, const NamedValues& values) {
        for (const auto& row : session.query(sql + list + ")", values))
            if (const auto id = row.integer(0)) links[*id] = row.integer(1);
        return false;
    });
    return links;
}

// Writes one link, where no target clears it to null. The target has the type that
// document_links_of returns, so a link read there can be written back as it was.
void set_document_link(DbSession& session, RecordId owner, const std::string& table_key,
                       const std::string& column, RecordId id, std::optional<RecordId> target) {
    session.execute(
        "UPDATE " + link_table(session, table_key, column) + " SET " + column +
            " = :target WHERE owner_id = :owner_id AND id = :id",
        {{"target", target ? SqlValue(*target) : SqlValue()}, {"owner_id", owner}, {"id", id}});
}

// Meant to run after rows were inserted under ids of their own. Such inserts do not move a
// PostgreSQL sequence: with row 42 put back and the sequence still at 41, the next new record
// would be given 42 and collide with it.
void advance_restored_sequences(DbSession& session) {
    advance_id_sequence<Customer>(session);
    advance_id_sequence<TextTemplate>(session);
    advance_id_sequence<PdfSettings>(session);
    advance_id_sequence<DocumentPreset>(session);
    advance_id_sequence<Quote>(session);
    advance_id_sequence<DeliveryNote>(session);
    advance_id_sequence<WorkOrder>(session);
    advance_id_sequence<Invoice>(session);
    advance_id_sequence<CalculationCategory>(session);
    advance_id_sequence<CalculationSubcategory>(session);
    advance_id_sequence<CalculationParameter>(session);
    advance_id_sequence<CalculationProduct>(session);
    advance_id_sequence<CalculationProductParameter>(session);
}

}  // namespace zelmo::calculation
