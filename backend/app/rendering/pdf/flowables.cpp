/*
 * Measures, splits and draws the pieces of a PDF page with Pango and cairo: paragraphs, kept
 * groups and raster images. Layout code asks a piece for its height with wrap, draws it, or calls
 * split to get one part for this page and a rest for the next. A paragraph lays out its whole text
 * and shows a window of its lines, so both halves of a split hold the same text with different
 * windows. A group that splits moves its parts into two new groups and is left empty, so only the
 * halves may be used afterwards.
 */
#include "app/rendering/pdf/flowables.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cstdint>

#include "app/rendering/pdf/pango_text.h"

namespace zelmo::rendering::pdf {

using detail::font_description;
using detail::layout_lines;
using detail::pango_alignment;

std::optional<Color> parse_hex_color(std::string_view text) {
    if (text.size() != 7 || text[0] != '#') return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    int v[6];
    for (int i = 0; i < 6; ++i) {
        v[i] = digit(text[i + 1]);
        if (v[i] < 0) return std::nullopt;
    }
    // Each pair of digits is one byte scaled to 0..1: "#ff8000" gives 255/255 = 1, 128/255 = 0.502
    // and 0.
    return Color{(v[0] * 16 + v[1]) / 255.0, (v[2] * 16 + v[3]) / 255.0,
                 (v[4] * 16 + v[5]) / 255.0};
}

PangoLayout* RenderContext::new_layout(const FontSet& fonts) const {
    return pango_layout_new(fonts.context());
}

// ---- paragraph

Paragraph::Paragraph(std::string_view markup, const ParagraphStyle& style)
    : text_(parse_paragraph_markup(markup)), style_(style) {}

Paragraph::Paragraph(StyledText text, const ParagraphStyle& style)
    : text_(std::move(text)), style_(style) {}

void LayoutRelease::operator()(PangoLayout* layout) const {
    if (layout != nullptr) g_object_unref(layout);
}

// Copies the text, the style and the line window but not the Pango layout, which the copy builds
// again when it is first measured or drawn.
std::unique_ptr<Paragraph> Paragraph::clone() const {
    auto copy = std::make_unique<Paragraph>(text_, style_);
    copy->first_line_ = first_line_;
    copy->line_count_ = line_count_;
    return copy;
}

// Builds the Pango layout once and only breaks the lines again when the width changes. The line
// window is not adjusted, so a split half must be laid out at the width it was split at: at
// another width the same line numbers cover other words.
void Paragraph::layout(RenderContext& ctx, double width) {
    if (layout_ != nullptr && layout_width_ == width) return;
    if (layout_ == nullptr) {
        layout_.reset(ctx.new_layout(*style_.fonts));
        PangoLayout* layout = layout_.get();
        PangoFontDescription* d = font_description(*style_.fonts, style_.bold, style_.size);
        pango_layout_set_font_description(layout, d);
        pango_font_description_free(d);
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
        // The document reads left to right; a right-to-left run inside it is still
        // shaped and ordered right to left by Pango's bidi step.
        pango_layout_set_auto_dir(layout, FALSE);
        pango_layout_set_alignment(layout, pango_alignment(style_.align));
        pango_layout_set_text(layout, text_.text.data(), static_cast<int>(text_.text.size()));
        PangoAttrList* attrs = pango_attr_list_new();
        for (const auto& span : text_.spans) {
            PangoAttribute* attr = nullptr;
            switch (span.kind) {
                case StyledText::Span::bold:
                    attr = pango_attr_weight_new(PANGO_WEIGHT_BOLD);
                    break;
                case StyledText::Span::italic:
                    attr = pango_attr_style_new(PANGO_STYLE_ITALIC);
                    break;
                case StyledText::Span::font_size:
                    // An absolute size is in Pango units and is not scaled by the context's
                    // resolution: 11 becomes 11 * 1024 = 11264.
                    attr = pango_attr_size_new_absolute(static_cast<int>(span.size * PANGO_SCALE));
                    break;
            }
            // Span bounds are byte offsets into the text, the end exclusive, as Pango counts them.
            attr->start_index = static_cast<guint>(span.start);
            attr->end_index = static_cast<guint>(span.end);
            // The list takes ownership of the attribute, so it is not freed here.
            pango_attr_list_insert(attrs, attr);
        }
        pango_layout_set_attributes(layout, attrs);
        pango_attr_list_unref(attrs);
    }
    // Pango reads a negative width as "do not wrap", which deep indents in a narrow frame could
    // produce; the lower bound of one point keeps wrapping on.
    pango_layout_set_width(layout_.get(), static_cast<int>(std::max(1.0, width) * PANGO_SCALE));
    layout_width_ = width;
    lines_.clear();
    auto lines = layout_lines(layout_.get(), style_.leading);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        lines_.push_back({static_cast<int>(i), lines[i].height, lines[i].baseline, lines[i].x});
    }
}

// Sums the window's lines and adds the space after. The second bound in the loop stops a window
// that reaches past the lines the current width gives.
double Paragraph::wrap(RenderContext& ctx, double width) {
    layout(ctx, width);
    const int end = end_line();
    double h = 0;
    for (int i = first_line_; i < end && i < static_cast<int>(lines_.size()); ++i) {
        h += lines_[i].height;
    }
    return h + style_.space_after;
}

void Paragraph::draw(RenderContext& ctx, double x, double y, double width) {
    layout(ctx, width);
    cairo_t* cr = ctx.cr();
    cairo_set_source_rgb(cr, style_.color.r, style_.color.g, style_.color.b);
    const int end = end_line();
    double top = y;
    for (int i = first_line_; i < end && i < static_cast<int>(lines_.size()); ++i) {
        // Pango draws a line from its baseline, not its top: with the top at 100, a baseline of 11
        // and a height of 15, the text sits at 111 and the next line starts at 115.
        cairo_move_to(cr, x + lines_[i].x, top + lines_[i].baseline);
        pango_cairo_show_layout_line(cr, pango_layout_get_line_readonly(layout_.get(), i));
        top += lines_[i].height;
    }
}

int Paragraph::end_line() const {
    return line_count_ < 0 ? static_cast<int>(lines_.size()) : first_line_ + line_count_;
}

// Needs a layout already made for the width in use. The small tolerance lets three lines of 15 fit
// into 45 despite rounding in the sums; the space after is not counted.
int Paragraph::lines_fitting(double height) const {
    int fit = 0;
    double h = 0;
    for (int i = first_line_; i < end_line(); ++i) {
        if (h + lines_[i].height > height + 1e-6) break;
        h += lines_[i].height;
        ++fit;
    }
    return fit;
}

std::optional<std::pair<std::unique_ptr<Flowable>, std::unique_ptr<Flowable>>> Paragraph::split(
    RenderContext& ctx, double width, double height) {
    layout(ctx, width);
    const int end = end_line();
    const int fit = lines_fitting(height);
    // Gives nothing both when no line fits and when all lines fit, so a result has at least one
    // line on either side.
    if (fit == 0 || first_line_ + fit >= end) return std::nullopt;
    auto first = clone();
    first->line_count_ = fit;
    first->style_.space_after = 0;
    auto rest = clone();
    rest->first_line_ = first_line_ + fit;
    rest->line_count_ = end - rest->first_line_;
    return std::make_pair(std::unique_ptr<Flowable>(std::move(first)),
                          std::unique_ptr<Flowable>(std::move(rest)));
}

// Unlike split, this shortens the paragraph itself and hands on text instead of line numbers,
// which is why the rest may take another width. When no line fits, this paragraph keeps zero lines
// and the rest begins with its first one.
std::unique_ptr<Paragraph> Paragraph::cut_after(RenderContext& ctx, double width, double height) {
    layout(ctx, width);
    const int end = end_line();
    const int fit = lines_fitting(height);
    if (first_line_ + fit >= end) return nullptr;
    const auto start = static_cast<std::size_t>(
        pango_layout_get_line_readonly(layout_.get(), first_line_ + fit)->start_index);
    StyledText rest;
    rest.text = text_.text.substr(start);
    for (StyledText::Span span : text_.spans) {
        if (span.end <= start) continue;
        // Spans move to the new start of the text: with a cut at byte 20, a span 15..30 becomes
        // 0..10, 25..30 becomes 5..10, and 5..20 was dropped above.
        span.start = span.start > start ? span.start - start : 0;
        span.end -= start;
        rest.spans.push_back(span);
    }
    line_count_ = fit;
    return std::make_unique<Paragraph>(std::move(rest), style_);
}

std::vector<double> Paragraph::line_heights(RenderContext& ctx, double width) {
    layout(ctx, width);
    std::vector<double> heights;
    for (int i = first_line_; i < end_line() && i < static_cast<int>(lines_.size()); ++i) {
        heights.push_back(lines_[i].height);
    }
    return heights;
}

double paragraph_height(cairo_t* cr, Paragraph& paragraph, double width) {
    RenderContext ctx(cr);
    return paragraph.wrap(ctx, width);
}

// The returned height includes the space after, so adding it to y gives the top of what follows.
double draw_paragraph(cairo_t* cr, Paragraph& paragraph, double x, double y, double width) {
    RenderContext ctx(cr);
    const double h = paragraph.wrap(ctx, width);
    paragraph.draw(ctx, x, y, width);
    return h;
}

// ---- kept groups

double KeepTogether::wrap(RenderContext& ctx, double width) {
    // The indent is local to the group and ends with it. At width 400, a part after an Indent of
    // 20 wraps at 380, and an Indent of -20 restores the full width.
    double h = 0, indent = 0;
    for (auto& part : parts_) {
        indent += part->indent_change();
        if (part->indent_change() == 0) h += part->wrap(ctx, width - indent);
    }
    return h;
}

void KeepTogether::draw(RenderContext& ctx, double x, double y, double width) {
    double indent = 0;
    for (auto& part : parts_) {
        if (part->indent_change() != 0) {
            indent += part->indent_change();
            continue;
        }
        const double h = part->wrap(ctx, width - indent);
        part->draw(ctx, x + indent, y, width - indent);
        y += h;
    }
}

// Returning nothing tells the caller to move the group whole. A group 300 tall on a 700 page stays
// together even if only 200 are left, while one of 800 is split. A frame height of 0 means the
// page is unknown, and the group splits as well.
std::optional<std::pair<std::unique_ptr<Flowable>, std::unique_ptr<Flowable>>> KeepTogether::split(
    RenderContext& ctx, double width, double height) {
    // A group that an empty page holds moves there whole, unless it flows.
    if (!flows_ && ctx.frame_height() > 0 && wrap(ctx, width) <= ctx.frame_height() + 1e-6)
        return std::nullopt;
    return split_parts(ctx, width, height);
}

// Finds how many parts stay, decides whether one part is cut, and only then moves the parts. The
// returns without a result come before any part is moved or cut, so the group can still be wrapped
// and drawn whole.
std::optional<std::pair<std::unique_ptr<Flowable>, std::unique_ptr<Flowable>>>
KeepTogether::split_parts(RenderContext& ctx, double width, double height) {
    constexpr double EPS = 1e-6;
    const std::size_t n = parts_.size();
    if (n == 0) return std::nullopt;
    std::vector<double> heights(n, 0), indents(n, 0);
    double indent = 0;
    for (std::size_t i = 0; i < n; ++i) {
        indent += parts_[i]->indent_change();
        indents[i] = indent;  // what part i is drawn with
        if (parts_[i]->indent_change() == 0) heights[i] = parts_[i]->wrap(ctx, width - indent);
    }
    auto is_content = [&](std::size_t i) {
        return parts_[i]->indent_change() == 0 && !parts_[i]->is_space();
    };
    // Calls a nested group's split_parts directly, because its split would refuse whenever that
    // group fits an empty page.
    auto split_part = [&](std::size_t i, double h)
        -> std::optional<std::pair<std::unique_ptr<Flowable>, std::unique_ptr<Flowable>>> {
        if (auto* group = dynamic_cast<KeepTogether*>(parts_[i].get())) {
            return group->split_parts(ctx, width - indents[i], h);
        }
        return parts_[i]->split(ctx, width - indents[i], h);
    };
    // Counts the leading parts that fit completely: heights 100, 200 and 300 in 350 give two whole
    // parts and 50 left for the third.
    std::size_t whole = 0;
    double used = 0;
    while (whole < n && used + heights[whole] <= height + EPS) used += heights[whole++];
    // One past the last part that shows something; spaces and indents at the end do not count as a
    // rest.
    std::size_t last = n;
    while (last > 0 && !is_content(last - 1)) --last;
    if (whole >= last) return std::nullopt;  // nothing but space would go on
    std::optional<std::pair<std::unique_ptr<Flowable>, std::unique_ptr<Flowable>>> cut;
    if (parts_[whole]->indent_change() == 0) {
        cut = parts_[whole]->split(ctx, width - indents[whole], height - used);
    }
    // Only the last part would go on: the part before it goes along, whole when the
    // two fit an empty page, else its end.
    bool trailing_alone = !cut;
    for (std::size_t i = whole; trailing_alone && i + 1 < last; ++i) {
        if (is_content(i)) trailing_alone = false;
    }
    if (trailing_alone) {
        // Steps back over spaces and indents to the nearest content before the break. If there is
        // none, nothing can go along with the last part.
        std::size_t j = whole;
        while (j > 0 && !is_content(j - 1)) --j;
        if (j == 0) return std::nullopt;
        --j;
        double rest_height = 0;
        for (std::size_t i = j; i < n; ++i) rest_height += heights[i];
        const std::size_t fitted = whole;
        whole = j;
        // Part j may move whole only when something stays before it; with j at 0 this page would
        // get nothing of the group.
        const bool rest_fits =
            j != 0 && ctx.frame_height() > 0 && rest_height <= ctx.frame_height() + EPS;
        // Asking for slightly less than the part's own height forces it to give up its end: six
        // lines of 15 without space after are 90 tall, so at 89 five stay and one goes on.
        if (!rest_fits) cut = split_part(j, std::max(0.0, heights[j] - 1.0));
        // A flowing group keeps its first part here when that part has no end to give.
        if (flows_ && whole == 0 && !cut) whole = fitted;
        // The part before has no end to give and the two are taller than a page: the
        // last part begins here after all and goes on over the page, so that nothing
        // is drawn past the page's foot.
        if (!cut && !rest_fits && whole != fitted && ctx.frame_height() > 0 &&
            rest_height > ctx.frame_height() + EPS) {
            // Goes back to the first break found and cuts the last part in the height that the
            // parts before it leave over.
            whole = fitted;
            double before = 0;
            for (std::size_t i = 0; i < fitted; ++i) before += heights[i];
            if (parts_[fitted]->indent_change() == 0) cut = split_part(fitted, height - before);
        }
    }
    if (whole == 0 && !cut) return std::nullopt;
    Story first, rest;
    for (std::size_t i = 0; i < whole; ++i) first.push_back(std::move(parts_[i]));
    // The rest goes on with the indent that held where it begins.
    const double carried = whole > 0 ? indents[whole - 1] : 0;
    if (carried != 0) rest.push_back(std::make_unique<Indent>(carried));
    std::size_t from = whole;
    // The two halves replace the part that was cut, so copying resumes one part later.
    if (cut) {
        first.push_back(std::move(cut->first));
        rest.push_back(std::move(cut->second));
        ++from;
    }
    for (std::size_t i = from; i < n; ++i) rest.push_back(std::move(parts_[i]));
    // What is left are moved-from null pointers and perhaps the cut part, which wrap and draw must
    // not meet.
    parts_.clear();
    return std::make_pair(
        std::unique_ptr<Flowable>(std::make_unique<KeepTogether>(std::move(first), flows_)),
        std::unique_ptr<Flowable>(std::make_unique<KeepTogether>(std::move(rest), flows_)));
}

// ---- images

namespace {

// Cairo identifies user data by the address of its key, so the contents do not matter.
const cairo_user_data_key_t IMAGE_KEEP_ALIVE{};

}  // namespace

void draw_image(cairo_t* cr, const std::shared_ptr<const RasterImage>& image, double x, double y,
                double w, double h) {
    // Also keeps the scale below from dividing by zero.
    if (!image || image->width <= 0 || image->height <= 0 || w <= 0 || h <= 0) return;
    cairo_surface_t* surface = cairo_image_surface_create_for_data(
        const_cast<unsigned char*>(image->pixels.data()), CAIRO_FORMAT_ARGB32, image->width,
        image->height, image->stride);
    // The PDF surface reads the pixels when it finishes; the surface keeps the image alive.
    cairo_surface_set_user_data(
        surface, &IMAGE_KEEP_ALIVE, new std::shared_ptr<const RasterImage>(image),
        [](void* p) { delete static_cast<std::shared_ptr<const RasterImage>*>(p); });
    // One embedded copy for every page that draws the same image.
    const std::string id =
        "zelmo-image-" + std::to_string(reinterpret_cast<std::uintptr_t>(image.get()));
    // Cairo keeps the pointer without copying the bytes, so the id needs a heap copy that the
    // callback deletes.
    auto* id_copy = new std::string(id);
    cairo_surface_set_mime_data(
        surface, CAIRO_MIME_TYPE_UNIQUE_ID, reinterpret_cast<const unsigned char*>(id_copy->data()),
        id_copy->size(), [](void* p) { delete static_cast<std::string*>(p); }, id_copy);
    if (!image->jpeg.empty()) {
        // No destroy callback is needed: the bytes belong to the image, which the surface's user
        // data holds.
        cairo_surface_set_mime_data(surface, CAIRO_MIME_TYPE_JPEG,
                                    reinterpret_cast<const unsigned char*>(image->jpeg.data()),
                                    image->jpeg.size(), nullptr, nullptr);
    }
    cairo_save(cr);
    cairo_translate(cr, x, y);
    // The translation comes first so that x and y stay in page points. An image 200 pixels wide in
    // a box of 100 is scaled by 0.5; the axes scale separately, so a box of other proportions
    // stretches it.
    cairo_scale(cr, w / image->width, h / image->height);
    cairo_set_source_surface(cr, surface, 0, 0);
    // The filter belongs to the current source pattern, so it must be set after the source.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(surface);
}

// Uses the size given at construction and ignores the frame's width.
void ImageFlowable::draw(RenderContext& ctx, double x, double y, double) {
    draw_image(ctx.cr(), image_, x, y, width_, height_);
}

}  // namespace zelmo::rendering::pdf
