#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "app/rendering/pdf/frame.h"
#include "app/rendering/word/docx_writer.h"

// The formatting of the Word document: font names, styles, spacing, page margins,
// table formats and the text markup of user texts as Word runs.
namespace zelmo::rendering::word {

using Json = pdf::Json;

// "ArialNarrow", empty or missing give "Arial Narrow"; "custom" the stored file's
// name without folder and extension; other keys unchanged.
std::string docx_word_font_name(std::string_view font_key, std::string_view custom_filename = {});

// A "#rrggbb" option cut to six characters without "#"; nothing when not hex.
std::optional<std::string> word_color(std::string_view value);

// On a run or a style: the font in its four slots, the size, bold when given and a
// valid colour.
void docx_set_font_properties(pugi::xml_node run_or_style, std::string_view font_name,
                              std::optional<double> size = std::nullopt,
                              std::optional<bool> bold = std::nullopt,
                              std::string_view color = "15201d");

void docx_apply_default_font(DocxDocument& doc, std::string_view font_name = "Arial Narrow",
                             double body_size = 11, double table_size = 11, double title_size = 22,
                             double heading_size = 15);

void docx_apply_paragraph_metrics(pugi::xml_node paragraph, double size = 11,
                                  std::optional<double> line_spacing = std::nullopt,
                                  double space_before = 0, double space_after = 0);

// A spacer paragraph; returns it.
pugi::xml_node docx_add_spacer(DocxDocument& doc, double space_mm);

// Page ends: a paragraph on the page of the next one (w:keepNext), a paragraph's
// lines on one page (w:keepLines), a table row never broken across pages
// (w:cantSplit); `with_next` also keeps each row but the last on the page of the
// next one, so the table stands on one page.
void docx_keep_with_next(pugi::xml_node paragraph);
void docx_keep_lines(pugi::xml_node paragraph);
void docx_keep_row_with_next(pugi::xml_node row);
void docx_keep_rows(pugi::xml_node table, bool with_next);
// A row taller than what a page may have left goes on over the page end: without
// w:cantSplit, its paragraphs with w:widowControl (two lines at least on each side)
// and without w:keepNext, which LibreOffice reads as "move the whole row on".
void docx_let_row_split(pugi::xml_node row);
bool docx_row_may_split(pugi::xml_node row);
// The lines of the row's cell with the most, counted at its line breaks.
std::size_t docx_row_lines(pugi::xml_node row);
// Replaces a formatted row by one row per range [cuts[i], cuts[i + 1]) of its cells'
// lines (cuts rise from 0 to the row's lines); the rows show as one, without rules
// between them. Returns the new rows.
std::vector<pugi::xml_node> docx_split_row_at_lines(pugi::xml_node row,
                                                    const std::vector<std::size_t>& cuts);
// The row repeats at the top of each page the table goes on to (w:tblHeader).
void docx_repeat_row(pugi::xml_node row);

// Left and right from pdf_layout (clamped to 8..45 mm), top and bottom 18 mm.
void docx_apply_page_layout(DocxDocument& doc, const Json& options);

void docx_set_table_borders(pugi::xml_node table, bool visible, std::string_view color = "d7ded8");
void docx_set_cell_border(pugi::xml_node cell, std::string_view edge = "top", bool visible = true,
                          std::string_view color = "15201d", std::string_view width = "6");
void docx_set_cell_shading(pugi::xml_node cell, std::string_view color);
void docx_set_cell_margins(pugi::xml_node cell, int left = 0, int right = 80, int top = 0,
                           int bottom = 0);

void docx_apply_table_format(pugi::xml_node table, const Json& options, std::string_view font_name,
                             double table_size, const std::vector<double>& column_widths_mm = {},
                             std::size_t header_rows = 0, bool classic = false,
                             const std::vector<std::size_t>& subtotal_rows = {});

struct MarkupPart {
    std::string text;
    bool bold = false;
    bool italic = false;
    std::optional<double> size;
};
// [b], [i] and [size=N] read as switches: an opening tag lasts to the end of the
// text, a closing tag without partner vanishes; other text stays as it is.
std::vector<MarkupPart> rich_text_parts(std::string_view text);

void docx_add_rich_runs(pugi::xml_node paragraph, std::string_view text);
void docx_add_rich_parts(pugi::xml_node paragraph, const std::vector<MarkupPart>& parts);
void docx_set_cell_rich_text(pugi::xml_node cell, std::string_view text);
// Plain text into a cell: one run, line feeds as line breaks.
void docx_set_cell_text(pugi::xml_node cell, std::string_view text);

}  // namespace zelmo::rendering::word
