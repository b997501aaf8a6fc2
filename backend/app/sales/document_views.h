#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/core/records/models.h"

// Page values shared by the invoice, work-order and delivery-note pages.
namespace zelmo::sales {

std::string document_url(std::string_view base, core::RecordId id);

// The values a detail page and a list row of a work order, delivery note or invoice
// begin with: id, number, customer, title, the number of the quote it came from (and
// whether there is one), the creation date and the document's page below `list_path`.
// Defined for those three records.
template <class Doc>
nlohmann::ordered_json document_head_view(const Doc& document, std::string_view list_path);
// The members of the details it reads.
inline constexpr std::array<std::string_view, 1> HEAD_VIEW_DETAILS{"quote_number"};

// The item rows of a document as table rows: name, description, quantity (500, not 500.0),
// unit, unit price with the places it carries and line total as money texts.
nlohmann::ordered_json item_rows_view(const nlohmann::ordered_json& items,
                                      const std::string& currency);

// The links of the document output routes below base ("/invoices/7"): pdf, download, word.
nlohmann::ordered_json output_links_view(const std::string& base);

// A quantity of a details map as a page shows it (500, 2.5), empty when missing; a text
// that is no number as it stands.
std::string quantity_view_text(const nlohmann::ordered_json& details, const char* key);

}  // namespace zelmo::sales
