/*
 * Turns a list of flowables into the bytes of an A4 PDF, using Cairo for drawing and Pango for
 * text. build_document walks the story once: it measures each element with wrap, draws it if it
 * fits the rest of the page, and otherwise splits it or moves it to the next page. Paragraphs and
 * tables keep their Pango layouts between measuring and drawing, so both steps see the same line
 * breaks. A FontSet supplies the family, font map and context behind every layout and must outlive
 * the paragraphs and tables that point to it. Lengths are in points.
 */
#include "app/rendering/pdf/layout.h"

#include <cairo-pdf.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <stdexcept>

#include "app/core/values/text/utf8.h"

namespace zelmo::rendering::pdf {

// Accepts exactly "#rrggbb" in either letter case; a short form, a missing "#" or a non-hex digit
// gives nullopt. Each pair of digits becomes a channel from 0 to 1: "#ff8000" gives 15*16+15 =
// 255, so r is 1.0, then 128/255, about 0.502, for g, and 0 for b.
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
    return Color{(v[0] * 16 + v[1]) / 255.0, (v[2] * 16 + v[3]) / 255.0,
                 (v[4] * 16 + v[5]) / 255.0};
}

// ---- fonts

void* FontSet::load_config(const std::string& regular, const std::string& bold,
                           const std::string& italic, const std::string& bold_italic) {
    // The configuration starts empty and gets just the files added below, so text is set in these
    // fonts and not in whatever the machine has installed. The caller owns the returned reference
    // and gives it back with release_config.
    FcConfig* config = FcConfigCreate();
    if (config == nullptr) return nullptr;
    // The regular face is required: without it the load fails. It goes in first because
    // from_config takes the family name from the first font of the set.
    if (!FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(regular.c_str()))) {
        FcConfigDestroy(config);
        return nullptr;
    }
    // The other faces are optional. An empty path is skipped and a file that cannot be added is
    // ignored; the set then simply lacks that face.
    for (const std::string* file : {&bold, &italic, &bold_italic}) {
        if (!file->empty()) {
            FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(file->c_str()));
        }
    }
    FcFontSet* fonts = FcConfigGetFonts(config, FcSetApplication);
    if (fonts == nullptr || fonts->nfont == 0) {
        FcConfigDestroy(config);
        return nullptr;
    }
    return config;
}

void FontSet::release_config(void* config) {
    if (config != nullptr) FcConfigDestroy(static_cast<FcConfig*>(config));
}

// from_config takes a reference of its own, so the one held here is released whether or not a set
// came back. Returns null when the regular file does not load.
std::unique_ptr<FontSet> FontSet::from_files(const std::string& regular, const std::string& bold,
                                             const std::string& italic,
                                             const std::string& bold_italic) {
    void* config = load_config(regular, bold, italic, bold_italic);
    if (config == nullptr) return nullptr;
    auto set = from_config(config);
    release_config(config);
    return set;
}

// Several sets can share one configuration: each takes a reference here and drops it in its
// destructor. The caller keeps its own reference and must still release it.
std::unique_ptr<FontSet> FontSet::from_config(void* shared_config) {
    auto* config = static_cast<FcConfig*>(shared_config);
    FcConfigReference(config);
    std::unique_ptr<FontSet> set(new FontSet());
    // Stored before the first early return, so that a set given up halfway still releases its
    // reference through the destructor.
    set->config_ = config;
    FcFontSet* fonts = FcConfigGetFonts(config, FcSetApplication);
    if (fonts == nullptr || fonts->nfont == 0) return nullptr;
    FcChar8* family = nullptr;
    if (FcPatternGetString(fonts->fonts[0], FC_FAMILY, 0, &family) == FcResultMatch) {
        set->family_ = reinterpret_cast<const char*>(family);
    }
    // One face of bold weight or heavier is enough. font_description reads this flag and stays at
    // normal weight when there is none.
    for (int i = 0; i < fonts->nfont; ++i) {
        int weight = 0;
        if (FcPatternGetInteger(fonts->fonts[i], FC_WEIGHT, 0, &weight) == FcResultMatch &&
            weight >= FC_WEIGHT_BOLD) {
            set->has_bold_ = true;
        }
    }
    // The FreeType backend is asked for by name because the cast to PangoFcFontMap below needs a
    // fontconfig-based map, which the platform's default need not be.
    PangoFontMap* map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    if (map == nullptr) return nullptr;
    // Must come before the context and any layout are used, so that fonts are looked up in this
    // configuration and not in the system's default one.
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map), config);
    set->font_map_ = map;
    PangoContext* ctx = pango_font_map_create_context(map);
    // Points are the unit of a PDF page; positions stay fractional (no hinting).
    pango_cairo_context_set_resolution(ctx, 72.0);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(ctx, options);
    cairo_font_options_destroy(options);
    pango_context_set_round_glyph_positions(ctx, FALSE);
    set->context_ = ctx;
    return set;
}

// The context uses the font map and the map uses the configuration, so they are released in that
// order. The null checks cover a set that from_config abandoned before it was complete.
FontSet::~FontSet() {
    if (context_ != nullptr) g_object_unref(context_);
    if (font_map_ != nullptr) g_object_unref(font_map_);
    if (config_ != nullptr) FcConfigDestroy(static_cast<FcConfig*>(config_));
}

// The caller owns the new layout and releases it with g_object_unref. It shares the set's context,
// and with it the 72 dpi resolution and the unhinted metrics.
PangoLayout* RenderContext::new_layout(const FontSet& fonts) const {
    return pango_layout_new(fonts.context());
}

// ---- paragraph markup

namespace {

// substr cuts at the end of the text, so an entity broken off there compares unequal instead of
// reading past it. `at` must not exceed the text's size.
bool starts_with_at(std::string_view text, std::size_t at, std::string_view prefix) {
    return text.substr(at, prefix.size()) == prefix;
}

}  // namespace

// Turns the small markup (b, i, font size, br and six entities) into plain text plus spans given
// as byte offsets into that text. Runs of white space shrink to one blank, and blanks at the start
// or around a line break vanish. Unknown tags are kept as visible text, so no input is rejected.
StyledText parse_paragraph_markup(std::string_view markup) {
    StyledText out;
    // One stack of start offsets per span kind, indexed by the enum value. Separate stacks let
    // tags overlap: in "<b>x<i>y</b>z</i>" each closing tag finds its own opening, giving bold
    // over "xy" and italic over "yz".
    std::vector<std::size_t> open[3];
    bool pending_space = false;
    // Blanks are written late, just before the next piece, which is why trailing ones disappear. A
    // line break counts as a blank already, so nothing is added after it.
    auto emit = [&](std::string_view piece) {
        if (pending_space && !out.text.empty() && out.text.back() != '\n') out.text += ' ';
        pending_space = false;
        out.text += piece;
    };
    // Runs parallel to open[font_size]: both are pushed and popped together, so the back of one
    // belongs to the back of the other.
    std::vector<double> open_sizes;
    std::size_t i = 0;
    while (i < markup.size()) {
        const char c = markup[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            pending_space = true;
            ++i;
            continue;
        }
        if (c == '<') {
            auto close_at = markup.find('>', i);
            if (close_at != std::string_view::npos) {
                std::string_view tag = markup.substr(i + 1, close_at - i - 1);
                auto open_kind = [&](StyledText::Span::Kind kind) {
                    emit("");  // a blank before the tag stays outside the span
                    open[kind].push_back(out.text.size());
                };
                // A closing tag without an opening one is swallowed. A blank still pending here
                // lands after the span: "a <b>b</b> c" gives "a b c" with bold on bytes 2 to 3,
                // end excluded. Spans that cover no text are dropped.
                auto close_kind = [&](StyledText::Span::Kind kind) {
                    if (open[kind].empty()) return;
                    StyledText::Span span{kind, open[kind].back(), out.text.size(), 0};
                    open[kind].pop_back();
                    if (kind == StyledText::Span::font_size) {
                        span.size = open_sizes.back();
                        open_sizes.pop_back();
                    }
                    if (span.end > span.start) out.spans.push_back(span);
                };
                bool known = true;
                if (tag == "b") {
                    open_kind(StyledText::Span::bold);
                } else if (tag == "/b") {
                    close_kind(StyledText::Span::bold);
                } else if (tag == "i") {
                    open_kind(StyledText::Span::italic);
                } else if (tag == "/i") {
                    close_kind(StyledText::Span::italic);
                } else if (tag == "/font") {
                    close_kind(StyledText::Span::font_size);
                } else if (tag == "br/" || tag == "br /" || tag == "br") {
                    // Clearing the pending blank drops white space before the break; emit drops
                    // what follows it.
                    out.text += '\n';
                    pending_space = false;
                } else if (tag.substr(0, 10) == "font size=") {
                    std::string value(tag.substr(10));
                    // Quotes are removed wherever they stand, so size="9" and size=9 read the
                    // same. strtod stops at the first character it cannot use, hence "9pt" counts
                    // as 9. Zero, a negative number or no number at all makes the tag unknown, and
                    // it is shown as text.
                    value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
                    char* end = nullptr;
                    double size = std::strtod(value.c_str(), &end);
                    if (end != value.c_str() && size > 0) {
                        open_kind(StyledText::Span::font_size);
                        open_sizes.push_back(size);
                    } else {
                        known = false;
                    }
                } else {
                    known = false;
                }
                if (known) {
                    i = close_at + 1;
                    continue;
                }
            }
            // Reached for a "<" without a later ">" and for an unknown tag. Just this one
            // character is taken; the loop reads what follows as ordinary text, so "<u>" prints as
            // it was written.
            emit("<");
            ++i;
            continue;
        }
        if (c == '&') {
            static const std::pair<std::string_view, std::string_view> entities[] = {
                {"&amp;", "&"},   {"&lt;", "<"},  {"&gt;", ">"},
                {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", "\u00a0"}};
            bool done = false;
            for (const auto& [entity, value] : entities) {
                // Each entity is decoded once, because i moves past the whole of it: "&amp;lt;"
                // becomes "&lt;" and not "<". A no-break space goes through emit as text, so it is
                // not merged with neighbouring blanks.
                if (starts_with_at(markup, i, entity)) {
                    emit(value);
                    i += entity.size();
                    done = true;
                    break;
                }
            }
            if (done) continue;
            emit("&");
            ++i;
            continue;
        }
        // The character at i is neither a blank, "<" nor "&" here, so j moves at least one byte
        // and the outer loop makes progress. The bytes that end a run are all ASCII, which means a
        // multi-byte UTF-8 character is not cut.
        std::size_t j = i;
        while (j < markup.size() && markup[j] != '<' && markup[j] != '&' && markup[j] != ' ' &&
               markup[j] != '\t' && markup[j] != '\n' && markup[j] != '\r') {
            ++j;
        }
        emit(markup.substr(i, j - i));
        i = j;
    }
    // Unclosed spans run to the end.
    for (int kind = 0; kind < 3; ++kind) {
        while (!open[kind].empty()) {
            StyledText::Span span{static_cast<StyledText::Span::Kind>(kind), open[kind].back(),
                                  out.text.size(), 0};
            open[kind].pop_back();
            if (kind == StyledText::Span::font_size) {
                span.size = open_sizes.back();
                open_sizes.pop_back();
            }
            if (span.end > span.start) out.spans.push_back(span);
        }
    }
    if (!core::is_valid_utf8(out.text)) {
        // Broken bytes would shift the ranges; drop the spans rather than misplace them.
        out.text = core::to_valid_utf8(out.text);
        out.spans.clear();
    }
    return out;
}

// ---- paragraph

namespace {

// The caller frees the description. The size is absolute, in points times PANGO_SCALE, and does
// not depend on a resolution: 10 points become 10 * 1024 units.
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

// The measures of one line in points: baseline counts from the line's own top, x from the layout's
// left edge.
struct LayoutLine {
    double height;
    double baseline;
    double x;
};

// Lines of a layout with at least `min_height` each; the text's top stands on
// the line's top and extra leading goes below it.
std::vector<LayoutLine> layout_lines(PangoLayout* layout, double min_height) {
    std::vector<LayoutLine> lines;
    PangoLayoutIter* it = pango_layout_get_iter(layout);
    do {
        PangoRectangle logical;
        pango_layout_iter_get_line_extents(it, nullptr, &logical);
        const int baseline = pango_layout_iter_get_baseline(it);
        const double h = static_cast<double>(logical.height) / PANGO_SCALE;
        lines.push_back({std::max(min_height, h),
                         static_cast<double>(baseline - logical.y) / PANGO_SCALE,
                         static_cast<double>(logical.x) / PANGO_SCALE});
    } while (pango_layout_iter_next_line(it));
    pango_layout_iter_free(it);
    return lines;
}

}  // namespace

Paragraph::Paragraph(std::string_view markup, const ParagraphStyle& style)
    : text_(parse_paragraph_markup(markup)), style_(style) {}

Paragraph::Paragraph(StyledText text, const ParagraphStyle& style)
    : text_(std::move(text)), style_(style) {}

Paragraph::~Paragraph() {
    if (layout_ != nullptr) g_object_unref(layout_);
}

// Copies the text, style and range of lines but not the Pango layout, which the copy builds on
// first use. The range counts lines broken at a certain width, so a part made by split has to be
// laid out at the width it was split at.
std::unique_ptr<Paragraph> Paragraph::clone() const {
    auto copy = std::make_unique<Paragraph>(text_, style_);
    copy->first_line_ = first_line_;
    copy->line_count_ = line_count_;
    return copy;
}

// Called first by wrap, draw and split. Text, font and spans are set up once; a new width just
// breaks the lines again, and the same width returns at once, so that measuring and then drawing
// costs one layout.
void Paragraph::layout(RenderContext& ctx, double width) {
    if (layout_ != nullptr && layout_width_ == width) return;
    if (layout_ == nullptr) {
        layout_ = ctx.new_layout(*style_.fonts);
        PangoFontDescription* d = font_description(*style_.fonts, style_.bold, style_.size);
        pango_layout_set_font_description(layout_, d);
        pango_font_description_free(d);
        pango_layout_set_wrap(layout_, PANGO_WRAP_WORD_CHAR);
        pango_layout_set_alignment(layout_, pango_alignment(style_.align));
        pango_layout_set_text(layout_, text_.text.data(), static_cast<int>(text_.text.size()));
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
                    attr = pango_attr_size_new_absolute(static_cast<int>(span.size * PANGO_SCALE));
                    break;
            }
            // Pango counts attribute ranges in bytes, as the spans do, so no conversion is needed.
            // The list takes over the attribute when it is inserted.
            attr->start_index = static_cast<guint>(span.start);
            attr->end_index = static_cast<guint>(span.end);
            pango_attr_list_insert(attrs, attr);
        }
        pango_layout_set_attributes(layout_, attrs);
        pango_attr_list_unref(attrs);
    }
    // At least one point, because Pango reads a width of -1 as "do not wrap", and a column
    // narrower than its padding would give a negative value.
    pango_layout_set_width(layout_, static_cast<int>(std::max(1.0, width) * PANGO_SCALE));
    layout_width_ = width;
    lines_.clear();
    auto lines = layout_lines(layout_, style_.leading);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        lines_.push_back({static_cast<int>(i), lines[i].height, lines[i].baseline});
    }
}

// Height of the lines this part covers plus the space after them. A negative line_count_ means "up
// to the last line"; otherwise the range runs from first_line_ for that many lines.
double Paragraph::wrap(RenderContext& ctx, double width) {
    layout(ctx, width);
    const int end = line_count_ < 0 ? static_cast<int>(lines_.size()) : first_line_ + line_count_;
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
    const int end = line_count_ < 0 ? static_cast<int>(lines_.size()) : first_line_ + line_count_;
    double top = y;
    for (int i = first_line_; i < end && i < static_cast<int>(lines_.size()); ++i) {
        PangoLayoutLine* line = pango_layout_get_line_readonly(layout_, i);
        PangoRectangle logical;
        pango_layout_line_get_extents(line, nullptr, &logical);
        double xoff = 0;
        if (style_.align != Align::left) {
            // Lines of an aligned layout carry their offset in the layout's extents.
            PangoLayoutIter* it = pango_layout_get_iter(layout_);
            for (int k = 0; k < i; ++k) pango_layout_iter_next_line(it);
            PangoRectangle line_logical;
            pango_layout_iter_get_line_extents(it, nullptr, &line_logical);
            xoff = static_cast<double>(line_logical.x) / PANGO_SCALE;
            pango_layout_iter_free(it);
        }
        // Pango draws a line from its baseline, so the stored offset is added to the line's top.
        // The top then advances by the stored height, the one wrap summed up, which keeps drawing
        // and measuring in step.
        cairo_move_to(cr, x + xoff, top + lines_[i].baseline);
        pango_cairo_show_layout_line(cr, line);
        top += lines_[i].height;
    }
}

std::optional<std::pair<std::unique_ptr<Flowable>, std::unique_ptr<Flowable>>> Paragraph::split(
    RenderContext& ctx, double width, double height) {
    layout(ctx, width);
    const int end = line_count_ < 0 ? static_cast<int>(lines_.size()) : first_line_ + line_count_;
    int fit = 0;
    double h = 0;
    for (int i = first_line_; i < end; ++i) {
        // The small tolerance keeps a line that fits exactly from being pushed out by rounding in
        // the sum of heights.
        if (h + lines_[i].height > height + 1e-6) break;
        h += lines_[i].height;
        ++fit;
    }
    if (fit == 0 || first_line_ + fit >= end) return std::nullopt;
    auto first = clone();
    first->line_count_ = fit;
    // The text goes on after the break, so the space after the paragraph belongs to the last part
    // alone.
    first->style_.space_after = 0;
    auto rest = clone();
    rest->first_line_ = first_line_ + fit;
    rest->line_count_ = end - rest->first_line_;
    return std::make_pair(std::unique_ptr<Flowable>(std::move(first)),
                          std::unique_ptr<Flowable>(std::move(rest)));
}

double paragraph_height(cairo_t* cr, Paragraph& paragraph, double width) {
    RenderContext ctx(cr);
    return paragraph.wrap(ctx, width);
}

// Returns the height with the space after the paragraph, so a caller can add it to y to place the
// next block.
double draw_paragraph(cairo_t* cr, Paragraph& paragraph, double x, double y, double width) {
    RenderContext ctx(cr);
    const double h = paragraph.wrap(ctx, width);
    paragraph.draw(ctx, x, y, width);
    return h;
}

// ---- images

namespace {

// Its address is the key under which the image is attached to a surface; the value is not used.
const cairo_user_data_key_t IMAGE_KEEP_ALIVE{};

}  // namespace

void draw_image(cairo_t* cr, const std::shared_ptr<const RasterImage>& image, double x, double y,
                double w, double h) {
    // A missing or empty image or a target without area draws nothing. This also keeps the
    // divisions in the scale below away from zero.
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
    auto* id_copy = new std::string(id);
    cairo_surface_set_mime_data(
        surface, CAIRO_MIME_TYPE_UNIQUE_ID, reinterpret_cast<const unsigned char*>(id_copy->data()),
        id_copy->size(), [](void* p) { delete static_cast<std::string*>(p); }, id_copy);
    // With the original JPEG attached, Cairo can embed those bytes directly instead of compressing
    // the pixels again. They belong to the image, so there is no destroy function; the reference
    // attached above keeps them alive.
    if (!image->jpeg.empty()) {
        cairo_surface_set_mime_data(surface, CAIRO_MIME_TYPE_JPEG,
                                    reinterpret_cast<const unsigned char*>(image->jpeg.data()),
                                    image->jpeg.size(), nullptr, nullptr);
    }
    cairo_save(cr);
    cairo_translate(cr, x, y);
    // Pixels are scaled to the target box, each axis on its own: an image 400 pixels wide drawn
    // 100 points wide gets a factor of 0.25. Keeping the proportions is up to the caller.
    cairo_scale(cr, w / image->width, h / image->height);
    cairo_set_source_surface(cr, surface, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_restore(cr);
    // Gives up this function's reference; Cairo holds its own for as long as the PDF still needs
    // the surface.
    cairo_surface_destroy(surface);
}

void ImageFlowable::draw(RenderContext& ctx, double x, double y, double) {
    draw_image(ctx.cr(), image_, x, y, width_, height_);
}

// ---- table

Table::Table(std::vector<Row> rows, std::vector<double> column_widths, const FontSet* fonts,
             int repeat_rows)
    : rows_(std::move(rows)),
      widths_(std::move(column_widths)),
      fonts_(fonts),
      repeat_rows_(repeat_rows) {}

namespace {

constexpr double CELL_EDGE_CLEARANCE = 1.5;  // points between a text and the cell's border

// A text cell stays on one line while it fits the whole cell, reaching into the
// padding if need be (an amount such as CHF 968'843.01 in a narrow column); a longer
// text breaks at blanks, and a word wider than the cell is broken, so nothing runs
// past the cell.
PangoLayout* text_cell_layout(RenderContext& ctx, const FontSet& fonts, const Cell& cell,
                              double width) {
    PangoLayout* layout = ctx.new_layout(fonts);
    PangoFontDescription* d = font_description(fonts, cell.style.bold, cell.style.size);
    pango_layout_set_font_description(layout, d);
    pango_font_description_free(d);
    // Pango expects valid UTF-8, and cell text comes in without the check that
    // parse_paragraph_markup makes.
    const std::string text = core::to_valid_utf8(cell.text);
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    const double natural = static_cast<double>(logical.width) / PANGO_SCALE;
    const double cell_width = width + cell.style.pad_left + cell.style.pad_right;
    // `width` is the inner width. With 48 points inside and 6 of padding on each side the cell is
    // 60 wide, so a line of up to 57 stays whole. Its layout keeps width -1, which is how
    // single_line_offset recognises it.
    if (natural <= cell_width - 2 * CELL_EDGE_CLEARANCE && text.find('\n') == std::string::npos) {
        return layout;
    }
    pango_layout_set_alignment(layout, pango_alignment(cell.style.align));
    pango_layout_set_width(layout, static_cast<int>(std::max(1.0, width) * PANGO_SCALE));
    // Breaking at words is tried first, and breaking inside a word comes in when a word is wider
    // than the whole cell. A word that merely reaches into the padding is left in one piece.
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
    pango_layout_get_extents(layout, nullptr, &logical);
    if (static_cast<double>(logical.width) / PANGO_SCALE > cell_width) {
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    }
    return layout;
}

// Where an unwrapped line starts inside the cell's inner width: aligned as the cell
// says, and moved into the padding only as far as it must, keeping clear of the borders.
double single_line_offset(PangoLayout* layout, const CellStyle& style, double inner_width) {
    // A wrapped layout aligns its own lines and reports their x, so it must not be shifted a
    // second time.
    if (pango_layout_get_width(layout) != -1) return 0;
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    const double natural = static_cast<double>(logical.width) / PANGO_SCALE;
    // The range in which the line keeps clear of both borders. With 48 points inside, padding of 6
    // and a line of 54, lowest is -4.5 and highest is -1.5: right-aligned text starts at -4.5,
    // left-aligned at -1.5 and centred at -3.
    const double lowest = -style.pad_left + CELL_EDGE_CLEARANCE;
    const double highest = inner_width + style.pad_right - CELL_EDGE_CLEARANCE - natural;
    switch (style.align) {
        case Align::right:
            return std::max(inner_width - natural, lowest);
        case Align::center:
            return (inner_width - natural) / 2;
        default:
            return std::min(0.0, highest);
    }
}

}  // namespace

// Content height plus vertical padding; an empty cell has its padding alone. A paragraph takes
// precedence over plain text. The layout made here is kept in the cell, and draw uses it again.
double Table::cell_height(RenderContext& ctx, Cell& cell, double width) {
    const double inner = width - cell.style.pad_left - cell.style.pad_right;
    double content = 0;
    if (cell.paragraph) {
        content = cell.paragraph->wrap(ctx, inner);
    } else if (!cell.text.empty()) {
        // The parts of a split table measure their rows again; the layout stays.
        if (!cell.layout) {
            cell.layout.reset(text_cell_layout(ctx, *fonts_, cell, inner), g_object_unref);
        }
        // Lines are at least 1.2 times the font size high, 12 points for size 10. draw passes the
        // same factor; if the two differed, text would no longer match the height of its row.
        for (const auto& line : layout_lines(cell.layout.get(), cell.style.size * 1.2)) {
            content += line.height;
        }
    }
    return content + cell.style.pad_top + cell.style.pad_bottom;
}

// A row is as high as its tallest cell; cells beyond the last column width are ignored. Heights
// are measured once and reused while their number matches the rows, so code that changes rows_ has
// to clear heights_, as split does.
void Table::measure(RenderContext& ctx) {
    if (heights_.size() == rows_.size()) return;
    heights_.clear();
    for (auto& row : rows_) {
        double h = 0;
        for (std::size_t c = 0; c < row.size() && c < widths_.size(); ++c) {
            h = std::max(h, cell_height(ctx, row[c], widths_[c]));
        }
        heights_.push_back(h);
    }
}

// The offered width is ignored, since the column widths are fixed when the table is built.
double Table::wrap(RenderContext& ctx, double) {
    measure(ctx);
    double h = 0;
    for (double r : heights_) h += r;
    return h;
}

// Within a cell the background comes first, then the text, then the line above it. The grid
// follows after all rows, because the background of a later cell would otherwise cover half of a
// line already drawn.
void Table::draw(RenderContext& ctx, double x, double y, double) {
    measure(ctx);
    cairo_t* cr = ctx.cr();
    double total_width = 0;
    for (double w : widths_) total_width += w;
    double top = y;
    for (std::size_t r = 0; r < rows_.size(); ++r) {
        double left = x;
        for (std::size_t c = 0; c < rows_[r].size() && c < widths_.size(); ++c) {
            Cell& cell = rows_[r][c];
            const double w = widths_[c];
            if (cell.style.background) {
                const Color& bg = *cell.style.background;
                cairo_set_source_rgb(cr, bg.r, bg.g, bg.b);
                cairo_rectangle(cr, left, top, w, heights_[r]);
                cairo_fill(cr);
            }
            const double inner = w - cell.style.pad_left - cell.style.pad_right;
            if (cell.paragraph) {
                cell.paragraph->draw(ctx, left + cell.style.pad_left, top + cell.style.pad_top,
                                     inner);
            } else if (!cell.text.empty()) {
                // Normally cell_height has made the layout already; this covers a cell that has
                // none yet when it is drawn.
                if (!cell.layout) {
                    cell.layout.reset(text_cell_layout(ctx, *fonts_, cell, inner), g_object_unref);
                }
                PangoLayout* layout = cell.layout.get();
                cairo_set_source_rgb(cr, cell.style.color.r, cell.style.color.g,
                                     cell.style.color.b);
                double line_top = top + cell.style.pad_top;
                int index = 0;
                const double offset = single_line_offset(layout, cell.style, inner);
                for (const auto& line : layout_lines(layout, cell.style.size * 1.2)) {
                    cairo_move_to(cr, left + cell.style.pad_left + line.x + offset,
                                  line_top + line.baseline);
                    pango_cairo_show_layout_line(cr, pango_layout_get_line_readonly(layout, index));
                    line_top += line.height;
                    ++index;
                }
            }
            if (cell.style.line_above > 0) {
                const Color& lc = cell.style.line_above_color;
                cairo_set_source_rgb(cr, lc.r, lc.g, lc.b);
                cairo_set_line_width(cr, cell.style.line_above);
                cairo_move_to(cr, left, top);
                cairo_line_to(cr, left + w, top);
                cairo_stroke(cr);
            }
            left += w;
        }
        top += heights_[r];
    }
    if (grid_width_ > 0 && !rows_.empty()) {
        cairo_set_source_rgb(cr, grid_color_.r, grid_color_.g, grid_color_.b);
        cairo_set_line_width(cr, grid_width_);
        double line_y = y;
        // One line more than there are rows, to close the table at the bottom. After the loop
        // line_y stands on the lower edge, which the vertical lines below use as their end.
        for (std::size_t r = 0; r <= rows_.size(); ++r) {
            cairo_move_to(cr, x, line_y);
            cairo_line_to(cr, x + total_width, line_y);
            if (r < rows_.size()) line_y += heights_[r];
        }
        double line_x = x;
        for (std::size_t c = 0; c <= widths_.size(); ++c) {
            cairo_move_to(cr, line_x, y);
            cairo_line_to(cr, line_x, line_y);
            if (c < widths_.size()) line_x += widths_[c];
        }
        cairo_stroke(cr);
    }
}

namespace {

// Used for header rows that are repeated on the next page. A cell owns its paragraph, so that is
// cloned; the Pango layout is left out and built anew for the copy.
Row copy_row(const Row& row) {
    Row copy;
    for (const Cell& cell : row) {
        Cell c;
        c.text = cell.text;
        if (cell.paragraph) c.paragraph = cell.paragraph->clone();
        c.style = cell.style;
        copy.push_back(std::move(c));
    }
    return copy;
}

}  // namespace

// Divides one row at `height` into a part for this page and a part for the next, both with the
// same number of cells. Contents are moved out of the row. Returns true if at least one paragraph
// was split; otherwise the row is restored and both parts are empty.
bool Table::split_row(RenderContext& ctx, std::size_t index, double height, Row& first, Row& rest) {
    Row& row = rows_[index];
    bool any = false;
    for (std::size_t c = 0; c < row.size(); ++c) {
        Cell& cell = row[c];
        Cell head;
        Cell tail;
        head.style = cell.style;
        tail.style = cell.style;
        // The second part continues the same row, so the line above it is not drawn again.
        tail.style.line_above = 0;
        const double inner_width =
            (c < widths_.size() ? widths_[c] : 0) - cell.style.pad_left - cell.style.pad_right;
        const double inner_height = height - cell.style.pad_top - cell.style.pad_bottom;
        std::optional<std::pair<std::unique_ptr<Flowable>, std::unique_ptr<Flowable>>> parts;
        // Padding is taken off first: for a height of 100 with 4 points above and below, the
        // paragraph may use 92. If nothing is left, no split is tried.
        if (cell.paragraph && inner_height > 0) {
            parts = cell.paragraph->split(ctx, inner_width, inner_height);
        }
        if (parts) {
            // Paragraph::split makes both parts as Paragraph objects, so the casts down from
            // Flowable are valid.
            head.paragraph.reset(static_cast<Paragraph*>(parts->first.release()));
            tail.paragraph.reset(static_cast<Paragraph*>(parts->second.release()));
            any = true;
        } else if (cell.paragraph && cell.paragraph->wrap(ctx, inner_width) <= inner_height) {
            head.paragraph = std::move(cell.paragraph);
        } else if (cell.paragraph) {
            tail.paragraph = std::move(cell.paragraph);
        } else {
            head.text = std::move(cell.text);
        }
        first.push_back(std::move(head));
        rest.push_back(std::move(tail));
    }
    if (!any) {
        // Nothing could be split: put the row back as it was.
        for (std::size_t c = 0; c < row.size(); ++c) {
            if (first[c].paragraph) row[c].paragraph = std::move(first[c].paragraph);
            if (rest[c].paragraph) row[c].paragraph = std::move(rest[c].paragraph);
            if (!first[c].text.empty()) row[c].text = std::move(first[c].text);
        }
        first.clear();
        rest.clear();
    }
    return any;
}

// Breaks between rows and repeats the header rows on top of the rest. With a header of 20, three
// rows of 50 and room for 130, the first part takes the header and two rows, the rest a copy of
// the header and the third row. After a successful split this table is empty and just the parts
// may be used.
std::optional<std::pair<std::unique_ptr<Flowable>, std::unique_ptr<Flowable>>> Table::split(
    RenderContext& ctx, double, double height) {
    measure(ctx);
    const std::size_t header = static_cast<std::size_t>(std::max(0, repeat_rows_));
    std::size_t fit = 0;
    double h = 0;
    while (fit < rows_.size() && h + heights_[fit] <= height + 1e-6) {
        h += heights_[fit];
        ++fit;
    }
    if (fit >= rows_.size()) return std::nullopt;
    // A row taller than a whole page is split between its lines; any other row moves on.
    Row split_first;
    Row split_rest;
    bool row_split = false;
    double header_height = 0;
    for (std::size_t r = 0; r < header && r < heights_.size(); ++r) header_height += heights_[r];
    // Asks whether the row would fill or exceed even a fresh page below the repeated header. In a
    // frame of 700 with a header of 20, a row of 690 is split and one of 600 moves on whole.
    // Header rows are not split, and without a known frame height no row is.
    if (fit >= header && ctx.frame_height() > 0 &&
        header_height + heights_[fit] > ctx.frame_height() - 1e-6) {
        row_split = split_row(ctx, fit, height - h, split_first, split_rest);
    }
    // Rows of a header alone do not start a page.
    if (!row_split && fit <= header) return std::nullopt;
    std::vector<Row> first_rows;
    std::vector<Row> rest_rows;
    // Every header row exists here: getting this far needs fit to be at least `header`, and fit is
    // below the number of rows.
    for (std::size_t r = 0; r < header; ++r) rest_rows.push_back(copy_row(rows_[r]));
    for (std::size_t r = 0; r < rows_.size(); ++r) {
        if (row_split && r == fit) {
            first_rows.push_back(std::move(split_first));
            rest_rows.push_back(std::move(split_rest));
            continue;
        }
        (r < fit ? first_rows : rest_rows).push_back(std::move(rows_[r]));
    }
    auto first = std::make_unique<Table>(std::move(first_rows), widths_, fonts_, repeat_rows_);
    auto rest = std::make_unique<Table>(std::move(rest_rows), widths_, fonts_, repeat_rows_);
    first->set_grid(grid_width_, grid_color_);
    rest->set_grid(grid_width_, grid_color_);
    // The rows have been moved out, so the old heights must go with them.
    rows_.clear();
    heights_.clear();
    return std::make_pair(std::unique_ptr<Flowable>(std::move(first)),
                          std::unique_ptr<Flowable>(std::move(rest)));
}

// ---- document

namespace {

// Cairo calls this with each piece of the finished file; the closure is the output string of
// build_document.
cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

// Sets the story on as many pages as it needs and returns the PDF bytes. The first callback runs
// once on page 1, the other on each page after it, both before the page's content, which is
// therefore drawn on top. An empty story still gives one page. page_count may be null; a Cairo
// error is thrown as runtime_error.
std::string build_document(const PageFrame& frame, Story story, const PageCallback& on_first_page,
                           const PageCallback& on_later_pages, int* page_count) {
    std::string out;
    cairo_surface_t* surface =
        cairo_pdf_surface_create_for_stream(append_bytes, &out, A4_WIDTH, A4_HEIGHT);
    cairo_t* cr = cairo_create(surface);
    // Frees context and surface on every way out, including an exception from a callback or a
    // flowable. Being declared after `out`, it is destroyed first, while the string Cairo writes
    // to still exists.
    struct Release {
        cairo_t* cr;
        cairo_surface_t* surface;
        ~Release() {
            cairo_destroy(cr);
            cairo_surface_destroy(surface);
        }
    } release{cr, surface};

    const double frame_x = frame.left_margin;
    const double frame_y = frame.top_margin;
    const double frame_w = A4_WIDTH - frame.left_margin - frame.right_margin;
    const double frame_h = A4_HEIGHT - frame.top_margin - frame.bottom_margin;
    // The frame height goes along because Table::split needs it to tell a row that no page can
    // hold from one that just has to move on.
    RenderContext ctx(cr, frame_h);
    int page = 1;
    double cursor = 0;
    double indent = 0;
    // Save and restore keep a callback's colours, line widths and transformations out of the
    // content that follows.
    auto run_callback = [&](const PageCallback& callback) {
        if (!callback) return;
        cairo_save(cr);
        callback(cr, page);
        cairo_restore(cr);
    };
    // The finished page is emitted before the number goes up, so the callback sees the number of
    // the page it draws on. The indent is left alone and carries over to the new page.
    auto new_page = [&] {
        cairo_show_page(cr);
        ++page;
        cursor = 0;
        run_callback(on_later_pages);
    };
    run_callback(on_first_page);

    std::deque<std::unique_ptr<Flowable>> pending;
    for (auto& f : story) pending.push_back(std::move(f));
    // Each pass either removes the front element, replaces it by its remainder or opens a fresh
    // page for it. `f` refers into the queue and must not be used once its element is popped.
    while (!pending.empty()) {
        Flowable& f = *pending.front();
        // A break takes effect even at the top of a page, so two in a row leave an empty page
        // between them.
        if (f.is_page_break()) {
            pending.pop_front();
            new_page();
            continue;
        }
        // Indents add up and change the left edge and width of everything after them; a change of
        // +20 lasts until a matching -20.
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
        // With a frame of 700 and the cursor at 650, a paragraph of five lines of 12 points gets
        // 50 points: four lines are drawn here, and the fifth goes back to the front of the queue
        // for the next page.
        auto parts = f.split(ctx, width, frame_h - cursor);
        if (parts) {
            parts->first->draw(ctx, frame_x + indent, frame_y + cursor, width);
            pending.pop_front();
            pending.push_front(std::move(parts->second));
            new_page();
            continue;
        }
        // The element stays at the front and is tried again with the whole frame. The cursor is
        // then 0, so this branch cannot repeat for it without end.
        if (cursor > 0) {
            new_page();
            continue;
        }
        // Taller than an empty frame and not splittable: drawn as it is.
        f.draw(ctx, frame_x + indent, frame_y + cursor, width);
        pending.pop_front();
        // The oversized element has used up its page, so what follows starts on a new one. After
        // the last element no page is opened, which avoids a blank one at the end.
        if (!pending.empty()) new_page();
    }
    cairo_show_page(cr);
    // Finishing writes the rest of the file into `out`. It has to happen before the return:
    // Release runs after the return value is made, too late for bytes still to be written. It also
    // brings write errors into the status checked next.
    cairo_surface_finish(surface);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        throw std::runtime_error(std::string("PDF konnte nicht erstellt werden: ") +
                                 cairo_status_to_string(cairo_surface_status(surface)));
    }
    if (page_count != nullptr) *page_count = page;
    return out;
}

}  // namespace zelmo::rendering::pdf
