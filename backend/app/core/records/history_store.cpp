/*
 * Prepares a change-history entry for storing and maps its members to the columns of its table,
 * the enciphered ones included.
 */
#include "app/core/records/field_table.h"

namespace zelmo::core {

using json = nlohmann::ordered_json;

void apply_field_writers(PricingHistory& r) {
    if (r.label.empty()) r.label = "Änderung";
    if (r.source.empty()) r.source = "manual";
    // A null snapshot becomes an empty object, so null is not what gets stored; an array or a
    // filled object stays as it is.
    if (r.snapshot.is_null() || (r.snapshot.is_object() && r.snapshot.empty()))
        r.snapshot = json::object();
}

namespace fields {

template <>
const FieldTable<PricingHistory>& field_table<PricingHistory>() {
    using H = PricingHistory;
    // Built at the first call and kept for the whole run, so the returned reference stays valid.
    static const FieldTable<H> table{
        "zavovez_pricing_history",
        {
            owner<H>(),
            enc_text<H>("label_encrypted", &H::label, "Änderung", true),
            enc_text<H>("source_encrypted", &H::source, "manual"),
            // Read unchecked: a snapshot is restored only after its own checks.
            enc_json_as_stored<H>("snapshot_encrypted", &H::snapshot, json::object(), true),
        }};
    return table;
}

}  // namespace fields

ZELMO_RECORD(PricingHistory)

}  // namespace zelmo::core
