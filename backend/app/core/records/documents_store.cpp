/*
 * Declares how customers, quotes, delivery notes, invoices and work orders map to their tables,
 * and evens out null or empty values before they are written. Every write path in field_table.h
 * calls apply_field_writers on the record itself, so the caller's object changes too, and then
 * takes columns and values from field_table. The same tables drive reading, where cells are
 * matched to fields by position. The instantiations at the end turn these pieces into the public
 * record functions.
 */
#include "app/core/records/customer_keys.h"
#include "app/core/records/document_status.h"
#include "app/core/records/field_table.h"

namespace zelmo::core {

using json = nlohmann::ordered_json;

// Empty but needed: the save templates call apply_field_writers for whichever record they are
// given.
void apply_field_writers(Customer&) {}

// Only null is replaced; details or items of another JSON kind are written as they are. The
// currency is left alone, unlike an invoice's.
void apply_field_writers(Quote& r) {
    if (r.details.is_null() || (r.details.is_object() && r.details.empty()))
        r.details = json::object();
    if (r.items.is_null()) r.items = json::array();
}

void apply_field_writers(Invoice& r) {
    if (r.currency.empty()) r.currency = "CHF";
    if (r.details.is_null()) r.details = json::object();
}

// As for an invoice, but a work order has no currency to fill in.
void apply_field_writers(WorkOrder& r) {
    if (r.details.is_null()) r.details = json::object();
}

void apply_field_writers(DeliveryNote& r) {
    if (r.details.is_null()) r.details = json::object();
}

namespace fields {
namespace {

// The document number: plain, unique per owner (the upkeep's index), looked up often.
template <class R>
Field<R> number() {
    // `unique` stays unset because two owners may hold the same number; the flag would forbid that
    // across the whole table.
    return text<R>("number", &R::number,
                   {.type = ColumnType::varchar, .length = 32, .not_null = true, .indexed = true});
}

}  // namespace

template <>
const FieldTable<Customer>& field_table<Customer>() {
    using C = Customer;
    // Built once on first use and shared by reference. FieldTable adds the id in front and
    // created_at behind, so owner_id is read from cell 1, the name from cell 2 and name_key
    // belongs to cell 9. The name itself is enciphered, so name_key is worked out from the plain
    // name on each write; an update that bypasses the record functions would leave it stale.
    static const FieldTable<C> table{
        "zavovez_customers",
        {
            owner<C>(),
            enc_text<C>("name_encrypted", &C::name, "Kunde", true),
            enc_text<C>("address_encrypted", &C::address),
            enc_text<C>("contact_encrypted", &C::contact),
            enc_text<C>("email_encrypted", &C::email),
            enc_text<C>("phone_encrypted", &C::phone),
            enc_text<C>("notes_encrypted", &C::notes),
            active_flag<C>(),
            // Last, where older databases gain it.
            computed_text<C>(
                "name_key", [](const C& c) { return customer_name_key(c.name); },
                varchar(64, false)),
        }};
    return table;
}

template <>
const FieldTable<Quote>& field_table<Quote>() {
    using Q = Quote;
    // Deleting a customer only nulls customer_id; the quote keeps its own enciphered customer
    // name. Items and details are read back in whatever JSON shape was stored, so code using them
    // must check the shape, while loose JSON input of another type than the fallback is replaced
    // by it.
    static const FieldTable<Q> table{
        "zavovez_quotes",
        {
            owner<Q>(),
            optional_link<Q>("customer_id", &Q::customer_id, "zavovez_customers", "SET NULL"),
            number<Q>(),
            enc_text<Q>("customer_encrypted", &Q::customer, "Kunde", true),
            enc_text<Q>("title_encrypted", &Q::title, "Offerte", true),
            enc_number<Q>("quantity_encrypted", &Q::quantity, 0.0, true),
            enc_text<Q>("currency_encrypted", &Q::currency, "CHF", true),
            enc_json_as_stored<Q>("items_encrypted", &Q::items, json::array(), true),
            enc_number<Q>("total_encrypted", &Q::total, 0.0, true),
            enc_text<Q>("status_encrypted", &Q::status, status_text(QuoteStatus::draft), true),
            enc_json_as_stored<Q>("details_encrypted", &Q::details, json::object()),
        }};
    return table;
}

template <>
const FieldTable<DeliveryNote>& field_table<DeliveryNote>() {
    using N = DeliveryNote;
    // The quote is the only link besides the owner. The details column is NOT NULL here, whereas
    // the other documents allow null in theirs.
    static const FieldTable<N> table{
        "zavovez_delivery_notes",
        {
            owner<N>(),
            optional_link<N>("quote_id", &N::quote_id, "zavovez_quotes", "SET NULL"),
            number<N>(),
            enc_text<N>("customer_encrypted", &N::customer, "Kunde", true),
            enc_text<N>("title_encrypted", &N::title, "Lieferschein", true),
            enc_json_as_stored<N>("details_encrypted", &N::details, json::object(), true),
        }};
    return table;
}

template <>
const FieldTable<Invoice>& field_table<Invoice>() {
    using I = Invoice;
    // The three optional links use SET NULL, so an invoice outlives its quote, delivery note and
    // customer. Total, currency and details may be null in the database; such a row reads as 0.0,
    // "CHF" and an empty object.
    static const FieldTable<I> table{
        "zavovez_invoices",
        {
            owner<I>(),
            optional_link<I>("quote_id", &I::quote_id, "zavovez_quotes", "SET NULL"),
            optional_link<I>("delivery_note_id", &I::delivery_note_id, "zavovez_delivery_notes",
                             "SET NULL"),
            optional_link<I>("customer_id", &I::customer_id, "zavovez_customers", "SET NULL"),
            number<I>(),
            enc_text<I>("customer_encrypted", &I::customer, "Kunde", true),
            enc_text<I>("title_encrypted", &I::title, "Rechnung", true),
            enc_text<I>("status_encrypted", &I::status, status_text(InvoiceStatus::open), true),
            enc_number<I>("total_encrypted", &I::total, 0.0),
            enc_text<I>("currency_encrypted", &I::currency, "CHF"),
            enc_json_as_stored<I>("details_encrypted", &I::details, json::object()),
        }};
    return table;
}

template <>
const FieldTable<WorkOrder>& field_table<WorkOrder>() {
    using W = WorkOrder;
    // The status has no `accept` check, so a stored text that names no WorkOrderStatus is read
    // back unchanged; "Offen" stands in only for an empty or unreadable column.
    static const FieldTable<W> table{
        "zavovez_work_orders",
        {
            owner<W>(),
            optional_link<W>("quote_id", &W::quote_id, "zavovez_quotes", "SET NULL"),
            optional_link<W>("customer_id", &W::customer_id, "zavovez_customers", "SET NULL"),
            number<W>(),
            enc_text<W>("customer_encrypted", &W::customer, "Kunde", true),
            enc_text<W>("title_encrypted", &W::title, "Zavovez", true),
            enc_text<W>("status_encrypted", &W::status, status_text(WorkOrderStatus::open), true),
            enc_json_as_stored<W>("details_encrypted", &W::details, json::object()),
        }};
    return table;
}

}  // namespace fields

// These must follow the field_table specialisations above, since a specialisation has to be
// declared before its first use. They stand in zelmo::core, outside `fields`, because the macro
// names the record functions unqualified. A record left out here would have no definitions for
// other source files to link against.
ZELMO_RECORD(Customer)
ZELMO_RECORD(Quote)
ZELMO_RECORD(DeliveryNote)
ZELMO_RECORD(Invoice)
ZELMO_RECORD(WorkOrder)

}  // namespace zelmo::core
