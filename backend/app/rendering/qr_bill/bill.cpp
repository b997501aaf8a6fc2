#include "app/rendering/qr_bill/bill.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <cstdio>

#include "app/core/general/json_lookup.h"
#include "app/core/values/text/text_key.h"
#include "app/rendering/pdf/flowables.h"
#include "app/rendering/pdf/layout.h"
#include "app/rendering/qr_bill/qr_code.h"
#include "app/sales/invoices/payment_status.h"

namespace zelmo::rendering::qr_bill {

namespace {

using pdf::MM;

// Helvetica's ascender: a text's top lies this share of its size above the baseline.
constexpr double ASCENT = 0.718;

// One part's text measures: heading and value sizes (points), the step from a
// heading's top to its first value, the pitch of value lines and the gap after a
// section (millimetres).
struct PartStyle {
    double left, width;
    double heading_size, value_size;
    double heading_step, value_pitch, section_gap;
};
constexpr PartStyle RECEIPT{5, 52, 6, 8, 2.87, 3.087, 3.67};
constexpr PartStyle PAYMENT{118, 87, 8, 10, 3.71, 3.812, 3.68};
constexpr double TITLE_SIZE = 11;
// The amount sections' top: just below the code's quiet zone, so no glyph's top
// reaches into it.
constexpr double AMOUNT_TOP = QR_TOP + QR_SIZE + QR_QUIET_ZONE + 0.3;

const pdf::FontSet& bill_fonts() {
    // Nimbus Sans: Helvetica's metrics, one of the faces the bill allows.
    if (const pdf::FontSet* fonts = pdf::standard_font_set("Helvetica")) return *fonts;
    return *pdf::standard_font_set(pdf::register_arial_narrow());
}

struct Text {
    double size;
    bool bold;
    double pitch = 0;  // mm between wrapped lines
    bool right = false;
};

// Pango objects other than layouts, each released once by its owner.
struct FontDescriptionRelease {
    void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};
using FontDescriptionHandle = std::unique_ptr<PangoFontDescription, FontDescriptionRelease>;
struct LayoutIterRelease {
    void operator()(PangoLayoutIter* it) const { pango_layout_iter_free(it); }
};
using LayoutIterHandle = std::unique_ptr<PangoLayoutIter, LayoutIterRelease>;

// The text wrapped to `width` mm.
pdf::LayoutHandle text_layout(std::string_view text, const Text& style, double width) {
    const pdf::FontSet& fonts = bill_fonts();
    pdf::LayoutHandle handle(pango_layout_new(fonts.context()));
    PangoLayout* layout = handle.get();
    const FontDescriptionHandle d(pango_font_description_new());
    pango_font_description_set_family(d.get(), fonts.family().c_str());
    pango_font_description_set_weight(d.get(),
                                      style.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_absolute_size(d.get(), style.size * PANGO_SCALE);
    pango_layout_set_font_description(layout, d.get());
    const std::string composed = core::to_nfc(text);
    pango_layout_set_text(layout, composed.data(), static_cast<int>(composed.size()));
    pango_layout_set_width(layout, static_cast<int>(width * MM * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    // A right-to-left line keeps the section's alignment.
    pango_layout_set_auto_dir(layout, FALSE);
    pango_layout_set_alignment(layout, style.right ? PANGO_ALIGN_RIGHT : PANGO_ALIGN_LEFT);
    return handle;
}

int line_count(std::string_view text, const Text& style, double width) {
    return pango_layout_get_line_count(text_layout(text, style, width).get());
}

// The text cut to its first `max_lines` lines at `width`, ending in "…" when cut.
std::string shortened(std::string_view text, const Text& style, double width, int max_lines) {
    std::string cut;
    {
        const pdf::LayoutHandle layout = text_layout(text, style, width);
        if (pango_layout_get_line_count(layout.get()) <= max_lines) return std::string(text);
        const PangoLayoutLine* last = pango_layout_get_line_readonly(layout.get(), max_lines - 1);
        cut.assign(pango_layout_get_text(layout.get()),
                   static_cast<std::size_t>(last->start_index + last->length));
    }
    while (!cut.empty()) {
        // One character less (never half of one), without the blanks before it.
        while (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80)
            cut.pop_back();
        if (!cut.empty()) cut.pop_back();
        while (!cut.empty() && cut.back() == ' ') cut.pop_back();
        const std::string candidate = cut + "…";
        if (line_count(candidate, style, width) <= max_lines) return candidate;
    }
    return "…";
}

// Draws the text with its top (Helvetica's ascender) at `top`, wrapped to
// `width`; returns the number of lines.
int draw_text(cairo_t* cr, std::string_view text, const Text& style, double left, double top,
              double width) {
    const pdf::LayoutHandle layout = text_layout(text, style, width);
    const double baseline = top * MM + ASCENT * style.size;
    const LayoutIterHandle handle(pango_layout_get_iter(layout.get()));
    PangoLayoutIter* it = handle.get();
    int lines = 0;
    do {
        PangoRectangle logical;
        pango_layout_iter_get_line_extents(it, nullptr, &logical);
        cairo_move_to(cr, left * MM + static_cast<double>(logical.x) / PANGO_SCALE,
                      baseline + lines * style.pitch * MM);
        pango_cairo_show_layout_line(cr, pango_layout_iter_get_line_readonly(it));
        ++lines;
    } while (pango_layout_iter_next_line(it));
    return lines;
}

// The corner marks of a blank field that the payer fills in by hand.
void draw_corner_box(cairo_t* cr, double left, double top, double width, double height) {
    constexpr double ARM = 3;
    cairo_save(cr);
    cairo_set_line_width(cr, 0.75);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE);
    const double l = left * MM, t = top * MM, r = (left + width) * MM, b = (top + height) * MM,
                 a = ARM * MM;
    for (auto [x, y, dx, dy] : {std::array{l, t, 1.0, 1.0}, std::array{r, t, -1.0, 1.0},
                                std::array{l, b, 1.0, -1.0}, std::array{r, b, -1.0, -1.0}}) {
        cairo_move_to(cr, x + dx * a, y);
        cairo_line_to(cr, x, y);
        cairo_line_to(cr, x, y + dy * a);
    }
    cairo_stroke(cr);
    cairo_restore(cr);
}

// The scissors symbol centred at (x, y) mm, cutting along the given angle, on a
// white ground that interrupts the separator line.
void draw_scissors(cairo_t* cr, double x, double y, double angle) {
    cairo_save(cr);
    cairo_translate(cr, x * MM, y * MM);
    cairo_rotate(cr, angle);
    cairo_scale(cr, MM, MM);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, -2.8, -1.6, 5.6, 3.2);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 0.25);
    for (double side : {-1.0, 1.0}) {
        // Finger ring and a blade that crosses to the other side's tip.
        cairo_new_sub_path(cr);
        cairo_arc(cr, 1.7, side * 0.85, 0.6, 0, 2 * M_PI);
        cairo_stroke(cr);
        cairo_move_to(cr, 1.2, side * 0.55);
        cairo_line_to(cr, -2.5, -side * 0.45);
        cairo_line_to(cr, -2.5, -side * 0.2);
        cairo_line_to(cr, 1.05, side * 0.85);
        cairo_close_path(cr);
        cairo_fill(cr);
    }
    cairo_restore(cr);
}

struct Section {
    std::string heading;
    std::vector<std::string> values;
    std::size_t fixed = 0;  // the first values (account, reference) are never shortened
};

// Helvetica's descender: a text's bottom lies this share of its size below the baseline.
constexpr double DESCENT = 0.212;
constexpr double PT = 25.4 / 72;  // mm

// A part's measures at a value size: headings 2 pt below their values, steps and
// gaps in proportion.
PartStyle at_size(const PartStyle& part, double value_size) {
    const double f = value_size / part.value_size;
    const double heading = value_size - 2;
    return {part.left,
            part.width,
            heading,
            value_size,
            part.heading_step * heading / part.heading_size,
            part.value_pitch * f,
            part.section_gap * f};
}

// The sections of one part from its top, the last one the debtor's, or the blank
// box when there is none. `limits` holds each value's most lines (0: all).
class SectionLayout {
  public:
    SectionLayout(const PartStyle& part, std::vector<Section> sections, bool blank_box,
                  double blank_width, double blank_height)
        : part_(part),
          sections_(std::move(sections)),
          blank_box_(blank_box),
          blank_width_(blank_width),
          blank_height_(blank_height) {
        for (const Section& s : sections_) limits_.emplace_back(s.values.size(), 0);
    }

    // Smaller type, down to 6 pt headings, while the sections reach below `bottom`
    // (mm), then closer lines; then, when `shorten`, the longest shortenable values
    // lose lines, ending in "…", until they fit or every one is a single line.
    void fit(double top, double bottom, bool shorten) {
        for (double size = part_.value_size; size >= 8 - 1e-9; size -= 1) {
            style_ = at_size(part_, size);
            if (bottom_of(top) <= bottom) return;
        }
        // At the smallest size the lines and sections close up.
        style_.value_pitch = style_.value_size * PT * 1.02;
        style_.heading_step = style_.heading_size * PT * 1.15;
        style_.section_gap = 2;
        if (bottom_of(top) <= bottom) return;
        while (shorten && bottom_of(top) > bottom) {
            std::size_t best_s = 0, best_v = 0;
            int best = 1;
            for (std::size_t s = 0; s < sections_.size(); ++s) {
                for (std::size_t v = sections_[s].fixed; v < sections_[s].values.size(); ++v) {
                    const int n = lines(s, v);
                    if (n > best) best = n, best_s = s, best_v = v;
                }
            }
            if (best <= 1) return;
            limits_[best_s][best_v] = best - 1;
        }
    }

    void draw(cairo_t* cr, double top) const { walk(cr, top); }

  private:
    Text value_style() const { return {style_.value_size, false, style_.value_pitch}; }
    // The value as it is printed: whole, or cut to its most lines.
    std::string value(std::size_t s, std::size_t v) const {
        const std::string& text = sections_[s].values[v];
        if (limits_[s][v] == 0) return text;
        return shortened(text, value_style(), style_.width, limits_[s][v]);
    }
    int lines(std::size_t s, std::size_t v) const {
        return line_count(value(s, v), value_style(), style_.width);
    }
    double bottom_of(double top) const { return walk(nullptr, top); }

    // Draws when given a surface; returns the bottom of the lowest text or box (mm).
    double walk(cairo_t* cr, double top) const {
        const Text heading{style_.heading_size, true};
        double y = top, bottom = top;
        auto text = [&](std::string_view t, const Text& style) {
            const int n = cr != nullptr ? draw_text(cr, t, style, style_.left, y, style_.width)
                                        : line_count(t, style, style_.width);
            bottom = y + (n - 1) * style.pitch + (ASCENT + DESCENT) * style.size * PT;
            return n;
        };
        for (std::size_t s = 0; s < sections_.size(); ++s) {
            if (s > 0) y += style_.section_gap;
            text(sections_[s].heading, heading);
            y += style_.heading_step;
            for (std::size_t v = 0; v < sections_[s].values.size(); ++v) {
                y += style_.value_pitch * text(value(s, v), value_style());
            }
        }
        if (blank_box_) {
            if (!sections_.empty()) y += style_.section_gap;
            text("Zahlbar durch (Name/Adresse)", heading);
            if (cr != nullptr) {
                draw_corner_box(cr, style_.left, y + style_.heading_step, blank_width_,
                                blank_height_);
            }
            bottom = y + style_.heading_step + blank_height_;
        }
        return bottom;
    }

    PartStyle part_;
    PartStyle style_ = part_;
    std::vector<Section> sections_;
    std::vector<std::vector<int>> limits_;
    bool blank_box_;
    double blank_width_, blank_height_;
};

void draw_separators(cairo_t* cr) {
    cairo_save(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 0.5);
    cairo_move_to(cr, 0, BILL_TOP * MM);
    cairo_line_to(cr, 210 * MM, BILL_TOP * MM);
    cairo_move_to(cr, RECEIPT_WIDTH * MM, BILL_TOP * MM);
    cairo_line_to(cr, RECEIPT_WIDTH * MM, 297 * MM);
    cairo_stroke(cr);
    cairo_restore(cr);
    // Without perforation the payer cuts along the lines.
    draw_scissors(cr, 105, BILL_TOP, 0);
    draw_scissors(cr, RECEIPT_WIDTH, BILL_TOP + 6, M_PI / 2);
}

class BillFlowable final : public pdf::Flowable {
  public:
    BillFlowable(Json options, core::Invoice invoice, double amount)
        : options_(std::move(options)), invoice_(std::move(invoice)), amount_(amount) {}
    double wrap(pdf::RenderContext&, double) override { return 0; }
    void draw(pdf::RenderContext& ctx, double, double, double) override {
        draw_swiss_qr_bill(ctx.cr(), options_, invoice_, amount_);
    }

  private:
    Json options_;
    core::Invoice invoice_;
    double amount_;
};

}  // namespace

BillDecision bill_decision(const core::Invoice& invoice, const core::PdfSettings* settings) {
    const core::PdfSettings fallback;
    const sales::PaymentSummary summary =
        sales::invoice_payment_summary(invoice, settings != nullptr ? *settings : fallback);
    BillDecision decision;
    if (summary.status == "Storniert") {
        decision.notice = "Diese Rechnung ist storniert.";
    } else if (summary.payable <= sales::SETTLED_EPSILON) {
        decision.notice = "Diese Rechnung weist keinen zu zahlenden Betrag aus.";
    } else if (summary.status == "Restbetrag übertragen") {
        const std::string number = core::member_text(invoice.details, "remaining_invoice_number");
        decision.notice = number.empty()
                              ? "Der Restbetrag wurde in eine neue Rechnung übertragen."
                              : "Der Restbetrag wurde in Rechnung " + number + " übertragen.";
    } else if (summary.outstanding <= sales::SETTLED_EPSILON) {
        decision.notice = "Diese Rechnung ist bezahlt.";
    } else {
        decision.has_bill = true;
        decision.amount = summary.outstanding;
        decision.paid = summary.paid;
    }
    return decision;
}

std::string bill_problem(const core::Invoice& invoice, const core::PdfSettings* settings) {
    const Json options = pdf::document_options(settings, "invoice");
    if (pdf::option_text(options, "bank_iban").empty()) return "";
    const BillDecision decision = bill_decision(invoice, settings);
    if (!decision.has_bill) return "";
    try {
        bill_data(invoice, options, decision.amount);
    } catch (const QrBillError& error) {
        return error.what();
    }
    return "";
}

std::string bill_notice(const core::Invoice& invoice, const core::PdfSettings* settings) {
    const Json options = pdf::document_options(settings, "invoice");
    if (pdf::option_text(options, "bank_iban").empty()) return "";
    const BillDecision decision = bill_decision(invoice, settings);
    if (!decision.has_bill) return "";
    try {
        return bill_data(invoice, options, decision.amount).debtor_notice;
    } catch (const QrBillError&) {
        return "";  // bill_problem tells why there is no bill at all
    }
}

void append_bill(pdf::Story& story, const Json& options, const core::Invoice& invoice,
                 const core::PdfSettings* settings, const pdf::Styles& styles) {
    // Blanks alone still add the bill page; it then says why no code is printed.
    if (pdf::option_text(options, "bank_iban").empty()) return;
    const BillDecision decision = bill_decision(invoice, settings);
    if (!decision.has_bill) {
        story.push_back(std::make_unique<pdf::Spacer>(6 * MM));
        story.push_back(
            std::make_unique<pdf::Paragraph>(pdf::paragraph_text(decision.notice), styles.body));
        return;
    }
    story.push_back(std::make_unique<pdf::PageBreak>());
    story.push_back(std::make_unique<pdf::Spacer>(1 * MM));
    story.push_back(std::make_unique<BillFlowable>(options, invoice, decision.amount));
}

std::string formatted_iban(std::string_view iban) {
    std::string out;
    for (std::size_t i = 0; i < iban.size(); ++i) {
        if (i > 0 && i % 4 == 0) out += ' ';
        out += iban[i];
    }
    return out;
}

std::string formatted_reference(const ReferenceFields& reference) {
    const std::string& r = reference.reference;
    std::string out;
    if (reference.type == "QRR") {
        for (std::size_t i = 0; i < r.size(); ++i) {
            if (i == 2 || (i > 2 && (i - 2) % 5 == 0)) out += ' ';
            out += r[i];
        }
    } else if (reference.type == "SCOR") {
        out = formatted_iban(r);
    }
    return out;
}

std::string formatted_amount(double amount) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", amount);
    std::string digits(text);
    const std::size_t point = digits.find('.');
    std::string out = digits.substr(point);
    std::size_t count = 0;
    for (std::size_t i = point; i-- > 0;) {
        if (count > 0 && count % 3 == 0 && digits[i] != '-') out.insert(out.begin(), ' ');
        out.insert(out.begin(), digits[i]);
        ++count;
    }
    return out;
}

std::vector<std::string> party_lines(const StructuredAddress& party) {
    std::vector<std::string> lines;
    auto add = [&](std::string line) {
        if (!line.empty()) lines.push_back(std::move(line));
    };
    add(party.name);
    add(party.house_number.empty() ? party.street : party.street + " " + party.house_number);
    std::string town = party.postal_code;
    if (!party.town.empty()) town += (town.empty() ? "" : " ") + party.town;
    if (!town.empty() && party.country != "CH") town = party.country + " - " + town;
    add(town);
    return lines;
}

void draw_swiss_qr_bill(cairo_t* cr, const Json& options, const core::Invoice& invoice,
                        double amount) {
    cairo_save(cr);
    struct Restore {
        cairo_t* cr;
        ~Restore() { cairo_restore(cr); }
    } restore{cr};
    cairo_set_source_rgb(cr, 0, 0, 0);
    draw_separators(cr);
    const Text title{TITLE_SIZE, true};
    draw_text(cr, "Empfangsschein", title, RECEIPT.left, BILL_TOP + 5, RECEIPT.width);
    draw_text(cr, "Zahlteil", title, QR_LEFT, BILL_TOP + 5, 46);

    BillData data;
    try {
        data = bill_data(invoice, options, amount);
    } catch (const QrBillError& error) {
        // No code and no sections: a bill that banks refuse must not look payable.
        draw_text(cr, error.what(), {PAYMENT.value_size, false, PAYMENT.value_pitch}, PAYMENT.left,
                  BILL_TOP + 5, PAYMENT.width);
        return;
    }
    const SwissQrCode code(qr_payload(data), QR_SIZE);
    code.draw(cr, QR_LEFT, 297 - QR_TOP - QR_SIZE);

    std::vector<std::string> creditor = party_lines(data.creditor);
    creditor.insert(creditor.begin(), formatted_iban(data.iban));
    const std::string reference = formatted_reference(data.reference);
    const std::vector<std::string> debtor =
        data.debtor ? party_lines(*data.debtor) : std::vector<std::string>();

    std::vector<Section> receipt{{"Konto / Zahlbar an", creditor, 1}};
    std::vector<Section> payment{{"Konto / Zahlbar an", creditor, 1}};
    if (!reference.empty()) {
        receipt.push_back({"Referenz", {reference}, 1});
        payment.push_back({"Referenz", {reference}, 1});
    }
    if (!data.message.empty()) payment.push_back({"Zusätzliche Informationen", {data.message}});
    if (data.debtor) {
        receipt.push_back({"Zahlbar durch", debtor});
        payment.push_back({"Zahlbar durch", debtor});
    }
    // Each part keeps its sections inside its own area: the receipt's above its
    // amount, the payment part's above the bill's bottom margin. The receipt
    // shortens its address lines when even so they do not fit; the payment part
    // prints them whole in smaller type (the code carries them whole in any case).
    SectionLayout receipt_layout(RECEIPT, std::move(receipt), !data.debtor, 52, 20);
    receipt_layout.fit(BILL_TOP + 12, AMOUNT_TOP - 1, true);
    receipt_layout.draw(cr, BILL_TOP + 12);
    SectionLayout payment_layout(PAYMENT, std::move(payment), !data.debtor, 65, 25);
    payment_layout.fit(BILL_TOP + 5, 297 - 5, true);
    payment_layout.draw(cr, BILL_TOP + 5);

    // Amount sections: currency and amount, or a blank box for the amount.
    const bool has_amount = amount > 0;
    const double amount_top = AMOUNT_TOP;
    const Text receipt_heading{RECEIPT.heading_size, true},
        receipt_value{RECEIPT.value_size, false};
    const Text payment_heading{PAYMENT.heading_size, true},
        payment_value{PAYMENT.value_size, false};
    draw_text(cr, "Währung", receipt_heading, 5, amount_top, 20);
    draw_text(cr, "Betrag", receipt_heading, has_amount ? 27 : 18, amount_top, 30);
    draw_text(cr, data.currency, receipt_value, 5, amount_top + 3, 20);
    draw_text(cr, "Währung", payment_heading, QR_LEFT, amount_top, 20);
    draw_text(cr, "Betrag", payment_heading, QR_LEFT + 22, amount_top, 29);
    draw_text(cr, data.currency, payment_value, QR_LEFT, amount_top + 4, 20);
    if (has_amount) {
        const std::string text = formatted_amount(amount);
        draw_text(cr, text, receipt_value, 27, amount_top + 3, 30);
        draw_text(cr, text, payment_value, QR_LEFT + 22, amount_top + 4, 29);
    } else {
        draw_corner_box(cr, 27, amount_top, 30, 10);
        draw_corner_box(cr, 78, amount_top + 4, 40, 15);
    }
    draw_text(cr, "Annahmestelle", {RECEIPT.heading_size, true, 0, true}, RECEIPT.left,
              BILL_TOP + 82, RECEIPT.width);
}

}  // namespace zelmo::rendering::qr_bill
