#pragma once

#include "app/core/records/document_status.h"
#include "app/core/records/record_base.h"

namespace zelmo::core {

// Table zavovez_customers.
struct Customer {
    RecordId id = 0;
    RecordId owner_id = 0;
    std::string name = "Kunde";  // enciphered, like the five below
    std::string address{};
    std::string contact{};
    std::string email{};
    std::string phone{};
    std::string notes{};
    bool is_active = true;
    std::optional<DateTime> created_at{};
    bool operator==(const Customer&) const = default;
};

// Table zavovez_quotes. `customer` is the enciphered customer name; the link to
// the customer record is customer_id.
struct Quote {
    RecordId id = 0;
    RecordId owner_id = 0;
    std::optional<RecordId> customer_id{};
    std::string number{};  // PREFIX-YEAR-NNNN, unique per owner
    std::string customer = "Kunde";
    std::string title = "Offerte";
    double quantity = 0.0;
    std::string currency = "CHF";  // an empty currency stays empty
    nlohmann::ordered_json items = nlohmann::ordered_json::array();  // quote item rows
    double total = 0.0;                                              // net total, not rounded
    std::string status{status_text(QuoteStatus::draft)};
    nlohmann::ordered_json details = nlohmann::ordered_json::object();
    std::optional<DateTime> created_at{};
    bool operator==(const Quote&) const = default;
};

// Table zavovez_invoices.
struct Invoice {
    RecordId id = 0;
    RecordId owner_id = 0;
    std::optional<RecordId> quote_id{};
    std::optional<RecordId> delivery_note_id{};
    std::optional<RecordId> customer_id{};
    std::string number{};
    std::string customer = "Kunde";
    std::string title = "Rechnung";
    std::string status{status_text(InvoiceStatus::open)};
    double total = 0.0;
    std::string currency = "CHF";  // empty is stored as "CHF"
    nlohmann::ordered_json details = nlohmann::ordered_json::object();
    std::optional<DateTime> created_at{};
    bool operator==(const Invoice&) const = default;
};

// Table zavovez_work_orders.
struct WorkOrder {
    RecordId id = 0;
    RecordId owner_id = 0;
    std::optional<RecordId> quote_id{};
    std::optional<RecordId> customer_id{};
    std::string number{};
    std::string customer = "Kunde";
    std::string title = "Zavovez";
    std::string status{status_text(WorkOrderStatus::open)};
    nlohmann::ordered_json details = nlohmann::ordered_json::object();
    std::optional<DateTime> created_at{};
    bool operator==(const WorkOrder&) const = default;
};

// Table zavovez_delivery_notes. No customer link, status, total or currency of
// its own: it carries them in its details.
struct DeliveryNote {
    RecordId id = 0;
    RecordId owner_id = 0;
    std::optional<RecordId> quote_id{};
    std::string number{};
    std::string customer = "Kunde";
    std::string title = "Lieferschein";
    nlohmann::ordered_json details = nlohmann::ordered_json::object();
    std::optional<DateTime> created_at{};
    bool operator==(const DeliveryNote&) const = default;
};

}  // namespace zelmo::core
