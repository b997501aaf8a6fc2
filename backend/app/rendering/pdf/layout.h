#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A small page-layout layer on cairo + pango: a document with one frame per page,
// page callbacks and flowables that wrap, split and draw. Coordinates are points
// from the page's top-left corner, y downwards.
typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;
typedef struct _PangoContext PangoContext;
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

// A set of font files in a private fontconfig configuration with its Pango font
// map and context. Sets are kept per thread and reused; a set made from a custom
// font file lives for one render.
class FontSet {
  public:
    // The regular, bold and italic files; bold and italic may be empty.
    static std::unique_ptr<FontSet> from_files(const std::string& regular, const std::string& bold,
                                               const std::string& italic,
                                               const std::string& bold_italic);
    // A fontconfig configuration of only these files, parsed once and shared by the
    // sets of several threads; nullptr when the regular file does not load.
    static void* load_config(const std::string& regular, const std::string& bold,
                             const std::string& italic, const std::string& bold_italic);
    static void release_config(void* config);
    // A set of its own (font map and context) on a shared configuration.
    static std::unique_ptr<FontSet> from_config(void* config);
    ~FontSet();
    FontSet(const FontSet&) = delete;
    FontSet& operator=(const FontSet&) = delete;

    PangoContext* context() const { return context_; }
    const std::string& family() const { return family_; }
    bool has_bold() const { return has_bold_; }

  private:
    FontSet() = default;
    void* config_ = nullptr;  // FcConfig
    void* font_map_ = nullptr;
    PangoContext* context_ = nullptr;
    std::string family_;
    bool has_bold_ = false;
};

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

// Text with its attribute ranges, read from the paragraph markup: <b>, <i>,
// <font size="S">, their closing tags, <br/> and character references. Any
// other "<" or "&" is text. Runs of blanks and line ends count as one blank.
struct StyledText {
    struct Span {
        enum Kind { bold, italic, font_size } kind;
        std::size_t start = 0;  // byte offsets into text
        std::size_t end = 0;
        double size = 0;
    };
    std::string text;
    std::vector<Span> spans;
};
StyledText parse_paragraph_markup(std::string_view markup);

class RenderContext;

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

class Paragraph final : public Flowable {
  public:
    Paragraph(std::string_view markup, const ParagraphStyle& style);
    Paragraph(StyledText text, const ParagraphStyle& style);
    double wrap(RenderContext& ctx, double width) override;
    void draw(RenderContext& ctx, double x, double y, double width) override;
    std::optional<std::pair<std::unique_ptr<Flowable>, std::unique_ptr<Flowable>>> split(
        RenderContext& ctx, double width, double height) override;
    ~Paragraph() override;

    const StyledText& text() const { return text_; }
    const ParagraphStyle& style() const { return style_; }
    std::unique_ptr<Paragraph> clone() const;

  private:
    struct LineBox {
        int index;
        double height;
        double baseline;  // from the line's top
    };
    void layout(RenderContext& ctx, double width);

    StyledText text_;
    ParagraphStyle style_;
    PangoLayout* layout_ = nullptr;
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

// Table cells are plain text (drawn in the cell's font) or a paragraph.
struct CellStyle {
    bool bold = false;
    double size = 11;
    Color color{};
    Align align = Align::left;
    double pad_left = 6, pad_right = 6, pad_top = 3, pad_bottom = 3;
    std::optional<Color> background;
    double line_above = 0;  // width in points; 0: none
    Color line_above_color{};
};

struct Cell {
    std::string text;                      // a text cell
    std::unique_ptr<Paragraph> paragraph;  // or a paragraph cell
    CellStyle style;
    std::shared_ptr<PangoLayout> layout;  // a text cell's layout, made when it is measured
};
using Row = std::vector<Cell>;

class Table final : public Flowable {
  public:
    // `fonts` draws the text cells; `repeat_rows` header rows are repeated on every page.
    Table(std::vector<Row> rows, std::vector<double> column_widths, const FontSet* fonts,
          int repeat_rows = 0);
    void set_grid(double width, Color color) {
        grid_width_ = width;
        grid_color_ = color;
    }
    double wrap(RenderContext& ctx, double width) override;
    void draw(RenderContext& ctx, double x, double y, double width) override;
    std::optional<std::pair<std::unique_ptr<Flowable>, std::unique_ptr<Flowable>>> split(
        RenderContext& ctx, double width, double height) override;

    std::vector<Row>& rows() { return rows_; }
    const std::vector<double>& column_widths() const { return widths_; }

  private:
    double cell_height(RenderContext& ctx, Cell& cell, double width);
    // Splits row `index` between its lines so that its first part fits `height`.
    bool split_row(RenderContext& ctx, std::size_t index, double height, Row& first, Row& rest);
    void measure(RenderContext& ctx);

    std::vector<Row> rows_;
    std::vector<double> widths_;
    const FontSet* fonts_;
    int repeat_rows_;
    double grid_width_ = 0;
    Color grid_color_{};
    std::vector<double> heights_;
};

// The page callback gets the drawing surface and the page number, counted from 1.
using PageCallback = std::function<void(cairo_t*, int page)>;

struct PageFrame {
    double left_margin, right_margin, top_margin, bottom_margin;  // points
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

// A4 portrait document with one frame filling the page inside the margins; the
// first-page callback runs on page 1, the later one on every further page, each
// before the page's content. Returns the PDF bytes; layout failures propagate.
std::string build_document(const PageFrame& frame, Story story, const PageCallback& on_first_page,
                           const PageCallback& on_later_pages, int* page_count = nullptr);

// Draws a paragraph at (x, y) with the given width; returns its height.
double draw_paragraph(cairo_t* cr, Paragraph& paragraph, double x, double y, double width);
double paragraph_height(cairo_t* cr, Paragraph& paragraph, double width);

}  // namespace zelmo::rendering::pdf
