#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/rendering/pdf/flowables.h"

namespace zelmo::rendering::pdf {

// The page callback gets the drawing surface and the page number, counted from 1.
using PageCallback = std::function<void(cairo_t*, int page)>;

// A band across the page where the body does not run (a header block inside the
// body's area), in points from the page's top.
struct Band {
    double top, bottom;
};

struct PageFrame {
    double left_margin, right_margin, top_margin, bottom_margin;  // points
    // The top of the frame on every page after the first (below a logo); the top
    // margin when not above it.
    double later_top_margin = 0;
    // The bands of page 1 and of every later page: the body runs above a band and goes
    // on below it, or on the next page when no room is left below it.
    std::vector<Band> first_page_bands{}, later_page_bands{};
};

// A4 portrait document with one frame filling the page inside the margins; the
// first-page callback runs on page 1, the later one on every further page, each
// before the page's content. Returns the PDF bytes; layout failures propagate.
std::string build_document(const PageFrame& frame, Story story, const PageCallback& on_first_page,
                           const PageCallback& on_later_pages, int* page_count = nullptr);

}  // namespace zelmo::rendering::pdf
