#include "app/rendering/qr_bill/bill.h"

#include <cairo.h>

#include <algorithm>
#include <cstdio>

#include "app/core/values/text/value_text.h"
#include "app/rendering/pdf/layout.h"
#include "app/rendering/qr_bill/payload.h"
#include "app/rendering/qr_bill/qr_code.h"
#include "app/sales/invoices/invoice_totals.h"

namespace zelmo::rendering::qr_bill {

namespace {

using pdf::A4_HEIGHT;
using pdf::MM;

const pdf::Box QR_DEFAULT{67, 220.4, 46, 46};
const pdf::Box INFO_DEFAULT{126, 204, 72, 72};
// The payment part's information column; its creditor box ends above the top
// of the built-in information text, which starts at 70 mm.
const MmBox PAYMENT_CREDITOR{118, 72, 87, 25};
constexpr double INFO_TOP_LIMIT = 70;

MmBox clamp_block(pdf::Box b) {
    b.width = std::clamp(b.width, 18.0, 200.0);
    b.height = std::clamp(b.height, 18.0, 95.0);
    b.x = std::clamp(b.x, 0.0, 210 - b.width);
    b.y = std::clamp(b.y, 0.0, 297 - b.height);
    return {b.x, 297 - b.y - b.height, b.width, b.height};
}

std::string collapse(std::string_view text) {
    std::string out;
    bool blank = false;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            blank = !out.empty();
        } else {
            if (blank) out += ' ';
            blank = false;
            out += c;
        }
    }
    return out;
}

std::string amount_text(double payable) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", payable);
    return text;
}

// The text in the box: top on the box's top, or, when taller, bottom on the
// box's bottom so that nothing is cut.
void draw_fit(cairo_t* cr, std::string_view text, const pdf::ParagraphStyle& style,
              const MmBox& box) {
    pdf::Paragraph paragraph(pdf::paragraph_text(text), style);
    const double width = box.width * MM;
    const double height = box.height * MM;
    const double h = pdf::paragraph_height(cr, paragraph, width);
    const double top = A4_HEIGHT - (box.bottom + box.height) * MM;
    pdf::draw_paragraph(cr, paragraph, box.left * MM, h <= height ? top : top + height - h, width);
}

class BillFlowable final : public pdf::Flowable {
  public:
    BillFlowable(Json options, core::Invoice invoice, pdf::Styles styles)
        : options_(std::move(options)), invoice_(std::move(invoice)), styles_(std::move(styles)) {}
    double wrap(pdf::RenderContext&, double) override { return 0; }
    void draw(pdf::RenderContext& ctx, double, double, double) override {
        draw_swiss_qr_bill(ctx.cr(), options_, invoice_, styles_);
    }

  private:
    Json options_;
    core::Invoice invoice_;
    pdf::Styles styles_;
};

}  // namespace

BillGeometry bill_geometry(const Json& options, int qr_modules) {
    BillGeometry g;
    pdf::Box qr = pdf::layout_block(options, "qr_code", QR_DEFAULT);
    qr.x = 67;
    g.qr_box = clamp_block(qr);
    g.qr_size = std::min({g.qr_box.width, g.qr_box.height, 46.0});
    const double quiet =
        qr_modules > 0 ? g.qr_size * SwissQrCode::BORDER / (qr_modules + 2.0 * SwissQrCode::BORDER)
                       : 0;
    g.qr_graphic = {g.qr_box.left - quiet, g.qr_box.bottom + (g.qr_box.height - g.qr_size) / 2,
                    g.qr_size, g.qr_size};

    pdf::Box info = pdf::layout_block(options, "qr_info", INFO_DEFAULT);
    if (info.x < 126 || info.width > 90) {
        info = INFO_DEFAULT;
    } else {
        info.x = std::max(info.x, 126.0);
        info.width = std::min(info.width, 72.0);
    }
    g.info_box = clamp_block(info);
    // Below the payment part's creditor box, so the two texts never run into
    // each other.
    if (g.info_box.bottom + g.info_box.height > INFO_TOP_LIMIT) {
        g.info_box.bottom = std::min(g.info_box.bottom, INFO_TOP_LIMIT - 18);
        g.info_box.height = INFO_TOP_LIMIT - g.info_box.bottom;
    }
    g.payment_creditor = PAYMENT_CREDITOR;
    return g;
}

std::string party_lines(std::string_view name, std::string_view address,
                        std::string_view postal_city, std::string_view country) {
    std::string out;
    for (const std::string& line :
         {std::string(name), collapse(address), collapse(postal_city), std::string(country)}) {
        if (line.empty()) continue;
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

void draw_swiss_qr_bill(cairo_t* cr, const Json& options, const core::Invoice& invoice,
                        const pdf::Styles& styles) {
    const double payable = sales::payable_total_for_net(invoice.total, invoice.details, options);
    auto first_set = [&](std::initializer_list<const char*> keys, const char* fallback) {
        for (const char* key : keys) {
            std::string value = pdf::option_text(options, key);
            if (!value.empty()) return value;
        }
        return std::string(fallback);
    };
    const std::string creditor_name = first_set({"bank_creditor_name", "provider_name"}, "Zelmo");
    const std::string creditor =
        party_lines(creditor_name, first_set({"bank_creditor_address", "provider_address"}, ""),
                    bank_creditor_postal_city(options), first_set({"bank_creditor_country"}, "CH"));
    const std::string customer_address =
        invoice.details.is_object() && invoice.details.contains("customer_address")
            ? core::value_text(invoice.details["customer_address"])
            : std::string();
    const std::string debtor = party_lines(invoice.customer, customer_address, "", "CH");
    const std::string amount = amount_text(payable);

    pdf::ParagraphStyle title = styles.body, small = styles.body, label = styles.body,
                        amount_style = styles.body;
    title.name = "QrBillTitle", title.bold = true, title.size = 10, title.leading = 12;
    small.name = "QrBillSmall", small.size = 7, small.leading = 8;
    label.name = "QrBillLabel", label.bold = true, label.size = 7, label.leading = 8;
    amount_style.name = "QrBillAmount", amount_style.bold = true, amount_style.size = 7,
    amount_style.leading = 9;
    for (auto* s : {&title, &small, &label, &amount_style}) s->space_after = 0;

    cairo_save(cr);
    struct Restore {
        cairo_t* cr;
        ~Restore() { cairo_restore(cr); }
    } restore{cr};

    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 0.45);
    const double y105 = A4_HEIGHT - 105 * MM;
    cairo_move_to(cr, 0, y105);
    cairo_line_to(cr, 210 * MM, y105);
    cairo_stroke(cr);
    cairo_move_to(cr, 62 * MM, y105);
    cairo_line_to(cr, 62 * MM, A4_HEIGHT);
    cairo_stroke(cr);

    draw_fit(cr, "Empfangsschein", title, {5, 87, 52, 10});
    draw_fit(cr, "Konto / Zahlbar an\n" + creditor, small, {5, 63, 52, 23});
    draw_fit(cr, "Zahlbar durch\n" + debtor, small, {5, 35, 52, 24});
    draw_fit(cr, "Währung\n" + invoice.currency, label, {5, 18, 18, 12});
    draw_fit(cr, "Betrag\n" + amount, amount_style, {28, 18, 30, 12});
    draw_fit(cr, "Annahmestelle", small, {32, 5, 25, 8});
    draw_fit(cr, "Zahlteil", title, {67, 87, 45, 10});
    draw_fit(cr, "Währung\n" + invoice.currency, label, {67, 15, 18, 12});
    draw_fit(cr, "Betrag\n" + amount, amount_style, {90, 15, 32, 12});

    std::string payload;
    std::string hint;
    try {
        payload = qr_payload(invoice, options);
    } catch (const QrBillError& error) {
        hint = error.what();
    }
    const SwissQrCode* code = nullptr;
    std::unique_ptr<SwissQrCode> made;
    BillGeometry g = bill_geometry(options, 0);
    if (hint.empty()) {
        made = std::make_unique<SwissQrCode>(payload, g.qr_size);
        code = made.get();
        g = bill_geometry(options, code->modules());
    }
    draw_fit(cr, "Konto / Zahlbar an\n" + creditor, small, g.payment_creditor);
    if (code == nullptr) {
        draw_fit(cr, hint, styles.italic, g.info_box);
        return;
    }
    code->draw(cr, g.qr_graphic.left, g.qr_graphic.bottom);
    const ReferenceFields reference = reference_fields(invoice, options);
    draw_fit(cr,
             "Zahlungsempfänger:\n" + creditor_name + "\nIBAN: " +
                 pdf::option_text(options, "bank_iban") + "\nReferenzart: " + reference.type +
                 "\nBetrag: " + pdf::money(payable, invoice.currency) +
                 "\nRechnung: " + invoice.number,
             small, g.info_box);
}

std::unique_ptr<pdf::Flowable> bill_flowable(const Json& options, const core::Invoice& invoice,
                                             const pdf::Styles& styles) {
    return std::make_unique<BillFlowable>(options, invoice, styles);
}

}  // namespace zelmo::rendering::qr_bill
