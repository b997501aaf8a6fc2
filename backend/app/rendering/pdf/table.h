#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/rendering/pdf/flowables.h"

namespace zelmo::rendering::pdf {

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
    LayoutHandle layout;  // a text cell's layout, made when it is measured
    bool amount = false;  // a money text: never wrapped (see Table::fit_amounts)
};
using Row = std::vector<Cell>;

class Table final : public Flowable {
  public:
    static constexpr std::size_t SPLIT_MIN_LINES = 2;
    // `fonts` draws the text cells; `repeat_rows` header rows are repeated on every page.
    Table(std::vector<Row> rows, std::vector<double> column_widths, const FontSet* fonts,
          int repeat_rows = 0);
    void set_grid(double width, Color color) {
        grid_width_ = width;
        grid_color_ = color;
    }
    // Rows that belong together (a position's rows): true where a group begins. A page
    // ends between groups, or inside a group between the lines of one of its rows when
    // at least SPLIT_MIN_LINES lines of that row stand on each side: the group then
    // begins where it stands. A group that has no such row and does not fit moves on
    // whole, unless it is taller than a page by itself.
    void set_groups(std::vector<bool> starts) { group_starts_ = std::move(starts); }
    // The amount cells of `column` stay on one line: the column widens to its widest
    // amount, taking the room from `donor`, up to a third of the table; only an amount
    // wider than that is set smaller. With `min_size`, the column takes more of the
    // donor's room (the donor keeps a fifth) before an amount is set below that size.
    void fit_amounts(std::size_t column, std::size_t donor, double min_size = 0) {
        fit_column_ = column;
        fit_donor_ = donor;
        fit_min_size_ = min_size;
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
    // The height of row `index`'s first part when the row is cut between the lines of
    // its tallest paragraph, as many as fit `room` with SPLIT_MIN_LINES on each side;
    // nothing when no such cut fits.
    std::optional<double> line_cut(RenderContext& ctx, std::size_t index, double room);
    void measure(RenderContext& ctx);
    void fit_amount_column(RenderContext& ctx);
    bool starts_group(std::size_t row) const {
        return row >= group_starts_.size() || group_starts_[row];
    }

    std::vector<Row> rows_;
    std::vector<double> widths_;
    const FontSet* fonts_;
    int repeat_rows_;
    double grid_width_ = 0;
    Color grid_color_{};
    std::vector<double> heights_;
    std::vector<bool> group_starts_;
    std::optional<std::size_t> fit_column_;
    std::size_t fit_donor_ = 0;
    double fit_min_size_ = 0;
};

}  // namespace zelmo::rendering::pdf
