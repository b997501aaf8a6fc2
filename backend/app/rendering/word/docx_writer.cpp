/*
 * Builds a Word document as pugixml trees in memory and packs them into a zip archive. The
 * constructor lays down the page setup and the styles; paragraphs and tables are then inserted in
 * front of the section properties, and callers format them through the returned nodes. Properties
 * are added through fixed order lists, because the file format expects them in sequence. Pictures
 * leave only a reference in the text, while their bytes wait in the media list until save() writes
 * the parts and the relationships that join them. The node memory comes from a page stock shared
 * by the whole process.
 */
#include "app/rendering/word/docx_writer.h"

#include <zip.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "app/rendering/images/logo.h"

namespace zelmo::rendering::word {

namespace {

// pugixml takes its node memory in pages of one size and frees them all when a document
// goes. glibc hands such a burst of frees back to the kernel, and the next document
// faults every page in again: under load most of a build's time. A small stock of free
// pages, shared by all threads and capped, keeps them for the next document.
class PageStock {
  public:
    static void* allocate(std::size_t size) { return instance().take(size); }
    static void deallocate(void* pointer) { instance().give(pointer); }

  private:
    // Room in front of each block for its size, since the free function is given nothing but a
    // pointer. A whole max_align_t alignment keeps the address handed out as well aligned as the
    // one malloc returned.
    static constexpr std::size_t HEADER = alignof(std::max_align_t);
    // Both bounds are inclusive. Blocks outside them bypass the stock and go straight to malloc
    // and free.
    static constexpr std::size_t MIN_PAGE = 16 * 1024;
    static constexpr std::size_t MAX_PAGE = 128 * 1024;
    static constexpr std::size_t MAX_STOCK_BYTES = 24 * 1024 * 1024;

    static PageStock& instance() {
        // Never destroyed: documents may outlive static objects, and the stocked pages stay
        // reachable to the end (a function-local static object would free its lists at exit).
        static PageStock& stock = *new PageStock;
        return stock;
    }

    // Hands out a stocked block only when its size matches exactly, taking the one returned last.
    // The pointer given to the caller lies HEADER bytes into the block, and give() steps back by
    // the same amount.
    void* take(std::size_t size) {
        if (size >= MIN_PAGE && size <= MAX_PAGE) {
            std::lock_guard lock(mutex_);
            for (auto& [block_size, blocks] : classes_) {
                if (block_size == size && !blocks.empty()) {
                    void* block = blocks.back();
                    blocks.pop_back();
                    stocked_ -= size;
                    return static_cast<char*>(block) + HEADER;
                }
            }
        }
        // Reached for sizes outside the bounds and when no block of this size is in stock. The
        // header records the size without HEADER, which is the figure give() compares and counts.
        void* block = std::malloc(size + HEADER);
        if (block == nullptr) return nullptr;
        *static_cast<std::size_t*>(block) = size;
        return static_cast<char*>(block) + HEADER;
    }

    // Takes back a pointer from take(), reading the size written in front of it. The block is
    // stocked if its size is in bounds, the cap allows it and a slot fits; otherwise it is freed.
    void give(void* pointer) {
        if (pointer == nullptr) return;
        void* block = static_cast<char*>(pointer) - HEADER;
        const std::size_t size = *static_cast<std::size_t*>(block);
        if (size >= MIN_PAGE && size <= MAX_PAGE) {
            std::lock_guard lock(mutex_);
            if (stocked_ + size <= MAX_STOCK_BYTES) {
                for (auto& [block_size, blocks] : classes_) {
                    // Slots are claimed from the left, so one that already has this size is met
                    // before an unclaimed one with size 0. There are 4 slots: once all are
                    // claimed, a block of a fifth size matches none and is freed below.
                    if (block_size == size || block_size == 0) {
                        block_size = size;
                        blocks.push_back(block);
                        stocked_ += size;
                        return;
                    }
                }
            }
        }
        std::free(block);
    }

    std::mutex mutex_;
    // Free blocks grouped by exact size. A slot keeps the size that first claimed it, even after
    // its list runs empty. The mutex guards this array and the byte count together.
    std::array<std::pair<std::size_t, std::vector<void*>>, 4> classes_{};
    // Sum of the sizes in all slots, without the headers; it must move with every push and pop or
    // the cap drifts.
    std::size_t stocked_ = 0;
};

// Installed before main, while no thread uses pugixml yet.
const bool PAGE_STOCK_INSTALLED = [] {
    // Both functions have to be switched together and before the first allocation: give() reads a
    // size in front of the pointer that only take() puts there.
    pugi::set_memory_management_functions(PageStock::allocate, PageStock::deallocate);
    return true;
}();

constexpr const char* W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* R_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Appends the code point in one to four UTF-8 bytes without checking it, so callers pass valid
// values only. U+20AC takes the three-byte branch: 0xE0|0x2, 0x80|0x02 and 0x80|0x2C give E2 82
// AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes one code point at i; nothing (and i moved by one) for an invalid sequence.
bool decode(std::string_view s, std::size_t& i, char32_t& cp) {
    // Needs i < s.size(); the caller's loop condition sees to that.
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    // The smallest code point that needs this many bytes. It exposes overlong forms: C0 AF decodes
    // to 0x2F, which is below 0x80 and so is refused.
    char32_t min = 0;
    if (b0 < 0x80) {
        cp = b0;
        ++i;
        return true;
    }
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        // A stray continuation byte or an impossible lead byte. Moving on by one guarantees
        // progress and lets decoding resume at the next byte.
        ++i;
        return false;
    }
    // A sequence cut off by the end of the text. E2 82 at the end fails here, then 82 fails alone
    // as a lead byte, so the caller sees two invalid bytes.
    if (i + len > s.size()) {
        ++i;
        return false;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return false;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Besides overlong forms this refuses values past the Unicode range and the surrogates, which
    // are not characters on their own.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return false;
    }
    i += len;
    return true;
}

// Twips are 1/1440 inch and an inch is 25.4 mm, so 25.4 mm gives 1440 and 50 mm gives 2835 after
// rounding.
long twips(double mm) { return std::lround(mm / 25.4 * 1440.0); }

// pugixml writes in chunks straight into the part's string.
struct StringWriter : pugi::xml_writer {
    std::string& out;
    explicit StringWriter(std::string& target) : out(target) {}
    void write(const void* data, std::size_t size) override {
        out.append(static_cast<const char*>(data), size);
    }
};

// The expected size is only a reservation that saves regrowth; a wrong guess changes nothing in
// the result. Raw format adds no indentation or line breaks between the elements.
std::string xml_bytes(const pugi::xml_document& doc, std::size_t expected_size = 4096) {
    std::string out;
    out.reserve(expected_size);
    StringWriter writer(out);
    doc.save(writer, "", pugi::format_raw, pugi::encoding_utf8);
    return out;
}

// Appends one style; based_on takes the id of the parent, such as TableNormal, not its display
// name. The empty property elements are created here in the order the format wants, ready to be
// filled in later.
void add_style(pugi::xml_node styles, const char* type, const char* id, const char* name,
               bool is_default, const char* based_on) {
    auto style = styles.append_child("w:style");
    style.append_attribute("w:type") = type;
    if (is_default) style.append_attribute("w:default") = "1";
    style.append_attribute("w:styleId") = id;
    style.append_child("w:name").append_attribute("w:val") = name;
    if (based_on != nullptr) style.append_child("w:basedOn").append_attribute("w:val") = based_on;
    if (std::string_view(type) == "paragraph") {
        style.append_child("w:qFormat");
        style.append_child("w:pPr");
        style.append_child("w:rPr");
    } else {
        style.append_child("w:rPr");
        auto pr = style.append_child("w:tblPr");
        auto mar = pr.append_child("w:tblCellMar");
        for (const char* edge : {"left", "right"}) {
            auto e = mar.append_child((std::string("w:") + edge).c_str());
            // 108 twips are about 1.9 mm of padding on the left and right of each cell.
            e.append_attribute("w:w") = "108";
            e.append_attribute("w:type") = "dxa";
        }
    }
}

// Judges by the leading signature bytes, not by a file name. The word returned becomes the end of
// the MIME type and selects the file ending; nullptr means neither PNG nor JPEG.
const char* image_type(std::string_view bytes) {
    if (bytes.size() > 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8))
        return "png";
    if (bytes.size() > 3 && bytes.substr(0, 3) == std::string_view("\xff\xd8\xff", 3))
        return "jpeg";
    return nullptr;
}

}  // namespace

// Makes text fit for XML 1.0, which forbids most control characters even when escaped. Each byte
// that fails to decode becomes U+FFFD, while forbidden characters vanish: a, 0x01, b, 0xFF comes
// out as "ab" followed by U+FFFD. Markup characters are left alone, since pugixml escapes them on
// saving.
std::string xml_safe_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        if (!decode(text, i, cp)) {
            append_utf8(out, 0xFFFD);
            continue;
        }
        if (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') continue;
        if (cp == 0xFFFE || cp == 0xFFFF) continue;
        append_utf8(out, cp);
    }
    return out;
}

// These lists give the sequence in which the format expects the children of each property element.
// ensure_child() ranks names by their position here, so a new property has to be entered at its
// proper place, not at the end.
const std::initializer_list<const char*> RUN_PROPERTY_ORDER = {
    "w:rStyle", "w:rFonts", "w:b", "w:bCs", "w:i", "w:iCs", "w:color", "w:sz", "w:szCs"};
const std::initializer_list<const char*> PARAGRAPH_PROPERTY_ORDER = {
    "w:pStyle",  "w:keepNext", "w:keepLines", "w:widowControl",
    "w:spacing", "w:ind",      "w:jc",        "w:rPr"};
const std::initializer_list<const char*> TABLE_PROPERTY_ORDER = {
    "w:tblStyle",   "w:tblW", "w:jc",        "w:tblCellSpacing", "w:tblInd",
    "w:tblBorders", "w:shd",  "w:tblLayout", "w:tblCellMar",     "w:tblLook"};
const std::initializer_list<const char*> CELL_PROPERTY_ORDER = {
    "w:tcW", "w:gridSpan", "w:vMerge", "w:tcBorders", "w:shd", "w:noWrap", "w:tcMar", "w:vAlign"};
const std::initializer_list<const char*> EDGE_ORDER = {"w:top",   "w:left",    "w:bottom",
                                                       "w:right", "w:insideH", "w:insideV"};

// Returns the child if it exists, otherwise creates it in front of the first sibling that ranks
// later. With w:tblW (rank 1) and w:tblLayout (rank 7) present, w:tblBorders (rank 5) lands
// between them. Siblings that are not in the list are passed over.
pugi::xml_node ensure_child(pugi::xml_node parent, const char* name,
                            std::initializer_list<const char*> order) {
    if (auto found = parent.child(name)) return found;
    // The list's size stands for "not listed"; a child with that rank is simply appended at the
    // end.
    std::size_t rank = order.size();
    std::size_t k = 0;
    for (const char* n : order) {
        if (std::string_view(n) == name) rank = k;
        ++k;
    }
    for (auto child = parent.first_child(); child; child = child.next_sibling()) {
        std::size_t child_rank = order.size();
        k = 0;
        for (const char* n : order) {
            if (std::string_view(n) == child.name()) child_rank = k;
            ++k;
        }
        if (rank < order.size() && child_rank < order.size() && child_rank > rank)
            return parent.insert_child_before(name, child);
    }
    return parent.append_child(name);
}

// The four getters below create the property element on demand. It is prepended because the format
// wants it ahead of the content, even when the content was added first.
pugi::xml_node run_properties(pugi::xml_node run) {
    if (auto pr = run.child("w:rPr")) return pr;
    return run.prepend_child("w:rPr");
}
pugi::xml_node paragraph_properties(pugi::xml_node paragraph) {
    if (auto pr = paragraph.child("w:pPr")) return pr;
    return paragraph.prepend_child("w:pPr");
}
pugi::xml_node table_properties(pugi::xml_node table) {
    if (auto pr = table.child("w:tblPr")) return pr;
    return table.prepend_child("w:tblPr");
}
pugi::xml_node cell_properties(pugi::xml_node cell) {
    if (auto pr = cell.child("w:tcPr")) return pr;
    return cell.prepend_child("w:tcPr");
}

DocxDocument::DocxDocument() {
    auto doc = document_.append_child("w:document");
    doc.append_attribute("xmlns:w") = W_NS;
    doc.append_attribute("xmlns:r") = R_NS;
    doc.append_attribute("xmlns:wp") =
        "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing";
    doc.append_attribute("xmlns:a") = "http://schemas.openxmlformats.org/drawingml/2006/main";
    doc.append_attribute("xmlns:pic") = "http://schemas.openxmlformats.org/drawingml/2006/picture";
    auto body = doc.append_child("w:body");
    // Has to stay the last child of the body, which is why paragraphs and tables are inserted in
    // front of it and never appended.
    auto sect = body.append_child("w:sectPr");
    auto size = sect.append_child("w:pgSz");  // A4 portrait
    size.append_attribute("w:w") = "11906";
    size.append_attribute("w:h") = "16838";
    auto mar = sect.append_child("w:pgMar");
    // 1440 twips make a margin of one inch, 25.4 mm, on each side.
    for (const char* edge : {"w:top", "w:right", "w:bottom", "w:left"})
        mar.append_attribute(edge) = "1440";
    mar.append_attribute("w:header") = "708";
    mar.append_attribute("w:footer") = "708";
    mar.append_attribute("w:gutter") = "0";

    auto styles = styles_.append_child("w:styles");
    styles.append_attribute("xmlns:w") = W_NS;
    auto defaults = styles.append_child("w:docDefaults");
    defaults.append_child("w:rPrDefault").append_child("w:rPr");
    defaults.append_child("w:pPrDefault").append_child("w:pPr");
    add_style(styles, "paragraph", "Normal", "Normal", true, nullptr);
    add_style(styles, "paragraph", "BodyText", "Body Text", false, "Normal");
    add_style(styles, "paragraph", "Heading1", "heading 1", false, "Normal");
    add_style(styles, "paragraph", "Heading2", "heading 2", false, "Normal");
    add_style(styles, "paragraph", "Heading3", "heading 3", false, "Normal");
    add_style(styles, "table", "TableNormal", "Table Normal", true, nullptr);
    add_style(styles, "table", "TableGrid", "Table Grid", false, "TableNormal");
    // Looked up by display name, so the style must have been added above. It already holds
    // w:tblCellMar, and the ordered insert puts the borders in front of that.
    auto grid_pr = style("Table Grid").child("w:tblPr");
    auto borders = ensure_child(grid_pr, "w:tblBorders", TABLE_PROPERTY_ORDER);
    for (const char* edge : EDGE_ORDER) {
        auto e = borders.append_child(edge);
        e.append_attribute("w:val") = "single";
        // Border widths count in eighths of a point, so 4 draws a line of half a point.
        e.append_attribute("w:sz") = "4";
        e.append_attribute("w:space") = "0";
        e.append_attribute("w:color") = "auto";
    }
}

pugi::xml_node DocxDocument::body() const { return document_.child("w:document").child("w:body"); }

pugi::xml_node DocxDocument::section_properties() const { return body().child("w:sectPr"); }

// Adds an empty paragraph at the end of the text. The style is given by display name and stored by
// id, so "Heading 1" is written as Heading1; an unknown name leaves the paragraph unstyled.
pugi::xml_node DocxDocument::add_paragraph(std::string_view style_name) {
    auto p = body().insert_child_before("w:p", section_properties());
    if (!style_name.empty()) {
        if (auto s = style(style_name)) {
            paragraph_properties(p).append_child("w:pStyle").append_attribute("w:val") =
                s.attribute("w:styleId").value();
        }
    }
    return p;
}

// Puts the whole text into one run, turning each line feed into a w:br so that all lines share the
// run's formatting. "a\n\nb" becomes a, break, break, b; an empty text gives a run without
// children.
pugi::xml_node DocxDocument::add_run(pugi::xml_node paragraph, std::string_view text) {
    auto run = paragraph.append_child("w:r");
    const std::string safe = xml_safe_text(text);
    std::size_t start = 0;
    bool first = true;
    while (true) {
        const std::size_t end = safe.find('\n', start);
        std::string line =
            safe.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Drops the rest of a Windows line ending, since the split is made at the line feed alone.
        std::erase(line, '\r');
        if (!first) run.append_child("w:br");
        if (!line.empty()) {
            auto t = run.append_child("w:t");
            // Without this, leading and trailing spaces of the line could be lost when the file is
            // read.
            t.append_attribute("xml:space") = "preserve";
            // Ending at the first NUL loses nothing here: xml_safe_text() has already removed that
            // character.
            t.text().set(line.c_str());
        }
        first = false;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return run;
}

pugi::xml_node DocxDocument::add_table(std::size_t rows, std::size_t columns) {
    auto table = body().insert_child_before("w:tbl", section_properties());
    auto pr = table_properties(table);
    auto width = ensure_child(pr, "w:tblW", TABLE_PROPERTY_ORDER);
    // Width 0 of type auto leaves the table's width to the layout.
    width.append_attribute("w:w") = "0";
    width.append_attribute("w:type") = "auto";
    auto grid = table.append_child("w:tblGrid");
    // A starting width for every column; set_cell_width_mm() overwrites it.
    for (std::size_t c = 0; c < columns; ++c)
        grid.append_child("w:gridCol").append_attribute("w:w") = "2000";
    for (std::size_t r = 0; r < rows; ++r) {
        auto row = table.append_child("w:tr");
        for (std::size_t c = 0; c < columns; ++c) {
            auto cell = row.append_child("w:tc");
            cell_properties(cell);
            // A cell must hold at least one paragraph, or Word treats the file as damaged.
            cell.append_child("w:p");
        }
    }
    return table;
}

// Row and column count from 0. Past the end the result is a null node, which tests as false.
pugi::xml_node DocxDocument::cell(pugi::xml_node table, std::size_t row, std::size_t column) {
    auto tr = table.child("w:tr");
    for (std::size_t r = 0; r < row && tr; ++r) tr = tr.next_sibling("w:tr");
    if (!tr) return {};
    return row_cell(tr, column);
}

// Counts the w:tc elements, not grid columns, so a cell spanning several columns counts once.
pugi::xml_node DocxDocument::row_cell(pugi::xml_node row, std::size_t column) {
    auto tc = row.child("w:tc");
    for (std::size_t c = 0; c < column && tc; ++c) tc = tc.next_sibling("w:tc");
    return tc;
}

// Writes the width to the cell and to the grid column, so that the two agree. The column index
// serves only to find the grid entry: a column past the grid still sets the cell, and of several
// cells in a column the last call decides the grid.
void DocxDocument::set_cell_width_mm(pugi::xml_node table, pugi::xml_node cell, std::size_t column,
                                     double width_mm) {
    const std::string value = std::to_string(twips(width_mm));
    auto w = ensure_child(cell_properties(cell), "w:tcW", CELL_PROPERTY_ORDER);
    // Old attributes go first, so a repeated call does not leave two widths on the element.
    w.remove_attributes();
    w.append_attribute("w:w") = value.c_str();
    w.append_attribute("w:type") = "dxa";
    auto col = table.child("w:tblGrid").child("w:gridCol");
    for (std::size_t c = 0; c < column && col; ++c) col = col.next_sibling("w:gridCol");
    if (col) col.attribute("w:w") = value.c_str();
}

// Empties the cell down to one paragraph and returns it for refilling. The paragraph's own
// properties and those of the cell survive, so the formatting stays; a cell without a paragraph
// gets one.
pugi::xml_node DocxDocument::clear_cell(pugi::xml_node cell) {
    auto first = cell.child("w:p");
    if (!first) first = cell.append_child("w:p");
    while (auto next = first.next_sibling("w:p")) cell.remove_child(next);
    for (auto child = first.first_child(); child;) {
        // Fetched before the removal, because a removed node no longer leads to its sibling.
        auto next = child.next_sibling();
        if (std::string_view(child.name()) != "w:pPr") first.remove_child(child);
        child = next;
    }
    return first;
}

// Adds the picture in a run of its own, scaled to the given width with its proportions kept.
// Unknown formats and unreadable or zero dimensions return false before the document or the media
// list is touched.
bool DocxDocument::add_picture(pugi::xml_node paragraph, std::string_view bytes, double width_mm) {
    const char* type = image_type(bytes);
    if (type == nullptr) return false;
    const auto pixels = images::logo_pixel_size(bytes);
    if (!pixels || pixels->width <= 0 || pixels->height <= 0) return false;
    // Drawings are measured in EMU, 36000 to the millimetre. An image of 400 by 100 pixels at 40
    // mm gets cx = 1440000 and cy = 1440000 * 100 / 400 = 360000, which is 10 mm.
    const long cx = std::lround(width_mm * 36000.0);
    const long cy = std::lround(static_cast<double>(cx) * pixels->height / pixels->width);
    // Counting from 1 keeps file names and ids distinct within the document: the first PNG is
    // image1.png with rIdImage1.
    const std::size_t number = media_.size() + 1;
    Media media{"image" + std::to_string(number) + "." + (type[0] == 'p' ? "png" : "jpeg"),
                std::string("image/") + type, std::string(bytes),
                "rIdImage" + std::to_string(number)};
    const std::string cxs = std::to_string(cx), cys = std::to_string(cy);
    const std::string id = std::to_string(number);

    auto drawing = paragraph.append_child("w:r").append_child("w:drawing");
    auto inl = drawing.append_child("wp:inline");
    for (const char* d : {"distT", "distB", "distL", "distR"}) inl.append_attribute(d) = "0";
    auto extent = inl.append_child("wp:extent");
    extent.append_attribute("cx") = cxs.c_str();
    extent.append_attribute("cy") = cys.c_str();
    auto doc_pr = inl.append_child("wp:docPr");
    doc_pr.append_attribute("id") = id.c_str();
    doc_pr.append_attribute("name") = ("Logo " + id).c_str();
    auto graphic = inl.append_child("a:graphic");
    auto data = graphic.append_child("a:graphicData");
    data.append_attribute("uri") = "http://schemas.openxmlformats.org/drawingml/2006/picture";
    auto pic = data.append_child("pic:pic");
    auto nv = pic.append_child("pic:nvPicPr");
    auto c_nv = nv.append_child("pic:cNvPr");
    c_nv.append_attribute("id") = "0";
    c_nv.append_attribute("name") = media.name.c_str();
    nv.append_child("pic:cNvPicPr");
    auto fill = pic.append_child("pic:blipFill");
    // Refers to the relationship that save() writes for this media entry; the ids must match or
    // the picture cannot be found.
    fill.append_child("a:blip").append_attribute("r:embed") = media.id.c_str();
    fill.append_child("a:stretch").append_child("a:fillRect");
    auto sp = pic.append_child("pic:spPr");
    auto xfrm = sp.append_child("a:xfrm");
    auto off = xfrm.append_child("a:off");
    off.append_attribute("x") = "0";
    off.append_attribute("y") = "0";
    // The same size as in wp:extent above, once for the space in the line and once for the shape.
    auto ext = xfrm.append_child("a:ext");
    ext.append_attribute("cx") = cxs.c_str();
    ext.append_attribute("cy") = cys.c_str();
    auto geom = sp.append_child("a:prstGeom");
    geom.append_attribute("prst") = "rect";
    geom.append_child("a:avLst");
    // Moved only now, because the XML above still reads the name and id.
    media_.push_back(std::move(media));
    return true;
}

// Finds a style by display name, ignoring ASCII case; ids do not match, so "BodyText" misses "Body
// Text". The node returned can be edited although the method is const, and the constructor uses
// that for the table borders.
pugi::xml_node DocxDocument::style(std::string_view name) const {
    for (auto s : styles_.child("w:styles").children("w:style")) {
        // Word stores the headings as "heading 1"..., its readers show "Heading 1".
        const std::string_view stored = s.child("w:name").attribute("w:val").value();
        if (stored.size() == name.size() &&
            std::equal(stored.begin(), stored.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            }))
            return s;
    }
    return {};
}

namespace {

// One file of the archive: its path inside the zip, without a leading slash, and its raw bytes.
struct PackagePart {
    std::string name, data;
};

constexpr const char* ARCHIVE_FAILED = "Word-Datei konnte nicht erstellt werden.";
constexpr const char* OFFICE_RELATIONSHIPS =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

std::string content_types_xml() {
    pugi::xml_document types;
    auto root = types.append_child("Types");
    root.append_attribute("xmlns") = "http://schemas.openxmlformats.org/package/2006/content-types";
    auto def = [&](const char* ext, const char* type) {
        auto d = root.append_child("Default");
        d.append_attribute("Extension") = ext;
        d.append_attribute("ContentType") = type;
    };
    def("rels", "application/vnd.openxmlformats-package.relationships+xml");
    def("xml", "application/xml");
    // Both picture types are declared even if the document has none. The endings must equal those
    // add_picture() gives its files, hence jpeg and not jpg.
    def("png", "image/png");
    def("jpeg", "image/jpeg");
    // Names single parts whose type the ending alone does not tell. Part names here begin with a
    // slash, unlike the paths in the archive.
    auto over = [&](const char* part, const char* type) {
        auto o = root.append_child("Override");
        o.append_attribute("PartName") = part;
        o.append_attribute("ContentType") = type;
    };
    over("/word/document.xml",
         "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml");
    over("/word/styles.xml",
         "application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml");
    over("/word/settings.xml",
         "application/vnd.openxmlformats-officedocument.wordprocessingml.settings+xml");
    over("/docProps/core.xml", "application/vnd.openxmlformats-package.core-properties+xml");
    return xml_bytes(types);
}

// A relationships part: id, type and target of each.
std::string relationships_xml(const std::vector<std::array<std::string, 3>>& rels) {
    pugi::xml_document doc;
    auto root = doc.append_child("Relationships");
    root.append_attribute("xmlns") = "http://schemas.openxmlformats.org/package/2006/relationships";
    for (const auto& [id, type, target] : rels) {
        auto r = root.append_child("Relationship");
        r.append_attribute("Id") = id.c_str();
        r.append_attribute("Type") = type.c_str();
        r.append_attribute("Target") = target.c_str();
    }
    return xml_bytes(doc);
}

// The entry point of the package: from here a reader finds the main document and the core
// properties.
std::string package_relationships_xml() {
    const std::string od = OFFICE_RELATIONSHIPS;
    return relationships_xml({{"rId1", od + "officeDocument", "word/document.xml"},
                              {"rId2",
                               "http://schemas.openxmlformats.org/package/2006/relationships/"
                               "metadata/core-properties",
                               "docProps/core.xml"}});
}

std::string settings_xml() {
    pugi::xml_document settings;
    auto root = settings.append_child("w:settings");
    root.append_attribute("xmlns:w") = W_NS;
    root.append_child("w:defaultTabStop").append_attribute("w:val") = "708";
    // Word 2013 and later place a table's edge, not its first text, on the margin.
    auto mode = root.append_child("w:compat").append_child("w:compatSetting");
    mode.append_attribute("w:name") = "compatibilityMode";
    mode.append_attribute("w:uri") = "http://schemas.microsoft.com/office/word";
    mode.append_attribute("w:val") = "15";
    return xml_bytes(settings);
}

std::string core_properties_xml() {
    pugi::xml_document core;
    auto root = core.append_child("cp:coreProperties");
    root.append_attribute("xmlns:cp") =
        "http://schemas.openxmlformats.org/package/2006/metadata/core-properties";
    root.append_attribute("xmlns:dc") = "http://purl.org/dc/elements/1.1/";
    root.append_child("dc:creator").text().set("ZELMO Zavovez");
    return xml_bytes(core);
}

// Adds the part to the archive; on failure the archive is discarded and this throws.
void add_to_archive(zip_t* archive, const PackagePart& part) {
    // The last argument 0 means that libzip neither copies nor frees the data, so the part must
    // stay alive and unchanged until the archive is closed.
    zip_source_t* source = zip_source_buffer(archive, part.data.data(), part.data.size(), 0);
    const zip_int64_t index =
        source == nullptr ? -1 : zip_file_add(archive, part.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        // The archive takes over the source only when adding succeeds; after a failure it still
        // belongs to this function.
        if (source != nullptr) zip_source_free(source);
        zip_discard(archive);
        throw std::runtime_error(ARCHIVE_FAILED);
    }
    // The XML parts deflate well at the fastest level (most of the packing time went
    // to level 6); the pictures are compressed already and are stored as they are.
    const bool picture = part.name.rfind("word/media/", 0) == 0;
    if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                 picture ? ZIP_CM_STORE : ZIP_CM_DEFLATE, picture ? 0 : 1) != 0) {
        zip_discard(archive);
        throw std::runtime_error(ARCHIVE_FAILED);
    }
}

// The bytes the closed archive left in its buffer; empty when they cannot be read.
std::string buffer_bytes(zip_source_t* buffer) {
    std::string out;
    if (zip_source_open(buffer) != 0) throw std::runtime_error(ARCHIVE_FAILED);
    // The length is found by seeking to the end and asking for the position, then the read starts
    // over from the beginning.
    zip_source_seek(buffer, 0, SEEK_END);
    const zip_int64_t size = zip_source_tell(buffer);
    zip_source_seek(buffer, 0, SEEK_SET);
    if (size > 0) {
        out.resize(static_cast<std::size_t>(size));
        const zip_int64_t read =
            zip_source_read(buffer, out.data(), static_cast<zip_uint64_t>(size));
        // A short read is dropped whole, so zipped() reports an error and does not return a
        // truncated file.
        if (read != size) out.clear();
    }
    zip_source_close(buffer);
    return out;
}

// The parts packed into a zip archive, in their order.
std::string zipped(const std::vector<PackagePart>& parts) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (buffer == nullptr) throw std::runtime_error(ARCHIVE_FAILED);
    // Closing the archive gives up one reference to the buffer. This second one keeps the bytes
    // readable afterwards, and the unique_ptr releases it on every way out.
    zip_source_keep(buffer);
    std::unique_ptr<zip_source_t, decltype(&zip_source_free)> keep(buffer, zip_source_free);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    zip_error_fini(&error);
    if (archive == nullptr) throw std::runtime_error(ARCHIVE_FAILED);
    // On failure this throws after discarding the archive itself, so no cleanup of it is needed
    // here.
    for (const auto& part : parts) add_to_archive(archive, part);
    if (zip_close(archive) != 0) {
        // A failed close leaves the archive open, so it has to be discarded explicitly.
        zip_discard(archive);
        throw std::runtime_error(ARCHIVE_FAILED);
    }
    std::string out = buffer_bytes(buffer);
    if (out.empty()) throw std::runtime_error(ARCHIVE_FAILED);
    return out;
}

}  // namespace

// Turns the trees into parts and zips them without changing the document, so it can be called
// again after further edits. The parts vector owns all the bytes until zipped() returns, as the
// archive only points into it.
std::string DocxDocument::save() const {
    std::vector<PackagePart> parts;
    parts.push_back({"[Content_Types].xml", content_types_xml()});
    parts.push_back({"_rels/.rels", package_relationships_xml()});
    const std::string od = OFFICE_RELATIONSHIPS;
    // Targets are relative to the folder of the document part: styles.xml here means
    // word/styles.xml in the archive, and media/image1.png means word/media/image1.png.
    std::vector<std::array<std::string, 3>> doc_rels = {
        {"rIdStyles", od + "styles", "styles.xml"},
        {"rIdSettings", od + "settings", "settings.xml"}};
    for (const auto& m : media_) doc_rels.push_back({m.id, od + "image", "media/" + m.name});
    parts.push_back({"word/_rels/document.xml.rels", relationships_xml(doc_rels)});
    // The document part is the large one: reserved at the size of this thread's last one.
    static thread_local std::size_t last_document_size = 64 * 1024;
    // An eighth on top leaves room for a slightly larger document: the initial 65536 bytes reserve
    // 73728.
    parts.push_back(
        {"word/document.xml", xml_bytes(document_, last_document_size + last_document_size / 8)});
    // Must be read before the next push_back, while the document part is still the last one.
    last_document_size = parts.back().data.size();
    parts.push_back({"word/styles.xml", xml_bytes(styles_)});
    parts.push_back({"word/settings.xml", settings_xml()});
    parts.push_back({"docProps/core.xml", core_properties_xml()});
    for (const auto& m : media_) parts.push_back({"word/media/" + m.name, m.bytes});
    return zipped(parts);
}

}  // namespace zelmo::rendering::word
