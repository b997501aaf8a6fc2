/*
 * Turns quotes, work orders and invoices into rows of JSON cells for a CSV download, one row per
 * record in the order received. Record texts go through text_cell, while quantities and totals
 * keep their type. Work orders hold part of their columns in a JSON details object, which
 * details_cell reads with a fallback for each column. Headings and rows are separate lists matched
 * only by position, so a column has to be added, moved or removed in both.
 */
#include "app/sales/search/list_exports.h"

#include <string_view>

#include <nlohmann/json.hpp>

#include "app/core/values/text/value_text.h"
#include "app/core/values/time_text.h"
#include "app/core/web/page_helpers.h"

namespace zelmo::sales {

namespace {

using json = nlohmann::ordered_json;

json text_cell(std::string_view text) { return core::csv_safe_cell(text); }

// A stored details value: texts neutralised, numbers as they are, missing as the fallback.
json details_cell(const json& details, std::string_view key, const json& fallback) {
    // Details that are null or some other non-object count as having no keys, so the column still
    // gets its fallback.
    if (!details.is_object()) return fallback;
    auto found = details.find(key);
    if (found == details.end()) return fallback;
    if (found->is_string()) return text_cell(found->get<std::string>());
    if (found->is_structured()) return text_cell(core::value_text(*found));
    // A JSON null stored under the key is found, so it comes back as null and not as the fallback.
    return *found;
}

}  // namespace

const std::vector<std::string> QUOTE_CSV_HEADINGS = {"Nummer",  "Kunde",   "Titel", "Status",
                                                     "Auflage", "Währung", "Total", "Erstellt"};
const std::vector<std::string> WORK_ORDER_CSV_HEADINGS = {
    "Nummer", "Kunde", "Titel", "Status", "Offertennummer", "Währung", "Total", "Erstellt"};
const std::vector<std::string> INVOICE_CSV_HEADINGS = {"Nummer",  "Kunde", "Titel",   "Status",
                                                       "Währung", "Total", "Erstellt"};

std::string csv_created_text(const std::optional<core::DateTime>& created_at) {
    return created_at ? core::time_text(*created_at, "%Y-%m-%d %H:%M:%S", core::ClockZone::local)
                      : "";
}

CsvRows quote_csv_rows(const std::vector<core::Quote>& quotes) {
    CsvRows rows;
    rows.reserve(quotes.size());
    for (const auto& quote : quotes) {
        rows.push_back({text_cell(quote.number), text_cell(quote.customer), text_cell(quote.title),
                        text_cell(quote.status), quote.quantity, text_cell(quote.currency),
                        quote.total, csv_created_text(quote.created_at)});
    }
    return rows;
}

CsvRows work_order_csv_rows(const std::vector<core::WorkOrder>& orders) {
    CsvRows rows;
    rows.reserve(orders.size());
    for (const auto& order : orders) {
        // The fallbacks differ by column: details of {"total": 120} alone give an empty quote
        // number, CHF and the number 120, while empty details give a null total.
        rows.push_back({text_cell(order.number), text_cell(order.customer), text_cell(order.title),
                        text_cell(order.status), details_cell(order.details, "quote_number", ""),
                        details_cell(order.details, "currency", "CHF"),
                        details_cell(order.details, "total", nullptr),
                        csv_created_text(order.created_at)});
    }
    return rows;
}

CsvRows invoice_csv_rows(const std::vector<core::Invoice>& invoices) {
    CsvRows rows;
    rows.reserve(invoices.size());
    for (const auto& invoice : invoices) {
        rows.push_back({text_cell(invoice.number), text_cell(invoice.customer),
                        text_cell(invoice.title), text_cell(invoice.status),
                        text_cell(invoice.currency), invoice.total,
                        csv_created_text(invoice.created_at)});
    }
    return rows;
}

}  // namespace zelmo::sales
