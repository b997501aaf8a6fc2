#pragma once

#include <pango/pangocairo.h>

#include <vector>

#include "app/rendering/pdf/flowables.h"

// Pango helpers shared by the paragraphs and the table cells.
namespace zelmo::rendering::pdf::detail {

PangoFontDescription* font_description(const FontSet& fonts, bool bold, double size);
PangoAlignment pango_alignment(Align align);

struct LayoutLine {
    double height;
    double baseline;
    double x;
};

// Lines of a layout with at least `min_height` each; the text's top stands on
// the line's top and extra leading goes below it.
std::vector<LayoutLine> layout_lines(PangoLayout* layout, double min_height);

}  // namespace zelmo::rendering::pdf::detail
