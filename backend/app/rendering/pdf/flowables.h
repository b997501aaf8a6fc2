#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/rendering/pdf/font_set.h"
#include "app/rendering/pdf/paragraph_markup.h"

// The flowables of the layout layer: what wraps to a width, splits at a height and
// draws. Coordinates are points from the page's top-left corner, y downwards.
typedef struct _cairo cairo_t;
typedef struct _PangoLayout PangoLayout;

namespace zelmo::rendering::pdf {

inline constexpr double MM = 72.0 / 25.4;
inline constexpr double A4_WIDTH = 210.0 * MM;
inline constexpr double A4_HEIGHT = 297.0 * MM;

struct Color {
    double r = 0, g = 0, b = 0;
};
// "#rrggbb" only; anything else gives no colour.
std::optional<Color> parse_hex_color(std::string_view text);

enum class Align { left, center, right };

// A paragraph style: the document font, its face and size, leading, colour and the
// space after it.
struct ParagraphStyle {
    std::string name;
    const FontSet* fonts = nullptr;
    bool bold = false;
    double size = 11;
    double leading = 15;
    Color color{};
    Align align = Align::left;
    double space_after = 0;
};

class RenderContext {
  public:
    explicit RenderContext(cairo_t* cr, double frame_height = 0)
        : cr_(cr), frame_height_(frame_height) {}
    cairo_t* cr() const { return cr_; }
    // The height of an empty frame; 0 outside a document's flow.
    double frame_height() const { return frame_height_; }
    // A layout of the set's context, to be released with g_object_unref.
    PangoLayout* new_layout(const FontSet& fonts) const;

  private:
    cairo_t* cr_;
    double frame_height_;
};

class Flowable {
  public:
    virtual ~Flowable() = default;
    // The height at this width.
    virtual double wrap(RenderContext& ctx, double width) = 0;
    virtual void draw(RenderContext& ctx, double x, double y, double width) = 0;
    // A part that fits into `height` and the rest, or nothing when it cannot split.
    virtual std::optional<std::pair<std::unique_ptr<Flowable>, std::unique_ptr<Flowable>>> split(
        RenderContext&, double /*width*/, double /*height*/) {
        return std::nullopt;
    }
    // Shifts the frame's left edge for the rest of the story (indenter).
    virtual double indent_change() const { return 0; }
    virtual bool is_page_break() const { return false; }
    // Dropped at the top of a page.
    virtual bool is_space() const { return false; }
};
using Story = std::vector<std::unique_ptr<Flowable>>;

// Owns one PangoLayout; moves, never copies, so a layout is released once.
struct LayoutRelease {
    void operator()(PangoLayout* layout) const;
};
using LayoutHandle = std::unique_ptr<PangoLayout, LayoutRelease>;

class Paragraph final : public Flowable {
  public:
    Paragraph(std::string_view markup, const ParagraphStyle& style);
    Paragraph(StyledText text, const ParagraphStyle& style);
    double wrap(RenderContext& ctx, double width) override;
    void draw(RenderContext& ctx, double x, double y, double width) override;
    std::optional<std::pair<std::unique_ptr<Flowable>, std::unique_ptr<Flowable>>> split(
        RenderContext& ctx, double width, double height) override;

    const StyledText& text() const { return text_; }
    const ParagraphStyle& style() const { return style_; }
    std::unique_ptr<Paragraph> clone() const;
    // Keeps the lines that fit `height` at `width` and returns the text after them as a
    // paragraph of its own, to be laid out at any width; nullptr when everything fits.
    std::unique_ptr<Paragraph> cut_after(RenderContext& ctx, double width, double height);
    // The heights of the lines this paragraph (or part) draws at `width`.
    std::vector<double> line_heights(RenderContext& ctx, double width);

  private:
    struct LineBox {
        int index;
        double height;
        double baseline;  // from the line's top
        double x;         // the line's offset from the left edge (alignment)
    };
    void layout(RenderContext& ctx, double width);
    int end_line() const;
    // How many lines from first_line_ on fit `height`.
    int lines_fitting(double height) const;

    StyledText text_;
    ParagraphStyle style_;
    LayoutHandle layout_;
    double layout_width_ = -1;
    std::vector<LineBox> lines_;
    int first_line_ = 0;  // a split's rest starts here
    int line_count_ = -1;
};

class Spacer final : public Flowable {
  public:
    explicit Spacer(double height) : height_(height) {}
    double wrap(RenderContext&, double) override { return height_; }
    void draw(RenderContext&, double, double, double) override {}
    bool is_space() const override { return true; }

  private:
    double height_;
};

class Indent final : public Flowable {
  public:
    explicit Indent(double left) : left_(left) {}
    double wrap(RenderContext&, double) override { return 0; }
    void draw(RenderContext&, double, double, double) override {}
    double indent_change() const override { return left_; }

  private:
    double left_;
};

class PageBreak final : public Flowable {
  public:
    double wrap(RenderContext&, double) override { return 0; }
    void draw(RenderContext&, double, double, double) override {}
    bool is_page_break() const override { return true; }
};

// Flowables kept on one page: when they do not fit the rest of a page they move to
// the next one together. A group taller than a page splits between its parts, but
// never so that its last part stands alone at the head of a page: the end of the
// part before it goes along. Indents inside the group hold for its later parts only.
//
// A flowing group (`flows`) is never moved whole: it starts where it stands and
// splits where the page ends, still never leaving its last part alone at the head
// of a page, unless the part before it cannot give its end without leaving nothing
// of the group on this page (a table of one position): then the last part goes on
// by itself.
//
// When the part before has no end to give and the two together are taller than a page,
// the last part begins where it stands after all and splits at the page's foot: a kept
// group is never drawn past the frame because it fit a page without what went along.
class KeepTogether final : public Flowable {
  public:
    explicit KeepTogether(Story parts, bool flows = false)
        : parts_(std::move(parts)), flows_(flows) {}
    double wrap(RenderContext& ctx, double width) override;
    void draw(RenderContext& ctx, double x, double y, double width) override;
    std::optional<std::pair<std::unique_ptr<Flowable>, std::unique_ptr<Flowable>>> split(
        RenderContext& ctx, double width, double height) override;

  private:
    // Splits between the parts, also when the group would fit an empty page.
    std::optional<std::pair<std::unique_ptr<Flowable>, std::unique_ptr<Flowable>>> split_parts(
        RenderContext& ctx, double width, double height);
    Story parts_;
    bool flows_;
};

// A decoded image in cairo's premultiplied ARGB32, shared by the renders that draw it.
struct RasterImage {
    int width = 0;
    int height = 0;
    int stride = 0;
    std::vector<unsigned char> pixels;
    std::string jpeg;  // the encoded bytes when the image is a JPEG, embedded as they are
};
// Draws the image into the box (x, y, w, h), keeping its transparency.
void draw_image(cairo_t* cr, const std::shared_ptr<const RasterImage>& image, double x, double y,
                double w, double h);

class ImageFlowable final : public Flowable {
  public:
    ImageFlowable(std::shared_ptr<const RasterImage> image, double width, double height)
        : image_(std::move(image)), width_(width), height_(height) {}
    double wrap(RenderContext&, double) override { return height_; }
    void draw(RenderContext& ctx, double x, double y, double width) override;

  private:
    std::shared_ptr<const RasterImage> image_;
    double width_, height_;
};

// Draws a paragraph at (x, y) with the given width; returns its height.
double draw_paragraph(cairo_t* cr, Paragraph& paragraph, double x, double y, double width);
double paragraph_height(cairo_t* cr, Paragraph& paragraph, double width);

}  // namespace zelmo::rendering::pdf
