/*
 * Reads the one PDF settings row that counts for an owner.
 */
#include "app/core/records/pdf_settings_queries.h"

#include <string_view>

#include "app/core/records/record_store.h"

namespace zelmo::core {

namespace {

// The order makes the choice repeatable: of rows 4 and 9, row 4 is returned at each call.
constexpr std::string_view OWNER_PDF_SETTINGS_LOWEST_ID_FIRST =
    "owner_id = :owner_id ORDER BY id LIMIT 1";

}  // namespace

std::optional<PdfSettings> first_pdf_settings_of_owner(DbSession& session, RecordId owner) {
    auto records = find_records<PdfSettings>(session, OWNER_PDF_SETTINGS_LOWEST_ID_FIRST,
                                             {{"owner_id", owner}});
    if (records.empty()) return std::nullopt;
    // The list is local, so its single record is moved out instead of copied.
    return std::move(records.front());
}

}  // namespace zelmo::core
