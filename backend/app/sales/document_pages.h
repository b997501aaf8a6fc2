#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/general/page_views.h"
#include "app/core/web/route_table.h"
#include "app/sales/follow_up_documents.h"

// The frames of the list and detail pages of work orders, delivery notes and invoices;
// each kind fills in its own rows and fields.
namespace zelmo::sales {

// The query a list page reads: the search text and the page number.
std::vector<core::ParamDecl> document_list_params();

// A list page's view: title, user, search text, the pagination and a page of the owner's
// documents that `matches(q, document)`, each as `row(document)`, under `rows_key`, with
// `has_<rows_key>`. `row` reads no member of the details but `row_details`.
template <class R, class Matches, class Row>
nlohmann::ordered_json document_list_view(core::RequestContext& ctx, const DocumentKind& kind,
                                          std::string_view title, const std::string& rows_key,
                                          Matches&& matches, Row&& row,
                                          std::span<const std::string_view> row_details) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    nlohmann::ordered_json view = {
        {"page_title", title}, {"user", core::user_view(user)}, {"q", ctx.params.text("q")}};
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (R& document : document_list_page<R>(ctx, db, user, kind, matches, row_details, view))
        rows.push_back(row(document));
    view["has_" + rows_key] = !rows.empty();
    view[rows_key] = std::move(rows);
    return view;
}

// A detail page's view before its body: the title ("Rechnung RE-2026-0001"), the user and
// the document's fields under `key`.
nlohmann::ordered_json document_detail_view(const core::User& user, const DocumentKind& kind,
                                            const std::string& number, const char* key,
                                            nlohmann::ordered_json fields);

}  // namespace zelmo::sales
