#pragma once

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "rendering/pdf/pdf_tools.h"

// Reads a PDF's text boxes back with poppler (`pdftotext -bbox-layout`) and its
// images' places (`pdftohtml -xml`) and names every fault of the page layout:
// text outside the page margins, text over text, text over an image, a position
// whose rows stand on two pages other than between the lines of one row (two lines
// at least on each side), a later page opened by the closing or by the summary, and
// a heading at the foot of a page.
namespace zelmo::testing {

struct TextBox {
    double x_min = 0, y_min = 0, x_max = 0, y_max = 0;  // millimetres from the top-left corner
    std::string text;
    int page = 0;
};

struct LayoutCheck {
    double left = 18, right = 18, top = 18, bottom = 18;  // page margins, mm
    // Pages drawn to a layout of their own (the QR bill's page), not checked.
    std::set<int> free_pages;
    // The first and the last word of every position's rows, in the label column.
    std::string position_first = "Produkt";
    std::string position_last = "Subtotal";
    // The first words of a document's closing blocks (acceptance, signature lines): a
    // later page that begins with one holds nothing but that block.
    std::set<std::string> closing_first = {"Annahme", "Ort", "Name:", "Unterschrift"};
    // The first words of the summary (its header, else its first row): a later page that
    // begins with one shows no position above the totals.
    std::set<std::string> summary_first = {"Beschreibung", "Zwischentotal"};
    // A line whose first word starts left of this (mm from the left margin) is a row's
    // label line; a position may go on over a page only inside a row, past its label.
    double label_column = 26;
    // Words taller than this (mm) are headings (body text is some 4.4 mm high).
    double heading_height = 5.5;
};

namespace layout_detail {

inline double attribute(const std::string& xml, std::size_t from, const char* name) {
    const std::string key = std::string(" ") + name + "=\"";
    const std::size_t p = xml.find(key, from);
    if (p == std::string::npos) return 0;
    const std::size_t start = p + key.size();
    return std::stod(xml.substr(start, xml.find('"', start) - start));
}

// Elements of one kind (`<word `, `<line>`, `<block `) with their page.
inline std::vector<TextBox> elements(const std::string& xml, const std::string& open) {
    std::vector<TextBox> out;
    int page = 0;
    std::size_t at = 0;
    while (true) {
        const std::size_t next_page = xml.find("<page ", at);
        const std::size_t next = xml.find(open, at);
        if (next == std::string::npos) break;
        if (next_page != std::string::npos && next_page < next) {
            ++page;
            at = next_page + 1;
            continue;
        }
        TextBox box;
        box.x_min = attribute(xml, next, "xMin") / PT_PER_MM;
        box.y_min = attribute(xml, next, "yMin") / PT_PER_MM;
        box.x_max = attribute(xml, next, "xMax") / PT_PER_MM;
        box.y_max = attribute(xml, next, "yMax") / PT_PER_MM;
        box.page = page;
        const std::size_t end = xml.find('>', next);
        if (open == "<word ") {
            box.text = xml.substr(end + 1, xml.find("</word>", end) - end - 1);
        }
        out.push_back(box);
        at = end;
    }
    return out;
}

// Overlap of two boxes by more than `slack` millimetres in both directions.
inline bool overlap(const TextBox& a, const TextBox& b, double slack) {
    return a.page == b.page && std::min(a.x_max, b.x_max) - std::max(a.x_min, b.x_min) > slack &&
           std::min(a.y_max, b.y_max) - std::max(a.y_min, b.y_min) > slack;
}

inline std::string where(const TextBox& b) {
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, " (page %d, %.1f..%.1f x %.1f..%.1f mm)", b.page, b.x_min,
                  b.x_max, b.y_min, b.y_max);
    return b.text.substr(0, 40) + buffer;
}

}  // namespace layout_detail

// The images of each page as boxes in millimetres (pdftohtml writes pixels at 1.5 x).
inline std::vector<TextBox> image_boxes(const PdfFile& pdf) {
    const std::string dir = std::filesystem::path(pdf.path()).parent_path().string();
    const std::string xml =
        run_tool("cd " + dir + " && pdftohtml -q -xml -stdout " + pdf.path() + " images");
    std::vector<TextBox> out;
    int page = 0;
    double scale = 1;
    std::size_t at = 0;
    while (true) {
        const std::size_t next_page = xml.find("<page ", at);
        const std::size_t next = xml.find("<image ", at);
        if (next == std::string::npos) break;
        if (next_page != std::string::npos && next_page < next) {
            ++page;
            scale = layout_detail::attribute(xml, next_page, "width") / 210.0;
            at = next_page + 1;
            continue;
        }
        const double top = layout_detail::attribute(xml, next, "top") / scale;
        const double left = layout_detail::attribute(xml, next, "left") / scale;
        out.push_back({left, top, left + layout_detail::attribute(xml, next, "width") / scale,
                       top + layout_detail::attribute(xml, next, "height") / scale, "image", page});
        at = next + 1;
    }
    return out;
}

// Every fault found; empty when the layout holds.
inline std::vector<std::string> layout_faults(const PdfFile& pdf, const LayoutCheck& check) {
    using layout_detail::overlap;
    using layout_detail::where;
    const std::string xml = run_tool("pdftotext -bbox-layout " + pdf.path() + " -");
    auto checked = [&](const std::vector<TextBox>& boxes) {
        std::vector<TextBox> out;
        for (const TextBox& b : boxes) {
            if (check.free_pages.count(b.page) == 0) out.push_back(b);
        }
        return out;
    };
    const auto words = checked(layout_detail::elements(xml, "<word "));
    const auto lines = checked(layout_detail::elements(xml, "<line>"));
    const auto images = checked(image_boxes(pdf));
    std::vector<std::string> faults;
    constexpr double slack = 0.3;
    for (const TextBox& w : words) {
        if (w.x_min < check.left - slack || w.x_max > 210 - check.right + slack ||
            w.y_min < check.top - slack || w.y_max > 297 - check.bottom + slack) {
            faults.push_back("outside the margins: " + where(w));
        }
    }
    // Lines of one block follow each other; text printed over text makes two lines
    // (or two words) share room.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        for (std::size_t j = i + 1; j < lines.size() && lines[j].page == lines[i].page; ++j) {
            if (overlap(lines[i], lines[j], 1.0)) {
                faults.push_back("lines intersect: " + where(lines[i]) + " and " + where(lines[j]));
            }
        }
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
        for (std::size_t j = i + 1; j < words.size() && words[j].page == words[i].page; ++j) {
            if (overlap(words[i], words[j], 0.5)) {
                faults.push_back("words intersect: " + where(words[i]) + " and " + where(words[j]));
            }
        }
        for (const TextBox& image : images) {
            if (overlap(words[i], image, slack)) {
                faults.push_back("text over an image: " + where(words[i]));
            }
        }
    }
    // Reading order: page, then top, then left.
    std::vector<TextBox> order = words;
    std::stable_sort(order.begin(), order.end(), [](const TextBox& a, const TextBox& b) {
        if (a.page != b.page) return a.page < b.page;
        if (std::abs(a.y_min - b.y_min) > 0.5) return a.y_min < b.y_min;
        return a.x_min < b.x_min;
    });
    for (std::size_t i = 0; i < order.size(); ++i) {
        const bool first_on_page = i == 0 || order[i - 1].page != order[i].page;
        if (first_on_page && order[i].page > 1 && check.closing_first.count(order[i].text) > 0) {
            faults.push_back("a page holding only the closing block: " + where(order[i]));
        }
    }
    // The words by line: a line begins where a word lies lower than the one before.
    std::vector<std::vector<const TextBox*>> rows;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i == 0 || order[i].page != order[i - 1].page ||
            std::abs(order[i].y_min - order[i - 1].y_min) > 0.5) {
            rows.emplace_back();
        }
        rows.back().push_back(&order[i]);
    }
    auto labelled = [&](const std::vector<const TextBox*>& row) {
        return row.front()->x_min < check.left + check.label_column;
    };
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const TextBox& w = *rows[r].front();
        const bool last_on_page = r + 1 == rows.size() || rows[r + 1].front()->page != w.page;
        if (r > 0 && rows[r - 1].front()->page != w.page && w.page > 1 &&
            check.summary_first.count(w.text) > 0) {
            faults.push_back("the summary opens a page without a position: " + where(w));
        }
        bool heading = true;
        for (const TextBox* word : rows[r]) {
            if (word->y_max - word->y_min <= check.heading_height) heading = false;
        }
        if (last_on_page && heading && w.y_min > 297 / 2.0) {
            faults.push_back("a heading at the foot of a page: " + where(w));
        }
    }
    // A position's first and last rows; over a page end, the page before ends and the
    // page after begins with two lines of one row at least.
    std::size_t open = 0;
    bool is_open = false;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (const TextBox* word : rows[r]) {
            if (word->text == check.position_first) {
                open = r;
                is_open = true;
            } else if (word->text == check.position_last && is_open) {
                is_open = false;
                if (rows[open].front()->page == word->page) continue;
                std::size_t lines_before = 0;  // from the last label line to the page end
                std::size_t lines_after = 0;   // before the first label line of a page
                bool after_label = false;
                bool broken = false;
                for (std::size_t k = open; k <= r; ++k) {
                    const bool page_start =
                        k > open && rows[k].front()->page != rows[k - 1].front()->page;
                    if (page_start) {
                        if (lines_before < 2) broken = true;
                        lines_before = 0;
                        lines_after = 0;
                        after_label = false;
                    }
                    if (labelled(rows[k])) {
                        if (!after_label && rows[k].front()->page != rows[open].front()->page &&
                            lines_after < 2)
                            broken = true;
                        after_label = true;
                        lines_before = 1;
                    } else {
                        ++lines_before;
                        if (!after_label) ++lines_after;
                    }
                }
                if (broken) {
                    faults.push_back("a position on two pages: " + check.position_first +
                                     " on page " + std::to_string(rows[open].front()->page) + ", " +
                                     where(*word));
                }
            }
        }
    }
    return faults;
}

}  // namespace zelmo::testing
