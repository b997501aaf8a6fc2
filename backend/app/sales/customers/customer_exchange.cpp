#include "app/sales/customers/customer_exchange.h"

#include <cmath>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/core/records/record_store.h"
#include "app/core/values/json_text.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/text/value_text.h"
#include "app/core/values/time_text.h"
#include "app/sales/customers/customer_keys.h"

namespace zelmo::sales {

namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

[[noreturn]] void refuse(std::string_view message) {
    throw CustomerImportError(std::string(message));
}

// NaN, Infinity and numbers beyond the double range have no place in JSON. Walked
// without recursion: the reader already bounds the depth, this stays flat anyway.
bool all_numbers_finite(const json& root) {
    std::vector<const json*> pending{&root};
    while (!pending.empty()) {
        const json* value = pending.back();
        pending.pop_back();
        if (value->is_number_float() && !std::isfinite(value->get<double>())) return false;
        if (value->is_structured()) {
            for (const auto& child : *value) pending.push_back(&child);
        }
    }
    return true;
}

std::string entry_text(const json& entry, std::string_view key) {
    auto found = entry.find(key);
    if (found == entry.end()) return "";
    return std::string(core::strip_whitespace(core::value_text(*found)));
}

using CustomerKey = std::pair<std::string, std::string>;

CustomerKey key_of(std::string_view name, std::string_view email) {
    return {customer_match_key(name), customer_match_key(email)};
}

}  // namespace

json customer_export_payload(const std::vector<core::Customer>& customers,
                             std::chrono::system_clock::time_point now) {
    json list = json::array();
    for (const auto& customer : customers) {
        list.push_back({{"name", customer.name},
                        {"address", customer.address},
                        {"contact", customer.contact},
                        {"email", customer.email},
                        {"phone", customer.phone},
                        {"notes", customer.notes}});
    }
    return {{"format", std::string(CUSTOMER_EXCHANGE_FORMAT)},
            {"version", CUSTOMER_EXCHANGE_VERSION},
            {"exported_at", core::time_text(now, "%Y-%m-%dT%H:%M:%SZ")},
            {"customers", std::move(list)}};
}

std::string customer_export_text(const json& payload) {
    return core::write_json(payload, {.indent = 2, .ensure_ascii = false});
}

std::vector<CustomerImportEntry> read_customer_import(std::string_view bytes) {
    if (bytes.size() > CUSTOMER_IMPORT_MAX_BYTES) refuse(CUSTOMER_IMPORT_TOO_LARGE);
    if (bytes.starts_with(BYTE_ORDER_MARK)) bytes.remove_prefix(BYTE_ORDER_MARK.size());
    if (!core::is_valid_utf8(bytes)) refuse(CUSTOMER_IMPORT_NOT_JSON);
    auto parsed = core::parse_json(bytes);
    if (!parsed || !all_numbers_finite(*parsed)) refuse(CUSTOMER_IMPORT_NOT_JSON);
    const json& root = *parsed;
    if (!root.is_object()) refuse(CUSTOMER_IMPORT_WRONG_FORMAT);
    auto format = root.find("format");
    if (format == root.end() || !format->is_string() ||
        format->get<std::string>() != CUSTOMER_EXCHANGE_FORMAT) {
        refuse(CUSTOMER_IMPORT_WRONG_FORMAT);
    }
    static const json no_customers = json::array();
    const json* customers = &no_customers;
    if (auto found = root.find("customers"); found != root.end()) {
        // Missing or empty (no value, false, 0, "", [] or {}) is an empty list.
        const bool empty = found->is_null() || (found->is_boolean() && !found->get<bool>()) ||
                           (found->is_number() && found->get<double>() == 0.0) ||
                           (found->is_string() && found->get<std::string>().empty()) ||
                           (found->is_structured() && found->empty());
        if (!empty) customers = &*found;
    }
    if (!customers->is_array()) refuse(CUSTOMER_IMPORT_NO_LIST);

    std::vector<CustomerImportEntry> entries;
    for (const auto& entry : *customers) {
        if (!entry.is_object()) continue;
        std::string name = entry_text(entry, "name");
        if (name.empty()) name = entry_text(entry, "customer");
        if (name.empty()) continue;
        entries.push_back({.name = std::move(name),
                           .address = entry_text(entry, "address"),
                           .contact = entry_text(entry, "contact"),
                           .email = entry_text(entry, "email"),
                           .phone = entry_text(entry, "phone"),
                           .notes = entry_text(entry, "notes")});
    }
    return entries;
}

void apply_customer_import(core::DbSession& db, const core::User& user,
                           std::vector<core::Customer> active_customers,
                           const std::vector<CustomerImportEntry>& entries) {
    // Newest first; a later (older) customer with the same key takes the place.
    std::map<CustomerKey, std::size_t> by_key;
    for (std::size_t i = 0; i < active_customers.size(); ++i) {
        by_key[key_of(active_customers[i].name, active_customers[i].email)] = i;
    }
    for (const auto& entry : entries) {
        const CustomerKey key = key_of(entry.name, entry.email);
        auto found = by_key.find(key);
        if (found == by_key.end()) {
            core::Customer added;
            added.owner_id = user.id;
            active_customers.push_back(std::move(added));
            found = by_key.emplace(key, active_customers.size() - 1).first;
        }
        core::Customer& customer = active_customers[found->second];
        customer.name = entry.name;
        customer.address = entry.address;
        customer.contact = entry.contact;
        customer.email = entry.email;
        customer.phone = entry.phone;
        customer.notes = entry.notes;
        customer.is_active = true;
        core::save_record(db, customer);
    }
}

}  // namespace zelmo::sales
