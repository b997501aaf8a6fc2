#pragma once

#include <functional>
#include <string>

#include "app/rendering/pdf/flowables.h"

namespace zelmo::rendering::pdf {

// The page callback gets the drawing surface and the page number, counted from 1.
using PageCallback = std::function<void(cairo_t*, int page)>;

struct PageFrame {
    double left_margin, right_margin, top_margin, bottom_margin;  // points
    // The top of the frame on every page after the first (below a logo); the top
    // margin when not above it.
    double later_top_margin = 0;
};

// A4 portrait document with one frame filling the page inside the margins; the
// first-page callback runs on page 1, the later one on every further page, each
// before the page's content. Returns the PDF bytes; layout failures propagate.
std::string build_document(const PageFrame& frame, Story story, const PageCallback& on_first_page,
                           const PageCallback& on_later_pages, int* page_count = nullptr);

}  // namespace zelmo::rendering::pdf
