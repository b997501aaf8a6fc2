#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"

namespace zelmo::sales {

// The owner's quote with this id; none for a missing or foreign one.
std::optional<core::Quote> find_owned_quote(core::DbSession& session, const core::User& user,
                                            core::RecordId quote_id);

// All of the owner's quotes, newest created_at first (id breaks ties).
std::vector<core::Quote> owner_quotes_newest_first(core::DbSession& session,
                                                   const core::User& user);

// A row of the quote list: the fields it shows, and of the details only the subject (as
// value_text gives it), which is read without building the whole details.
struct QuoteListEntry {
    core::Quote quote;
    std::string subject;
};

// How many quotes the owner has, and one page of them in the same order (no items, no
// details).
std::int64_t count_owner_quotes(core::DbSession& session, const core::User& user);
std::vector<QuoteListEntry> owner_quotes_page(core::DbSession& session, const core::User& user,
                                              std::size_t offset, std::size_t limit);

// The owner's quotes `ids` (at most a page of them), read as owner_quotes_page reads them,
// in the order of `ids`; ids of no quote of the owner are left out.
std::vector<QuoteListEntry> owner_quotes_with_ids(core::DbSession& session, const core::User& user,
                                                  std::span<const core::RecordId> ids);

// The owner's active document presets, newest first.
std::vector<core::DocumentPreset> active_document_presets(core::DbSession& session,
                                                          const core::User& user);

// The owner's article with this id, active or not, with its parameter links.
std::optional<core::CalculationProduct> find_owned_article(core::DbSession& session,
                                                           const core::User& user,
                                                           core::RecordId article_id);

// The owner's active articles in the order of the article list (name key, then newest
// first), with their parameter links.
std::vector<core::CalculationProduct> active_articles_in_list_order(core::DbSession& session,
                                                                    const core::User& user);

// Sets quote_id to null in the owner's invoices, work orders and delivery notes that
// point at the quote: one statement per table.
void clear_quote_links(core::DbSession& session, const core::User& user, core::RecordId quote_id);

}  // namespace zelmo::sales
