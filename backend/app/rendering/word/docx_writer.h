#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

// A small WordprocessingML (.docx) writer: a blank document with the house styles,
// paragraphs, runs, tables, inline pictures and section margins, saved to bytes.
// Every text goes through the XML writer, after xml_safe_text.
namespace zelmo::rendering::word {

// The text with what XML 1.0 cannot hold removed: invalid UTF-8 (also encoded
// surrogates) becomes U+FFFD, control characters other than tab, line feed and
// carriage return and the non-characters U+FFFE and U+FFFF are dropped.
std::string xml_safe_text(std::string_view text);

// The child of `parent` named `name`, created when missing at the place the schema
// wants it: before the first existing child that comes later in `order`.
pugi::xml_node ensure_child(pugi::xml_node parent, const char* name,
                            std::initializer_list<const char*> order = {});

// Schema orders of the property elements the formatting sets.
extern const std::initializer_list<const char*> RUN_PROPERTY_ORDER;
extern const std::initializer_list<const char*> PARAGRAPH_PROPERTY_ORDER;
extern const std::initializer_list<const char*> TABLE_PROPERTY_ORDER;
extern const std::initializer_list<const char*> CELL_PROPERTY_ORDER;
extern const std::initializer_list<const char*> EDGE_ORDER;  // top, left, bottom, right, ...

pugi::xml_node run_properties(pugi::xml_node run);
pugi::xml_node paragraph_properties(pugi::xml_node paragraph);
pugi::xml_node table_properties(pugi::xml_node table);
pugi::xml_node cell_properties(pugi::xml_node cell);

class DocxDocument {
  public:
    DocxDocument();
    DocxDocument(const DocxDocument&) = delete;
    DocxDocument& operator=(const DocxDocument&) = delete;

    // A new paragraph at the end of the body, in the style when one is named.
    pugi::xml_node add_paragraph(std::string_view style_name = {});
    // A run with the text; line feeds become line breaks, carriage returns vanish.
    static pugi::xml_node add_run(pugi::xml_node paragraph, std::string_view text);
    // A table of rows x columns, each cell with one empty paragraph.
    pugi::xml_node add_table(std::size_t rows, std::size_t columns);
    static pugi::xml_node cell(pugi::xml_node table, std::size_t row, std::size_t column);
    // The cell of a row (w:tr) in that column; walking the rows once beats cell().
    static pugi::xml_node row_cell(pugi::xml_node row, std::size_t column);
    // Sets the cell's width and the table grid's entry of its column.
    static void set_cell_width_mm(pugi::xml_node table, pugi::xml_node cell, std::size_t column,
                                  double width_mm);
    // Removes the cell's paragraphs but one, emptied.
    static pugi::xml_node clear_cell(pugi::xml_node cell);
    // An inline PNG or JPEG picture at the width, the height in proportion; false
    // (and nothing added) for bytes that are neither or carry no readable size.
    bool add_picture(pugi::xml_node paragraph, std::string_view bytes, double width_mm);

    // A style by its name ("Normal", "Table Grid", ...); empty node when missing.
    pugi::xml_node style(std::string_view name) const;
    pugi::xml_node section_properties() const;
    pugi::xml_node body() const;

    // The package as bytes; throws std::runtime_error when the archive fails.
    std::string save() const;

  private:
    struct Media {
        std::string name, content_type, bytes, id;
    };
    pugi::xml_document document_;
    pugi::xml_document styles_;
    std::vector<Media> media_;
};

}  // namespace zelmo::rendering::word
