/*
 * Reads an owner's customers and the documents that belong to them; nothing here writes. Names and
 * e-mail addresses are stored enciphered, so SQL can narrow the rows only by name key, id or
 * owner, and the text itself is compared after deciphering. Long lists are read in two steps,
 * first the ids in list order, then the rows in batches of BOUND_LIST_BATCH. As an IN list returns
 * its rows in no promised order, each batched read restores the order itself.
 */
#include "app/sales/customers/customer_queries.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "app/core/crypto/field_encryption.h"
#include "app/core/db/bound_list.h"
#include "app/core/records/record_counts.h"
#include "app/core/records/record_store.h"
#include "app/core/records/sales_queries.h"
#include "app/core/values/text/text_key.h"
#include "app/core/values/text/utf8.h"
#include "app/core/web/page_helpers.h"
#include "app/sales/customers/customer_match_key.h"
#include "app/sales/search/document_search_index.h"
#include "app/sales/search/search_queries.h"

namespace zelmo::sales {

namespace {

constexpr std::string_view OWNER_CUSTOMER = "id = :id AND owner_id = :owner_id";
// The id settles the order of customers created at the same moment. Without it two pages could
// show the same customer or skip one.
constexpr std::string_view ACTIVE_PAGE =
    "owner_id = :owner_id AND is_active = :active ORDER BY created_at DESC, id DESC LIMIT :limit "
    "OFFSET :offset";
constexpr std::string_view NEWEST_ACTIVE =
    "owner_id = :owner_id AND is_active = :active ORDER BY created_at DESC, id DESC LIMIT :limit";
// What a row of the customer list shows.
constexpr std::array<std::string_view, 4> LIST_COLUMNS{"name_encrypted", "contact_encrypted",
                                                       "email_encrypted", "phone_encrypted"};
// A batch of ids is looked up by the primary key: the unary plus keeps SQLite from
// choosing the owner index instead, which walks all of the owner's customers per batch.
constexpr std::string_view ACTIVE_AMONG_IDS =
    "+owner_id = :owner_id AND is_active = :active AND id IN ";
// Used for quotes and work orders alike, so both tables need these columns.
constexpr std::string_view LINKED_NEWEST_FIRST =
    "owner_id = :owner_id AND customer_id = :customer_id ORDER BY created_at DESC, id DESC";

}  // namespace

// The row keeps no deciphered text: each call goes to decrypt_text again, so hold the result where
// it is needed more than once.
std::string CustomerNameRow::name() const {
    return core::decrypt_text(
        name_token ? std::optional<std::string_view>(*name_token) : std::nullopt, "Kunde");
}

std::string CustomerNameRow::email() const {
    return core::decrypt_text(email_token ? std::optional<std::string_view>(*email_token)
                                          : std::nullopt);
}

std::vector<CustomerNameRow> active_customers_named(core::DbSession& db, core::RecordId owner,
                                                    std::string_view name) {
    return active_customers_named(db, owner, std::vector<std::string>{std::string(name)});
}

std::vector<CustomerNameRow> active_customers_named(core::DbSession& db, core::RecordId owner,
                                                    const std::vector<std::string>& names) {
    // Names that share a key are looked up once. If a key stood in two batches, its rows would be
    // returned twice.
    std::set<std::string> distinct;
    for (const auto& name : names) distinct.insert(core::customer_name_key(name));
    const std::vector<std::string> keys(distinct.begin(), distinct.end());
    const std::string table = db.engine().table(core::record_table<core::Customer>().name);
    std::vector<CustomerNameRow> rows;
    // An empty list of names never enters the loop, so the rows without a key are not read either
    // and the result is empty.
    for (std::size_t start = 0; start < keys.size(); start += core::BOUND_LIST_BATCH) {
        // Rows not keyed yet are read once, with the first batch.
        const bool first = start == 0;
        // Look-ups of the (owner_id, name_key) index, never a scan of the owner's list.
        core::NamedValues values{{"owner_id", owner}, {"active", true}};
        // This puts the batch's keys into values, so it must run before the query that uses them.
        const std::string listed = core::bound_list("k", core::bound_batch(keys, start), values);
        std::string sql = "SELECT id, name_encrypted, email_encrypted, created_at FROM " + table +
                          " WHERE owner_id = :owner_id AND is_active = :active AND name_key IN (" +
                          listed + ")";
        // UNION ALL needs no removal of duplicates here: a NULL name_key is never IN a list, so no
        // row comes from both halves. The second half uses the same bound owner and active values.
        if (first)
            sql += " UNION ALL SELECT id, name_encrypted, email_encrypted, created_at FROM " +
                   table +
                   " WHERE owner_id = :owner_id AND name_key IS NULL AND is_active = :active";
        // The columns are read by position, so both SELECT lists must keep the order id, name,
        // e-mail, created_at.
        for (const auto& row : db.query(sql, values))
            rows.push_back({row.integer(0).value_or(0), row.text(1), row.text(2), row.datetime(3)});
    }
    // Neither the statements nor the batches come in a useful order, and callers take the first
    // match as the newest.
    std::sort(rows.begin(), rows.end(), [](const CustomerNameRow& a, const CustomerNameRow& b) {
        // A missing created_at compares as less than any time, so such rows come last; equal times
        // are settled by the higher id.
        if (a.created_at != b.created_at) return a.created_at > b.created_at;
        return a.id > b.id;
    });
    return rows;
}

// The kept count (core/records/record_counts.h), not a count of the rows.
std::int64_t count_active_customers(core::DbSession& db, core::RecordId owner) {
    return core::owner_count(db, owner, core::KeptList::active_customers);
}

// One statement through the (owner_id, is_active, created_at, id) index: nothing sorted,
// the address and notes stay unread.
std::vector<core::Customer> active_customers_page(core::DbSession& db, core::RecordId owner,
                                                  std::size_t offset, std::size_t limit) {
    return core::find_record_columns<core::Customer>(
        db, LIST_COLUMNS, ACTIVE_PAGE,
        {{"owner_id", owner},
         {"active", true},
         {"limit", static_cast<std::int64_t>(limit)},
         {"offset", static_cast<std::int64_t>(offset)}});
}

// The same order as ACTIVE_PAGE, so batches read through these ids follow the order of the
// customer list.
std::vector<core::RecordId> active_customer_ids(core::DbSession& db, core::RecordId owner) {
    std::vector<core::RecordId> ids;
    for (const auto& row :
         db.query("SELECT id FROM " + db.engine().table(core::record_table<core::Customer>().name) +
                      " WHERE owner_id = :owner_id AND is_active = :active"
                      " ORDER BY created_at DESC, id DESC",
                  {{"owner_id", owner}, {"active", true}}))
        ids.push_back(row.integer(0).value_or(0));
    return ids;
}

// The result can be shorter than ids, since an id that is inactive or another owner's is left out.
// The ids must be distinct within a batch, because each record is moved out of found when its id
// is reached.
std::vector<core::Customer> active_customers_by_ids(core::DbSession& db, core::RecordId owner,
                                                    std::span<const core::RecordId> ids) {
    std::vector<core::Customer> ordered;
    for (std::size_t start = 0; start < ids.size(); start += core::BOUND_LIST_BATCH) {
        const auto batch = core::bound_batch(ids, start);
        core::NamedValues params{{"owner_id", owner}, {"active", true}};
        const std::string where =
            std::string(ACTIVE_AMONG_IDS) + "(" + core::bound_list("i", batch, params) + ")";
        auto found = core::find_records<core::Customer>(db, where, params);
        // Maps each id to its place in found. For the ids 7, 3, 9 with 7 inactive and the rows
        // coming as 9, 3, the map is 9 to 0 and 3 to 1, and the walk over the batch appends 3,
        // then 9.
        std::map<core::RecordId, std::size_t> at;
        for (std::size_t i = 0; i < found.size(); ++i) at[found[i].id] = i;
        for (const core::RecordId id : batch)
            if (auto hit = at.find(id); hit != at.end())
                ordered.push_back(std::move(found[hit->second]));
    }
    return ordered;
}

std::vector<core::Customer> newest_active_customers(core::DbSession& db, core::RecordId owner,
                                                    std::size_t limit) {
    static constexpr std::array<std::string_view, 1> NAME_ONLY{"name_encrypted"};
    return core::find_record_columns<core::Customer>(
        db, NAME_ONLY, NEWEST_ACTIVE,
        {{"owner_id", owner}, {"active", true}, {"limit", static_cast<std::int64_t>(limit)}});
}

// Works in two passes that share chosen (the order of the result) and taken (the ids already in
// it). With "Bau" typed and the customers "Bau Nord" and "Bau", newest first, the first pass takes
// "Bau" and the second adds "Bau Nord". The exact name thus leads although it is older.
std::vector<core::Customer> customers_suggested(core::DbSession& db, core::RecordId owner,
                                                std::string_view typed, std::size_t limit) {
    std::vector<core::RecordId> chosen;
    std::set<core::RecordId> taken;
    const std::string wanted = customer_match_key(typed);
    // A text of blanks suggests nothing; an empty needle would be found in every name.
    if (wanted.empty() || limit == 0) return {};
    for (const auto& row : active_customers_named(db, owner, typed)) {
        if (chosen.size() >= limit) break;
        // The names are compared first, so an id enters taken only when it is really chosen.
        if (customer_match_key(row.name()) == wanted && taken.insert(row.id).second)
            chosen.push_back(row.id);
    }
    // As text_matches compares, with the query's key made once.
    const std::string needle = core::match_key(typed);
    const std::string table = db.engine().table(core::record_table<core::Customer>().name);
    const std::vector<core::RecordId> ids = active_customer_ids(db, owner);
    // Stops as soon as enough are chosen, so the names of older customers are then neither read
    // nor deciphered.
    for (std::size_t start = 0; start < ids.size() && chosen.size() < limit;
         start += core::BOUND_LIST_BATCH) {
        const auto batch = core::bound_batch(ids, start);
        core::NamedValues params;
        // No test of owner or active flag is needed here, as the ids were just read with both.
        const std::string sql = "SELECT id, name_encrypted FROM " + table + " WHERE id IN (" +
                                core::bound_list("i", batch, params) + ")";
        // Collects the batch's rows by id, so the walk over batch below goes newest first whatever
        // order the query returns.
        std::map<core::RecordId, std::optional<std::string>> names;
        for (const auto& row : db.query(sql, params))
            names[row.integer(0).value_or(0)] = row.text(1);
        for (const core::RecordId id : batch) {
            if (chosen.size() >= limit) break;
            auto name = names.find(id);
            // Exact matches from the first pass are skipped, or they would appear twice.
            if (name == names.end() || taken.count(id)) continue;
            // Built only to decipher the name through name(); the e-mail and time are not read and
            // stay empty.
            const CustomerNameRow candidate{id, name->second, std::nullopt, std::nullopt};
            if (core::match_key(candidate.name()).find(needle) != std::string::npos) {
                taken.insert(id);
                chosen.push_back(id);
            }
        }
    }
    // Loads the full records in the order chosen, so the exact matches stay in front.
    return active_customers_by_ids(db, owner, chosen);
}

std::optional<core::Customer> owner_customer(core::DbSession& db, core::RecordId owner,
                                             core::RecordId id) {
    auto found =
        core::find_records<core::Customer>(db, OWNER_CUSTOMER, {{"id", id}, {"owner_id", owner}});
    if (found.empty()) return std::nullopt;
    return found.front();
}

std::optional<core::Customer> active_owner_customer(core::DbSession& db, core::RecordId owner,
                                                    core::RecordId id) {
    return core::active_customer(db, owner, id);
}

std::vector<core::Quote> customer_quotes(core::DbSession& db, core::RecordId owner,
                                         core::RecordId customer) {
    return core::find_records<core::Quote>(db, LINKED_NEWEST_FIRST,
                                           {{"owner_id", owner}, {"customer_id", customer}});
}

std::vector<core::WorkOrder> customer_work_orders(core::DbSession& db, core::RecordId owner,
                                                  core::RecordId customer) {
    return core::find_records<core::WorkOrder>(db, LINKED_NEWEST_FIRST,
                                               {{"owner_id", owner}, {"customer_id", customer}});
}

// The name is the only tie between a delivery note and a customer, so two customers of one owner
// whose names give the same key show the same notes.
std::vector<core::DeliveryNote> customer_deliveries(core::DbSession& db, core::RecordId owner,
                                                    const core::Customer& customer) {
    // The kept match keys of the global search name them; only the page's rows are read.
    static constexpr std::array<std::string_view, 2> ROW_COLUMNS{"number", "title_encrypted"};
    const std::vector<core::RecordId> ids = document_ids_of_customer_key<core::DeliveryNote>(
        db, owner, customer_match_key(customer.name));
    return owner_documents_by_ids<core::DeliveryNote>(db, owner, ids, ROW_COLUMNS);
}

}  // namespace zelmo::sales
