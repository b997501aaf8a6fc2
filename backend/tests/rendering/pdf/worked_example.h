/*
 * Builds fixed sample records for tests: settings, a quote, and the work order, delivery note and
 * invoice that follow from it. The quote is the root: the other three documents build a new one
 * and copy its customer, number, details and item rows, so they agree with each other. The
 * functions return new objects by value and share no state, so a test can overwrite fields of one
 * record without touching another.
 */
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "app/core/records/document_options.h"
#include "app/core/records/document_records.h"
#include "app/core/records/settings_records.h"
#include "rendering/pdf/pdf_tools.h"

// A print shop's quote with its work order and delivery note.
namespace zelmo::testing {

using Json = nlohmann::ordered_json;

// The flag decides just the three logo file fields. The logo box in pdf_layout is set either way,
// so a test without a logo still carries the same layout.
inline core::PdfSettings example_settings(bool with_logo = true) {
    core::PdfSettings s;
    s.id = 7;
    s.owner_id = 1;
    if (with_logo) {
        s.logo_data = test_png(900, 240, true);
        s.logo_mime = "image/png";
        s.logo_filename = "logo.png";
    }
    s.document_options = Json{{"provider_name", "Druckerei Muster AG"},
                              {"provider_address", "Bahnhofstrasse 12\n8001 Zürich"},
                              {"provider_phone", "044 123 45 67"},
                              {"provider_email", "info@druckerei-muster.ch"},
                              {"provider_website", ""},
                              {"provider_uid", ""}};
    // The logo at the top right, above the top margin of later pages.
    Json layout = core::default_document_options()["pdf_layout"];
    layout["logo"] = {{"x", 158}, {"y", 8}, {"width", 34}, {"height", 10}};
    // Has to follow the assignment of document_options above, which replaces the whole object and
    // would drop a layout stored earlier.
    s.document_options["pdf_layout"] = layout;
    return s;
}

// The number n varies the texts by remainder: n = 2 gives a flyer, 500 pieces and 246.90, n = 3
// the brochure with the paper description, and n = 6 the brochure with the calculation text.
inline Json example_item(int n) {
    Json row = {{"item_kind", "article"},
                {"product_id", 100 + n},
                {"item_number", "A-" + std::to_string(n)},
                {"name", n % 3 == 0 ? "Broschüre A5, 16 Seiten" : "Flyer A4 beidseitig"},
                {"description", n % 2 == 0 ? "Aus Kalkulationsparametern erstellt."
                                           : "Papier 135 g/m² matt, 4/4-farbig"},
                {"quantity", 250 * n},
                {"unit_label", "Stück"},
                {"line_total", 123.45 * n},
                {"adjustment_label", ""},
                {"adjustment_amount", 0}};
    // The amount is 10 % of this row's 123.45 * 2 = 246.90. The row's line_total stays at 246.90,
    // with the adjustment beside it.
    if (n == 2) {
        row["adjustment_label"] = "Rabatt 10.00 %";
        row["adjustment_amount"] = -24.69;
    }
    return row;
}

// Returns count + 1 rows: the parameter row takes index 0, so article n sits at index n.
inline Json example_items(int count) {
    Json items = Json::array();
    // A bare parameter row, hidden in the PDF; it shifts the position indexes.
    items.push_back(
        {{"name", "Druckzeit"}, {"quantity", 2}, {"unit_label", "h"}, {"line_total", 80}});
    for (int n = 1; n <= count; ++n) items.push_back(example_item(n));
    return items;
}

inline core::DateTime example_created() {
    using namespace std::chrono;
    // A constant time, 5 March 2026 at 09:00 UTC, so the dates in the documents don't depend on
    // the day the tests run.
    return sys_days{year{2026} / 3 / 5} + hours{9};
}

inline core::Quote example_quote(int positions = 10) {
    core::Quote q;
    q.id = 11;
    q.owner_id = 1;
    q.number = "OF-2026-0042";
    q.customer = "Bäckerei Sonnenschein GmbH";
    q.title = "Drucksachen Frühling";
    q.quantity = 500;
    q.items = example_items(positions);
    double total = 0;
    for (const auto& row : q.items) {
        // The parameter row has no item_kind, so its 80 stays out of the total. Two positions give
        // 123.45 * (1 + 2) = 370.35, ten give 123.45 * 55 = 6789.75.
        if (row.contains("item_kind")) total += row["line_total"].get<double>();
    }
    q.total = total;
    q.created_at = example_created();
    q.details = {{"subject", "Flyer und Broschüren für die Frühlingsaktion"},
                 {"valid_until", "2026-04-04"},
                 {"customer_contact", "Frau R. Sonnenschein"},
                 {"customer_address", "Dorfstrasse 3\n3000 Bern"},
                 {"customer_email", "info@sonnenschein.ch"},
                 {"included_text", "Gestaltung nach Vorlage, [b]ein[/b] Korrekturabzug"},
                 {"pdf_quantity_unit_overrides", {{"2", "Ex."}}}};
    return q;
}

inline core::WorkOrder example_work_order() {
    const core::Quote q = example_quote();
    core::WorkOrder w;
    w.id = 12;
    w.number = "AU-2026-0007";
    w.customer = q.customer;
    w.status = "In Arbeit";
    w.created_at = example_created();
    // The quote's details are nested under quote_details here, while the invoice below holds them
    // at its top level.
    w.details = {{"quote_number", q.number}, {"quote_details", q.details},
                 {"items", q.items},         {"start_date", "2026-03-09"},
                 {"due_date", "2026-03-20"}, {"internal_notes", "Papier bis Montag bestellen."}};
    return w;
}

inline core::DeliveryNote example_delivery_note() {
    const core::Quote q = example_quote();
    core::DeliveryNote d;
    d.id = 13;
    d.number = "LS-2026-0003";
    d.customer = q.customer;
    d.created_at = example_created();
    d.details = {{"quote_number", q.number},
                 {"items", q.items},
                 {"quantity", q.quantity},
                 {"quote_details", q.details}};
    return d;
}

inline core::Invoice example_invoice(int positions = 10) {
    const core::Quote q = example_quote(positions);
    core::Invoice invoice;
    invoice.id = 14;
    invoice.owner_id = 1;
    invoice.number = "RE-2026-0011";
    invoice.customer = q.customer;
    invoice.status = "Offen";
    invoice.total = q.total;
    invoice.created_at = example_created();
    // Must come before the keys added below, because it replaces the whole object. It also puts
    // customer_address directly into the invoice's details, where tests overwrite it.
    invoice.details = q.details;
    invoice.details["items"] = q.items;
    invoice.details["quote_number"] = q.number;
    invoice.details["delivery_number"] = "LS-2026-0003";
    return invoice;
}

// The example's settings with the account that adds the QR bill to invoices.
inline core::PdfSettings example_bill_settings() {
    core::PdfSettings s = example_settings();
    // These keys are added to the options that example_settings filled, so the provider fields and
    // the layout stay.
    s.document_options["bank_iban"] = "CH44 3199 9123 0008 8901 2";
    s.document_options["bank_creditor_name"] = "Druckerei Muster AG";
    s.document_options["bank_creditor_address"] = "Bahnhofstrasse 12\n8001 Zürich";
    return s;
}

}  // namespace zelmo::testing
