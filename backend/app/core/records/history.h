#pragma once

#include "app/core/records/record_base.h"

namespace zelmo::core {

// Table zavovez_pricing_history: one entry of the change history. No active
// flag: old entries are removed.
struct PricingHistory {
    RecordId id = 0;
    RecordId owner_id = 0;
    std::string label = "Änderung";  // enciphered; empty is stored as "Änderung"
    std::string source = "manual";   // enciphered; empty is stored as "manual"
    nlohmann::ordered_json snapshot =
        nlohmann::ordered_json::object();  // enciphered, read unchecked
    std::optional<DateTime> created_at{};
    bool operator==(const PricingHistory&) const = default;
};

}  // namespace zelmo::core
