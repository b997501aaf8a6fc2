/*
 * Collects the texts a sales record can be found by and decides whether a search query matches
 * them. The four document kinds go through one template, which puts the shared head texts first,
 * then the texts passed as `more`, then members of a JSON object the caller picks. The `*_matches`
 * functions pass such a list to core::text_matches together with the optional query, so the rules
 * of matching stay there and this code decides just what is searched.
 */
#include "app/sales/search/search_values.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/core/general/json_lookup.h"
#include "app/core/records/document_status.h"
#include "app/core/web/page_helpers.h"

namespace zelmo::sales {

namespace {

using json = nlohmann::ordered_json;

// A document's number, customer and title, then `more`, then the members `keys` of `details`.
template <class R>
SearchValues document_values(const R& document, std::initializer_list<std::string> more,
                             const json& details, std::initializer_list<std::string_view> keys) {
    SearchValues values{document.number, document.customer, document.title};
    values.insert(values.end(), more.begin(), more.end());
    // Each key adds one entry even when the member is missing, so lists of one kind have the same
    // length: a quote gives 3 + 1 + 3 = 7 texts.
    for (const std::string_view key : keys) values.emplace_back(core::member_text(details, key));
    return values;
}

}  // namespace

SearchValues quote_search_text(const core::Quote& quote) {
    return document_values(quote, {quote.status}, quote.details,
                           {"subject", "customer_email", "customer_contact"});
}

SearchValues work_order_search_text(const core::WorkOrder& order) {
    return document_values(order, {order.status}, order.details, {"quote_number", "subject"});
}

// A delivery note is found by the quote number in its own details, but by the customer's e-mail
// and contact from the nested `quote_details`. Its status is not among the texts.
SearchValues delivery_search_text(const core::DeliveryNote& note) {
    static const json empty = json::object();
    // Points at the empty object until a nested object is found, so details of another shape give
    // empty texts; a pointer avoids copying the nested JSON.
    const json* quote_details = &empty;
    if (note.details.is_object()) {
        auto found = note.details.find("quote_details");
        if (found != note.details.end() && found->is_object()) quote_details = &*found;
    }
    return document_values(note, {core::member_text(note.details, "quote_number")}, *quote_details,
                           {"customer_email", "customer_contact"});
}

// These three keys are repeated in invoice_key_text and in INVOICE_SEARCH_DETAILS; a change to one
// has to be made in all three.
SearchValues invoice_search_text(const core::Invoice& invoice) {
    return document_values(invoice, {invoice.status}, invoice.details,
                           {"quote_number", "delivery_number", "subject"});
}

// The empty list stands where the status would be, so this gives six texts against the seven of
// invoice_search_text.
SearchValues invoice_key_text(const core::Invoice& invoice) {
    return document_values(invoice, {}, invoice.details,
                           {"quote_number", "delivery_number", "subject"});
}

bool query_matches_an_invoice_status(const std::string& query) {
    // Each status text is tested as a list of its own, and the first match ends the search.
    return std::any_of(
        core::INVOICE_STATUS_TEXTS.begin(), core::INVOICE_STATUS_TEXTS.end(),
        [&](const auto& entry) { return core::text_matches(query, {std::string(entry.text)}); });
}

SearchValues customer_search_values(const core::Customer& customer) {
    return {customer.name,  customer.address, customer.contact,
            customer.email, customer.phone,   customer.notes};
}

bool quote_matches(const std::optional<std::string>& query, const core::Quote& quote) {
    return core::text_matches(query, quote_search_text(quote));
}
bool work_order_matches(const std::optional<std::string>& query, const core::WorkOrder& order) {
    return core::text_matches(query, work_order_search_text(order));
}
bool delivery_matches(const std::optional<std::string>& query, const core::DeliveryNote& note) {
    return core::text_matches(query, delivery_search_text(note));
}
bool invoice_matches(const std::optional<std::string>& query, const core::Invoice& invoice) {
    return core::text_matches(query, invoice_search_text(invoice));
}
bool customer_matches(const std::optional<std::string>& query, const core::Customer& customer) {
    return core::text_matches(query, customer_search_values(customer));
}

}  // namespace zelmo::sales
