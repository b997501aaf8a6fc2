#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/calculation/calculate/calculate_catalogue.h"
#include "app/calculation/calculate/calculate_source.h"
#include "app/calculation/catalogue/parameter_index.h"
#include "app/calculation/pricing/calculation_input.h"
#include "app/core/records/models.h"

namespace zelmo::calculation {

// The calculate page's parameter list: the index filtered by the search text (which
// ignores both filters) or by category and type, one page of it, and the filter tree.
struct ParameterListing {
    std::string q;
    std::string category;
    std::string type;
    std::size_t total = 0;  // the user's calculation parameters
    std::size_t filtered = 0;
    std::vector<core::RecordId> page_ids;
    nlohmann::ordered_json pagination;
    bool has_pages = false;
    std::vector<IndexGroup> tree;
};

// What the page shows, after the read, match and price steps.
struct CalculatePage {
    CalculationInput input;
    std::optional<core::Quote> quote;  // the quote re-calculated
    std::vector<core::DescriptionParameter> descriptions;
    nlohmann::ordered_json description_rows;
    ParameterListing listing;
    std::vector<core::CalculationProduct> products;  // the listed articles
    // Priced articles the search or a filter leaves out of the list: their amounts are in
    // the totals all the same, and the page says so beside them.
    std::size_t hidden_priced_articles = 0;
    std::string currency;
    PricedCalculation priced;
    std::map<core::RecordId, double> product_quantities;
    ComponentFactors factors;
    ManualComponents manual;
    // Numbers of the query that do not read (a link carrying "12.–"): left out of the
    // calculation, shown as typed and marked with their message.
    struct RefusedField {
        std::string field;
        std::string message;
    };
    std::vector<RefusedField> refused;
    // The names of the parameters the listed articles link, for their factor fields.
    std::map<core::RecordId, std::string> link_parameter_names;
};

// The page's own reads beside the steps: customers (from the sales layer), presets and
// the quote options of the PDF settings.
struct CalculatePageExtras {
    std::vector<core::Customer> customers;
    nlohmann::ordered_json document_presets = nlohmann::ordered_json::array();
    nlohmann::ordered_json document_options = nlohmann::ordered_json::object();
};

// The view model of calculate.html.
nlohmann::ordered_json calculate_page_view(const core::User& user, CalculatePage& page,
                                           CalculatePageExtras extras);

// The amount as the page shows it; a non-finite amount shows as 0.
std::string money(double amount, const std::string& currency);
// The parts of a row that carry parameter totals: an article row's components, else
// the row itself.
std::vector<const nlohmann::ordered_json*> priced_parts(const nlohmann::ordered_json& row);
// The line total of each parameter among the rows (components of article rows count).
std::map<std::string, double> parameter_line_totals(const nlohmann::ordered_json& rows);

}  // namespace zelmo::calculation
