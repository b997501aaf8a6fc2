/*
 * Turns the customer fields of a posted form into a JSON payload, and the payload into a customer
 * record. A document form goes through customer_payload_from_form to ensure_customer, which looks
 * for the record by posted id, then by name and e-mail, and otherwise starts a new one. The
 * payload is applied last, whichever way the record was found. The session is used for look-ups
 * only, so the caller must save the result.
 */
#include "app/sales/customers/customer_forms.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <string_view>

#include "app/core/records/sales_queries.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/text/utf8.h"
#include "app/core/web/page_helpers.h"
#include "app/core/web/posted_fields.h"
#include "app/sales/customers/customer_match_key.h"
#include "app/sales/customers/customer_queries.h"

namespace zelmo::sales {
namespace {

// Payload key first, posted form field second. apply_customer_payload reads the same six keys, so
// a key renamed here alone would store that field as empty.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> PAYLOAD_FIELDS = {{
    {"name", "customer"},
    {"address", "customer_address"},
    {"contact", "customer_contact"},
    {"email", "customer_email"},
    {"phone", "customer_phone"},
    {"notes", "customer_notes"},
}};

// A missing key and a value that is no string both give an empty text; get<std::string> would
// throw on a number or null.
std::string payload_text(const nlohmann::ordered_json& payload, const char* key) {
    auto found = payload.find(key);
    return found != payload.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string comparable(std::string_view text) { return customer_match_key(text); }

// The whole text must be a number that fits a RecordId: "42" gives 42, while "", "-3", " 42", "4x"
// and a number too large all give none.
std::optional<core::RecordId> digits_id(std::string_view text) {
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    core::RecordId id = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return id;
}

}  // namespace

std::vector<core::Customer> customer_rows(core::DbSession& session, const core::User& user) {
    return core::active_customers(session, user.id);
}

std::vector<core::Customer> recent_customer_rows(core::DbSession& session, const core::User& user) {
    return newest_active_customers(session, user.id, CUSTOMER_PICKER_LIMIT);
}

nlohmann::ordered_json customer_choice(const core::Customer& customer) {
    return {{"id", customer.id},           {"name", customer.name},   {"address", customer.address},
            {"contact", customer.contact}, {"email", customer.email}, {"phone", customer.phone}};
}

nlohmann::ordered_json customer_payload_from_form(const core::FormData& form) {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    for (const auto& [key, field] : PAYLOAD_FIELDS)
        payload[std::string(key)] = core::form_text(form, field);
    return payload;
}

// Keyed by the posted field names, not by the payload keys: customer_address, not address.
std::vector<core::TextCap> customer_text_caps() {
    using core::LONG_TEXT_MAX_CHARS;
    using core::NAME_MAX_CHARS;
    return {{"customer", NAME_MAX_CHARS, "Kundenname"},
            {"customer_contact", NAME_MAX_CHARS, "Kontaktperson"},
            {"customer_email", NAME_MAX_CHARS, "E-Mail"},
            {"customer_phone", NAME_MAX_CHARS, "Telefon"},
            {"customer_address", LONG_TEXT_MAX_CHARS, "Adresse"},
            {"customer_notes", LONG_TEXT_MAX_CHARS, "Notizen"}};
}

void apply_customer_payload(core::Customer& customer, const nlohmann::ordered_json& payload) {
    if (std::string name = payload_text(payload, "name"); !name.empty())
        customer.name = std::move(name);
    customer.address = payload_text(payload, "address");
    customer.contact = payload_text(payload, "contact");
    customer.email = payload_text(payload, "email");
    customer.phone = payload_text(payload, "phone");
    customer.notes = payload_text(payload, "notes");
}

std::optional<core::Customer> ensure_customer_from_form(core::DbSession& session,
                                                        const core::User& user,
                                                        const core::FormData& form) {
    return ensure_customer(session, user, customer_payload_from_form(form),
                           core::form_text(form, "customer_id"));
}

std::optional<core::Customer> ensure_customer(core::DbSession& session, const core::User& user,
                                              const nlohmann::ordered_json& payload,
                                              std::string_view customer_id) {
    const std::string name = payload_text(payload, "name");
    if (name.empty()) return std::nullopt;

    std::optional<core::Customer> customer;
    // An id that is empty, malformed or finds no active customer leaves this unset, and the search
    // by name takes over.
    if (auto id = digits_id(customer_id)) customer = core::active_customer(session, user.id, *id);
    if (!customer) {
        const std::string wanted_name = comparable(name);
        const std::string wanted_email = comparable(payload_text(payload, "email"));
        // The candidates come newest first and the loop ends at the first match, so the newest of
        // several equal customers is taken.
        for (const auto& candidate : active_customers_named(session, user.id, name)) {
            // The candidates include rows without a stored name key, whatever their name, so the
            // deciphered name decides.
            if (comparable(candidate.name()) != wanted_name) continue;
            // Without a posted e-mail the name alone decides; with one, a candidate without an
            // e-mail does not match.
            if (!wanted_email.empty() && comparable(candidate.email()) != wanted_email) continue;
            // A candidate carries only its name and e-mail, so the full record is loaded before
            // the payload changes it.
            customer = core::active_customer(session, user.id, candidate.id);
            break;
        }
    }
    if (!customer) {
        customer.emplace();
        customer->owner_id = user.id;
    }
    // This also changes a customer that was found: a field left empty in the form clears the
    // stored one.
    apply_customer_payload(*customer, payload);
    return customer;
}

}  // namespace zelmo::sales
