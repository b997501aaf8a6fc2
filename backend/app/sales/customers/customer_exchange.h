#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/backup/backup_archive.h"
#include "app/core/db/engine.h"
#include "app/core/records/models.h"
#include "app/core/values/text_blocks.h"

namespace zelmo::sales {

// The customers' exchange file between installations.
inline constexpr std::string_view CUSTOMER_EXCHANGE_FORMAT = "zelmo_zavovez_customers";
inline constexpr int CUSTOMER_EXCHANGE_VERSION = 1;

// An uploaded file is untrusted: it is read only up to this size, the bound of an uploaded
// backup, far above the export of a year's customers (41 MB). The upload is held as
// it came; its entries are read from it a batch at a time.
inline constexpr std::size_t CUSTOMER_IMPORT_MAX_BYTES = core::MAX_BACKUP_BYTES;
inline constexpr std::string_view CUSTOMER_IMPORT_TOO_LARGE =
    "Import-Datei ist zu gross (höchstens 500 MB).";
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

// The same file written customer by customer into blocks and made one text at its end,
// for long lists that should not be held as records, as a JSON tree or as a growing text.
class CustomerExportWriter {
  public:
    explicit CustomerExportWriter(std::chrono::system_clock::time_point now);
    void add(const core::Customer& customer);
    std::string finish() &&;

  private:
    core::TextBlocks text_;
    bool empty_ = true;
};

// One customer of an import file, every value cleaned and stripped as a posted text is.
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

// The entries of one write: an import reads, matches and writes this many at a time, so
// its memory follows the batch, not the file.
inline constexpr std::size_t CUSTOMER_IMPORT_BATCH = 500;
// SQLite's page cache during an import (MiB): the name-key index of 250,000 customers.
inline constexpr std::size_t CUSTOMER_IMPORT_PAGE_CACHE_MB = 32;

// Checks an uploaded file (UTF-8, a leading byte-order mark allowed) without keeping its
// entries. Throws CustomerImportError for a file that is too large, not UTF-8, not JSON
// (also NaN, Infinity and numbers beyond the double range, and nesting beyond the
// reader's depth limit), not of this format, without a customer list, or with an entry
// whose text is longer than the customer form allows (naming the entry and the field).
struct CheckedCustomerImport {
    std::string_view text;       // the JSON text, without the byte-order mark
    std::size_t list_count = 0;  // top-level "customers" keys: the last one counts
};
CheckedCustomerImport check_customer_import(std::string_view bytes);

// Reads a checked file's entries in file order and hands them over in batches of at
// most `batch_size`. Entries that are no map or have no name are left out.
void read_customer_import_batches(
    const CheckedCustomerImport& file, std::size_t batch_size,
    const std::function<void(std::vector<CustomerImportEntry>&)>& take);

// Both of the above: all entries of a file at once (for small files and tests).
std::vector<CustomerImportEntry> read_customer_import(std::string_view bytes);

// Updates or adds the owner's customers from one batch of entries in the caller's
// session. An entry finds the owner's active customer of its (name, e-mail) key,
// compared stripped and lower-cased, through the name key index (one statement per
// batch); of several with one key the oldest is updated. An entry without a match adds
// a customer, which later entries with the same key update, in this batch or a later
// one (the batches before are written). Nothing is committed.
void apply_customer_import_batch(core::DbSession& db, const core::User& user,
                                 const std::vector<CustomerImportEntry>& entries);

}  // namespace zelmo::sales
