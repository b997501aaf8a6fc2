#include "app/rendering/qr_bill/payload.h"

#include <utf8proc.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "app/core/values/text/text_key.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/text/value_text.h"

namespace zelmo::rendering::qr_bill {

namespace {

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Calls f with each code point of the text, -1 for a byte that starts no valid sequence.
template <class F>
void each_code_point(std::string_view text, F&& f) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    std::size_t at = 0;
    while (at < text.size()) {
        utf8proc_int32_t cp = -1;
        const auto n =
            utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &cp);
        at += n > 0 ? static_cast<std::size_t>(n) : 1;
        f(n > 0 ? cp : -1);
    }
}

std::string digits_of(std::string_view text) {
    std::string out;
    for (char c : text)
        if (is_digit(c)) out += c;
    return out;
}

// Basic Latin, Latin-1 Supplement, Latin Extended-A, Ș ș Ț ț and the euro sign.
bool in_character_set(utf8proc_int32_t cp) {
    return (cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0x17F) ||
           (cp >= 0x218 && cp <= 0x21B) || cp == 0x20AC;
}

void append_utf8(std::string& out, utf8proc_int32_t cp) {
    utf8proc_uint8_t buffer[4];
    const auto n = utf8proc_encode_char(cp, buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

// A character outside the set: its base letters when they all lie in the set
// (ǎ -> a, ﬁ -> fi), else a blank.
void append_replacement(std::vector<utf8proc_int32_t>& out, utf8proc_int32_t cp) {
    utf8proc_int32_t decomposed[16];
    int last_boundclass = 0;
    const auto n = utf8proc_decompose_char(
        cp, decomposed, 16,
        static_cast<utf8proc_option_t>(UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE | UTF8PROC_STRIPMARK),
        &last_boundclass);
    if (n > 0 && n <= 16) {
        bool all = true;
        for (int i = 0; i < n; ++i)
            all = all && decomposed[i] >= 0x21 && in_character_set(decomposed[i]);
        if (all) {
            out.insert(out.end(), decomposed, decomposed + n);
            return;
        }
    }
    out.push_back(' ');
}

int mod97(std::string_view rearranged) {
    int remainder = 0;
    for (char c : rearranged) {
        if (is_digit(c)) {
            remainder = (remainder * 10 + (c - '0')) % 97;
        } else {
            const int value = c - 'A' + 10;
            remainder = (remainder * 100 + value) % 97;
        }
    }
    return remainder;
}

// An ISO code or a country's name as its code; empty text counts as "CH", anything
// else as no country (empty).
std::string country_code(std::string_view country) {
    const std::string text = trimmed(country);
    return text.empty() ? std::string("CH") : country_code_of(text);
}

}  // namespace

std::string qr_field(std::string_view text, std::size_t max_chars) {
    std::vector<utf8proc_int32_t> chars;
    // Composed first, so a decomposed "ü" is one character of the set, not "u" and a blank.
    each_code_point(core::to_nfc(text), [&](utf8proc_int32_t cp) {
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {  // also a broken sequence
            chars.push_back(' ');
        } else if (in_character_set(cp)) {
            chars.push_back(cp);
        } else {
            append_replacement(chars, cp);
        }
    });
    std::string out;
    for (std::size_t i = 0; i < chars.size() && i < max_chars; ++i) append_utf8(out, chars[i]);
    return out;
}

std::string normalized_iban(std::string_view iban) {
    std::string out;
    for (char c : iban) {
        if (is_space(c)) continue;
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return std::string(core::utf8_truncate(out, 34));  // never inside a character
}

bool is_valid_iban(std::string_view iban) {
    if (iban.size() != 21) return false;
    if (iban.substr(0, 2) != "CH" && iban.substr(0, 2) != "LI") return false;
    if (!is_digit(iban[2]) || !is_digit(iban[3])) return false;
    for (char c : iban.substr(4)) {
        if (!is_digit(c) && !(c >= 'A' && c <= 'Z')) return false;
    }
    std::string rearranged(iban.substr(4));
    rearranged += iban.substr(0, 4);
    return mod97(rearranged) == 1;
}

bool is_qr_iban(std::string_view iban) {
    if (iban.size() < 9) return false;
    if (iban.substr(0, 2) != "CH" && iban.substr(0, 2) != "LI") return false;
    const std::string_view iid = iban.substr(4, 5);
    for (char c : iid)
        if (!is_digit(c)) return false;
    const int value = std::atoi(std::string(iid).c_str());
    return value >= 30000 && value <= 31999;
}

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
        if (!is_digit(c)) return false;
        zeros = zeros && c == '0';
    }
    // 27 zeros carry a valid check digit, yet banks refuse them.
    if (zeros) return false;
    return qr_reference_check_digit(reference.substr(0, 26)) == reference[26] - '0';
}

bool is_acceptable_qr_reference_option(std::string_view option) {
    std::string digits;
    for (char c : option) {
        if (is_space(c)) continue;
        if (!is_digit(c)) return false;
        digits += c;
    }
    return digits.empty() || is_valid_qr_reference(digits);
}

std::string generated_qr_reference(const core::Invoice& invoice) {
    // Digits that are all zeros would give a reference of zeros, which banks refuse.
    auto usable = [](const std::string& d) {
        return d.find_first_not_of('0') != std::string::npos;
    };
    std::string digits = digits_of(invoice.number);
    if (!usable(digits)) digits = digits_of(std::to_string(invoice.id));
    if (!usable(digits)) digits = std::string(1, '1');
    if (digits.size() > 26) digits = digits.substr(digits.size() - 26);
    std::string reference(26 - digits.size(), '0');
    reference += digits;
    reference += static_cast<char>('0' + qr_reference_check_digit(reference));
    return reference;
}

ReferenceFields reference_fields(const core::Invoice& invoice, const Json& options) {
    const std::string iban = normalized_iban(pdf::option_text(options, "bank_iban"));
    if (!is_qr_iban(iban)) return {"NON", ""};
    // A wrong check digit would make banks refuse the bill: such an option
    // counts as no reference.
    const std::string candidate = digits_of(pdf::option_text(options, "bank_qr_reference"));
    if (is_valid_qr_reference(candidate)) return {"QRR", candidate};
    return {"QRR", generated_qr_reference(invoice)};
}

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

StructuredAddress structured_address(std::string_view name, std::string_view address,
                                     std::string_view postal_city, std::string_view country) {
    const PostalAddress parsed = parse_postal_address(address);
    std::string code = parsed.postal_code, town = parsed.town, prefix = parsed.country;
    if (!trimmed(postal_city).empty()) {
        const PostalCity read = read_postal_city(postal_city);
        code = read.postal_code;
        town = read.town;
        if (prefix.empty()) prefix = read.country;
    }
    const auto [street, house] = split_street_house(parsed.street_line);
    return {trimmed(qr_field(name, 70)), qr_field(street, 70),
            qr_field(house, 16),         qr_field(code, 16),
            qr_field(town, 35),          country_code(prefix.empty() ? country : prefix)};
}

bool has_qr_characters(std::string_view text) {
    bool found = false;
    each_code_point(qr_field(text, text.size()), [&](utf8proc_int32_t cp) {
        const auto category = cp < 0 ? UTF8PROC_CATEGORY_CN : utf8proc_category(cp);
        found = found || (category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO) ||
                category == UTF8PROC_CATEGORY_ND;
    });
    return found;
}

bool debtor_is_complete(const StructuredAddress& debtor) {
    return !trimmed(debtor.name).empty() && !trimmed(debtor.postal_code).empty() &&
           !trimmed(debtor.town).empty() && debtor.country.size() == 2;
}

std::string qr_amount(double payable) {
    if (!(payable > 0)) return "";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", payable);
    return text;
}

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

    const CreditorAddress creditor = creditor_address(options);
    const auto [street, house] = split_street_house(creditor.street_line);
    data.creditor = {
        trimmed(qr_field(creditor.name, 70)), qr_field(street, 70),        qr_field(house, 16),
        qr_field(creditor.postal_code, 16),   qr_field(creditor.town, 35), creditor.country};
    // A structured address needs its postal code and town; banks refuse one without.
    const bool no_code = trimmed(data.creditor.postal_code).empty();
    const bool no_town = trimmed(data.creditor.town).empty();
    if (no_code && no_town) throw QrBillError("PLZ und Ort des Zahlungsempfängers fehlen.");
    if (no_code) throw QrBillError("PLZ des Zahlungsempfängers fehlt.");
    if (no_town) throw QrBillError("Ort des Zahlungsempfängers fehlt.");
    if (data.creditor.country.empty()) {
        throw QrBillError("Land des Zahlungsempfängers ist kein ISO-Ländercode (z. B. CH).");
    }

    const std::string customer_address =
        invoice.details.is_object() && invoice.details.contains("customer_address")
            ? core::value_text(invoice.details["customer_address"])
            : std::string();
    // A structured address needs name, postal code, town and country; a debtor that
    // lacks one (a name of blanks, an address without its postal line) is left out,
    // and the payer writes it in the blank box.
    if (has_qr_characters(invoice.customer)) {
        StructuredAddress debtor = structured_address(invoice.customer, customer_address, "", "CH");
        if (debtor_is_complete(debtor)) data.debtor = std::move(debtor);
    }
    data.reference = reference_fields(invoice, options);
    data.message = qr_field("Rechnung " + invoice.number, 140);
    return data;
}

std::string qr_payload(const BillData& data) {
    std::vector<std::string> lines = {"SPC", "0200", "1", data.iban};
    auto add = [&](const std::optional<StructuredAddress>& a) {
        if (!a) {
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
        if (i) payload += '\n';
        payload += lines[i];
    }
    return payload;
}

std::string qr_payload(const core::Invoice& invoice, const Json& options, double amount) {
    return qr_payload(bill_data(invoice, options, amount));
}

}  // namespace zelmo::rendering::qr_bill
