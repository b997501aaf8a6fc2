/*
 * Supplies the query parameters and the outer view that the document pages share.
 */
#include "app/sales/document_pages.h"

namespace zelmo::sales {

using Json = nlohmann::ordered_json;

std::vector<core::ParamDecl> document_list_params() {
    // Without a query the list gets an empty search text and page 1.
    return {core::query_param("q", core::ParamType::text, ""),
            core::query_param("page", core::ParamType::integer, "1")};
}

Json document_detail_view(const core::User& user, const DocumentKind& kind,
                          const std::string& number, const char* key, Json fields) {
    // The caller's `key` names the fields, "note" for a delivery note.
    return {{"page_title", std::string(kind.label) + " " + number},
            {"user", core::user_view(user)},
            {key, std::move(fields)}};
}

}  // namespace zelmo::sales
