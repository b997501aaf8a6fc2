#include "app/rendering/pdf/documents.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/core/values/text/value_text.h"
#include "app/core/values/time_text.h"
#include "app/rendering/pdf/frame.h"
#include "app/rendering/pdf/header.h"
#include "app/rendering/pdf/position_tables.h"
#include "app/rendering/pdf/summary.h"
#include "app/rendering/qr_bill/bill.h"

namespace zelmo::rendering::pdf {

std::string date_label(std::chrono::year_month_day day) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02u.%02u.%04d", static_cast<unsigned>(day.day()),
                  static_cast<unsigned>(day.month()), static_cast<int>(day.year()));
    return buffer;
}

namespace {

std::string created_label(const std::optional<core::DateTime>& created) {
    if (!created) return {};
    return date_label(core::local_date(*created));
}

const Json& map_or_empty(const Json& value) {
    static const Json empty = Json::object();
    return value.is_object() ? value : empty;
}

const Json& member(const Json& map, const char* key) {
    static const Json none;
    if (!map.is_object()) return none;
    auto it = map.find(key);
    return it == map.end() ? none : *it;
}

std::string text(const Json& map, const char* key) {
    const Json& v = member(map, key);
    return v.is_null() ? std::string() : core::value_text(v);
}

// What the three builders share: options, font, styles, frame and header.
struct Render {
    Json options;
    DocumentFont font;
    Styles styles;
    double table_size;
    PageFrame frame;
    Story story;

    Render(const core::PdfSettings* settings, const char* type)
        : options(document_options(settings, type)),
          font(register_font(settings, options)),
          styles(pdf::styles(settings, font, options)),
          table_size(table_font_size(settings, options)),
          frame{page_margin_left(options) * MM, page_margin_right(options) * MM, PAGE_TOP_MM * MM,
                PAGE_BOTTOM_MM * MM} {
        const double indent = content_indent(options);
        if (indent != 0) story.push_back(std::make_unique<Indent>(indent));
    }

    std::vector<std::string> provider_lines() const {
        return address_lines({text(options, "provider_name"), text(options, "provider_address"),
                              text(options, "provider_phone"), text(options, "provider_email"),
                              text(options, "provider_website"), text(options, "provider_uid")});
    }

    void signature_block() {
        story.push_back(std::make_unique<Paragraph>(
            paragraph_text("Ort / Datum: ________________________________"), styles.body));
        story.push_back(std::make_unique<Spacer>(5 * MM));
        story.push_back(std::make_unique<Paragraph>(
            paragraph_text("Name: ______________________________________"), styles.body));
        story.push_back(std::make_unique<Spacer>(5 * MM));
        story.push_back(std::make_unique<Paragraph>(
            paragraph_text("Unterschrift Kunde: _________________________"), styles.body));
    }

    // The custom-font file goes with `font` when this render ends, whatever happened.
    std::string build(const core::PdfSettings* settings, const HeaderMap& header,
                      bool header_on_later_pages = true) {
        auto plan = std::make_shared<HeaderPlan>(plan_header(settings, options, header, styles));
        // The body starts below the header blocks; header text page 1 cannot hold
        // goes on at the top of page 2, before the body.
        Story start;
        if (plan->overflow.empty()) {
            start.push_back(
                std::make_unique<Spacer>(std::max(0.0, plan->body_start_mm - PAGE_TOP_MM) * MM));
        } else {
            start.push_back(std::make_unique<PageBreak>());
            for (auto& paragraph : plan->overflow) start.push_back(std::move(paragraph));
            start.push_back(std::make_unique<Spacer>(6 * MM));
        }
        const auto at = story.begin() + (content_indent(options) != 0 ? 1 : 0);
        story.insert(at, std::make_move_iterator(start.begin()),
                     std::make_move_iterator(start.end()));
        if (header_on_later_pages) frame.later_top_margin = plan->later_body_start_mm * MM;
        const PageCallback callback = document_callback(settings, options, std::move(plan));
        const PageCallback nothing = [](cairo_t*, int) {};
        return build_document(frame, std::move(story), callback,
                              header_on_later_pages ? callback : nothing);
    }
};

// The starts of a body's blocks (table, summary, each section, the signature), so
// that its last block never stands alone at the head of a page: the block before
// it goes along.
class Blocks {
  public:
    explicit Blocks(Story& story) : story_(story) {}
    // Runs `append` and counts what it added as one block.
    template <class F>
    void add(F&& append) {
        const std::size_t start = story_.size();
        append();
        if (story_.size() > start) starts_.push_back(start);
    }
    void keep_ending_together() {
        if (starts_.size() < 2) return;
        const std::size_t lead = starts_[starts_.size() - 2];
        const std::size_t tail = starts_.back();
        auto take = [&](std::size_t from, std::size_t to) {
            Story parts;
            for (std::size_t i = from; i < to; ++i) parts.push_back(std::move(story_[i]));
            return parts;
        };
        Story lead_parts = take(lead, tail);
        Story tail_parts = take(tail, story_.size());
        story_.erase(story_.begin() + static_cast<std::ptrdiff_t>(lead), story_.end());
        Story group;
        // A table gives its last rows to go along; a text block moves whole.
        if (lead_parts.size() == 1 || dynamic_cast<Table*>(lead_parts.front().get()) != nullptr) {
            for (auto& part : lead_parts) group.push_back(std::move(part));
        } else {
            group.push_back(std::make_unique<KeepTogether>(std::move(lead_parts)));
        }
        group.push_back(std::make_unique<KeepTogether>(std::move(tail_parts)));
        story_.push_back(std::make_unique<KeepTogether>(std::move(group)));
        starts_.clear();
    }

  private:
    Story& story_;
    std::vector<std::size_t> starts_;
};

std::vector<std::string> customer_lines(const std::string& customer, const Json& source) {
    return address_lines({customer, text(source, "customer_contact"),
                          text(source, "customer_address"), text(source, "customer_email"),
                          text(source, "customer_phone")});
}

}  // namespace

std::string quote_pdf(const core::Quote& quote, const core::PdfSettings* settings) {
    Render render(settings, "quote");
    const Json& options = render.options;
    Json details = map_or_empty(quote.details);
    if (!member(details, "quantity_position").is_object()) {
        details["quantity_position"] = {{"label", "Auflage"},
                                        {"value", quote.quantity},
                                        {"unit", "Stück"},
                                        {"source", "Offerte"}};
    }
    HeaderMap header;
    header.title = "Offerte";
    header.meta_lines = {"Offertennummer: " + quote.number,
                         "Datum: " + created_label(quote.created_at)};
    if (option_on(options, "show_valid_until")) {
        const std::string valid = valid_until_label(member(details, "valid_until"));
        if (!valid.empty()) header.meta_lines.push_back("Gültig bis: " + valid);
    }
    header.provider_lines = render.provider_lines();
    header.customer_lines = customer_lines(quote.customer, details);
    header.subject = text(details, "subject");
    if (header.subject.empty()) header.subject = quote.title;

    Story& story = render.story;
    Blocks blocks(story);
    if (option_on(options, "show_position_table")) {
        blocks.add([&] {
            story.push_back(priced_position_table(quote.items, quote.currency, options,
                                                  render.styles, render.font, render.table_size,
                                                  details));
            story.push_back(std::make_unique<Spacer>(8 * MM));
        });
    }
    const double extra = summary_extra_indent(options);
    blocks.add([&] {
        if (extra != 0) story.push_back(std::make_unique<Indent>(extra));
        story.push_back(summary_table(quote.total, quote.currency, details, options, render.font,
                                      render.table_size));
        if (extra != 0) story.push_back(std::make_unique<Indent>(-extra));
    });
    static const std::array<std::array<const char*, 3>, 6> sections{{
        {"show_included", "Inklusive", "included_text"},
        {"show_excluded", "Nicht enthalten", "excluded_text"},
        {"show_customer_requirements", "Voraussetzungen vom Kunden", "customer_requirements"},
        {"show_payment_terms", "Zahlungsbedingungen", "payment_terms"},
        {"show_delivery_terms", "Liefer- / Ausführungsbedingungen", "delivery_terms"},
        {"show_terms", "Bedingungen", "terms_text"},
    }};
    for (const auto& [switch_key, title, key] : sections) {
        if (option_on(options, switch_key)) {
            blocks.add(
                [&] { section(story, title, detail(details, options, key), render.styles); });
        }
    }
    // The acceptance: its text and the signature lines stand on one page.
    if (option_on(options, "show_acceptance")) {
        blocks.add([&] {
            section(story, "Annahme", detail(details, options, "acceptance_text"), render.styles);
            story.push_back(std::make_unique<Spacer>(8 * MM));
            render.signature_block();
        });
    }
    blocks.keep_ending_together();
    return render.build(settings, header);
}

std::string invoice_pdf(const core::Invoice& invoice, const core::PdfSettings* settings) {
    Render render(settings, "invoice");
    const Json& options = render.options;
    const Json& details = map_or_empty(invoice.details);
    HeaderMap header;
    header.title = "Rechnung";
    header.meta_lines = {"Rechnungsnummer: " + invoice.number,
                         "Datum: " + created_label(invoice.created_at),
                         "Status: " + invoice.status};
    for (const auto& [key, label] : {std::pair{"quote_number", "Referenz Offerte: "},
                                     {"delivery_number", "Referenz Lieferschein: "}}) {
        const std::string value = text(details, key);
        if (!value.empty()) header.meta_lines.push_back(label + value);
    }
    header.provider_lines = render.provider_lines();
    header.customer_lines = customer_lines(invoice.customer, details);
    header.subject = text(details, "subject");
    if (header.subject.empty()) header.subject = invoice.title;

    Story& story = render.story;
    Blocks blocks(story);
    if (option_on(options, "show_position_table")) {
        blocks.add([&] {
            story.push_back(priced_position_table(member(details, "items"), invoice.currency,
                                                  options, render.styles, render.font,
                                                  render.table_size, details));
            story.push_back(std::make_unique<Spacer>(8 * MM));
        });
    }
    // A bill for less than the total says why: what is paid and what is open.
    std::vector<SummaryRow> paid_rows;
    const bool has_bill_page = !option_text(options, "bank_iban").empty();
    const qr_bill::BillDecision decision = qr_bill::bill_decision(invoice, settings);
    if (has_bill_page && decision.has_bill &&
        decision.amount < payable_total(invoice.total, details, options) - 0.005) {
        paid_rows = {{"Bereits bezahlt", money(decision.paid, invoice.currency)},
                     {"Offener Betrag", money(decision.amount, invoice.currency)}};
    }
    const double extra = summary_extra_indent(options);
    blocks.add([&] {
        if (extra != 0) story.push_back(std::make_unique<Indent>(extra));
        story.push_back(summary_table(invoice.total, invoice.currency, details, options,
                                      render.font, render.table_size, paid_rows));
        if (extra != 0) story.push_back(std::make_unique<Indent>(-extra));
    });
    // The bill opens a page of its own; a notice in its place is the body's last block.
    if (has_bill_page && !decision.has_bill) {
        blocks.add([&] { qr_bill::append_bill(story, options, invoice, settings, render.styles); });
        blocks.keep_ending_together();
    } else {
        blocks.keep_ending_together();
        qr_bill::append_bill(story, options, invoice, settings, render.styles);
    }
    return render.build(settings, header, false);
}

std::string work_order_pdf(const core::WorkOrder& order, const core::PdfSettings* settings) {
    Render render(settings, "work_order");
    const Json& options = render.options;
    const Json& details = map_or_empty(order.details);
    const Json& quoted = map_or_empty(member(details, "quote_details"));
    HeaderMap header;
    header.title = "Zavovez";
    header.meta_lines = {"Zavovezsnummer: " + order.number,
                         "Datum: " + created_label(order.created_at), "Status: " + order.status};
    for (const auto& [key, label] : {std::pair{"quote_number", "Referenz Offerte: "},
                                     {"start_date", "Start: "},
                                     {"due_date", "Fällig bis: "}}) {
        const std::string value = text(details, key);
        if (!value.empty()) header.meta_lines.push_back(label + value);
    }
    header.provider_lines = render.provider_lines();
    header.customer_lines = customer_lines(order.customer, quoted);
    header.subject = text(details, "subject");
    if (header.subject.empty()) header.subject = text(quoted, "subject");
    if (header.subject.empty()) header.subject = order.title;

    Story& story = render.story;
    Blocks blocks(story);
    if (option_on(options, "show_position_table")) {
        blocks.add([&] {
            story.push_back(grouped_status_table(member(details, "items"), order.status, options,
                                                 render.styles, render.font, render.table_size,
                                                 details));
        });
    }
    const std::string notes = text(details, "internal_notes");
    if (!notes.empty()) {
        blocks.add([&] { section(story, "Interne Notizen", notes, render.styles); });
    }
    if (option_on(options, "show_delivery_terms")) {
        blocks.add([&] {
            section(story, "Ausführung", detail(quoted, options, "delivery_terms"), render.styles);
        });
    }
    blocks.keep_ending_together();
    return render.build(settings, header);
}

std::string delivery_note_pdf(const core::DeliveryNote& note, const core::PdfSettings* settings,
                              std::optional<std::chrono::year_month_day> today) {
    Render render(settings, "delivery_note");
    const Json& options = render.options;
    const Json& details = map_or_empty(note.details);
    const Json& quoted = map_or_empty(member(details, "quote_details"));
    HeaderMap header;
    header.title = "Lieferschein";
    header.meta_lines = {"Lieferscheinnummer: " + note.number,
                         "Datum: " + date_label(today ? *today : core::local_today())};
    const std::string reference = text(details, "quote_number");
    if (option_on(options, "show_delivery_reference") && !reference.empty()) {
        header.meta_lines.push_back("Referenz Offerte: " + reference);
    }
    header.provider_lines = render.provider_lines();
    header.customer_lines = customer_lines(note.customer, quoted);
    header.subject = text(quoted, "subject");
    if (header.subject.empty()) header.subject = note.title;

    Story& story = render.story;
    Blocks blocks(story);
    if (option_on(options, "show_position_table")) {
        blocks.add([&] {
            story.push_back(grouped_status_table(member(details, "items"), "Geliefert", options,
                                                 render.styles, render.font, render.table_size,
                                                 details));
        });
    }
    if (option_on(options, "show_delivery_terms")) {
        blocks.add([&] {
            section(story, "Liefer- / Ausführungsbedingungen",
                    detail(quoted, options, "delivery_terms"), render.styles);
        });
    }
    if (option_on(options, "show_delivery_signature")) {
        blocks.add([&] {
            story.push_back(std::make_unique<Spacer>(14 * MM));
            render.signature_block();
        });
    }
    blocks.keep_ending_together();
    return render.build(settings, header);
}

}  // namespace zelmo::rendering::pdf
