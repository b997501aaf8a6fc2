/*
 * Builds the text encoded in a Swiss QR bill from an invoice and the bank options. bill_data
 * gathers and checks the parts: a problem with the IBAN, currency, amount or creditor throws
 * QrBillError, while an incomplete debtor is left out and explained in a notice. qr_payload then
 * writes the parts as lines whose meaning lies in their position alone. IBANs go through
 * normalized_iban before any check, since the checks expect capitals without blanks. Whether the
 * IBAN is a QR-IBAN decides if the bill carries a reference.
 */
#include "app/rendering/qr_bill/payload.h"

#include <utf8proc.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "app/core/values/text/char_classes.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/text/value_text.h"

namespace zelmo::rendering::qr_bill {

namespace {

// Drops everything else, so "RE-2024/007" becomes "2024007" and a reference typed in groups loses
// its blanks.
std::string digits_of(std::string_view text) {
    std::string out;
    for (char c : text)
        if (core::is_ascii_digit(c)) out += c;
    return out;
}

// Takes the number digit by digit, as it is far too long for an integer type. The remainder stays
// below 97, so no step exceeds 96 * 100 + 35. The text may hold only digits and capitals.
int mod97(std::string_view rearranged) {
    int remainder = 0;
    for (char c : rearranged) {
        if (core::is_ascii_digit(c)) {
            remainder = (remainder * 10 + (c - '0')) % 97;
        } else {
            // A letter stands for two digits, A for 10 up to Z for 35, hence the factor 100 below.
            const int value = c - 'A' + 10;
            remainder = (remainder * 100 + value) % 97;
        }
    }
    return remainder;
}

}  // namespace

std::string normalized_iban(std::string_view iban) {
    std::string out;
    for (char c : iban) {
        if (core::is_ascii_space(c)) continue;
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // 34 is the greatest length of any IBAN. The cut cannot make an overlong text valid, because
    // is_valid_iban wants exactly 21.
    return std::string(core::utf8_truncate(out, 34));  // never inside a character
}

// Expects the normalised form: blanks or small letters make it false. Only Swiss and Liechtenstein
// IBANs pass, both 21 characters long.
bool is_valid_iban(std::string_view iban) {
    if (iban.size() != 21) return false;
    if (iban.substr(0, 2) != "CH" && iban.substr(0, 2) != "LI") return false;
    if (!core::is_ascii_digit(iban[2]) || !core::is_ascii_digit(iban[3])) return false;
    // This also keeps the promise mod97 relies on, that nothing but digits and capitals reaches
    // it.
    for (char c : iban.substr(4)) {
        if (!core::is_ascii_digit(c) && !(c >= 'A' && c <= 'Z')) return false;
    }
    // The country and check digits move to the end before the division; a correct IBAN then leaves
    // the remainder 1.
    std::string rearranged(iban.substr(4));
    rearranged += iban.substr(0, 4);
    return mod97(rearranged) == 1;
}

// Looks only at the country and the five digits of the institution, at positions 4 to 8. It does
// not verify the check digits, so a true here does not mean the IBAN is valid.
bool is_qr_iban(std::string_view iban) {
    if (iban.size() < 9) return false;
    if (iban.substr(0, 2) != "CH" && iban.substr(0, 2) != "LI") return false;
    const std::string_view iid = iban.substr(4, 5);
    for (char c : iid)
        if (!core::is_ascii_digit(c)) return false;
    const int value = std::atoi(std::string(iid).c_str());
    return value >= 30000 && value <= 31999;
}

// Each digit picks the next carry from the table. For "12": table[1] is 9, then (9 + 2) % 10 is 1
// and table[1] is 9 again, so the check digit is 10 - 9 = 1. Leading zeros keep the carry at 0 and
// change nothing. The last % 10 turns a 10 into 0. The text must hold only digits.
int qr_reference_check_digit(std::string_view digits) {
    static constexpr int table[10] = {0, 9, 4, 6, 8, 2, 7, 1, 3, 5};
    int carry = 0;
    for (char c : digits) carry = table[(carry + (c - '0')) % 10];
    return (10 - carry) % 10;
}

bool is_valid_qr_reference(std::string_view reference) {
    if (reference.size() != 27) return false;
    bool zeros = true;
    for (char c : reference) {
        if (!core::is_ascii_digit(c)) return false;
        zeros = zeros && c == '0';
    }
    // 27 zeros carry a valid check digit, yet banks refuse them.
    if (zeros) return false;
    return qr_reference_check_digit(reference.substr(0, 26)) == reference[26] - '0';
}

// Stricter than digits_of: a letter or a dash refuses the option instead of being skipped. An
// empty or blank option is acceptable and means no stored reference.
bool is_acceptable_qr_reference_option(std::string_view option) {
    std::string digits;
    for (char c : option) {
        if (core::is_ascii_space(c)) continue;
        if (!core::is_ascii_digit(c)) return false;
        digits += c;
    }
    return digits.empty() || is_valid_qr_reference(digits);
}

// Pads the invoice number's digits to 26 and adds the check digit: "RE-12" gives 24 zeros, "12"
// and the check digit 1, 27 digits in all.
std::string generated_qr_reference(const core::Invoice& invoice) {
    // Digits that are all zeros would give a reference of zeros, which banks refuse.
    auto usable = [](const std::string& d) {
        return d.find_first_not_of('0') != std::string::npos;
    };
    std::string digits = digits_of(invoice.number);
    // Falls back to the invoice's id when the number holds no digit but 0, and to a plain 1 when
    // the id does not help either.
    if (!usable(digits)) digits = digits_of(std::to_string(invoice.id));
    if (!usable(digits)) digits = std::string(1, '1');
    // Of a longer number the last 26 digits are kept, where consecutive numbers differ.
    if (digits.size() > 26) digits = digits.substr(digits.size() - 26);
    std::string reference(26 - digits.size(), '0');
    reference += digits;
    // The check digit is taken over the 26 digits already in place, so it must come last.
    reference += static_cast<char>('0' + qr_reference_check_digit(reference));
    return reference;
}

// A QR reference belongs only to a QR-IBAN; with any other IBAN the type is "NON" and the
// reference stays empty, whatever the options hold.
ReferenceFields reference_fields(const core::Invoice& invoice, const Json& options) {
    const std::string iban = normalized_iban(pdf::option_text(options, "bank_iban"));
    if (!is_qr_iban(iban)) return {"NON", ""};
    // A wrong check digit would make banks refuse the bill: such an option
    // counts as no reference.
    const std::string candidate = digits_of(pdf::option_text(options, "bank_qr_reference"));
    // A valid stored reference goes on every bill unchanged; only without one does the invoice get
    // its own.
    if (is_valid_qr_reference(candidate)) return {"QRR", candidate};
    return {"QRR", generated_qr_reference(invoice)};
}

// Speaks up only for a valid IBAN that is no QR-IBAN while the reference option holds at least one
// digit. An invalid IBAN is left to bill_data, which refuses it with its own message.
std::string qr_reference_problem(const Json& options) {
    const std::string iban = normalized_iban(pdf::option_text(options, "bank_iban"));
    if (!is_valid_iban(iban) || is_qr_iban(iban)) return "";
    if (digits_of(pdf::option_text(options, "bank_qr_reference")).empty()) return "";
    return "Die gespeicherte QR-Referenz wird nicht verwendet: eine QR-Referenz gilt nur mit "
           "einer QR-IBAN (Institutsnummer 30000 bis 31999), und die gespeicherte IBAN ist "
           "keine. Die Rechnungen tragen darum keine Referenz; bitte die QR-IBAN der Bank "
           "eintragen oder die QR-Referenz leeren.";
}

// The separate fields win: as soon as one of them is filled, the combined option is ignored, even
// if the other is empty.
std::string bank_creditor_postal_city(const Json& options) {
    const std::string code = trimmed(pdf::option_text(options, "bank_creditor_postal_code"));
    const std::string city = trimmed(pdf::option_text(options, "bank_creditor_city"));
    if (!code.empty() || !city.empty()) {
        if (code.empty()) return city;
        if (city.empty()) return code;
        return code + " " + city;
    }
    return trimmed(pdf::option_text(options, "bank_creditor_postal_city"));
}

// Keeps only the six address fields. What read_party_address found missing or noted is dropped, so
// callers who need that must call it themselves.
StructuredAddress structured_address(std::string_view name, std::string_view address,
                                     std::string_view postal_city, std::string_view country) {
    const PartyAddress read = read_party_address(name, address, postal_city, country);
    return {read.name, read.street, read.house_number, read.postal_code, read.town, read.country};
}

// Judges the text after qr_text, as the bill would carry it: "Ж" counts because it becomes "Zh",
// while "😀" or a lone dash leaves no letter or digit.
bool has_qr_characters(std::string_view text) {
    for (char32_t cp : core::decode_utf8(qr_text(text).text)) {
        const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
        if ((category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO) ||
            category == UTF8PROC_CATEGORY_ND)
            return true;
    }
    return false;
}

// A missing part outweighs the notes: when the debtor is left off the bill, remarks on its details
// are not shown. Without either the notice is empty, with no bare prefix.
std::string debtor_notice(const PartyAddress& debtor) {
    std::string text;
    if (!debtor.missing.empty()) {
        text = "Name und Adresse des Kunden fehlen im QR-Code und im Zahlteil: " + debtor.missing +
               ". Der Kunde trägt sie von Hand im Feld «Zahlbar durch» ein, wie es die "
               "QR-Rechnung vorsieht.";
    } else {
        for (const std::string& note : debtor.notes) text += (text.empty() ? "" : " ") + note;
    }
    return text.empty() ? text : "Hinweis zum QR-Zahlteil: " + text;
}

// Street and house number may be empty; the other four parts may not.
bool debtor_is_complete(const StructuredAddress& debtor) {
    return !trimmed(debtor.name).empty() && !trimmed(debtor.postal_code).empty() &&
           !trimmed(debtor.town).empty() && debtor.country.size() == 2;
}

// Written as a negation so that NaN also gives an empty text. 49.9 becomes "49.90"; 0 and negative
// amounts leave the field empty.
std::string qr_amount(double payable) {
    if (!(payable > 0)) return "";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", payable);
    return text;
}

// The checks run in order and the first that fails throws, so the caller gets one message at a
// time and never half-filled data.
BillData bill_data(const core::Invoice& invoice, const Json& options, double amount) {
    BillData data;
    data.iban = normalized_iban(pdf::option_text(options, "bank_iban"));
    if (data.iban.empty()) throw QrBillError("IBAN fehlt.");
    if (!is_valid_iban(data.iban)) throw QrBillError("IBAN ist ungültig.");
    if (invoice.currency != "CHF" && invoice.currency != "EUR") {
        throw QrBillError("Währung muss CHF oder EUR sein.");
    }
    if (amount > 999999999.99) throw QrBillError("Betrag ist zu gross für den QR-Code.");
    data.amount = amount;
    data.currency = invoice.currency;

    const PartyAddress creditor = creditor_party(options);
    data.creditor = {creditor.name,        creditor.street, creditor.house_number,
                     creditor.postal_code, creditor.town,   creditor.country};
    // A structured address needs its postal code and town; banks refuse one without.
    const bool no_code = trimmed(data.creditor.postal_code).empty();
    // Both are worked out before any throw, so that one message can name both when both are
    // missing.
    const bool no_town = trimmed(data.creditor.town).empty();
    if (no_code && no_town) throw QrBillError("PLZ und Ort des Zahlungsempfängers fehlen.");
    if (no_code) throw QrBillError("PLZ des Zahlungsempfängers fehlt.");
    if (no_town) throw QrBillError("Ort des Zahlungsempfängers fehlt.");
    // The same contradiction that leaves a customer off the bill stops the creditor's.
    if (!creditor.country_problem.empty()) {
        // Tested before the empty country below, as this message can say what the contradiction
        // is.
        throw QrBillError("Land des Zahlungsempfängers ist nicht zu erkennen (" +
                          creditor.country_problem + ").");
    }
    if (data.creditor.country.empty()) {
        throw QrBillError("Land des Zahlungsempfängers ist kein ISO-Ländercode (z. B. CH).");
    }

    // Both conditions are needed before the access: on a const JSON object, operator[] with an
    // absent key is undefined.
    const std::string customer_address =
        invoice.details.is_object() && invoice.details.contains("customer_address")
            ? core::value_text(invoice.details["customer_address"])
            : std::string();
    // A structured address needs name, postal code, town and country, each in the
    // bill's characters; a debtor that lacks one is left out, and the payer writes it
    // in the blank box. The notice says what the bill leaves out or shortens.
    const PartyAddress debtor = read_party_address(invoice.customer, customer_address);
    // Otherwise data.debtor stays empty, and qr_payload writes blank lines for it.
    if (debtor.missing.empty()) {
        data.debtor = StructuredAddress{debtor.name,        debtor.street, debtor.house_number,
                                        debtor.postal_code, debtor.town,   debtor.country};
    }
    // Set for a complete debtor too, since its notes may still have something to say.
    data.debtor_notice = debtor_notice(debtor);
    data.reference = reference_fields(invoice, options);
    // qr_field also turns line breaks into blanks; one inside the message would shift the lines
    // that follow it in the payload.
    data.message = qr_field("Rechnung " + invoice.number, 140);
    return data;
}

// Writes 31 lines in a fixed order. An empty value still takes its line, because the reader knows
// a field only by its place.
std::string qr_payload(const BillData& data) {
    std::vector<std::string> lines = {"SPC", "0200", "1", data.iban};
    auto add = [&](const std::optional<StructuredAddress>& a) {
        if (!a) {
            // Seven, as many as a filled address writes below: the type "S" and six fields. The
            // two numbers must stay equal.
            lines.insert(lines.end(), 7, std::string());
            return;
        }
        lines.insert(lines.end(), {"S", a->name, a->street, a->house_number, a->postal_code,
                                   a->town, a->country});
    };
    add(data.creditor);
    add(std::nullopt);  // no ultimate creditor
    lines.push_back(qr_amount(data.amount));
    lines.push_back(data.currency);
    add(data.debtor);
    lines.push_back(data.reference.type);
    lines.push_back(data.reference.reference);
    lines.push_back(data.message);
    lines.push_back("EPD");
    std::string payload;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The break stands between lines only, so the payload ends right after "EPD".
        if (i) payload += '\n';
        payload += lines[i];
    }
    return payload;
}

// Throws QrBillError just as bill_data does. The debtor notice is lost on this way; callers who
// want to show it need bill_data itself.
std::string qr_payload(const core::Invoice& invoice, const Json& options, double amount) {
    return qr_payload(bill_data(invoice, options, amount));
}

}  // namespace zelmo::rendering::qr_bill
