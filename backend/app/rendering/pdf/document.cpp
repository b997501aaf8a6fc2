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

struct Slot {
    double top, height;  // points
};

// The frames of a page below `top`: the room between the bands, in page order; the
// whole frame when the bands leave none.
std::vector<Slot> page_slots(double top, double bottom, std::vector<Band> bands) {
    std::sort(bands.begin(), bands.end(),
              [](const Band& a, const Band& b) { return a.top < b.top; });
    std::vector<Slot> slots;
    double y = top;
    for (const Band& band : bands) {
        if (band.top > y) slots.push_back({y, std::min(band.top, bottom) - y});
        y = std::max(y, band.bottom);
        if (y >= bottom) break;
    }
    if (y < bottom) slots.push_back({y, bottom - y});
    std::erase_if(slots, [](const Slot& s) { return s.height <= 0; });
    if (slots.empty()) slots.push_back({top, bottom - top});
    return slots;
}

double tallest(const std::vector<Slot>& slots) {
    double h = 0;
    for (const Slot& s : slots) h = std::max(h, s.height);
    return h;
}

// The frames a story flows into, page by page: the first page's, then the later pages'
// (which may begin lower); a page's bands part its frame in several.
class PageFlow {
  public:
    PageFlow(cairo_t* cr, const PageFrame& frame, const PageCallback& on_later_pages)
        : cr_(cr),
          frame_(frame),
          on_later_pages_(on_later_pages),
          first_slots_(page_slots(frame.top_margin, A4_HEIGHT - frame.bottom_margin,
                                  frame.first_page_bands)),
          later_slots_(page_slots(std::max(frame.top_margin, frame.later_top_margin),
                                  A4_HEIGHT - frame.bottom_margin, frame.later_page_bands)),
          frame_w_(A4_WIDTH - frame.left_margin - frame.right_margin),
          // A flowable taller than this moves to no page where it would fit.
          ctx_(cr, tallest(later_slots_)) {
        enter(first_slots_.front());
    }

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
    void enter(const Slot& slot) {
        frame_y_ = slot.top;
        frame_h_ = slot.height;
        cursor_ = 0;
    }

    void new_page() {
        cairo_show_page(cr_);
        ++page_;
        slot_ = 0;
        enter(later_slots_.front());
        run(on_later_pages_);
    }

    // The next frame of this page, else the next page.
    void next_frame() {
        const std::vector<Slot>& slots = page_ == 1 ? first_slots_ : later_slots_;
        if (slot_ + 1 < slots.size()) {
            enter(slots[++slot_]);
        } else {
            new_page();
        }
    }

    void draw(Flowable& f, double width) {
        f.draw(ctx_, frame_.left_margin + indent_, frame_y_ + cursor_, width);
    }

    // Places the first pending flowable, or what of it fits, or ends the frame.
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
            // Space that does not fit ends the frame.
            pending.pop_front();
            next_frame();
            return;
        }
        if (auto parts = f.split(ctx_, width, frame_h_ - cursor_)) {
            draw(*parts->first, width);
            pending.pop_front();
            pending.push_front(std::move(parts->second));
            next_frame();
            return;
        }
        if (cursor_ > 0 || frame_h_ < ctx_.frame_height() - 1e-6) {
            next_frame();
            return;
        }
        // Taller than an empty frame and not splittable: drawn as it is.
        draw(f, width);
        pending.pop_front();
        if (!pending.empty()) next_frame();
    }

    cairo_t* cr_;
    const PageFrame& frame_;
    const PageCallback& on_later_pages_;
    std::vector<Slot> first_slots_;
    std::vector<Slot> later_slots_;
    double frame_w_;
    RenderContext ctx_;
    std::size_t slot_ = 0;
    double frame_y_ = 0;
    double frame_h_ = 0;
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
