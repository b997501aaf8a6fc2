#include "app/sales/quotes/quote_queries.h"

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "app/core/records/record_store.h"

namespace zelmo::sales {

namespace {

constexpr std::string_view OWNED_QUOTE = "id = :id AND owner_id = :owner_id";
constexpr std::string_view OWNER_QUOTES_NEWEST_FIRST =
    "owner_id = :owner_id ORDER BY created_at DESC, id DESC";
constexpr std::string_view OWNER_QUOTES_PAGE =
    "owner_id = :owner_id ORDER BY created_at DESC, id DESC LIMIT :limit OFFSET :offset";
constexpr std::string_view COUNT_OWNER_QUOTES = " WHERE owner_id = :owner_id";
constexpr std::string_view ACTIVE_PRESETS_NEWEST_FIRST =
    "owner_id = :owner_id AND is_active = :active ORDER BY created_at DESC, id DESC";
constexpr std::string_view OWNED_ARTICLE = "id = :id AND owner_id = :owner_id";
constexpr std::string_view ACTIVE_ARTICLES_IN_LIST_ORDER =
    "owner_id = :owner_id AND is_active = :active ORDER BY name_index ASC, created_at DESC, id "
    "DESC";

// The follow-up documents that may point at a quote.
constexpr std::array<std::string_view, 3> QUOTE_LINK_TABLES{
    "zavovez_invoices", "zavovez_work_orders", "zavovez_delivery_notes"};
constexpr std::string_view CLEAR_QUOTE_LINK =
    " SET quote_id = NULL WHERE owner_id = :owner_id AND quote_id = :quote_id";

}  // namespace

std::optional<core::Quote> find_owned_quote(core::DbSession& session, const core::User& user,
                                            core::RecordId quote_id) {
    auto rows = core::find_records<core::Quote>(session, OWNED_QUOTE, {quote_id, user.id});
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::vector<core::Quote> owner_quotes_newest_first(core::DbSession& session,
                                                   const core::User& user) {
    return core::find_records<core::Quote>(session, OWNER_QUOTES_NEWEST_FIRST, {user.id});
}

std::int64_t count_owner_quotes(core::DbSession& session, const core::User& user) {
    const auto row =
        session.query_one("SELECT COUNT(*) FROM " + session.engine().table("zavovez_quotes") +
                              std::string(COUNT_OWNER_QUOTES),
                          {user.id});
    return row ? row->integer(0).value_or(0) : 0;
}

// The page's ids first: sorting whole rows would carry every enciphered column along.
std::vector<core::Quote> owner_quotes_page(core::DbSession& session, const core::User& user,
                                           std::size_t offset, std::size_t limit) {
    const auto rows = session.query(
        "SELECT id FROM " + session.engine().table("zavovez_quotes") + " WHERE " +
            std::string(OWNER_QUOTES_PAGE),
        {user.id, static_cast<std::int64_t>(limit), static_cast<std::int64_t>(offset)});
    if (rows.empty()) return {};
    std::string where = "owner_id = :owner_id AND id IN (";
    core::SqlParams params{user.id};
    std::vector<core::RecordId> ids;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ids.push_back(rows[i].integer(0).value_or(0));
        where += (i ? ", :id" : ":id") + std::to_string(i);
        params.emplace_back(ids.back());
    }
    where += ")";
    auto quotes = core::find_records<core::Quote>(session, where, params);
    std::map<core::RecordId, core::Quote*> by_id;
    for (auto& quote : quotes) by_id[quote.id] = &quote;
    std::vector<core::Quote> ordered;
    for (const core::RecordId id : ids)
        if (const auto it = by_id.find(id); it != by_id.end())
            ordered.push_back(std::move(*it->second));
    return ordered;
}

std::vector<core::DocumentPreset> active_document_presets(core::DbSession& session,
                                                          const core::User& user) {
    return core::find_records<core::DocumentPreset>(session, ACTIVE_PRESETS_NEWEST_FIRST,
                                                    {user.id, true});
}

std::optional<core::CalculationProduct> find_owned_article(core::DbSession& session,
                                                           const core::User& user,
                                                           core::RecordId article_id) {
    auto rows =
        core::find_records<core::CalculationProduct>(session, OWNED_ARTICLE, {article_id, user.id});
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::vector<core::CalculationProduct> active_articles_in_list_order(core::DbSession& session,
                                                                    const core::User& user) {
    return core::find_records<core::CalculationProduct>(session, ACTIVE_ARTICLES_IN_LIST_ORDER,
                                                        {user.id, true});
}

void clear_quote_links(core::DbSession& session, const core::User& user, core::RecordId quote_id) {
    for (const std::string_view table : QUOTE_LINK_TABLES) {
        session.execute("UPDATE " + session.engine().table(table) + std::string(CLEAR_QUOTE_LINK),
                        {user.id, quote_id});
    }
}

}  // namespace zelmo::sales
