#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "app/core/records/document_records.h"
#include "app/rendering/pdf/frame.h"
#include "app/rendering/qr_bill/address.h"

// The text that the QR code of a Swiss QR bill encodes (data version 0200):
// 31 lines joined by line feeds. The payload is either one that a bank accepts
// or it is refused with a German message that the bill page prints instead of
// the code.
namespace zelmo::rendering::qr_bill {

using Json = pdf::Json;

// Why no code can be printed: "IBAN fehlt.", "IBAN ist ungültig.", ...
class QrBillError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// White space removed, upper case, at most 34 characters.
std::string normalized_iban(std::string_view iban);
// A CH or LI IBAN of 21 characters whose ISO 13616 mod-97 check holds.
bool is_valid_iban(std::string_view normalized);
// CH/LI with an institution identification (characters 5-9) of 30000-31999.
bool is_qr_iban(std::string_view normalized);
// The recursive modulo-10 check digit over a string of digits.
int qr_reference_check_digit(std::string_view digits);
// 27 digits, not all zeros, whose last one is the check digit of the 26 before it.
bool is_valid_qr_reference(std::string_view reference);
// The option as the owner typed it: empty, or a valid QR reference written with
// or without blanks.
bool is_acceptable_qr_reference_option(std::string_view option);
// From the invoice number's digits (else the id's): 26 digits and the check digit.
std::string generated_qr_reference(const core::Invoice& invoice);

struct ReferenceFields {
    std::string type;  // "QRR" or "NON"
    std::string reference;
};
ReferenceFields reference_fields(const core::Invoice& invoice, const Json& options);
// Why the stored reference option goes unused with a valid stored IBAN: a QR reference
// needs a QR-IBAN. Empty when it is used, or when no reference or no valid IBAN is stored.
std::string qr_reference_problem(const Json& options);

// The creditor's postal code and town from the options.
std::string bank_creditor_postal_city(const Json& options);

struct StructuredAddress {
    std::string name, street, house_number, postal_code, town, country;
};
// Free address text read into the structured fields, each cleaned and cut
// (read_party_address): a given postal text stands over the address's postal line;
// the country the text names over the given country, that over the postal code's.
StructuredAddress structured_address(std::string_view name, std::string_view address,
                                     std::string_view postal_city, std::string_view country = "");

// Name, postal code, town and country all given: a structured address banks take.
bool debtor_is_complete(const StructuredAddress& debtor);

// Whether any letter or digit of the text survives in the QR bill's character
// set (a name in Arabic or Hebrew script does not).
bool has_qr_characters(std::string_view text);

// "Hinweis zum QR-Zahlteil: " and what the bill leaves out or shortens of the
// debtor's name and address, and why; empty for an ordinary address.
std::string debtor_notice(const PartyAddress& debtor);

// The amount line: two decimals with a point, empty for 0 or less.
std::string qr_amount(double payable);

// What the bill's code carries and its sections print, cleaned and cut.
struct BillData {
    std::string iban;  // normalised
    StructuredAddress creditor;
    std::optional<StructuredAddress> debtor;  // none: the blank "Zahlbar durch" box
    std::string debtor_notice;                // debtor_notice() of the invoice's customer
    double amount = 0;                        // 0 or less: no amount, a blank box
    std::string currency;
    ReferenceFields reference;
    std::string message;
};

// Throws QrBillError when the IBAN, the creditor's address, the currency or the
// amount make a valid bill impossible. `amount` is what the bill asks for (the
// invoice's open amount).
BillData bill_data(const core::Invoice& invoice, const Json& options, double amount);
std::string qr_payload(const BillData& data);
std::string qr_payload(const core::Invoice& invoice, const Json& options, double amount);

}  // namespace zelmo::rendering::qr_bill
