/*
 * Builds the ordered JSON values that sales pages print, turning records and their loosely typed
 * details into display texts. The head function gives the members a detail page and a list row
 * share, with the document's link from the URL helper; the item row function gives one flat object
 * per stored item and passes its quantity through the quantity helper. Missing members or details
 * of the wrong shape become empty texts, zeros or an empty row list. Nothing here reads the
 * database or keeps state between calls.
 */
#include "app/sales/document_views.h"

#include <nlohmann/json.hpp>

#include "app/core/general/json_lookup.h"
#include "app/core/records/document_records.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/formatters.h"
#include "app/core/values/text/value_text.h"
#include "app/core/values/time_text.h"

namespace zelmo::sales {

using Json = nlohmann::ordered_json;

std::string document_url(std::string_view base, core::RecordId id) {
    return std::string(base) + "/" + std::to_string(id);
}

// A text is tried as a number first, so that a quantity stored as the text "500" looks the same as
// one stored as the number 500. Details that are no object, a missing key and null all give an
// empty string.
std::string quantity_view_text(const Json& details, const char* key) {
    if (!details.is_object()) return "";
    const auto it = details.find(key);
    if (it == details.end() || it->is_null()) return "";
    if (it->is_number()) return core::format_quantity(it->get<double>());
    const std::string text = core::value_text(*it);
    const auto number = core::parse_number(text);
    return number ? core::format_quantity(*number) : text;
}

Json item_rows_view(const Json& items, const std::string& currency) {
    Json rows = Json::array();
    if (!items.is_array()) return rows;
    for (const Json& item : items) {
        // Entries that are no objects are dropped, so the result can have fewer rows than there
        // are items.
        if (!item.is_object()) continue;
        std::string name = core::member_text(item, "name");
        // An empty name counts like a missing one and falls back to the second key; the unit below
        // works the same way.
        if (name.empty()) name = core::member_text(item, "parameter_name");
        const std::string description = core::member_text(item, "description");
        std::string unit = core::member_text(item, "unit_label");
        if (unit.empty()) unit = core::member_text(item, "calculation_unit");
        const auto number = [&](const char* key) {
            auto it = item.find(key);
            return it == item.end() ? 0.0 : core::safe_number(*it, 0.0);
        };
        // Only the presence of the key decides: a row whose unit_price is null keeps that key and
        // does not turn to curve_value.
        const std::string price_key = item.contains("unit_price") ? "unit_price" : "curve_value";
        rows.push_back(
            {{"name", core::display_text(name)},
             {"has_description", !description.empty()},
             {"description", core::display_text(description)},
             {"quantity", quantity_view_text(item, "quantity")},
             {"unit", core::display_text(unit)},
             {"unit_price", core::format_unit_price(number(price_key.c_str()), currency)},
             {"line_total", core::format_money(number("line_total"), currency)}});
    }
    return rows;
}

Json output_links_view(const std::string& base) {
    return {{"pdf", base + "/pdf"}, {"download", base + "/pdf/download"}, {"word", base + "/word"}};
}

template <class Doc>
Json document_head_view(const Doc& document, std::string_view list_path) {
    std::string quote_number = core::member_text(document.details, "quote_number");
    // Member by member, with room for the members a list row adds: a braced list builds
    // each member as an array of two first, which cost a list a tenth of its CPU.
    Json view = Json::object();
    auto& members = view.get_ref<Json::object_t&>();
    // Eight members follow, which leaves room for six more before the storage has to grow.
    // emplace_back appends without looking for an equal key, so a key must be added only once.
    members.reserve(14);
    members.emplace_back("id", document.id);
    members.emplace_back("number", document.number);
    members.emplace_back("customer", document.customer);
    members.emplace_back("title", document.title);
    // Worked out before the string is moved into the view, because its content is unspecified
    // afterwards.
    const bool has_quote_number = !quote_number.empty();
    members.emplace_back("quote_number", std::move(quote_number));
    members.emplace_back("has_quote_number", has_quote_number);
    members.emplace_back("created_at", core::created_date_text(document.created_at));
    members.emplace_back("url", document_url(list_path, document.id));
    return view;
}

// The template's body stands in this source file, so a further record type needs its own line here
// or its callers fail to link.
template Json document_head_view(const core::WorkOrder&, std::string_view);
template Json document_head_view(const core::DeliveryNote&, std::string_view);
template Json document_head_view(const core::Invoice&, std::string_view);

}  // namespace zelmo::sales
