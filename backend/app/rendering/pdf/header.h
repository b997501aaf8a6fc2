#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/rendering/pdf/frame.h"

// The positioned header blocks of page 1 and the logo of every page.
namespace zelmo::rendering::pdf {

struct HeaderMap {
    std::string title;
    std::vector<std::string> meta_lines;
    std::vector<std::string> provider_lines;
    std::vector<std::string> customer_lines;
    std::string subject;
};

inline const Box TITLE_BOX{18, 18, 174, 13};
inline const Box META_BOX{18, 32, 174, 15};
inline const Box PROVIDER_BOX{18, 48, 60, 30};
inline const Box CUSTOMER_BOX{132, 48, 60, 30};
inline const Box SUBJECT_BOX{18, 79, 174, 20};

// Draws the paragraph in the box (clamped); a paragraph taller than the box keeps
// its bottom on the box's bottom and reaches above it.
void draw_text_block(cairo_t* cr, std::string_view markup, const ParagraphStyle& style,
                     const Box& box);

// Where the logo stands on the page, in millimetres; nothing without a logo.
struct LogoPlacement {
    double x, y, width, height;
    long target_pixels;
};
std::optional<LogoPlacement> logo_placement(const PdfSettings* settings, const Json& options,
                                            double right_margin_mm);
void draw_logo(cairo_t* cr, double right_margin_mm, const PdfSettings* settings,
               const Json& options);

// The page callback: the logo on every page it runs for, the header blocks on page 1.
PageCallback document_callback(const PdfSettings* settings, const Json& options, HeaderMap header,
                               const Styles& styles);

}  // namespace zelmo::rendering::pdf
