#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/rendering/pdf/frame.h"

// The position tables of the PDF bodies and the position operations shared by
// the PDF, the Word document and the PDF editor.
namespace zelmo::rendering::pdf {

struct ShownPosition {
    std::size_t index;  // place in the complete items list
    const Json* row;
};
// Article rows and rows with an article id, or every row with show_direct_parameters_pdf.
std::vector<ShownPosition> pdf_position_items(const Json& items, const Json& options);

Json quantity_unit_override_map(const Json& details);
std::string quantity_unit_override(const Json& details, std::size_t index, const Json& row);
Json item_with_quantity_unit(const Json& row, const Json& details, std::size_t index);

std::string article_title(const Json& row);
std::string quantity_text(const Json& row, const std::optional<std::string>& unit = std::nullopt);
std::string quantity_position_text(const Json& details, const Json* row = nullptr);
std::vector<std::pair<std::string, std::string>> description_parameter_rows(const Json& details,
                                                                            const Json* row);
// The quantity text of a shown position, from its display copy (item_with_quantity_unit).
std::string position_quantity(const Json& details, const Json& display);
// The row's "line_total" as a number, 0 when missing or unreadable.
double line_total(const Json& row);
bool is_generated_calculation_description(std::string_view description);

struct Pair {
    std::string label;
    std::vector<std::string> values;
};
std::vector<Pair> classic_item_pairs(const Json& row, std::string_view currency,
                                     const Json& options, const Json& details, std::size_t index,
                                     bool show_prices);
std::string classic_currency_label(std::string_view currency);
std::string classic_price_amount(double amount, std::string_view currency);

std::unique_ptr<Table> priced_position_table(const Json& items, std::string_view currency,
                                             const Json& options, const Styles& styles,
                                             const DocumentFont& font, double table_size,
                                             const Json& details);
std::unique_ptr<Table> grouped_status_table(const Json& items, std::string_view status,
                                            const Json& options, const Styles& styles,
                                            const DocumentFont& font, double table_size,
                                            const Json& details);

// A 6 mm space, the title and the body with its markup; nothing for an empty body.
void section(Story& story, std::string_view title, std::string_view body, const Styles& styles);
// The document's value for the key unless empty, else the option, else empty.
std::string detail(const Json& details, const Json& options, std::string_view key);
// 2025-03-31 gives 31.03.2025; other text as it is.
std::string valid_until_label(const Json& value);

}  // namespace zelmo::rendering::pdf
