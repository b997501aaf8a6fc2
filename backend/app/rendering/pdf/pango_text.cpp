/*
 * Translates font, alignment and line measures between the PDF layer and Pango, which counts
 * lengths in integers of 1/PANGO_SCALE.
 */
#include "app/rendering/pdf/pango_text.h"

#include <algorithm>

namespace zelmo::rendering::pdf::detail {

// The caller owns the result and must release it with pango_font_description_free. Bold falls back
// to normal weight when the font set has no bold face.
PangoFontDescription* font_description(const FontSet& fonts, bool bold, double size) {
    PangoFontDescription* d = pango_font_description_new();
    pango_font_description_set_family(d, fonts.family().c_str());
    pango_font_description_set_weight(
        d, bold && fonts.has_bold() ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_absolute_size(d, size * PANGO_SCALE);
    return d;
}

PangoAlignment pango_alignment(Align align) {
    switch (align) {
        case Align::center:
            return PANGO_ALIGN_CENTER;
        case Align::right:
            return PANGO_ALIGN_RIGHT;
        default:
            return PANGO_ALIGN_LEFT;
    }
}

std::vector<LayoutLine> layout_lines(PangoLayout* layout, double min_height) {
    std::vector<LayoutLine> lines;
    PangoLayoutIter* it = pango_layout_get_iter(layout);
    // Pango gives even an empty text one line, so the body runs before the first advance.
    do {
        PangoRectangle logical;
        pango_layout_iter_get_line_extents(it, nullptr, &logical);
        const int baseline = pango_layout_iter_get_baseline(it);
        const double h = static_cast<double>(logical.height) / PANGO_SCALE;
        // Pango measures the baseline from the layout's top; subtracting logical.y makes it
        // relative to its own line.
        lines.push_back({std::max(min_height, h),
                         static_cast<double>(baseline - logical.y) / PANGO_SCALE,
                         static_cast<double>(logical.x) / PANGO_SCALE});
    } while (pango_layout_iter_next_line(it));
    pango_layout_iter_free(it);
    return lines;
}

}  // namespace zelmo::rendering::pdf::detail
