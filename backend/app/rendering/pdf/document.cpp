#include "app/rendering/pdf/document.h"

#include <cairo-pdf.h>
#include <cairo.h>

#include <algorithm>
#include <deque>
#include <stdexcept>

namespace zelmo::rendering::pdf {

namespace {

cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::string build_document(const PageFrame& frame, Story story, const PageCallback& on_first_page,
                           const PageCallback& on_later_pages, int* page_count) {
    std::string out;
    cairo_surface_t* surface =
        cairo_pdf_surface_create_for_stream(append_bytes, &out, A4_WIDTH, A4_HEIGHT);
    cairo_t* cr = cairo_create(surface);
    struct Release {
        cairo_t* cr;
        cairo_surface_t* surface;
        ~Release() {
            cairo_destroy(cr);
            cairo_surface_destroy(surface);
        }
    } release{cr, surface};

    const double frame_x = frame.left_margin;
    double frame_y = frame.top_margin;
    const double frame_w = A4_WIDTH - frame.left_margin - frame.right_margin;
    double frame_h = A4_HEIGHT - frame.top_margin - frame.bottom_margin;
    const double later_y = std::max(frame.top_margin, frame.later_top_margin);
    // A flowable taller than this moves to no page where it would fit.
    RenderContext ctx(cr, A4_HEIGHT - later_y - frame.bottom_margin);
    int page = 1;
    double cursor = 0;
    double indent = 0;
    auto run_callback = [&](const PageCallback& callback) {
        if (!callback) return;
        cairo_save(cr);
        callback(cr, page);
        cairo_restore(cr);
    };
    auto new_page = [&] {
        cairo_show_page(cr);
        ++page;
        cursor = 0;
        frame_y = later_y;
        frame_h = A4_HEIGHT - later_y - frame.bottom_margin;
        run_callback(on_later_pages);
    };
    run_callback(on_first_page);

    std::deque<std::unique_ptr<Flowable>> pending;
    for (auto& f : story) pending.push_back(std::move(f));
    while (!pending.empty()) {
        Flowable& f = *pending.front();
        if (f.is_page_break()) {
            pending.pop_front();
            new_page();
            continue;
        }
        if (f.indent_change() != 0) {
            indent += f.indent_change();
            pending.pop_front();
            continue;
        }
        const double width = frame_w - indent;
        const double h = f.wrap(ctx, width);
        if (cursor + h <= frame_h + 1e-6) {
            f.draw(ctx, frame_x + indent, frame_y + cursor, width);
            cursor += h;
            pending.pop_front();
            continue;
        }
        if (f.is_space()) {
            // Space that does not fit ends the page.
            pending.pop_front();
            new_page();
            continue;
        }
        auto parts = f.split(ctx, width, frame_h - cursor);
        if (parts) {
            parts->first->draw(ctx, frame_x + indent, frame_y + cursor, width);
            pending.pop_front();
            pending.push_front(std::move(parts->second));
            new_page();
            continue;
        }
        if (cursor > 0) {
            new_page();
            continue;
        }
        // Taller than an empty frame and not splittable: drawn as it is.
        f.draw(ctx, frame_x + indent, frame_y + cursor, width);
        pending.pop_front();
        if (!pending.empty()) new_page();
    }
    cairo_show_page(cr);
    cairo_surface_finish(surface);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        throw std::runtime_error(std::string("PDF konnte nicht erstellt werden: ") +
                                 cairo_status_to_string(cairo_surface_status(surface)));
    }
    if (page_count != nullptr) *page_count = page;
    return out;
}

}  // namespace zelmo::rendering::pdf
