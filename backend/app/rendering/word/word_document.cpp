#include "app/rendering/word/word_document.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/core/general/json_lookup.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/time_text.h"
#include "app/rendering/images/logo.h"
#include "app/rendering/pdf/documents.h"
#include "app/rendering/pdf/header.h"
#include "app/rendering/pdf/position_tables.h"
#include "app/rendering/pdf/summary.h"
#include "app/rendering/word/docx_writer.h"
#include "app/rendering/word/word_format.h"

namespace zelmo::rendering::word {

namespace {

const Json& map_or_empty(const Json& value) {
    static const Json empty = Json::object();
    return value.is_object() ? value : empty;
}

std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

// Every value split at line feeds, carriage returns removed, trimmed, empty lines dropped.
std::vector<std::string> clean_lines(std::initializer_list<std::string> values) {
    std::vector<std::string> lines;
    for (std::string value : values) {
        std::erase(value, '\r');
        std::size_t start = 0;
        while (start <= value.size()) {
            const auto end = value.find('\n', start);
            std::string line =
                trim(value.substr(start, end == std::string::npos ? end : end - start));
            if (!line.empty()) lines.push_back(std::move(line));
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    if (lines.empty()) return "-";
    std::string out;
    for (const auto& line : lines) {
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

std::string joined_values(const std::vector<std::string>& values) {
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? "\n" : "") + values[i];
    return out;
}

double size_of(const Json& options, const char* key, const core::PdfSettings* settings,
               double settings_value, double fallback) {
    if (options.contains(key)) {
        const double v = core::safe_number(options[key], 0.0);
        if (v != 0) return v;
    }
    return settings != nullptr ? settings_value : fallback;
}

std::string date_line(const std::optional<core::DateTime>& created) {
    return "Datum: " + pdf::date_label(created ? core::local_date(*created) : core::local_today());
}

struct Context {
    explicit Context(const WordDocumentInput& input) : in(input) {}
    DocxDocument doc;
    const WordDocumentInput& in;
    Json details;
    Json quote_details;
    Json options;
    std::string font;
    double body = 11, table = 11, title = 22, heading = 15;
    std::string status;
    // The body's blocks after the header: their first element, whether the block is the
    // position table, its height and the height of its end that a block after it may
    // keep on its page (points, as the PDF sets the texts).
    struct Block {
        pugi::xml_node first;
        bool table;
        double height, tail;
    };
    std::vector<Block> blocks;
    // What the blocks added so far measure, and the end of the last one.
    double measured = 0, tail = 0;
    // The PDF's font and body style, to measure texts with.
    std::optional<pdf::DocumentFont> measure_font;
    pdf::ParagraphStyle measure_style;
};

// The room of one page between the margins, in points.
double page_height(const Context&) { return (297.0 - 36.0) * pdf::MM; }

// The PDF's body style at a size, to measure texts with.
pdf::ParagraphStyle measure_style(Context& c, double size) {
    if (!c.measure_font) {
        c.measure_font.emplace(pdf::register_font(c.in.settings, c.options));
        c.measure_style = pdf::styles(c.in.settings, *c.measure_font, c.options).body;
    }
    pdf::ParagraphStyle style = c.measure_style;
    style.size = size;
    style.leading = size + 4;
    return style;
}

// The height of a body text as the PDF sets it at the width between the margins.
double text_height(Context& c, std::string_view text) {
    pdf::Paragraph paragraph(pdf::rich_paragraph_text(text), measure_style(c, c.body));
    pdf::RenderContext ctx(nullptr);
    const double width_mm =
        210.0 - pdf::page_margin_left(c.options) - pdf::page_margin_right(c.options);
    return paragraph.wrap(ctx, width_mm * pdf::MM);
}

// The lines a table cell's text (paragraph markup) takes at its cell's width, as the PDF
// sets them at the table size.
std::size_t cell_lines(Context& c, pugi::xml_node cell, const std::string& markup) {
    const double twips = cell.child("w:tcPr").child("w:tcW").attribute("w:w").as_double();
    pdf::Paragraph paragraph(markup, measure_style(c, c.table));
    pdf::RenderContext ctx(nullptr);
    return paragraph.line_heights(ctx, std::max(1.0, (twips - 80) / 20.0)).size();
}

// Where a page end falls in a position, the PDF cuts a row of four lines or more
// between its lines, two at least on each side; shorter rows stay whole.
constexpr std::size_t SPLIT_LINES = 4;

// Such rows of a formatted table may go on over the page end; `markup` gives the
// paragraph markup of a row's cell (empty for cells that do not count). Word keeps
// two lines on each side by widow control, which LibreOffice does not apply in table
// cells; so a row of four lines or more between line breaks becomes three rows that
// read as one: its first two lines with the rest, the middle, which may be cut
// anywhere, and its last two lines, which keep with what the row kept with.
template <class F>
void let_tall_rows_split(Context& c, pugi::xml_node table, F&& markup) {
    std::vector<pugi::xml_node> tall;
    std::size_t r = 0;
    for (auto tr = table.child("w:tr"); tr; tr = tr.next_sibling("w:tr"), ++r) {
        std::size_t col = 0;
        for (auto tc = tr.child("w:tc"); tc; tc = tc.next_sibling("w:tc"), ++col) {
            const std::string text = markup(r, col);
            if (!text.empty() && cell_lines(c, tc, text) >= SPLIT_LINES) {
                tall.push_back(tr);
                break;
            }
        }
    }
    for (auto tr : tall) {
        const std::size_t lines = docx_row_lines(tr);
        if (lines < SPLIT_LINES) {
            docx_let_row_split(tr);
            continue;
        }
        const std::size_t edge = SPLIT_LINES / 2;
        if (lines == 2 * edge) {
            // The first half alone on a page is as the PDF cuts it.
            auto parts = docx_split_row_at_lines(tr, {0, edge, lines});
            for (auto cell : parts[0].children("w:tc"))
                for (auto p : cell.children("w:p"))
                    paragraph_properties(p).remove_child("w:keepNext");
            continue;
        }
        auto parts = docx_split_row_at_lines(tr, {0, edge, lines - edge, lines});
        docx_keep_row_with_next(parts[0]);
        docx_let_row_split(parts[1]);
    }
}

// Runs `add` and counts what it added to the body as one block.
template <class F>
void block(Context& c, bool table, F&& add) {
    const pugi::xml_node before = c.doc.section_properties().previous_sibling();
    const double measured = c.measured;
    c.tail = 0;
    add();
    const pugi::xml_node first = before ? before.next_sibling() : c.doc.body().first_child();
    if (first && first != c.doc.section_properties())
        c.blocks.push_back({first, table, c.measured - measured, c.tail});
}

// The end of what stands before `node` goes to the page of `node`: the paragraph,
// through spacers, or a table's last row.
void keep_end_before(pugi::xml_node node) {
    for (auto prev = node.previous_sibling(); prev; prev = prev.previous_sibling()) {
        const std::string_view name = prev.name();
        if (name == "w:tbl") {
            // A row that goes on over a page end keeps nothing (see docx_let_row_split).
            if (auto row = prev.last_child();
                row && std::string_view(row.name()) == "w:tr" && !docx_row_may_split(row))
                docx_keep_row_with_next(row);
            return;
        }
        if (name != "w:p") return;
        docx_keep_with_next(prev);
        if (prev.child("w:r")) return;  // a spacer has no run: the block before goes too
    }
}

// As in the PDF: the position table's last rows go with the block after it, and the
// last block (the closing) stands on the page of the end of the block before it where
// the two fit one page; a taller closing is left to flow.
void keep_blocks(Context& c) {
    for (std::size_t i = 1; i < c.blocks.size(); ++i) {
        const bool closing =
            i + 1 == c.blocks.size() && c.blocks[i].height + c.blocks[i - 1].tail <= page_height(c);
        if (c.blocks[i - 1].table || closing) keep_end_before(c.blocks[i].first);
    }
}

void add_lines_paragraph(Context& c, const std::vector<std::string>& lines) {
    auto p = c.doc.add_paragraph();
    DocxDocument::add_run(p, joined(lines));
}

void add_logo(Context& c) {
    const core::PdfSettings* s = c.in.settings;
    if (s == nullptr || s->logo_data.empty()) return;
    const auto pixels = images::logo_pixel_size(s->logo_data);
    if (!pixels || !images::within_pixel_limit(*pixels)) return;
    double width = 0;
    const Json* layout = c.options.contains("pdf_layout") ? &c.options["pdf_layout"] : nullptr;
    if (layout != nullptr && layout->is_object() && layout->contains("logo")) {
        const Json& logo = (*layout)["logo"];
        if (!logo.is_object()) return;
        if (logo.contains("width") && !logo["width"].is_null()) {
            const auto w = core::json_number(logo["width"]);
            if (!w) return;
            width = *w;
        }
    }
    if (width == 0) width = s->logo_width_mm;
    if (width == 0) width = 34;
    width = std::clamp(width, 8.0, 90.0);
    // As in the PDF: no higher than the logo's place, in proportion.
    const double limit = pdf::logo_height_limit_mm(c.options);
    if (pixels->width > 0 && width * pixels->height / pixels->width > limit)
        width = limit * pixels->width / pixels->height;
    // Built into a paragraph of its own; unreadable bytes leave it out.
    auto p = c.doc.add_paragraph();
    if (!c.doc.add_picture(p, s->logo_data, width)) {
        p.parent().remove_child(p);
        return;
    }
    // The styles' exact line spacing would cut the picture to one text line.
    auto spacing = ensure_child(paragraph_properties(p), "w:spacing", PARAGRAPH_PROPERTY_ORDER);
    spacing.append_attribute("w:line") = "240";
    spacing.append_attribute("w:lineRule") = "auto";
}

std::vector<std::string> meta_lines(Context& c) {
    const auto& in = c.in;
    const auto& d = c.details;
    std::vector<std::string> lines;
    auto add_if = [&](std::string_view label, const std::string& value) {
        if (!value.empty()) lines.push_back(std::string(label) + value);
    };
    if (in.document_type == "quote") {
        lines.push_back("Offertennummer: " + in.number);
        lines.push_back(date_line(in.created_at));
        if (pdf::option_on(c.options, "show_valid_until"))
            add_if("Gültig bis: ", trim(core::member_text(d, "valid_until")));
    } else if (in.document_type == "invoice") {
        lines.push_back("Rechnungsnummer: " + in.number);
        lines.push_back(date_line(in.created_at));
        add_if("Status: ", in.status_label);
        add_if("Referenz Offerte: ", core::member_text(d, "quote_number"));
        add_if("Referenz Lieferschein: ", core::member_text(d, "delivery_number"));
    } else if (in.document_type == "work_order") {
        lines.push_back("Zavovezsnummer: " + in.number);
        lines.push_back(date_line(in.created_at));
        add_if("Status: ", in.status_label);
        add_if("Referenz Offerte: ", core::member_text(d, "quote_number"));
        add_if("Start: ", core::member_text(d, "start_date"));
        add_if("Fällig bis: ", core::member_text(d, "due_date"));
    } else {
        lines.push_back("Lieferscheinnummer: " + in.number);
        lines.push_back(date_line(in.created_at));
        if (pdf::option_on(c.options, "show_delivery_reference"))
            add_if("Referenz Offerte: ", core::member_text(d, "quote_number"));
    }
    return lines;
}

void add_party_table(Context& c) {
    const bool provider = pdf::option_on(c.options, "show_provider");
    const bool customer = pdf::option_on(c.options, "show_customer_details");
    if (!provider && !customer) return;
    const Json& cd =
        (c.in.document_type == "work_order" || c.in.document_type == "delivery_note") &&
                !c.quote_details.empty()
            ? c.quote_details
            : c.details;
    const auto o = [&](const char* k) { return pdf::option_text(c.options, k); };
    std::vector<std::string> left, right;
    if (provider)
        left = clean_lines({o("provider_name"), o("provider_address"), o("provider_phone"),
                            o("provider_email"), o("provider_website"), o("provider_uid")});
    if (customer)
        right = clean_lines({c.in.customer, core::member_text(cd, "customer_contact"),
                             core::member_text(cd, "customer_address"),
                             core::member_text(cd, "customer_email"),
                             core::member_text(cd, "customer_phone")});
    auto table = c.doc.add_table(1, 2);
    docx_set_cell_text(DocxDocument::cell(table, 0, 0), joined(left));
    docx_set_cell_text(DocxDocument::cell(table, 0, 1), joined(right));
    docx_apply_table_format(table, c.options, c.font, c.body, {60, 60}, 0, true);
}

void add_subject(Context& c) {
    std::string subject = core::member_text(c.details, "subject");
    if (trim(subject).empty()) subject = core::member_text(c.quote_details, "subject");
    if (trim(subject).empty()) subject = c.in.title;
    subject = trim(subject);
    if (subject.empty()) return;
    auto p = c.doc.add_paragraph();
    auto label = DocxDocument::add_run(p, "Betreff: ");
    docx_set_font_properties(label, c.font, std::nullopt, true, "");
    DocxDocument::add_run(p, subject);
    docx_apply_paragraph_metrics(p, c.body);
}

void add_classic_positions(Context& c, const std::vector<pdf::ShownPosition>& shown) {
    if (shown.empty()) {
        auto p = c.doc.add_paragraph();
        DocxDocument::add_run(p, "Keine Positionen");
        docx_apply_paragraph_metrics(p, c.table);
        return;
    }
    struct Row {
        std::string label, value;
        bool closing = false;
        std::string currency, amount;
    };
    std::vector<Row> rows;
    for (const auto& position : shown) {
        for (const auto& pair :
             pdf::classic_item_pairs(*position.row, c.in.currency, c.options, c.details,
                                     position.index, c.in.show_prices)) {
            rows.push_back({pair.label, joined_values(pair.values), false, "", ""});
        }
        if (c.in.show_prices)
            rows.push_back(
                {"Subtotal", "", true, pdf::classic_currency_label(c.in.currency),
                 pdf::classic_price_amount(pdf::line_total(*position.row), c.in.currency)});
        else
            rows.push_back({"Status", "", true, "", c.status});
    }
    auto table = c.doc.add_table(rows.size(), 4);
    std::vector<std::size_t> closing;
    auto tr = table.child("w:tr");
    for (std::size_t r = 0; r < rows.size(); ++r, tr = tr.next_sibling("w:tr")) {
        docx_set_cell_text(DocxDocument::row_cell(tr, 0), rows[r].label);
        if (rows[r].closing) {
            closing.push_back(r);
            docx_set_cell_text(DocxDocument::row_cell(tr, 2), rows[r].currency);
            docx_set_cell_text(DocxDocument::row_cell(tr, 3), rows[r].amount);
        } else {
            docx_set_cell_rich_text(DocxDocument::row_cell(tr, 1), rows[r].value);
        }
    }
    docx_apply_table_format(table, c.options, c.font, c.table, {32, 118, 14, 32}, 0, true, closing);
    // A position's rows stand on one page.
    docx_keep_rows(table, false);
    tr = table.child("w:tr");
    for (std::size_t r = 0; r < rows.size(); ++r, tr = tr.next_sibling("w:tr"))
        if (!rows[r].closing) docx_keep_row_with_next(tr);
    let_tall_rows_split(c, table, [&](std::size_t r, std::size_t col) {
        if (rows[r].closing || col > 1) return std::string();
        return col == 0 ? pdf::paragraph_text(rows[r].label)
                        : pdf::rich_paragraph_text(rows[r].value);
    });
}

void add_plain_positions(Context& c, const std::vector<pdf::ShownPosition>& shown) {
    const bool header = pdf::option_on(c.options, "show_position_table_header");
    std::vector<std::array<std::string, 5>> rows;
    if (header)
        rows.push_back(
            {"Position", "Artikel", "Leistung", "Menge", c.in.show_prices ? "Total" : "Status"});
    int number = 0;
    for (const auto& position : shown) {
        const Json display = pdf::item_with_quantity_unit(*position.row, c.details, position.index);
        rows.push_back({std::to_string(++number), "Produkt", pdf::article_title(display),
                        pdf::position_quantity(c.details, display),
                        c.in.show_prices ? pdf::money(pdf::line_total(*position.row), c.in.currency)
                                         : c.status});
        for (auto& [name, value] : pdf::description_parameter_rows(c.details, position.row))
            rows.push_back({"", name, value, "", ""});
    }
    if (shown.empty()) rows.push_back({"", "Keine Positionen", "", "", ""});
    auto table = c.doc.add_table(rows.size(), 5);
    auto tr = table.child("w:tr");
    for (std::size_t r = 0; r < rows.size(); ++r, tr = tr.next_sibling("w:tr")) {
        auto cell = tr.child("w:tc");
        for (std::size_t col = 0; col < 5; ++col, cell = cell.next_sibling("w:tc"))
            docx_set_cell_text(cell, rows[r][col]);
    }
    docx_apply_table_format(table, c.options, c.font, c.table, {14, 32, 84, 24, 30},
                            header ? 1 : 0);
    // The header with the first position, a position with its parameter rows.
    docx_keep_rows(table, false);
    tr = table.child("w:tr");
    for (std::size_t r = 0; r + 1 < rows.size(); ++r, tr = tr.next_sibling("w:tr"))
        if ((header && r == 0) || (rows[r + 1][0].empty() && !rows[r + 1][2].empty()))
            docx_keep_row_with_next(tr);
    if (header) docx_repeat_row(table.child("w:tr"));
    let_tall_rows_split(c, table, [&](std::size_t r, std::size_t col) {
        if (header && r == 0) return std::string();
        return pdf::paragraph_text(rows[r][col]);
    });
}

void add_summary(Context& c) {
    if (!c.in.show_prices || !c.in.total) return;
    const auto summary = pdf::summary_rows(*c.in.total, c.in.currency, c.details, c.options);
    const bool header = pdf::option_on(c.options, "show_summary_table_header");
    std::vector<std::pair<std::string, std::string>> rows;
    if (header) rows.push_back({"Beschreibung", "Betrag"});
    for (const auto& r : summary) rows.push_back({r.label, r.amount});
    if (rows.empty()) return;  // nothing to show: no table at all
    auto table = c.doc.add_table(rows.size(), 2);
    auto tr = table.child("w:tr");
    for (std::size_t r = 0; r < rows.size(); ++r, tr = tr.next_sibling("w:tr")) {
        docx_set_cell_text(DocxDocument::row_cell(tr, 0), rows[r].first);
        docx_set_cell_text(DocxDocument::row_cell(tr, 1), rows[r].second);
    }
    docx_apply_table_format(table, c.options, c.font, c.table, {105, 87}, header ? 1 : 0);
    docx_keep_rows(table, true);
    // The rows stand together: all of them are the summary's end.
    c.measured += static_cast<double>(rows.size()) * (c.table + 6);
    c.tail = static_cast<double>(rows.size()) * (c.table + 6);
}

// The parts split at the line feed that begins the last `lines` lines of their text
// (that line feed dropped); nothing when the text has no more lines than that.
std::optional<std::pair<std::vector<MarkupPart>, std::vector<MarkupPart>>> split_last_lines(
    const std::vector<MarkupPart>& parts, int lines) {
    int seen = 0;
    for (std::size_t i = parts.size(); i-- > 0;) {
        const std::string& text = parts[i].text;
        for (std::size_t k = text.size(); k-- > 0;) {
            if (text[k] != '\n' || ++seen < lines) continue;
            std::vector<MarkupPart> head(parts.begin(), parts.begin() + static_cast<long>(i));
            std::vector<MarkupPart> tail(parts.begin() + static_cast<long>(i), parts.end());
            head.push_back(parts[i]);
            head.back().text = text.substr(0, k);
            tail.front().text = text.substr(k + 1);
            if (head.back().text.empty()) head.pop_back();
            if (tail.front().text.empty()) tail.erase(tail.begin());
            if (head.empty()) return std::nullopt;
            return std::make_pair(std::move(head), std::move(tail));
        }
    }
    return std::nullopt;
}

// A heading and its text; true when the text's last paragraph stands whole on a page.
bool add_section(Context& c, std::string_view title, const std::string& text) {
    if (text.empty()) return false;
    auto heading = c.doc.add_paragraph("Heading 2");
    DocxDocument::add_run(heading, title);
    docx_apply_paragraph_metrics(heading, c.heading, c.heading + 3, 6 * 72.0 / 25.4, 0);
    // The heading stands on the page of its text's first lines.
    docx_keep_with_next(heading);
    docx_keep_lines(heading);
    // A text that one page holds stands on one page. A longer one flows, so that its
    // heading is never moved on alone; its last two lines are a paragraph of their own
    // that a block after it can keep on its page.
    const double height = text_height(c, text);
    c.measured += 6 * pdf::MM + c.heading + 3 + height;
    const auto parts = rich_text_parts(text);
    const auto split = height <= page_height(c) ? std::nullopt : split_last_lines(parts, 2);
    auto p = c.doc.add_paragraph();
    docx_add_rich_parts(p, split ? split->first : parts);
    docx_apply_paragraph_metrics(p, c.body);
    if (height <= page_height(c)) {
        docx_keep_lines(p);
        c.tail = height;
        return true;
    }
    c.tail = page_height(c);  // nothing after it can be kept with it
    if (!split) return false;
    auto end = c.doc.add_paragraph();
    docx_add_rich_parts(end, split->second);
    docx_apply_paragraph_metrics(end, c.body);
    docx_keep_lines(end);
    c.tail = 2 * (c.body + 4);
    return true;
}

// The three lines stand on one page.
void add_signature_lines(Context& c, double space_mm) {
    if (space_mm != 0) docx_keep_with_next(docx_add_spacer(c.doc, space_mm));
    c.measured += (space_mm + 10) * pdf::MM + 3 * (c.body + 4);
    c.tail = (10 * pdf::MM) + 3 * (c.body + 4);
    const char* lines[] = {"Ort / Datum: ________________________________",
                           "Name: ______________________________________",
                           "Unterschrift Kunde: _________________________"};
    for (int i = 0; i < 3; ++i) {
        auto p = c.doc.add_paragraph();
        DocxDocument::add_run(p, lines[i]);
        docx_apply_paragraph_metrics(p, c.body);
        docx_keep_lines(p);
        if (i < 2) {
            docx_keep_with_next(p);
            docx_keep_with_next(docx_add_spacer(c.doc, 5));
        }
    }
}

void add_sections(Context& c) {
    const std::string& type = c.in.document_type;
    auto text = [&](const Json& source, const char* key) {
        return pdf::detail(source, c.options, key);
    };
    auto on = [&](const char* key) { return pdf::option_on(c.options, key); };
    if (type == "quote") {
        const Json& d = c.details;
        const std::pair<const char*, const char*> sections[] = {
            {"show_included", "included_text"},
            {"show_excluded", "excluded_text"},
            {"show_customer_requirements", "customer_requirements"},
            {"show_payment_terms", "payment_terms"},
            {"show_delivery_terms", "delivery_terms"},
            {"show_terms", "terms_text"}};
        const char* titles[] = {"Inklusive",
                                "Nicht enthalten",
                                "Voraussetzungen vom Kunden",
                                "Zahlungsbedingungen",
                                "Liefer- / Ausführungsbedingungen",
                                "Bedingungen"};
        for (std::size_t i = 0; i < 6; ++i)
            if (on(sections[i].first))
                block(c, false, [&] { add_section(c, titles[i], text(d, sections[i].second)); });
        if (on("show_acceptance")) {
            block(c, false, [&] {
                // The acceptance text (its end) stands on the page of the signature lines.
                if (add_section(c, "Annahme", text(d, "acceptance_text")))
                    keep_end_before(c.doc.section_properties());
                add_signature_lines(c, 8);
            });
        }
    } else if (type == "delivery_note") {
        if (on("show_delivery_terms"))
            block(c, false, [&] {
                add_section(c, "Liefer- / Ausführungsbedingungen",
                            text(c.quote_details, "delivery_terms"));
            });
        if (on("show_delivery_signature")) block(c, false, [&] { add_signature_lines(c, 14); });
    } else if (type == "work_order") {
        block(c, false, [&] {
            add_section(c, "Interne Notizen", core::member_text(c.details, "internal_notes"));
        });
        if (on("show_delivery_terms"))
            block(c, false,
                  [&] { add_section(c, "Ausführung", text(c.quote_details, "delivery_terms")); });
    }
}

}  // namespace

std::string editable_word_document(const WordDocumentInput& in) {
    Context c(in);
    c.details = map_or_empty(in.details);
    c.quote_details = c.details.contains("quote_details") ? map_or_empty(c.details["quote_details"])
                                                          : Json::object();
    c.options = pdf::document_options(in.settings, in.document_type);
    const core::PdfSettings* s = in.settings;
    c.body = size_of(c.options, "body_size", s, s ? s->body_size : 0, 11);
    c.table = size_of(c.options, "table_size", s, s ? s->table_size : 0, c.body);
    c.title = size_of(c.options, "title_size", s, s ? s->title_size : 0, 22);
    c.heading = size_of(c.options, "heading_size", s, s ? s->heading_size : 0, 15);
    std::string key = pdf::option_text(c.options, "font_family");
    if (key.empty()) key = s ? s->font_family : "ArialNarrow";
    c.font = docx_word_font_name(key, s ? s->custom_font_filename : "");
    c.status = in.status_label.empty() ? "Geliefert" : in.status_label;

    docx_apply_default_font(c.doc, c.font, c.body, c.table, c.title, c.heading);
    docx_apply_page_layout(c.doc, c.options);
    add_logo(c);
    if (pdf::option_on(c.options, "show_title"))
        DocxDocument::add_run(c.doc.add_paragraph("Heading 1"), in.document_label);
    if (pdf::option_on(c.options, "show_meta")) add_lines_paragraph(c, meta_lines(c));
    add_party_table(c);
    if (pdf::option_on(c.options, "show_subject")) add_subject(c);
    if (pdf::option_on(c.options, "show_position_table")) {
        block(c, true, [&] {
            const Json items = in.items.is_array() ? in.items : Json::array();
            const auto shown = pdf::pdf_position_items(items, c.options);
            if (pdf::option_on(c.options, "classic_position_layout"))
                add_classic_positions(c, shown);
            else
                add_plain_positions(c, shown);
            if (in.show_prices) docx_add_spacer(c.doc, 8);
        });
    }
    block(c, false, [&] { add_summary(c); });
    add_sections(c);
    keep_blocks(c);
    return c.doc.save();
}

WordDocumentInput quote_word_input(const core::Quote& quote, const core::PdfSettings* settings) {
    WordDocumentInput in{"Offerte", quote.number, quote.title, quote.customer};
    in.details = quote.details;
    in.items = quote.items;
    in.total = quote.total;
    in.currency = quote.currency;
    in.settings = settings;
    in.document_type = "quote";
    in.created_at = quote.created_at;
    return in;
}

WordDocumentInput invoice_word_input(const core::Invoice& invoice,
                                     const core::PdfSettings* settings) {
    WordDocumentInput in{"Rechnung", invoice.number, invoice.title, invoice.customer};
    in.details = invoice.details;
    in.items = invoice.details.is_object() && invoice.details.contains("items")
                   ? invoice.details["items"]
                   : Json::array();
    in.total = invoice.total;
    in.currency = invoice.currency;
    in.settings = settings;
    in.document_type = "invoice";
    in.created_at = invoice.created_at;
    in.status_label = invoice.status;
    return in;
}

namespace {
std::string details_currency(const Json& details) {
    const std::string c = core::member_text(details, "currency");
    return c.empty() ? "CHF" : c;
}
Json details_items(const Json& details) {
    return details.is_object() && details.contains("items") ? details["items"] : Json::array();
}
}  // namespace

WordDocumentInput work_order_word_input(const core::WorkOrder& order,
                                        const core::PdfSettings* settings) {
    WordDocumentInput in{"Zavovez", order.number, order.title, order.customer};
    in.details = order.details;
    in.items = details_items(order.details);
    in.total = order.details.is_object() && order.details.contains("total")
                   ? core::safe_number(order.details["total"], 0.0)
                   : 0.0;
    in.currency = details_currency(order.details);
    in.settings = settings;
    in.document_type = "work_order";
    in.created_at = order.created_at;
    in.status_label = order.status;
    return in;
}

WordDocumentInput delivery_note_word_input(const core::DeliveryNote& note,
                                           const core::PdfSettings* settings) {
    WordDocumentInput in{"Lieferschein", note.number, note.title, note.customer};
    in.details = note.details;
    in.items = details_items(note.details);
    in.currency = details_currency(note.details);
    in.show_prices = false;
    in.settings = settings;
    in.document_type = "delivery_note";
    in.created_at = note.created_at;
    in.status_label = "Geliefert";
    return in;
}

}  // namespace zelmo::rendering::word
