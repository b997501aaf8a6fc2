/*
 * Reads quotes, articles and presets for one user, and detaches a quote from the documents that
 * point at it. The statements written out here carry owner_id in their condition, bound to
 * user.id, so another user's row is treated like a missing one. The list reads fetch a few columns
 * plus the details text, from which only the subject is taken, while the single reads build whole
 * records. Nothing here commits; that is left to the code that holds the session.
 */
#include "app/sales/quotes/quote_queries.h"

#include <array>
#include <string>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "app/core/db/bound_list.h"
#include "app/core/db/named_values.h"
#include "app/core/records/record_counts.h"
#include "app/core/records/record_store.h"
#include "app/core/values/json_text.h"
#include "app/sales/list_order_queries.h"

namespace zelmo::sales {

namespace {

constexpr std::string_view OWNED_QUOTE = "id = :id AND owner_id = :owner_id";
// Sorting by id after created_at gives rows of the same moment a fixed order. Without it, two
// pages read by offset could repeat one such row and miss another. Offset 20 with limit 10 gives
// the 21st to the 30th quote.
constexpr std::string_view OWNER_QUOTES_PAGE =
    "owner_id = :owner_id ORDER BY created_at DESC, id DESC LIMIT :limit OFFSET :offset";
// What a row of the quote list shows: number, customer, title, status, total in its
// currency (with id and created_at, which are always read), and the subject of the
// details, whose text alone is read.
constexpr std::array<std::string_view, 6> QUOTE_LIST_COLUMNS{
    "number",           "customer_encrypted", "title_encrypted",
    "status_encrypted", "total_encrypted",    "currency_encrypted"};
constexpr std::string_view QUOTE_LIST_DETAILS = "details_encrypted";
// By the primary key (the unary plus keeps SQLite off the owner index).
constexpr std::string_view OWNER_QUOTES_AMONG = "+owner_id = :owner_id AND id IN ";
constexpr std::string_view OWNED_ARTICLE = "id = :id AND owner_id = :owner_id";
constexpr std::string_view ACTIVE_ARTICLES_IN_LIST_ORDER =
    "owner_id = :owner_id AND is_active = :active ORDER BY name_index ASC, created_at DESC, id "
    "DESC";

// The follow-up documents that may point at a quote; {documents} is one of their tables.
constexpr std::array<std::string_view, 3> QUOTE_LINK_TABLES{
    "zavovez_invoices", "zavovez_work_orders", "zavovez_delivery_notes"};
// A table name cannot be a bound value, so it is formatted into the text, while both ids are
// bound.
constexpr std::string_view CLEAR_QUOTE_LINK =
    "UPDATE {documents} SET quote_id = NULL WHERE owner_id = :owner_id AND quote_id = :quote_id";

}  // namespace

std::optional<core::Quote> find_owned_quote(core::DbSession& session, const core::User& user,
                                            core::RecordId quote_id) {
    auto rows = core::find_records<core::Quote>(session, OWNED_QUOTE,
                                                {{"id", quote_id}, {"owner_id", user.id}});
    if (rows.empty()) return std::nullopt;
    // The condition names the primary key, so there is one row at most and the front one is the
    // answer.
    return std::move(rows.front());
}

std::vector<core::Quote> owner_quotes_newest_first(core::DbSession& session,
                                                   const core::User& user) {
    return core::find_records<core::Quote>(session, OWNER_NEWEST_FIRST, {{"owner_id", user.id}});
}

std::int64_t count_owner_quotes(core::DbSession& session, const core::User& user) {
    return core::owner_count(session, user.id, core::KeptList::quotes);
}

// One statement through the (owner_id, created_at, id) index, so nothing is sorted; the
// items and the other enciphered columns stay unread.
std::vector<QuoteListEntry> owner_quotes_page(core::DbSession& session, const core::User& user,
                                              std::size_t offset, std::size_t limit) {
    // The columns and the order of arguments match those of owner_quotes_with_ids, so a row looks
    // the same whichever of the two has read it.
    auto rows = core::find_record_columns_and_text<core::Quote>(
        session, QUOTE_LIST_COLUMNS, QUOTE_LIST_DETAILS, OWNER_QUOTES_PAGE,
        {{"owner_id", user.id},
         {"limit", static_cast<std::int64_t>(limit)},
         {"offset", static_cast<std::int64_t>(offset)}});
    std::vector<QuoteListEntry> entries;
    entries.reserve(rows.size());
    for (auto& row : rows)
        entries.push_back({std::move(row.record), core::json_member_text(row.text, "subject")});
    return entries;
}

std::vector<QuoteListEntry> owner_quotes_with_ids(core::DbSession& session, const core::User& user,
                                                  std::span<const core::RecordId> ids) {
    // Rows of an IN list come back in no promised order and from several statements, so they are
    // gathered by id first and put in order afterwards.
    std::unordered_map<core::RecordId, QuoteListEntry> found;
    // The ids go out in batches because a statement takes a limited number of bound values. If a
    // batch were 100, 250 ids would need three statements, starting at 0, 100 and 200; an empty
    // list runs none.
    for (std::size_t start = 0; start < ids.size(); start += core::BOUND_LIST_BATCH) {
        // Built anew for each batch, since bound_list is handed these values to add the batch's
        // ids beside owner_id.
        core::NamedValues values{{"owner_id", user.id}};
        const std::string where = std::string(OWNER_QUOTES_AMONG) + "(" +
                                  core::bound_list("i", core::bound_batch(ids, start), values) +
                                  ")";
        for (auto& row : core::find_record_columns_and_text<core::Quote>(
                 session, QUOTE_LIST_COLUMNS, QUOTE_LIST_DETAILS, where, values)) {
            // Copied before the record is moved from: the arguments of emplace are evaluated in no
            // fixed order, so reading row.record.id there could come after the move.
            const core::RecordId id = row.record.id;
            found.emplace(id, QuoteListEntry{std::move(row.record),
                                             core::json_member_text(row.text, "subject")});
        }
    }
    std::vector<QuoteListEntry> ordered;
    ordered.reserve(found.size());
    // Walking the caller's ids restores their order. With ids 9, 4, 7 and no row for 4, the answer
    // holds 9 and then 7.
    for (const core::RecordId id : ids)
        if (auto hit = found.find(id); hit != found.end())
            ordered.push_back(std::move(hit->second));
    return ordered;
}

std::vector<core::DocumentPreset> active_document_presets(core::DbSession& session,
                                                          const core::User& user) {
    return core::find_records<core::DocumentPreset>(session, ACTIVE_NEWEST_FIRST,
                                                    {{"owner_id", user.id}, {"active", true}});
}

std::optional<core::CalculationProduct> find_owned_article(core::DbSession& session,
                                                           const core::User& user,
                                                           core::RecordId article_id) {
    auto rows = core::find_records<core::CalculationProduct>(
        session, OWNED_ARTICLE, {{"id", article_id}, {"owner_id", user.id}});
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::vector<core::CalculationProduct> active_articles_in_list_order(core::DbSession& session,
                                                                    const core::User& user) {
    return core::find_records<core::CalculationProduct>(session, ACTIVE_ARTICLES_IN_LIST_ORDER,
                                                        {{"owner_id", user.id}, {"active", true}});
}

void clear_quote_links(core::DbSession& session, const core::User& user, core::RecordId quote_id) {
    // The table names are the constants above, never input, which is what allows them into the
    // statement text. A failure in a later table leaves the earlier updates to the caller's
    // transaction.
    for (const std::string_view table : QUOTE_LINK_TABLES) {
        session.execute(fmt::format(fmt::runtime(CLEAR_QUOTE_LINK),
                                    fmt::arg("documents", session.engine().table(table))),
                        {{"owner_id", user.id}, {"quote_id", quote_id}});
    }
}

}  // namespace zelmo::sales
