#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"
#include "app/core/web/form_data.h"
#include "app/core/web/route_table.h"

// The customer fields of a document form, shared by every sales document form.
namespace zelmo::sales {

// The owner's active customers, newest first.
std::vector<core::Customer> customer_rows(core::DbSession& session, const core::User& user);

// The quote forms choose a customer by typing: they offer the newest active customers,
// at most this many, and ask GET /customers (as JSON) for the matches of what is typed.
inline constexpr std::size_t CUSTOMER_PICKER_LIMIT = 50;
// Their names only: the picker asks for the other fields of the one picked.
std::vector<core::Customer> recent_customer_rows(core::DbSession& session, const core::User& user);
// A picker's choice: {id, name, address, contact, email, phone}.
nlohmann::ordered_json customer_choice(const core::Customer& customer);

// {name, address, contact, email, phone, notes} from the form fields customer,
// customer_address, customer_contact, customer_email, customer_phone and
// customer_notes, each stripped, empty when not posted.
nlohmann::ordered_json customer_payload_from_form(const core::FormData& form);

// The caps of the customer fields on every form that posts them: the name, contact,
// e-mail and phone as names, address and notes as long texts.
std::vector<core::TextCap> customer_text_caps();

// The payload's name replaces the customer's only when it is not empty; the other
// five fields are always taken over, also when empty.
void apply_customer_payload(core::Customer& customer, const nlohmann::ordered_json& payload);

// The customer of a document form, or none when the form names no customer: the
// owner's active customer of `customer_id` (digits only), else the newest one of the
// same name (and the same e-mail when one is given; both compared stripped and
// lower-cased), else a new customer of the owner. The payload is applied; nothing is
// saved (a new customer has id 0): the caller saves it with the document.
std::optional<core::Customer> ensure_customer_from_form(core::DbSession& session,
                                                        const core::User& user,
                                                        const core::FormData& form);
// The same from a customer payload and the posted customer_id, read before.
std::optional<core::Customer> ensure_customer(core::DbSession& session, const core::User& user,
                                              const nlohmann::ordered_json& payload,
                                              std::string_view customer_id);

}  // namespace zelmo::sales
