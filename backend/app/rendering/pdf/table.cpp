/*
 * Measures, draws and breaks a table over pages, with Pango shaping the text and Cairo painting
 * fills, text and lines. wrap, draw and split each begin with measure, which first settles the
 * width and type size of the amount column and then the row heights that all three rely on. Text
 * layouts stay in their cells, so measuring and drawing use the same shaping. A successful split
 * moves the rows into two new tables and leaves this one empty, so from then on only the two parts
 * may be drawn.
 */
#include "app/rendering/pdf/table.h"

#include "app/core/values/text/text_key.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>

#include "app/core/values/text/utf8.h"
#include "app/rendering/pdf/pango_text.h"

namespace zelmo::rendering::pdf {

using detail::font_description;
using detail::layout_lines;
using detail::pango_alignment;

// The font set is held as a bare pointer and handed on to the tables made by split, so it has to
// outlive them all.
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
    // The caller takes ownership of the returned layout. Pango copies both the font description
    // and the text, so the description can be freed and the local string can go out of scope.
    PangoLayout* layout = ctx.new_layout(fonts);
    PangoFontDescription* d = font_description(fonts, cell.style.bold, cell.style.size);
    pango_layout_set_font_description(layout, d);
    pango_font_description_free(d);
    pango_layout_set_auto_dir(layout, FALSE);
    const std::string text = core::to_nfc(cell.text);
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    const double natural = static_cast<double>(logical.width) / PANGO_SCALE;
    const double cell_width = width + cell.style.pad_left + cell.style.pad_right;
    // The layout returned here has no width set, which is how single_line_offset later recognises
    // a line it has to align itself. A text with a line break always takes the wrapped way.
    if (natural <= cell_width - 2 * CELL_EDGE_CLEARANCE && text.find('\n') == std::string::npos) {
        return layout;
    }
    pango_layout_set_alignment(layout, pango_alignment(cell.style.align));
    // Pango takes a width of -1 as "do not wrap", so the width is held at one point or more even
    // when the padding uses up the whole column.
    pango_layout_set_width(layout, static_cast<int>(std::max(1.0, width) * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
    pango_layout_get_extents(layout, nullptr, &logical);
    // The comparison is with the whole cell and not the inner width: a long word may reach into
    // the padding and is broken only when it would pass the border.
    if (static_cast<double>(logical.width) / PANGO_SCALE > cell_width) {
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    }
    return layout;
}

// Where an unwrapped line starts inside the cell's inner width: aligned as the cell
// says, and moved into the padding only as far as it must, keeping clear of the borders.
double single_line_offset(PangoLayout* layout, const CellStyle& style, double inner_width) {
    // A wrapped layout is already aligned by Pango through its width and alignment.
    if (pango_layout_get_width(layout) != -1) return 0;
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    const double natural = static_cast<double>(logical.width) / PANGO_SCALE;
    // Example with an inner width of 50, padding of 4 on both sides and a text 53 wide. Aligned
    // right, the offset is max(50 - 53, -4 + 1.5) = -2.5, so the text starts 1.5 from the left
    // border. Aligned left, it is min(0, 50 + 4 - 1.5 - 53) = -0.5, so the text ends 1.5 from the
    // right border.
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

// A paragraph takes precedence over the text, and a cell with neither is as high as its padding.
// The line height factor of 1.2 has to match the one in draw, or the lines would no longer fill
// the height measured here.
double Table::cell_height(RenderContext& ctx, Cell& cell, double width) {
    const double inner = width - cell.style.pad_left - cell.style.pad_right;
    double content = 0;
    if (cell.paragraph) {
        content = cell.paragraph->wrap(ctx, inner);
    } else if (!cell.text.empty()) {
        // The parts of a split table measure their rows again; the layout stays.
        if (!cell.layout) {
            cell.layout.reset(text_cell_layout(ctx, *fonts_, cell, inner));
        }
        for (const auto& line : layout_lines(cell.layout.get(), cell.style.size * 1.2)) {
            content += line.height;
        }
    }
    return content + cell.style.pad_top + cell.style.pad_bottom;
}

// Widens the amount column at the expense of the donor column and, where that is not enough, sets
// single amounts smaller. It does nothing when no column was named or when either index lies
// outside the widths.
void Table::fit_amount_column(RenderContext& ctx) {
    if (!fit_column_ || *fit_column_ >= widths_.size() || fit_donor_ >= widths_.size()) return;
    const std::size_t column = *fit_column_;
    // Clearing the request makes this run once; a second pass would start from widths and sizes
    // that are already adjusted.
    fit_column_.reset();
    double total = 0;
    for (double w : widths_) total += w;
    // Each amount is shaped once: an amount that keeps its size keeps this layout, the
    // one the cell would make for a text that fits it.
    std::vector<std::pair<Cell*, double>> amounts;
    double widest = 0;
    for (Row& row : rows_) {
        if (column >= row.size() || !row[column].amount) continue;
        Cell& cell = row[column];
        cell.layout.reset(ctx.new_layout(*fonts_));
        PangoFontDescription* d = font_description(*fonts_, cell.style.bold, cell.style.size);
        pango_layout_set_font_description(cell.layout.get(), d);
        pango_font_description_free(d);
        pango_layout_set_auto_dir(cell.layout.get(), FALSE);
        const std::string text = core::to_nfc(cell.text);
        pango_layout_set_text(cell.layout.get(), text.data(), static_cast<int>(text.size()));
        PangoRectangle logical;
        pango_layout_get_extents(cell.layout.get(), nullptr, &logical);
        const double natural = static_cast<double>(logical.width) / PANGO_SCALE;
        amounts.emplace_back(&cell, natural);
        widest = std::max(widest, natural + cell.style.pad_left + cell.style.pad_right);
    }
    // Without a minimum size the column asks for no more than a third of the table. A minimum size
    // can raise that, but never beyond what the widest amount needs at its full size.
    double wanted = std::min(widest, total / 3);
    if (fit_min_size_ > 0) {
        // The widest amount at the smallest size it may take, with its padding.
        double needed = 0;
        for (auto& [cell, natural] : amounts) {
            const double at_min = cell->style.size > fit_min_size_
                                      ? natural * fit_min_size_ / cell->style.size
                                      : natural;
            // Dividing by 0.99 makes up for the factor 0.99 applied when the size is reduced
            // below. An amount 52 wide at 10 pt with a minimum of 8 pt takes 41.6, so 42.02 is
            // asked for plus padding; the reduction then gives 10 * 42.02 / 52 * 0.99, which is 8
            // pt again.
            needed = std::max(needed, at_min / 0.99 + cell->style.pad_left + cell->style.pad_right);
        }
        wanted = std::max(wanted, std::min(widest, needed));
    }
    // The donor keeps at least a fifth of its width.
    const double room = std::max(0.0, widths_[fit_donor_] * 0.8);
    // A negative result means the column is already wide enough; it is then left alone and not
    // narrowed. What the donor loses equals what the column gains, so the table keeps its total
    // width.
    const double delta = std::min(wanted - widths_[column], room);
    if (delta > 0) {
        widths_[column] += delta;
        widths_[fit_donor_] -= delta;
    }
    for (auto& [cell, natural] : amounts) {
        const double inner = widths_[column] - cell->style.pad_left - cell->style.pad_right;
        if (natural > inner && natural > 0) {
            // A cell already smaller than the minimum keeps its own size as the floor, so it is
            // never enlarged.
            const double floor = std::min(fit_min_size_, cell->style.size);
            cell->style.size = std::max(floor, cell->style.size * inner / natural * 0.99);
            // The kept layout was shaped at the old size; without it cell_height shapes the text
            // again at the new one.
            cell->layout.reset();
        } else if (natural > widths_[column] - 2 * CELL_EDGE_CLEARANCE) {
            cell->layout.reset();  // the cell lays out its text itself
        }
    }
}

// The order matters: fitting changes widths and type sizes, and both enter the row heights.
void Table::measure(RenderContext& ctx) {
    fit_amount_column(ctx);
    // One height for each row means the measuring is done. split clears the heights together with
    // the rows for the same reason.
    if (heights_.size() == rows_.size()) return;
    heights_.clear();
    for (auto& row : rows_) {
        double h = 0;
        // Cells beyond the last column width are neither measured nor drawn, and a row may have
        // fewer cells than there are columns.
        for (std::size_t c = 0; c < row.size() && c < widths_.size(); ++c) {
            h = std::max(h, cell_height(ctx, row[c], widths_[c]));
        }
        heights_.push_back(h);
    }
}

// The offered width is ignored, since the table's width is the sum of its own column widths.
double Table::wrap(RenderContext& ctx, double) {
    measure(ctx);
    double h = 0;
    for (double r : heights_) h += r;
    return h;
}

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
            // Fill, text and the line above follow in this order so that the fill covers neither.
            // Rows are painted downwards, so the line above also lies over the fill of the row
            // before it.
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
                if (!cell.layout) {
                    cell.layout.reset(text_cell_layout(ctx, *fonts_, cell, inner));
                }
                PangoLayout* layout = cell.layout.get();
                cairo_set_source_rgb(cr, cell.style.color.r, cell.style.color.g,
                                     cell.style.color.b);
                double line_top = top + cell.style.pad_top;
                int index = 0;
                // The offset is 0 for wrapped text, whose alignment is already in line.x.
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
    // The grid comes after all the cells, or their fills would cover half of each line.
    if (grid_width_ > 0 && !rows_.empty()) {
        cairo_set_source_rgb(cr, grid_color_.r, grid_color_.g, grid_color_.b);
        cairo_set_line_width(cr, grid_width_);
        double line_y = y;
        for (std::size_t r = 0; r <= rows_.size(); ++r) {
            cairo_move_to(cr, x, line_y);
            cairo_line_to(cr, x + total_width, line_y);
            // After this loop line_y is the bottom edge, which the vertical lines below use as
            // their end. Both loops run one step past the count to draw the closing edge.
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

// Gives the second part of a split its own header rows, while the originals stay with the first
// part. Paragraphs have a single owner and must be cloned; the layout is left out and made anew
// when the copy is measured.
Row copy_row(const Row& row) {
    Row copy;
    for (const Cell& cell : row) {
        Cell c;
        c.text = cell.text;
        if (cell.paragraph) c.paragraph = cell.paragraph->clone();
        c.style = cell.style;
        c.amount = cell.amount;
        copy.push_back(std::move(c));
    }
    return copy;
}

}  // namespace

// Cuts a row at the given height, padding included, into two rows with the same cells. On success
// the contents have partly been moved out, so the caller must use the two parts and drop the
// original; on failure the row is restored and both parts are empty.
bool Table::split_row(RenderContext& ctx, std::size_t index, double height, Row& first, Row& rest) {
    Row& row = rows_[index];
    bool any = false;
    for (std::size_t c = 0; c < row.size(); ++c) {
        Cell& cell = row[c];
        Cell head;
        Cell tail;
        head.style = cell.style;
        tail.style = cell.style;
        // The line marks the top of the row and would otherwise appear a second time where the row
        // continues.
        tail.style.line_above = 0;
        const double inner_width =
            (c < widths_.size() ? widths_[c] : 0) - cell.style.pad_left - cell.style.pad_right;
        const double inner_height = height - cell.style.pad_top - cell.style.pad_bottom;
        std::optional<std::pair<std::unique_ptr<Flowable>, std::unique_ptr<Flowable>>> parts;
        if (cell.paragraph && inner_height > 0) {
            parts = cell.paragraph->split(ctx, inner_width, inner_height);
        }
        if (parts) {
            // The cast relies on a paragraph splitting into two paragraphs.
            head.paragraph.reset(static_cast<Paragraph*>(parts->first.release()));
            tail.paragraph.reset(static_cast<Paragraph*>(parts->second.release()));
            any = true;
        } else if (cell.paragraph && cell.paragraph->wrap(ctx, inner_width) <= inner_height) {
            // A paragraph that gave no parts either fits whole and stays in the upper part, or
            // moves whole to the lower one.
            head.paragraph = std::move(cell.paragraph);
        } else if (cell.paragraph) {
            tail.paragraph = std::move(cell.paragraph);
        } else {
            // Plain text is not cut: it stays in the upper part, and the cell below it is empty.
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

// Returns the greatest height, padding included, at which the row can be cut within the room with
// at least SPLIT_MIN_LINES lines on each side, or nothing. Only paragraph cells count.
std::optional<double> Table::line_cut(RenderContext& ctx, std::size_t index, double room) {
    Row& row = rows_[index];
    // The cell with the most lines sets the cut; the others fit beside it or split too.
    std::vector<double> lines;
    const CellStyle* style = nullptr;
    for (std::size_t c = 0; c < row.size() && c < widths_.size(); ++c) {
        Cell& cell = row[c];
        if (!cell.paragraph) continue;
        const double inner = widths_[c] - cell.style.pad_left - cell.style.pad_right;
        std::vector<double> heights = cell.paragraph->line_heights(ctx, inner);
        if (heights.size() > lines.size()) {
            lines = std::move(heights);
            style = &cell.style;
        }
    }
    if (style == nullptr || lines.size() < 2 * SPLIT_MIN_LINES) return std::nullopt;
    std::optional<double> cut;
    double h = style->pad_top + style->pad_bottom;
    // Were SPLIT_MIN_LINES 2, five lines of 12 with 6 of padding and a room of 45 would give 30
    // after two lines and 42 after three. The loop ends there, as two lines must remain, and 42 is
    // returned.
    for (std::size_t k = 1; k + SPLIT_MIN_LINES <= lines.size(); ++k) {
        h += lines[k - 1];
        if (h > room + 1e-6) break;
        if (k >= SPLIT_MIN_LINES) cut = h;
    }
    return cut;
}

// Returns nothing when the whole table fits or when no row below the header can go on this page.
// Otherwise fit is the first row not wholly in the first part, and h is the height of the rows
// before it.
std::optional<std::pair<std::unique_ptr<Flowable>, std::unique_ptr<Flowable>>> Table::split(
    RenderContext& ctx, double, double height) {
    measure(ctx);
    const std::size_t header = static_cast<std::size_t>(std::max(0, repeat_rows_));
    std::size_t fit = 0;
    double h = 0;
    // The small tolerance keeps rounding in the sum from pushing out a row that fills the page
    // exactly.
    while (fit < rows_.size() && h + heights_[fit] <= height + 1e-6) {
        h += heights_[fit];
        ++fit;
    }
    if (fit >= rows_.size()) return std::nullopt;
    double header_height = 0;
    for (std::size_t r = 0; r < header && r < heights_.size(); ++r) header_height += heights_[r];
    Row split_first;
    Row split_rest;
    bool row_split = false;
    // The group the page end falls in begins here when one of its rows up to that end
    // can be cut between its lines.
    if (fit >= header) {
        std::size_t group = fit;
        while (group > header && !starts_group(group)) --group;
        double before = h;
        // Goes from the row at the page end back to the start of its group, with before as the top
        // edge of row r. With rows of 40, 30 and 50 in one group and a height of 100, fit is 2 and
        // h is 70: row 2 is tried with a room of 30, then row 1 with 60, then row 0 with 100.
        // Cutting an earlier row takes its last lines along to the next page, so the rows after it
        // do not stand there alone.
        for (std::size_t r = fit + 1; r-- > group;) {
            if (r < fit) before -= heights_[r];
            const auto cut = line_cut(ctx, r, height - before);
            if (cut && split_row(ctx, r, *cut, split_first, split_rest)) {
                fit = r;
                h = before;
                row_split = true;
                break;
            }
        }
    }
    // Else the page ends before the group that would be cut, unless the group alone is
    // taller than a page.
    if (!row_split && !starts_group(fit)) {
        std::size_t group = fit;
        while (group > header && !starts_group(group)) --group;
        std::size_t end = fit + 1;
        while (end < rows_.size() && !starts_group(end)) ++end;
        double group_height = 0;
        for (std::size_t r = group; r < end; ++r) group_height += heights_[r];
        // The repeated header counts too, because it takes up room on the next page: a header of
        // 20 and a group of 600 fit a frame of 700. A frame height of 0 or less sets no limit, and
        // the group moves whole.
        if (ctx.frame_height() <= 0 || header_height + group_height <= ctx.frame_height() + 1e-6) {
            fit = group;
            h = 0;
            for (std::size_t r = 0; r < fit; ++r) h += heights_[r];
        }
    }
    // A row taller than a whole page is split between its lines; any other row moves on.
    if (!row_split && fit >= header && ctx.frame_height() > 0 &&
        header_height + heights_[fit] > ctx.frame_height() - 1e-6) {
        // Here the cut is simply the room left on the page, without the minimum line count of
        // line_cut. If no cell can be split, the row stays whole.
        row_split = split_row(ctx, fit, height - h, split_first, split_rest);
    }
    // Rows of a header alone do not start a page.
    if (!row_split && fit <= header) return std::nullopt;
    std::vector<Row> first_rows;
    std::vector<Row> rest_rows;
    std::vector<bool> first_groups;
    std::vector<bool> rest_groups;
    // Each header row counts as the start of a group, so the copies are never joined to the rows
    // of a group.
    for (std::size_t r = 0; r < header; ++r) {
        rest_rows.push_back(copy_row(rows_[r]));
        rest_groups.push_back(true);
    }
    for (std::size_t r = 0; r < rows_.size(); ++r) {
        if (row_split && r == fit) {
            first_rows.push_back(std::move(split_first));
            first_groups.push_back(starts_group(r));
            rest_rows.push_back(std::move(split_rest));
            // The remainder continues the group of the row it was cut from, so a later split keeps
            // it with the rows that follow.
            rest_groups.push_back(false);
            continue;
        }
        (r < fit ? first_rows : rest_rows).push_back(std::move(rows_[r]));
        (r < fit ? first_groups : rest_groups).push_back(starts_group(r));
    }
    // Both parts take the widths as already fitted, and reduced type sizes travel in the cell
    // styles, so the columns line up from page to page.
    auto first = std::make_unique<Table>(std::move(first_rows), widths_, fonts_, repeat_rows_);
    auto rest = std::make_unique<Table>(std::move(rest_rows), widths_, fonts_, repeat_rows_);
    first->set_groups(std::move(first_groups));
    rest->set_groups(std::move(rest_groups));
    first->set_grid(grid_width_, grid_color_);
    rest->set_grid(grid_width_, grid_color_);
    rows_.clear();
    heights_.clear();
    return std::make_pair(std::unique_ptr<Flowable>(std::move(first)),
                          std::unique_ptr<Flowable>(std::move(rest)));
}

}  // namespace zelmo::rendering::pdf
