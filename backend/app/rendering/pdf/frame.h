#pragma once

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/records/settings_records.h"
#include "app/rendering/pdf/layout.h"

// What every PDF of the system shares: effective options, page geometry, the
// document font and styles, the table style, money text and the turning of user
// text into paragraph markup.
namespace zelmo::rendering::pdf {

using Json = nlohmann::ordered_json;
using core::PdfSettings;

// The effective document options of a type for the settings (built-in ones without).
Json document_options(const PdfSettings* settings, std::string_view document_type = "quote");

// A show_ switch of the options: on when missing.
bool option_on(const Json& options, std::string_view key);
// The option as text, empty when missing.
std::string option_text(const Json& options, std::string_view key);

// ---- page geometry (millimetres unless the name says points)

// A number of pdf_layout: "," read as ".", unreadable or missing gives the fallback.
double layout_value(const Json& options, std::string_view key, double fallback);

struct Box {
    double x = 0, y = 0, width = 0, height = 0;
};
// A block of pdf_layout, each field read as a number (no comma rule) or the fallback's.
Box layout_block(const Json& options, std::string_view key, const Box& fallback);

double page_margin_left(const Json& options);
double page_margin_right(const Json& options);
double content_start_x(const Json& options);
double content_indent(const Json& options);  // points
double content_width_mm(const Json& options);
// Nominal widths scaled to total_mm, in points.
std::vector<double> scaled_column_widths(const std::vector<double>& nominal, double total_mm);
double summary_width_mm(const Json& options);
double summary_extra_indent(const Json& options);  // points, may be negative

// The option as a colour, its default when empty or not "#" and six hex digits.
Color pdf_hex_color(const Json& options, std::string_view key, std::string_view fallback);

// ---- text

// CHF 1'234.50, CHF -0.00.
std::string money(double amount, std::string_view currency = "CHF");
// Escapes the characters the paragraph markup reserves.
std::string escape_markup(std::string_view text);
// Lines escaped and joined by <br/>.
std::string paragraph_text(std::string_view text);
// Every value split at line feeds, trimmed, empty lines dropped.
std::vector<std::string> address_lines(std::initializer_list<std::string_view> values);
// Escaped text with the [b], [i] and [size=N] markup of user texts turned into
// paragraph markup; tags without a partner stay as typed.
std::string rich_paragraph_text(std::string_view text);

// ---- fonts and styles

// The document font of one render. A custom font lives in a temporary file that
// is removed when this is destroyed, also when the render failed.
class DocumentFont {
  public:
    DocumentFont() = default;
    DocumentFont(DocumentFont&& other) noexcept
        : name_(std::move(other.name_)),
          fonts_(other.fonts_),
          custom_(std::move(other.custom_)),
          custom_file_(std::exchange(other.custom_file_, std::nullopt)) {}
    DocumentFont& operator=(DocumentFont&&) = delete;
    ~DocumentFont();

    const std::string& name() const { return name_; }
    const FontSet& fonts() const { return *fonts_; }
    const std::optional<std::filesystem::path>& custom_file() const { return custom_file_; }

  private:
    friend DocumentFont register_font(const PdfSettings* settings, const Json& options);
    std::string name_;
    const FontSet* fonts_ = nullptr;
    std::unique_ptr<FontSet> custom_;
    std::optional<std::filesystem::path> custom_file_;
};

// "ArialNarrow" (Liberation Sans Narrow), "Helvetica", "Times-Roman", "Courier" or
// "ZelmoCustomFont<id>"; the narrow face stands in for unknown keys and fonts
// that do not load, Helvetica when the narrow files are missing.
DocumentFont register_font(const PdfSettings* settings, const Json& options);
// "ArialNarrow" or, without its files, "Helvetica".
std::string register_arial_narrow();
std::string bold_font(std::string_view name);
// The font set drawing a standard name; nullptr for other names.
const FontSet* standard_font_set(std::string_view name);

struct Styles {
    ParagraphStyle title, heading, body, italic;
};
Styles styles(const PdfSettings* settings, const DocumentFont& font, const Json& options);
// The table font size: the option, the settings' size, else 11.
double table_font_size(const PdfSettings* settings, const Json& options);

struct TableStyleChoice {
    int numeric_start_col = 2;
    bool center_first_col = true;
    bool has_header = true;
};
// The common table style, applied to the cells; sets the table's grid.
void apply_table_style(Table& table, const Json& options, double size,
                       const TableStyleChoice& choice);

}  // namespace zelmo::rendering::pdf
