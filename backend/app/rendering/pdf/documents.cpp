#include "app/rendering/pdf/documents.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/core/general/json_lookup.h"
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
        return address_lines({core::member_text(options, "provider_name"),
                              core::member_text(options, "provider_address"),
                              core::member_text(options, "provider_phone"),
                              core::member_text(options, "provider_email"),
                              core::member_text(options, "provider_website"),
                              core::member_text(options, "provider_uid")});
    }

    // The three lines stand on one page.
    void signature_block() {
        Story lines;
        lines.push_back(std::make_unique<Paragraph>(
            paragraph_text("Ort / Datum: ________________________________"), styles.body));
        lines.push_back(std::make_unique<Spacer>(5 * MM));
        lines.push_back(std::make_unique<Paragraph>(
            paragraph_text("Name: ______________________________________"), styles.body));
        lines.push_back(std::make_unique<Spacer>(5 * MM));
        lines.push_back(std::make_unique<Paragraph>(
            paragraph_text("Unterschrift Kunde: _________________________"), styles.body));
        story.push_back(std::make_unique<KeepTogether>(std::move(lines)));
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
        frame.first_page_bands = plan->first_page_bands;
        if (header_on_later_pages) {
            frame.later_top_margin = plan->later_body_start_mm * MM;
            frame.later_page_bands = plan->later_page_bands;
        }
        const PageCallback callback = document_callback(settings, options, std::move(plan));
        const PageCallback nothing = [](cairo_t*, int) {};
        return build_document(frame, std::move(story), callback,
                              header_on_later_pages ? callback : nothing);
    }
};

// A body's blocks (position table, summary, each section, the signature) put
// together for the page ends:
// - the position table starts where it stands and flows from page to page (a
//   position taller than the room left begins there and goes on between two lines
//   of one of its rows, see Table); its last position, or that position's end, goes
//   along with the block after it, so that block never opens a page without a
//   position (a table of one short position stays where it starts);
// - the last block is kept with the one before it (the closing: summary, closing
//   text, signature), so it never stands alone at the head of a page;
// - every other section keeps its heading with its text and flows; a summary
//   moves whole. The acceptance's heading and text flow together, its signature
//   lines stay with the text's end.
class Blocks {
  public:
    enum class Kind { table, summary, text };
    explicit Blocks(Story& story) : story_(story) {}
    // Runs `append` and counts what it added as one block.
    template <class F>
    void add(F&& append, Kind kind = Kind::text) {
        const std::size_t start = story_.size();
        append();
        if (story_.size() > start) blocks_.push_back({start, kind});
    }
    void keep_ending_together() {
        if (blocks_.empty()) return;
        const std::size_t n = blocks_.size();
        std::vector<Story> parts(n);
        for (std::size_t b = 0; b < n; ++b) {
            const std::size_t end = b + 1 < n ? blocks_[b + 1].start : story_.size();
            for (std::size_t i = blocks_[b].start; i < end; ++i) {
                parts[b].push_back(std::move(story_[i]));
            }
        }
        story_.erase(story_.begin() + static_cast<std::ptrdiff_t>(blocks_.front().start),
                     story_.end());
        auto is_table = [&](std::size_t b) { return blocks_[b].kind == Kind::table; };
        auto kept = [&](std::size_t b) {
            return std::make_unique<KeepTogether>(std::move(parts[b]), is_table(b));
        };
        std::size_t i = 0;
        while (i < n) {
            // A run of blocks each kept with the next one.
            std::size_t k = i;
            while (k + 1 < n && (is_table(k) || k + 2 == n)) ++k;
            if (k == i) {
                if (is_table(i)) {
                    for (auto& part : parts[i]) story_.push_back(std::move(part));
                } else {
                    story_.push_back(std::make_unique<KeepTogether>(std::move(parts[i]),
                                                                    blocks_[i].kind == Kind::text));
                }
            } else {
                std::unique_ptr<Flowable> group = kept(k);
                for (std::size_t m = k; m-- > i;) {
                    Story chain;
                    if (is_table(m)) {
                        for (auto& part : parts[m]) chain.push_back(std::move(part));
                    } else {
                        chain.push_back(kept(m));
                    }
                    chain.push_back(std::move(group));
                    group = std::make_unique<KeepTogether>(std::move(chain), is_table(m));
                }
                story_.push_back(std::move(group));
            }
            i = k + 1;
        }
        blocks_.clear();
    }

  private:
    struct Block {
        std::size_t start;
        Kind kind;
    };
    Story& story_;
    std::vector<Block> blocks_;
};

std::vector<std::string> customer_lines(const std::string& customer, const Json& source) {
    return address_lines({customer, core::member_text(source, "customer_contact"),
                          core::member_text(source, "customer_address"),
                          core::member_text(source, "customer_email"),
                          core::member_text(source, "customer_phone")});
}

// The quote's details a work order or delivery note carries (an object, else empty).
const Json& quoted_details(const Json& details) {
    return map_or_empty(core::json_member_or_null(details, "quote_details"));
}

// The header both follow-up documents open with: their title, the provider, and the customer
// with the address lines of the quote they came from.
HeaderMap follow_up_header(const Render& render, std::string title, const std::string& customer,
                           const Json& quoted) {
    HeaderMap header;
    header.title = std::move(title);
    header.provider_lines = render.provider_lines();
    header.customer_lines = customer_lines(customer, quoted);
    return header;
}

// The position table that `append` puts in the story, as one table block, when the
// options show it.
template <class Append>
void add_position_table(Blocks& blocks, Render& render, Append&& append) {
    if (!option_on(render.options, "show_position_table")) return;
    blocks.add([&] { append(render.story); }, Blocks::Kind::table);
}

// The priced positions and 8 mm below them (quote, invoice).
void add_priced_table(Blocks& blocks, Render& render, const Json& items, std::string_view currency,
                      const Json& details) {
    add_position_table(blocks, render, [&](Story& story) {
        story.push_back(priced_position_table(items, currency, render.options, render.styles,
                                              render.font, render.table_size, details));
        story.push_back(std::make_unique<Spacer>(8 * MM));
    });
}

// The positions by group with one status (work order, delivery note).
void add_status_table(Blocks& blocks, Render& render, const Json& items, std::string_view status,
                      const Json& details) {
    add_position_table(blocks, render, [&](Story& story) {
        story.push_back(grouped_status_table(items, status, render.options, render.styles,
                                             render.font, render.table_size, details));
    });
}

// "Referenz Offerte: OFF-2026-0001" and the like, for each of the keys the details fill.
void add_meta_lines(HeaderMap& header, const Json& details,
                    std::initializer_list<std::pair<const char*, const char*>> labelled_keys) {
    for (const auto& [key, label] : labelled_keys) {
        const std::string value = core::member_text(details, key);
        if (!value.empty()) header.meta_lines.push_back(label + value);
    }
}

// The first of the texts that is not empty.
std::string first_filled(std::initializer_list<std::string> texts) {
    for (const std::string& candidate : texts)
        if (!candidate.empty()) return candidate;
    return {};
}

// The totals, moved by the options' extra indent, with `after` below them.
void add_summary(Blocks& blocks, Render& render, double total, std::string_view currency,
                 const Json& details, const std::vector<SummaryRow>& after = {}) {
    const double extra = summary_extra_indent(render.options);
    blocks.add(
        [&] {
            if (extra != 0) render.story.push_back(std::make_unique<Indent>(extra));
            render.story.push_back(summary_table(total, currency, details, render.options,
                                                 render.font, render.table_size, after));
            if (extra != 0) render.story.push_back(std::make_unique<Indent>(-extra));
        },
        Blocks::Kind::summary);
}

}  // namespace

namespace {

// The quote's details, with the print run as the position of quantity when they have none.
Json quote_details(const core::Quote& quote) {
    Json details = map_or_empty(quote.details);
    if (!core::json_member_or_null(details, "quantity_position").is_object()) {
        details["quantity_position"] = {{"label", "Auflage"},
                                        {"value", quote.quantity},
                                        {"unit", "Stück"},
                                        {"source", "Offerte"}};
    }
    return details;
}

HeaderMap quote_header(const core::Quote& quote, const Render& render, const Json& details) {
    HeaderMap header;
    header.title = "Offerte";
    header.meta_lines = {"Offertennummer: " + quote.number,
                         "Datum: " + created_label(quote.created_at)};
    if (option_on(render.options, "show_valid_until")) {
        const std::string valid =
            valid_until_label(core::json_member_or_null(details, "valid_until"));
        if (!valid.empty()) header.meta_lines.push_back("Gültig bis: " + valid);
    }
    header.provider_lines = render.provider_lines();
    header.customer_lines = customer_lines(quote.customer, details);
    header.subject = first_filled({core::member_text(details, "subject"), quote.title});
    return header;
}

// The quote's text sections, each when the options show it, and the acceptance: its text
// and the signature lines stand on one page.
void add_quote_sections(Blocks& blocks, Render& render, const Json& details) {
    static const std::array<std::array<const char*, 3>, 6> sections{{
        {"show_included", "Inklusive", "included_text"},
        {"show_excluded", "Nicht enthalten", "excluded_text"},
        {"show_customer_requirements", "Voraussetzungen vom Kunden", "customer_requirements"},
        {"show_payment_terms", "Zahlungsbedingungen", "payment_terms"},
        {"show_delivery_terms", "Liefer- / Ausführungsbedingungen", "delivery_terms"},
        {"show_terms", "Bedingungen", "terms_text"},
    }};
    const Json& options = render.options;
    Story& story = render.story;
    for (const auto& [switch_key, title, key] : sections) {
        if (option_on(options, switch_key)) {
            blocks.add(
                [&] { section(story, title, detail(details, options, key), render.styles); });
        }
    }
    if (option_on(options, "show_acceptance")) {
        blocks.add([&] {
            // The heading stays with its text, which flows when it is taller than a page.
            Story text;
            section(text, "Annahme", detail(details, options, "acceptance_text"), render.styles);
            if (!text.empty())
                story.push_back(std::make_unique<KeepTogether>(std::move(text), true));
            story.push_back(std::make_unique<Spacer>(8 * MM));
            render.signature_block();
        });
    }
}

}  // namespace

std::string quote_pdf(const core::Quote& quote, const core::PdfSettings* settings) {
    Render render(settings, "quote");
    const Json details = quote_details(quote);
    const HeaderMap header = quote_header(quote, render, details);
    Blocks blocks(render.story);
    add_priced_table(blocks, render, quote.items, quote.currency, details);
    add_summary(blocks, render, quote.total, quote.currency, details);
    add_quote_sections(blocks, render, details);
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
    add_meta_lines(
        header, details,
        {{"quote_number", "Referenz Offerte: "}, {"delivery_number", "Referenz Lieferschein: "}});
    header.provider_lines = render.provider_lines();
    header.customer_lines = customer_lines(invoice.customer, details);
    header.subject = first_filled({core::member_text(details, "subject"), invoice.title});

    Story& story = render.story;
    Blocks blocks(story);
    add_priced_table(blocks, render, core::json_member_or_null(details, "items"), invoice.currency,
                     details);
    // A bill for less than the total says why: what is paid and what is open.
    std::vector<SummaryRow> paid_rows;
    const bool has_bill_page = !option_text(options, "bank_iban").empty();
    const qr_bill::BillDecision decision = qr_bill::bill_decision(invoice, settings);
    if (has_bill_page && decision.has_bill &&
        decision.amount < payable_total(invoice.total, details, options) - 0.005) {
        paid_rows = {{"Bereits bezahlt", money(decision.paid, invoice.currency)},
                     {"Offener Betrag", money(decision.amount, invoice.currency)}};
    }
    add_summary(blocks, render, invoice.total, invoice.currency, details, paid_rows);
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
    const Json& quoted = quoted_details(details);
    HeaderMap header = follow_up_header(render, "Zavovez", order.customer, quoted);
    header.meta_lines = {"Zavovezsnummer: " + order.number,
                         "Datum: " + created_label(order.created_at), "Status: " + order.status};
    add_meta_lines(header, details,
                   {{"quote_number", "Referenz Offerte: "},
                    {"start_date", "Start: "},
                    {"due_date", "Fällig bis: "}});
    header.subject = first_filled(
        {core::member_text(details, "subject"), core::member_text(quoted, "subject"), order.title});

    Story& story = render.story;
    Blocks blocks(story);
    add_status_table(blocks, render, core::json_member_or_null(details, "items"), order.status,
                     details);
    const std::string notes = core::member_text(details, "internal_notes");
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
    const Json& quoted = quoted_details(details);
    HeaderMap header = follow_up_header(render, "Lieferschein", note.customer, quoted);
    header.meta_lines = {"Lieferscheinnummer: " + note.number,
                         "Datum: " + date_label(today ? *today : core::local_today())};
    const std::string reference = core::member_text(details, "quote_number");
    if (option_on(options, "show_delivery_reference") && !reference.empty()) {
        header.meta_lines.push_back("Referenz Offerte: " + reference);
    }
    header.subject = first_filled({core::member_text(quoted, "subject"), note.title});

    Story& story = render.story;
    Blocks blocks(story);
    add_status_table(blocks, render, core::json_member_or_null(details, "items"), "Geliefert",
                     details);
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
