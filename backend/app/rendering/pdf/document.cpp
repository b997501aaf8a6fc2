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

using Pending = std::deque<std::unique_ptr<Flowable>>;

// The frame a story flows into, page by page: the first page's, then the later pages'
// (which may begin lower).
class PageFlow {
  public:
    PageFlow(cairo_t* cr, const PageFrame& frame, const PageCallback& on_later_pages)
        : cr_(cr),
          frame_(frame),
          on_later_pages_(on_later_pages),
          later_y_(std::max(frame.top_margin, frame.later_top_margin)),
          frame_y_(frame.top_margin),
          frame_w_(A4_WIDTH - frame.left_margin - frame.right_margin),
          frame_h_(A4_HEIGHT - frame.top_margin - frame.bottom_margin),
          // A flowable taller than this moves to no page where it would fit.
          ctx_(cr, A4_HEIGHT - later_y_ - frame.bottom_margin) {}

    void run(const PageCallback& callback) {
        if (!callback) return;
        cairo_save(cr_);
        callback(cr_, page_);
        cairo_restore(cr_);
    }

    void flow(Story story) {
        Pending pending;
        for (auto& f : story) pending.push_back(std::move(f));
        while (!pending.empty()) place_front(pending);
    }

    int page() const { return page_; }

  private:
    void new_page() {
        cairo_show_page(cr_);
        ++page_;
        cursor_ = 0;
        frame_y_ = later_y_;
        frame_h_ = A4_HEIGHT - later_y_ - frame_.bottom_margin;
        run(on_later_pages_);
    }

    void draw(Flowable& f, double width) {
        f.draw(ctx_, frame_.left_margin + indent_, frame_y_ + cursor_, width);
    }

    // Places the first pending flowable, or what of it fits, or ends the page.
    void place_front(Pending& pending) {
        Flowable& f = *pending.front();
        if (f.is_page_break()) {
            pending.pop_front();
            new_page();
            return;
        }
        if (f.indent_change() != 0) {
            indent_ += f.indent_change();
            pending.pop_front();
            return;
        }
        const double width = frame_w_ - indent_;
        const double h = f.wrap(ctx_, width);
        if (cursor_ + h <= frame_h_ + 1e-6) {
            draw(f, width);
            cursor_ += h;
            pending.pop_front();
            return;
        }
        if (f.is_space()) {
            // Space that does not fit ends the page.
            pending.pop_front();
            new_page();
            return;
        }
        if (auto parts = f.split(ctx_, width, frame_h_ - cursor_)) {
            draw(*parts->first, width);
            pending.pop_front();
            pending.push_front(std::move(parts->second));
            new_page();
            return;
        }
        if (cursor_ > 0) {
            new_page();
            return;
        }
        // Taller than an empty frame and not splittable: drawn as it is.
        draw(f, width);
        pending.pop_front();
        if (!pending.empty()) new_page();
    }

    cairo_t* cr_;
    const PageFrame& frame_;
    const PageCallback& on_later_pages_;
    double later_y_;
    double frame_y_;
    double frame_w_;
    double frame_h_;
    RenderContext ctx_;
    int page_ = 1;
    double cursor_ = 0;
    double indent_ = 0;
};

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

    PageFlow flow(cr, frame, on_later_pages);
    flow.run(on_first_page);
    flow.flow(std::move(story));
    cairo_show_page(cr);
    cairo_surface_finish(surface);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        throw std::runtime_error(std::string("PDF konnte nicht erstellt werden: ") +
                                 cairo_status_to_string(cairo_surface_status(surface)));
    }
    if (page_count != nullptr) *page_count = flow.page();
    return out;
}

}  // namespace zelmo::rendering::pdf
