#include "app/rendering/qr_bill/qr_code.h"

#include <cairo.h>
#include <qrencode.h>

#include <cstdint>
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
    const double cell = size_mm_ * MM / modules_;
    const double x0 = left_mm * MM;
    const double y0 = A4_HEIGHT - (bottom_mm + size_mm_) * MM;
    cairo_save(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    // One image pixel per module, scaled without smoothing: the PDF keeps a small
    // image instead of thousands of rectangles, and viewers draw sharp edges.
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, modules_, modules_);
    if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(image);
        cairo_restore(cr);
        throw std::runtime_error("QR-Code konnte nicht gezeichnet werden.");
    }
    cairo_surface_flush(image);
    unsigned char* pixels = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    for (int row = 0; row < modules_; ++row) {
        auto* line = reinterpret_cast<std::uint32_t*>(pixels + row * stride);
        for (int col = 0; col < modules_; ++col) {
            line[col] =
                dark_[static_cast<std::size_t>(row) * modules_ + col] ? 0x000000u : 0xFFFFFFu;
        }
    }
    cairo_surface_mark_dirty(image);
    cairo_save(cr);
    cairo_translate(cr, x0, y0);
    cairo_scale(cr, cell, cell);
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_rectangle(cr, 0, 0, modules_, modules_);
    cairo_fill(cr);
    cairo_restore(cr);
    cairo_surface_destroy(image);
    // The Swiss cross, 7 mm with its white frame: a black square of 6 mm and
    // the white cross on it, centred on the modules.
    const double cx = (left_mm + size_mm_ / 2) * MM;
    const double cy = A4_HEIGHT - (bottom_mm + size_mm_ / 2) * MM;
    const double frame = 7 * MM, square = 6 * MM, bar = 1.17 * MM, arm = 3.89 * MM;
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, cx - frame / 2, cy - frame / 2, frame, frame);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_rectangle(cr, cx - square / 2, cy - square / 2, square, square);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, cx - bar / 2, cy - arm / 2, bar, arm);
    cairo_rectangle(cr, cx - arm / 2, cy - bar / 2, arm, bar);
    cairo_fill(cr);
    cairo_restore(cr);
}

}  // namespace zelmo::rendering::qr_bill
