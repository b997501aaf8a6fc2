/*
 * Turns a quote into a delivery note, with document_from setting the shared fields and the rest
 * kept in the details JSON.
 */
#include "app/sales/delivery_notes/delivery_note_records.h"

#include <nlohmann/json.hpp>

#include "app/sales/document_conversion.h"
namespace zelmo::sales {

using Json = nlohmann::ordered_json;

core::DeliveryNote delivery_note_from_quote(const core::Quote& quote) {
    core::DeliveryNote note = document_from<core::DeliveryNote>(quote);
    // Items or details of the wrong JSON type become an empty array or object, so both members
    // keep a fixed shape.
    note.details = {{"quote_number", quote.number},
                    {"items", quote.items.is_array() ? quote.items : Json::array()},
                    {"quantity", quote.quantity},
                    {"quote_details", quote.details.is_object() ? quote.details : Json::object()},
                    {"total", quote.total},
                    {"currency", quote.currency}};
    return note;
}

}  // namespace zelmo::sales
