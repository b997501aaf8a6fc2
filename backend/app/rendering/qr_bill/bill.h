#pragma once

#include <memory>
#include <string>

#include "app/core/records/documents.h"
#include "app/rendering/pdf/frame.h"

// The receipt and payment part on the bottom 105 mm of an invoice's last page.
// Millimetres from the page's bottom-left corner.
namespace zelmo::rendering::qr_bill {

using Json = pdf::Json;

struct MmBox {
    double left = 0, bottom = 0, width = 0, height = 0;
};

struct BillGeometry {
    MmBox qr_box;            // where the layout puts the code
    double qr_size = 46;     // the whole graphic, quiet zone included
    MmBox qr_graphic;        // the graphic as drawn (modules and quiet zone)
    MmBox info_box;          // the information text or the hint
    MmBox payment_creditor;  // "Konto / Zahlbar an" of the payment part
};
// Where the boxes stand for these options; the payment part's texts never
// cover the code, whatever layout is stored.
BillGeometry bill_geometry(const Json& options, int qr_modules);

// "Zahlbar an" and the creditor's lines, one text.
std::string party_lines(std::string_view name, std::string_view address,
                        std::string_view postal_city, std::string_view country = "CH");

void draw_swiss_qr_bill(cairo_t* cr, const Json& options, const core::Invoice& invoice,
                        const pdf::Styles& styles);

// A flowable that draws the bill on the page where it lands; it takes no room.
std::unique_ptr<pdf::Flowable> bill_flowable(const Json& options, const core::Invoice& invoice,
                                             const pdf::Styles& styles);

}  // namespace zelmo::rendering::qr_bill
