#include "app/rendering/qr_bill/qr_code.h"

#include <cairo.h>
#include <qrencode.h>

#include <memory>
#include <stdexcept>

#include "app/rendering/pdf/layout.h"

namespace zelmo::rendering::qr_bill {

using pdf::A4_HEIGHT;
using pdf::MM;

SwissQrCode::SwissQrCode(std::string_view payload, double size_mm) : size_mm_(size_mm) {
    // Encoding the bytes as they are keeps the UTF-8 text byte for byte.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(payload.size()),
                          reinterpret_cast<const unsigned char*>(payload.data()), 0, QR_ECLEVEL_M),
        &QRcode_free);
    if (!code) throw std::runtime_error("QR-Code konnte nicht erzeugt werden.");
    modules_ = code->width;
    dark_.resize(static_cast<std::size_t>(modules_) * modules_);
    for (std::size_t i = 0; i < dark_.size(); ++i) dark_[i] = code->data[i] & 1;
}

void SwissQrCode::draw(cairo_t* cr, double left_mm, double bottom_mm) const {
    const double cell = size_mm_ * MM / (modules_ + 2.0 * BORDER);
    const double x0 = left_mm * MM + BORDER * cell;
    const double y0 = A4_HEIGHT - (bottom_mm + size_mm_) * MM + BORDER * cell;
    cairo_save(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    // Runs of dark modules in a row as one rectangle: fewer path segments, no
    // hairline gaps between neighbours in viewers.
    for (int row = 0; row < modules_; ++row) {
        int col = 0;
        while (col < modules_) {
            if (!dark_[static_cast<std::size_t>(row) * modules_ + col]) {
                ++col;
                continue;
            }
            const int start = col;
            while (col < modules_ && dark_[static_cast<std::size_t>(row) * modules_ + col]) ++col;
            cairo_rectangle(cr, x0 + start * cell, y0 + row * cell, (col - start) * cell, cell);
        }
    }
    cairo_fill(cr);
    // The Swiss cross: a black square of 7 mm with a white cross, centred.
    const double cx = (left_mm + size_mm_ / 2) * MM;
    const double cy = A4_HEIGHT - (bottom_mm + size_mm_ / 2) * MM;
    const double square = 7 * MM, bar = 0.18 * 7 * MM, arm = 0.62 * 7 * MM;
    cairo_rectangle(cr, cx - square / 2, cy - square / 2, square, square);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, cx - bar / 2, cy - arm / 2, bar, arm);
    cairo_rectangle(cr, cx - arm / 2, cy - bar / 2, arm, bar);
    cairo_fill(cr);
    cairo_restore(cr);
}

}  // namespace zelmo::rendering::qr_bill
