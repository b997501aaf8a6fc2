/*
 * Creates the work order of a quote and applies the posted edit form to one. Both functions change
 * records in memory and leave storing them to the caller. What is special to a work order lives in
 * its JSON `details`: the first function fills that object from the quote, the second overwrites
 * single members of it, so the quote number, total and currency copied at creation survive an
 * edit.
 */
#include "app/sales/work_orders/work_order_records.h"
#include "app/core/records/document_status.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/core/values/form_readers.h"
#include "app/core/values/swiss_number.h"
#include "app/core/values/text/utf8.h"
#include "app/core/web/number_fields.h"
#include "app/sales/document_conversion.h"

namespace zelmo::sales {

using Json = nlohmann::ordered_json;

namespace {

// Tells a field that was not posted (nullopt) from one posted blank (an empty string); the title
// and status rules below depend on that difference.
std::optional<std::string> stripped(const core::FormData& form, std::string_view name) {
    auto value = form.get(name);
    if (!value) return std::nullopt;
    return std::string(core::strip_whitespace(core::clean_posted_text(*value)));
}

}  // namespace

core::WorkOrder work_order_from_quote(const core::Quote& quote) {
    // Anything but an object becomes an empty one, so the lookups below fall back to the quote's
    // own columns.
    const Json quote_details = quote.details.is_object() ? quote.details : Json::object();
    core::WorkOrder order = document_from<core::WorkOrder>(quote);
    order.status = core::status_text(core::WorkOrderStatus::open);
    Json details = Json::object();
    details["quote_number"] = quote.number;
    details["quote_details"] = quote_details;
    details["items"] = quote.items.is_array() ? quote.items : Json::array();
    details["total"] = quote.total;
    details["currency"] = quote.currency;
    // Presence of the key decides, so a stored value is copied as it is. Without it the line is
    // built from the quote: a quantity of 500 gives the value 500 with the unit "Stück". The check
    // must come first, because reading a missing key of a const JSON object is undefined.
    details["quantity_position"] = quote_details.contains("quantity_position")
                                       ? quote_details["quantity_position"]
                                       : Json{{"label", "Auflage"},
                                              {"value", quote.quantity},
                                              {"unit", "Stück"},
                                              {"source", "Offerte"}};
    details["subject"] =
        quote_details.contains("subject") ? quote_details["subject"] : Json(quote.title);
    // Replaces the details as a whole, whatever document_from put there.
    order.details = std::move(details);
    return order;
}

void apply_work_order_form(core::WorkOrder& order, const core::FormData& form) {
    if (auto title = stripped(form, "title")) order.title = *title;
    if (auto status = stripped(form, "status"); status && !status->empty()) order.status = *status;
    // Indexing an array or a text by key would throw, so such details start again as an empty
    // object.
    if (!order.details.is_object()) order.details = Json::object();
    Json& details = order.details;
    for (const char* key : {"internal_notes", "start_date", "due_date"}) {
        // A field that was not posted is stored as empty text too, so a form has to send all three
        // to keep them.
        details[key] = stripped(form, key).value_or("");
    }
    if (form.contains("quantity_position_value")) {
        // The stored print run stands in when the reader returns no number. With 500 stored, no
        // number keeps 500, while a typed -5 is raised to 0.
        double previous = 0;
        if (details.contains("quantity_position") && details["quantity_position"].is_object() &&
            details["quantity_position"].contains("value")) {
            previous = core::safe_number(details["quantity_position"]["value"], 0.0);
        }
        const double value =
            std::max(0.0, core::typed_number(form.get("quantity_position_value").value_or(""),
                                             core::NumberField{"Die Auflage"})
                              .value_or(previous));
        std::string unit = stripped(form, "quantity_position_unit").value_or("");
        if (unit.empty()) unit = "Stück";
        // Replaces the whole line, so the source changes from "Offerte" to "Zavovez" once the
        // value has been posted.
        details["quantity_position"] = {
            {"label", "Auflage"}, {"value", value}, {"unit", unit}, {"source", "Zavovez"}};
    }
}

}  // namespace zelmo::sales
