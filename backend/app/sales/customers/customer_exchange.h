#pragma once

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"

namespace zelmo::sales {

// The customers' exchange file between installations.
inline constexpr std::string_view CUSTOMER_EXCHANGE_FORMAT = "zelmo_zavovez_customers";
inline constexpr int CUSTOMER_EXCHANGE_VERSION = 1;

// An uploaded file is untrusted: it is read only up to this size.
inline constexpr std::size_t CUSTOMER_IMPORT_MAX_BYTES = 5 * 1024 * 1024;
inline constexpr std::string_view CUSTOMER_IMPORT_TOO_LARGE =
    "Import-Datei ist zu gross (höchstens 5 MB).";
inline constexpr std::string_view CUSTOMER_IMPORT_NOT_JSON = "Import-Datei ist kein gültiges JSON.";
inline constexpr std::string_view CUSTOMER_IMPORT_WRONG_FORMAT =
    "Import-Datei passt nicht zu Zelmo Zavovez Kunden.";
inline constexpr std::string_view CUSTOMER_IMPORT_NO_LIST =
    "Kunden-Import enthält keine gültige Kundenliste.";

// {format, version, exported_at ("2026-03-05T14:07:09Z"), customers: [{name, address,
// contact, email, phone, notes}]} of the customers in the order given.
nlohmann::ordered_json customer_export_payload(const std::vector<core::Customer>& customers,
                                               std::chrono::system_clock::time_point now);
// The file's bytes: two-space indentation, non-ASCII characters as they are.
std::string customer_export_text(const nlohmann::ordered_json& payload);

// One customer of an import file, every value a stripped text.
struct CustomerImportEntry {
    std::string name;
    std::string address;
    std::string contact;
    std::string email;
    std::string phone;
    std::string notes;
};

// A refusal of an import file; what() is the user's message.
class CustomerImportError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Reads an uploaded file (UTF-8, a leading byte-order mark allowed) into its entries.
// Entries that are no map or have no name are left out. Throws CustomerImportError for
// a file that is too large, not UTF-8, not JSON (also NaN, Infinity and numbers beyond
// the double range, and nesting beyond the reader's depth limit), not of this format,
// or without a customer list.
std::vector<CustomerImportEntry> read_customer_import(std::string_view bytes);

// Updates or adds the owner's customers from the entries in the caller's session.
// `active_customers` are the owner's active customers, newest first: a customer is
// found by its (name, e-mail) key, compared stripped and lower-cased, and of several
// with one key the oldest is updated; an entry without a match adds a customer, which
// later entries with the same key update. Nothing is committed.
void apply_customer_import(core::DbSession& db, const core::User& user,
                           std::vector<core::Customer> active_customers,
                           const std::vector<CustomerImportEntry>& entries);

}  // namespace zelmo::sales
