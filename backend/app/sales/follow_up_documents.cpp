/*
 * Holds the non-template helpers that the pages of the document kinds share: reading a path id,
 * building a document's address, paging a list and filling the body of a detail page. What differs
 * between kinds comes in through the DocumentKind argument, and results for the page are written
 * into the caller's view.
 */
#include "app/sales/follow_up_documents.h"

#include <nlohmann/json.hpp>

#include "app/sales/document_panel.h"
#include "app/sales/document_views.h"

namespace zelmo::sales {

using Json = nlohmann::ordered_json;

core::RecordId path_id(const core::RequestContext& ctx, std::string_view name) {
    return ctx.params.integer(name).value_or(0);
}

std::string kind_url(const DocumentKind& kind, core::RecordId id) {
    return document_url(kind.list_path, id);
}

core::PageWindow document_list_window(const core::RequestContext& ctx, const DocumentKind& kind,
                                      std::size_t total, Json& view) {
    const std::int64_t page = ctx.params.integer("page").value_or(1);
    Json pagination = core::pagination_context(total, page, ctx.request, kind.list_path);
    // The key stays absent for a single page, so a template has to test for it. The page count is
    // read before the object is moved.
    if (pagination.value("total_pages", 1) > 1) view["pagination"] = std::move(pagination);
    return core::page_window(total, page);
}

void add_document_body(Json& view, core::DbSession& db, const core::User& user,
                       const DocumentKind& kind, core::RecordId id,
                       std::optional<core::RecordId> quote_id, const Json& details,
                       const std::string& currency) {
    const Json stored_items =
        details.is_object() && details.contains("items") ? details["items"] : Json::array();
    Json items = item_rows_view(stored_items, currency);
    // Counts the rows that are shown, not the stored items, and has to come before the move on the
    // next line.
    view["has_items"] = !items.empty();
    view["items"] = std::move(items);
    view["links"] = output_links_view(kind_url(kind, id));
    view["has_quote_link"] = quote_id.has_value();
    if (quote_id) view["quote_url"] = kind_url(QUOTE_KIND, *quote_id);
    // The panel gets the stored items as they are, not the formatted rows above.
    add_document_panel(view, db, user, kind.panel_type, id, kind.label,
                       details.is_object() ? details.value("items", Json::array()) : Json::array(),
                       details);
}

}  // namespace zelmo::sales
