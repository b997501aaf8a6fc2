/*
 * Writes formatting into the XML tree of a Word document: fonts, colours, spacing, borders, page
 * margins, table layout and the rules for page breaks. Callers pass points or millimetres and the
 * small helpers at the top turn them into WordprocessingML units. Most setters look an element up
 * or create it at its place in the schema order and then overwrite its attributes, so a later call
 * replaces an earlier value. Inline markup becomes parts, then runs; the table formatter walks the
 * runs that exist by then, so cells must be filled before it is called. Rows too tall for a page
 * are cut by line number, with one way of counting lines shared by the counter and the cutter.
 */
#include "app/rendering/word/word_format.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "app/core/values/text/char_classes.h"

namespace zelmo::rendering::word {

namespace {

std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

// Font sizes are stored in half points, so 9.5 pt becomes "19"; finer steps are rounded.
std::string half_points(double size) { return std::to_string(std::lround(size * 2)); }
// Spacing is stored in twentieths of a point, so 12.5 pt becomes "250".
std::string twentieths(double points) { return std::to_string(std::lround(points * 20)); }

// Reuses an attribute that is already there, because the same attribute twice on one element would
// not be well-formed XML.
void set_val(pugi::xml_node node, const char* attribute, std::string_view value) {
    auto a = node.attribute(attribute);
    if (!a) a = node.append_attribute(attribute);
    a.set_value(value.data(), value.size());
}

// In a style, w:rPr has to stand before w:tblPr, so a table style gets it inserted there and not
// appended. Other nodes are treated as runs.
pugi::xml_node rpr_of(pugi::xml_node node) {
    if (std::string_view(node.name()) == "w:style") {
        if (auto pr = node.child("w:rPr")) return pr;
        if (auto after = node.child("w:tblPr")) return node.insert_child_before("w:rPr", after);
        return node.append_child("w:rPr");
    }
    return run_properties(node);
}

// Looks only for w:rPr as the element to stand before, so a style's run properties should exist
// before its paragraph properties are created.
pugi::xml_node ppr_of(pugi::xml_node node) {
    if (std::string_view(node.name()) == "w:style") {
        if (auto pr = node.child("w:pPr")) return pr;
        if (auto after = node.child("w:rPr")) return node.insert_child_before("w:pPr", after);
        return node.append_child("w:pPr");
    }
    return paragraph_properties(node);
}

// Writes an explicit "0" for off instead of removing the element, so the run also overrides a bold
// or italic inherited from its style.
void set_flag(pugi::xml_node rpr, const char* name, bool on) {
    auto e = ensure_child(rpr, name, RUN_PROPERTY_ORDER);
    set_val(e, "w:val", on ? "1" : "0");
}

// Word keeps a separate size for complex scripts; both are set so that mixed text has one size.
void set_size(pugi::xml_node rpr, double size) {
    set_val(ensure_child(rpr, "w:sz", RUN_PROPERTY_ORDER), "w:val", half_points(size));
    set_val(ensure_child(rpr, "w:szCs", RUN_PROPERTY_ORDER), "w:val", half_points(size));
}

void set_spacing(pugi::xml_node ppr, double line, double before, double after) {
    auto spacing = ensure_child(ppr, "w:spacing", PARAGRAPH_PROPERTY_ORDER);
    set_val(spacing, "w:before", twentieths(before));
    set_val(spacing, "w:after", twentieths(after));
    set_val(spacing, "w:line", twentieths(line));
    // With "exact", w:line is a fixed height in twentieths of a point and does not grow with the
    // text, so 13 pt is stored as "260".
    set_val(spacing, "w:lineRule", "exact");
}

// Drops "#" characters and cuts to six, so "#d7ded8ff" gives "d7ded8". The fallback applies only
// when nothing is left; the digits are not checked here, as they are in word_color.
std::string cut_color(std::string_view value, std::string_view fallback) {
    std::string c(value);
    std::erase(c, '#');
    if (c.size() > 6) c.resize(6);
    return c.empty() ? std::string(fallback) : c;
}

void set_edge(pugi::xml_node borders, std::string_view edge, bool visible, std::string_view color,
              std::string_view width) {
    const std::string name = "w:" + std::string(edge);
    auto e = ensure_child(borders, name.c_str(), EDGE_ORDER);
    // A hidden edge is written as "nil" and not left out, because a missing cell edge would let
    // the table's own border show.
    set_val(e, "w:val", visible ? "single" : "nil");
    set_val(e, "w:sz", width);
    set_val(e, "w:space", "0");
    set_val(e, "w:color", color);
}

const std::initializer_list<const char*> ROW_PROPERTY_ORDER = {"w:cantSplit", "w:trHeight",
                                                               "w:tblHeader", "w:jc"};

pugi::xml_node row_properties(pugi::xml_node row) {
    auto trpr = row.child("w:trPr");
    // Row properties must precede the cells. A row without cells has no place to insert them and
    // yields an empty node.
    return trpr ? trpr : row.insert_child_before("w:trPr", row.child("w:tc"));
}
}  // namespace

// Gives the font name Word is to look up. For "custom" it is derived from the file name, so
// "fonts/Brand-Bold.ttf" gives "Brand-Bold"; a bare ".ttf" leaves nothing and falls back to Arial
// Narrow. Other keys are used as names after trimming.
std::string docx_word_font_name(std::string_view font_key, std::string_view custom_filename) {
    const std::string key = trim(font_key);
    if (key.empty() || key == "ArialNarrow") return "Arial Narrow";
    if (key == "custom") {
        std::string name(custom_filename);
        const auto slash = name.find_last_of("/\\");
        if (slash != std::string::npos) name = name.substr(slash + 1);
        // The last extension: a point followed by ASCII letters and digits at the end.
        std::size_t end = name.size();
        auto ascii_alnum = [](char ch) {
            return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
        };
        while (end > 0 && ascii_alnum(name[end - 1])) --end;
        // Needs at least one character after the point and only letters or digits there: "Brand."
        // and "Brand.v_2" stay whole.
        if (end > 0 && end < name.size() && name[end - 1] == '.') name.resize(end - 1);
        return name.empty() ? "Arial Narrow" : name;
    }
    return key;
}

// Accepts a colour only if six hex digits remain after dropping "#" and cutting the excess:
// "#15201dff" gives "15201d", "fff" gives none. Callers then leave the colour as it was.
std::optional<std::string> word_color(std::string_view value) {
    std::string c(value);
    std::erase(c, '#');
    if (c.size() > 6) c.resize(6);
    if (c.size() != 6) return std::nullopt;
    // The cast is needed because isxdigit is undefined for negative values, which bytes of
    // non-ASCII text can be where char is signed.
    for (char ch : c)
        if (!std::isxdigit(static_cast<unsigned char>(ch))) return std::nullopt;
    return c;
}

// Works on a run or a style. An absent size or bold and an unusable colour leave the present
// setting alone; the font name is always replaced.
void docx_set_font_properties(pugi::xml_node run_or_style, std::string_view font_name,
                              std::optional<double> size, std::optional<bool> bold,
                              std::string_view color) {
    auto rpr = rpr_of(run_or_style);
    auto fonts = rpr.child("w:rFonts");
    if (!fonts) fonts = rpr.prepend_child("w:rFonts");
    // Word picks one of these four fonts by the script of each character, so all are set to keep
    // one font throughout.
    for (const char* slot : {"w:ascii", "w:hAnsi", "w:eastAsia", "w:cs"})
        set_val(fonts, slot, font_name);
    if (size) set_size(rpr, *size);
    if (bold) {
        set_flag(rpr, "w:b", *bold);
        set_flag(rpr, "w:bCs", *bold);
    }
    if (auto c = word_color(color))
        set_val(ensure_child(rpr, "w:color", RUN_PROPERTY_ORDER), "w:val", *c);
}

// Sets the base styles that paragraphs inherit from. The line height is the font size plus 4 pt,
// or plus 3 pt for the lower headings: a title of 20 pt gets 24 pt lines, a heading of 11 pt gets
// 14 pt.
void docx_apply_default_font(DocxDocument& doc, std::string_view font_name, double body_size,
                             double table_size, double title_size, double heading_size) {
    struct StyleSpec {
        const char* name;
        double size;
        bool bold;
        double line;
    };
    const StyleSpec specs[] = {
        {"Normal", body_size, false, body_size + 4},
        {"Body Text", body_size, false, body_size + 4},
        {"Table Normal", table_size, false, table_size + 4},
        {"Heading 1", title_size, true, title_size + 4},
        {"Heading 2", heading_size, true, heading_size + 3},
        {"Heading 3", heading_size, true, heading_size + 3},
    };
    for (const auto& spec : specs) {
        auto style = doc.style(spec.name);
        // A template without this style is accepted; the style is skipped, not created.
        if (!style) continue;
        // Must come before the spacing: it creates w:rPr, which ppr_of uses to put w:pPr in the
        // right place.
        docx_set_font_properties(style, font_name, spec.size, spec.bold, "15201d");
        set_spacing(ppr_of(style), spec.line, 0, 0);
    }
}

void docx_apply_paragraph_metrics(pugi::xml_node paragraph, double size,
                                  std::optional<double> line_spacing, double space_before,
                                  double space_after) {
    // The size serves only to derive a missing line height, so 9 pt gives 13 pt lines; the font
    // size of the runs does not change.
    set_spacing(ppr_of(paragraph), line_spacing.value_or(size + 4), space_before, space_after);
}

pugi::xml_node docx_add_spacer(DocxDocument& doc, double space_mm) {
    auto p = doc.add_paragraph();
    // The gap is the space before a line of exactly 1 pt, so the paragraph takes the gap plus 1
    // pt. For 5 mm the space is 14.17 pt, stored as "283".
    set_spacing(paragraph_properties(p), 1, space_mm * 72.0 / 25.4, 0);
    return p;
}

void docx_keep_with_next(pugi::xml_node paragraph) {
    ensure_child(paragraph_properties(paragraph), "w:keepNext", PARAGRAPH_PROPERTY_ORDER);
}

void docx_keep_lines(pugi::xml_node paragraph) {
    ensure_child(paragraph_properties(paragraph), "w:keepLines", PARAGRAPH_PROPERTY_ORDER);
}

// Word has no row property for this; a row stays with the next one through the paragraphs in its
// cells, so all of them are marked.
void docx_keep_row_with_next(pugi::xml_node row) {
    for (auto cell : row.children("w:tc"))
        for (auto p : cell.children("w:p")) docx_keep_with_next(p);
}

// Stops each row from breaking across pages and, with with_next, chains the rows together on one
// page as far as they fit.
void docx_keep_rows(pugi::xml_node table, bool with_next) {
    for (auto row : table.children("w:tr")) {
        auto trpr = row_properties(row);
        if (!trpr.child("w:cantSplit")) trpr.prepend_child("w:cantSplit");
        // The last row is left out of the chain, otherwise the table would also be tied to the
        // paragraph after it.
        if (with_next && row.next_sibling("w:tr")) docx_keep_row_with_next(row);
    }
}

// Undoes docx_keep_rows for one row. The keepNext marks go as well, since they would still pull
// the row towards the next one, and widow control avoids single lines at the break.
void docx_let_row_split(pugi::xml_node row) {
    if (auto trpr = row.child("w:trPr")) trpr.remove_child("w:cantSplit");
    for (auto cell : row.children("w:tc")) {
        for (auto p : cell.children("w:p")) {
            auto ppr = paragraph_properties(p);
            ppr.remove_child("w:keepNext");
            ensure_child(ppr, "w:widowControl", PARAGRAPH_PROPERTY_ORDER);
        }
    }
}

// A row without w:trPr may split too: pugixml returns empty nodes along the chain, and the
// negation makes that true.
bool docx_row_may_split(pugi::xml_node row) { return !row.child("w:trPr").child("w:cantSplit"); }

namespace {
bool is_line_break(pugi::xml_node node) {
    // A w:br with a type, such as a page or column break, does not count as a new line.
    return std::string_view(node.name()) == "w:br" &&
           std::string_view(node.attribute("w:type").as_string()).empty();
}

// Keeps the cell's lines [first, last): runs' contents outside go, and so does the break
// that opens the range.
void keep_cell_lines(pugi::xml_node cell, std::size_t first, std::size_t last) {
    // Lines are numbered from 0 through the whole cell: each break and each further paragraph
    // starts one, exactly as docx_row_lines counts. For A, break, B, break, C the range [0, 2)
    // keeps A, the first break and B; [2, 3) keeps only C.
    std::size_t line = 0;
    for (auto p : cell.children("w:p")) {
        for (auto run = p.child("w:r"); run;) {
            // Fetched before the run may be removed, because a removed node can no longer lead to
            // its sibling.
            const auto next_run = run.next_sibling("w:r");
            for (auto node = run.first_child(); node;) {
                const auto next = node.next_sibling();
                const std::string_view name = node.name();
                if (name != "w:rPr") {
                    bool keep;
                    if (is_line_break(node)) {
                        ++line;
                        // Strictly greater than first: the break that starts line "first" would
                        // otherwise leave an empty line at the top of the part.
                        keep = line > first && line < last;
                    } else {
                        keep = line >= first && line < last;
                    }
                    if (!keep) run.remove_child(node);
                }
                node = next;
            }
            // A run left with nothing but its properties is removed. Its paragraph stays, even
            // when empty, because a table cell needs at least one.
            if (!run.find_child(
                    [](pugi::xml_node n) { return std::string_view(n.name()) != "w:rPr"; }))
                p.remove_child(run);
            run = next_run;
        }
        ++line;  // the next paragraph begins a line
    }
}
}  // namespace

// Height of the row in lines, taken from its tallest cell. Only paragraphs and explicit breaks
// count; lines that Word wraps by itself are not seen, so long text must already carry its breaks.
std::size_t docx_row_lines(pugi::xml_node row) {
    std::size_t most = 0;
    for (auto cell : row.children("w:tc")) {
        std::size_t lines = 0;
        for (auto p : cell.children("w:p")) {
            ++lines;
            for (auto run : p.children("w:r"))
                for (auto node : run.children())
                    if (is_line_break(node)) ++lines;
        }
        most = std::max(most, lines);
    }
    return most;
}

std::vector<pugi::xml_node> docx_split_row_at_lines(pugi::xml_node row,
                                                    const std::vector<std::size_t>& cuts) {
    std::vector<pugi::xml_node> rows;
    auto table = row.parent();
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        // Copies the untouched row each time and inserts before it, so every part starts from the
        // full content and the parts keep their order.
        auto part = table.insert_copy_before(row, row);
        for (auto cell : part.children("w:tc")) {
            keep_cell_lines(cell, cuts[i], cuts[i + 1]);
            // The parts read as one row: no rule between them.
            if (i > 0) docx_set_cell_border(cell, "top", false);
            // Holds for every part but the last, whose bottom edge stays as the row had it.
            if (i + 2 < cuts.size()) docx_set_cell_border(cell, "bottom", false);
        }
        rows.push_back(part);
    }
    table.remove_child(row);
    return rows;
}

// Word repeats such rows at the top of each page only when they run without a gap from the table's
// first row.
void docx_repeat_row(pugi::xml_node row) {
    ensure_child(row_properties(row), "w:tblHeader", ROW_PROPERTY_ORDER);
}

void docx_apply_page_layout(DocxDocument& doc, const Json& options) {
    const double left = pdf::page_margin_left(options);
    const double right = pdf::page_margin_right(options);
    // Page margins are in twips, 1440 to the inch: 18 mm gives 1020.
    auto twips = [](double mm) { return std::to_string(std::lround(mm / 25.4 * 1440.0)); };
    // Only section properties directly under the body are reached, not those held in a paragraph.
    for (auto sect : doc.body().children("w:sectPr")) {
        auto mar = ensure_child(sect, "w:pgMar", {"w:type", "w:pgSz", "w:pgMar", "w:cols"});
        set_val(mar, "w:left", twips(left));
        set_val(mar, "w:right", twips(right));
        set_val(mar, "w:top", twips(18));
        set_val(mar, "w:bottom", twips(18));
    }
}

void docx_set_table_borders(pugi::xml_node table, bool visible, std::string_view color) {
    auto borders = ensure_child(table_properties(table), "w:tblBorders", TABLE_PROPERTY_ORDER);
    const std::string c = cut_color(color, "d7ded8");
    // Border widths are in eighths of a point, so "4" draws a line of half a point.
    for (const char* edge : {"top", "left", "bottom", "right", "insideH", "insideV"})
        set_edge(borders, edge, visible, c, "4");
}

// Changes one edge only. A border set on the cell takes precedence over the table's border, which
// is how single rules appear in a table without a grid.
void docx_set_cell_border(pugi::xml_node cell, std::string_view edge, bool visible,
                          std::string_view color, std::string_view width) {
    auto borders = ensure_child(cell_properties(cell), "w:tcBorders", CELL_PROPERTY_ORDER);
    set_edge(borders, edge, visible, cut_color(color, "15201d"), width);
}

void docx_set_cell_shading(pugi::xml_node cell, std::string_view color) {
    auto shd = ensure_child(cell_properties(cell), "w:shd", CELL_PROPERTY_ORDER);
    // "clear" means no pattern, so only the fill colour shows.
    set_val(shd, "w:val", "clear");
    set_val(shd, "w:color", "auto");
    set_val(shd, "w:fill", cut_color(color, "f7f8f3"));
}

// The margins are in twentieths of a point, unlike the millimetres used for widths: 80 is 4 pt.
void docx_set_cell_margins(pugi::xml_node cell, int left, int right, int top, int bottom) {
    auto mar = ensure_child(cell_properties(cell), "w:tcMar", CELL_PROPERTY_ORDER);
    const std::pair<const char*, int> entries[] = {
        {"w:top", top}, {"w:left", left}, {"w:bottom", bottom}, {"w:right", right}};
    for (const auto& [edge, value] : entries) {
        auto e = ensure_child(mar, edge, EDGE_ORDER);
        set_val(e, "w:w", std::to_string(value));
        set_val(e, "w:type", "dxa");
    }
}

// Widths and subtotal rules go by position, so column and row numbers start at 0 and rows count
// from the top of the table, header rows included.
void docx_apply_table_format(pugi::xml_node table, const Json& options, std::string_view font_name,
                             double table_size, const std::vector<double>& column_widths_mm,
                             std::size_t header_rows, bool classic,
                             const std::vector<std::size_t>& subtotal_rows) {
    // The classic layout has no grid, whatever the option says.
    const bool grid = pdf::option_on(options, "show_table_grid_pdf") && !classic;
    auto pr = table_properties(table);
    set_val(ensure_child(pr, "w:tblLayout", TABLE_PROPERTY_ORDER), "w:type", "fixed");
    set_val(ensure_child(pr, "w:tblStyle", TABLE_PROPERTY_ORDER), "w:val",
            grid ? "TableGrid" : "TableNormal");
    // The borders are also written on the table itself, so the result does not depend on what the
    // named style draws.
    docx_set_table_borders(table, grid, pdf::option_text(options, "table_grid_color"));
    std::string header_bg = pdf::option_text(options, "table_header_bg");
    if (header_bg.empty()) header_bg = "f7f8f3";
    std::string text_color = pdf::option_text(options, "table_text_color");
    if (text_color.empty()) text_color = "15201d";

    // The nominal widths of the wide tables exceed the text area of an A4 page with the
    // usual margins (the classic table is 196 mm on 174 mm). The text column, the widest,
    // gives up the excess, so labels and amounts keep their room; only when that would
    // leave it narrower than 20 mm are all columns scaled down.
    std::vector<double> widths = column_widths_mm;
    double total = 0;
    // At least 1 mm per column, which also keeps the total above zero for the division below.
    for (double& w : widths) total += (w = std::max(1.0, w));
    const double text_width =
        210.0 - pdf::page_margin_left(options) - pdf::page_margin_right(options);
    if (!widths.empty() && total > text_width) {
        const auto widest = std::max_element(widths.begin(), widths.end());
        const double excess = total - text_width;
        // With 196 mm on 174 mm the excess is 22 mm: a widest column of 70 mm shrinks to 48 mm and
        // the others stay. One of 40 mm would drop to 18 mm, so every column is scaled by 174/196
        // instead and it becomes about 35.5 mm.
        if (*widest - excess >= 20) {
            *widest -= excess;
        } else {
            for (double& w : widths) w = std::max(1.0, w * text_width / total);
        }
    }
    // Flush with the paragraphs: no indent and no outer cell margin on the left.
    auto indent = ensure_child(pr, "w:tblInd", TABLE_PROPERTY_ORDER);
    set_val(indent, "w:w", "0");
    set_val(indent, "w:type", "dxa");
    auto table_margins = ensure_child(pr, "w:tblCellMar", TABLE_PROPERTY_ORDER);
    for (const auto& [edge, value] : {std::pair{"w:left", "0"}, std::pair{"w:right", "80"}}) {
        auto e = ensure_child(table_margins, edge, EDGE_ORDER);
        set_val(e, "w:w", value);
        set_val(e, "w:type", "dxa");
    }
    if (!widths.empty()) {
        double sum = 0;
        for (double w : widths) sum += w;
        auto tbl_w = ensure_child(pr, "w:tblW", TABLE_PROPERTY_ORDER);
        // Summed again after the fitting, so the table width agrees with the columns in the fixed
        // layout.
        set_val(tbl_w, "w:w", std::to_string(std::lround(sum / 25.4 * 1440.0)));
        set_val(tbl_w, "w:type", "dxa");
    }

    // A lookup by row number, as long as the highest index needs. Repeated indexes do no harm, and
    // one past the table's end is never read.
    std::vector<bool> subtotal;
    for (std::size_t index : subtotal_rows) {
        if (index >= subtotal.size()) subtotal.resize(index + 1, false);
        subtotal[index] = true;
    }
    std::size_t r = 0;
    for (auto row : table.children("w:tr")) {
        std::size_t c = 0;
        for (auto cell : row.children("w:tc")) {
            // Cells beyond the given widths keep the width they have.
            if (c < widths.size()) DocxDocument::set_cell_width_mm(table, cell, c, widths[c]);
            docx_set_cell_margins(cell);
            const bool header = r < header_rows;
            for (auto p : cell.children("w:p")) {
                docx_apply_paragraph_metrics(p, table_size);
                for (auto run : p.children("w:r")) {
                    // A size already set on the run, such as one from [size=12], wins over the
                    // table size. It is stored in half points, so "24" is read as 12.
                    std::optional<double> own;
                    if (auto sz = run.child("w:rPr").child("w:sz"))
                        own = sz.attribute("w:val").as_double() / 2;
                    // Header runs are forced to bold; in other rows bold is passed as unset, so
                    // that markup such as [b] survives.
                    docx_set_font_properties(run, font_name, own.value_or(table_size),
                                             header ? std::optional<bool>(true) : std::nullopt,
                                             text_color);
                }
            }
            if (header) docx_set_cell_shading(cell, header_bg);
            // The rule stands above the third and fourth columns only; "6" is three quarters of a
            // point.
            if (r < subtotal.size() && subtotal[r] && (c == 2 || c == 3))
                docx_set_cell_border(cell, "top", true, "15201d", "6");
            ++c;
        }
        ++r;
    }
}

// Splits text at its markup into parts of uniform format. Bold and italic are plain switches, so
// one [/b] ends any number of [b]; sizes are a stack, so in "[size=12]a[size=9]b[/size]c" the c is
// 12 pt again. Tags are case-sensitive, an unclosed one lasts to the end, and anything
// unrecognised stays as text.
std::vector<MarkupPart> rich_text_parts(std::string_view text) {
    std::vector<MarkupPart> parts;
    bool bold = false, italic = false;
    std::vector<double> sizes;
    std::string current;
    auto flush = [&] {
        // Skipping empty text means that neighbouring tags produce no empty parts.
        if (!current.empty())
            parts.push_back({current, bold, italic,
                             sizes.empty() ? std::nullopt : std::optional<double>(sizes.back())});
        current.clear();
    };
    auto starts = [&](std::size_t i, std::string_view token) {
        return text.substr(i, token.size()) == token;
    };
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '[') {
            struct Switch {
                std::string_view token;
                bool* flag;
                bool value;
            };
            const Switch switches[] = {{"[b]", &bold, true},
                                       {"[/b]", &bold, false},
                                       {"[i]", &italic, true},
                                       {"[/i]", &italic, false}};
            bool matched = false;
            for (const auto& s : switches) {
                if (starts(i, s.token)) {
                    // The text so far must be stored before the switch changes, or it would take
                    // on the new format.
                    flush();
                    *s.flag = s.value;
                    i += s.token.size();
                    matched = true;
                    break;
                }
            }
            if (matched) continue;
            if (starts(i, "[/size]")) {
                flush();
                // A closing tag without an open size is dropped from the text and has no other
                // effect.
                if (!sizes.empty()) sizes.pop_back();
                i += 7;
                continue;
            }
            if (starts(i, "[size=")) {
                // one or two digits, optionally "." or "," and exactly one digit, then "]"
                std::size_t j = i + 6;
                std::size_t digits = 0;
                // Reads up to three digits so that a third one can be noticed and refused:
                // "[size=100]" stays in the text as typed.
                while (j < text.size() && digits < 3 && core::is_ascii_digit(text[j]))
                    ++j, ++digits;
                std::string number_text(text.substr(i + 6, digits));
                bool ok = digits >= 1 && digits <= 2;
                if (ok && j + 1 < text.size() && (text[j] == '.' || text[j] == ',') &&
                    core::is_ascii_digit(text[j + 1])) {
                    // from_chars accepts only a point, so "10,5" is rebuilt as "10.5". With a
                    // second decimal, as in "10.55", the bracket is not found next and the tag
                    // stays text.
                    number_text += '.';
                    number_text += text[j + 1];
                    j += 2;
                }
                if (ok && j < text.size() && text[j] == ']') {
                    flush();
                    double size = 0;
                    std::from_chars(number_text.data(), number_text.data() + number_text.size(),
                                    size);
                    // Keeps sizes between 6 and 32 pt: [size=4] gives 6, [size=99] gives 32.
                    sizes.push_back(std::clamp(size, 6.0, 32.0));
                    i = j + 1;
                    continue;
                }
            }
        }
        // Reached for ordinary characters and for a "[" that opens no known tag. Copying byte by
        // byte leaves UTF-8 intact, since no multi-byte character contains the byte for "[".
        current += text[i];
        ++i;
    }
    flush();
    return parts;
}

void docx_add_rich_runs(pugi::xml_node paragraph, std::string_view text) {
    docx_add_rich_parts(paragraph, rich_text_parts(text));
}

void docx_add_rich_parts(pugi::xml_node paragraph, const std::vector<MarkupPart>& parts) {
    if (parts.empty()) {
        // Text without any parts still leaves one empty run in the paragraph.
        paragraph.append_child("w:r");
        return;
    }
    for (const auto& part : parts) {
        auto run = DocxDocument::add_run(paragraph, part.text);
        auto rpr = run_properties(run);
        // Both flags are written for each part, so a plain part stays plain in a paragraph whose
        // style is bold.
        set_flag(rpr, "w:b", part.bold);
        set_flag(rpr, "w:i", part.italic);
        if (part.size) set_size(rpr, *part.size);
    }
}

void docx_set_cell_rich_text(pugi::xml_node cell, std::string_view text) {
    docx_add_rich_runs(DocxDocument::clear_cell(cell), text);
}

// Unlike docx_set_cell_rich_text, this does not interpret markup: "[b]" appears in the cell as
// typed.
void docx_set_cell_text(pugi::xml_node cell, std::string_view text) {
    DocxDocument::add_run(DocxDocument::clear_cell(cell), text);
}

}  // namespace zelmo::rendering::word
