/*
 * Turns the posted PDF settings form into the option tree to be stored, bounds the geometry of the
 * page layout and tests font bytes. document_options_from_form starts from the stored options,
 * overwrites the shared keys and builds a new profile for one document type, with that type's
 * stored values as fallbacks. It passes the layout through sanitize_pdf_layout, which fills gaps
 * from the built-in layout, and then lets the separate margin fields override the margins found
 * there. The two font checks stand apart: one compares the first bytes, the other loads glyphs.
 * Nothing is saved here; that is left to the caller.
 */
#include "app/rendering/settings/pdf_settings_form.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <string>

#include "app/core/records/document_options.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/json_text.h"
#include "app/core/values/swiss_number.h"
#include "app/core/values/text/utf8.h"
#include "app/core/web/number_fields.h"
#include "app/core/web/posted_fields.h"
#include "app/core/web/rendering_tables.h"
#include "app/rendering/qr_bill/address.h"

namespace zelmo::rendering::settings {
namespace {

// A number field of the settings as typed ("8,1", "1'000"); empty or missing: the
// fallback; unreadable or beyond 1e12: 400 naming the field.
double typed_float(const core::FormData& form, std::string_view key, double fallback) {
    static const std::map<std::string_view, std::string_view> subjects = {
        {"title_size", "Die Schriftgrösse des Titels"},
        {"heading_size", "Die Schriftgrösse der Überschrift"},
        {"body_size", "Die Schriftgrösse des Textes"},
        {"table_size", "Die Schriftgrösse der Tabelle"},
        {"tax_rate", "Der MWST-Satz"},
        {"default_valid_days", "Die Gültigkeit in Tagen"},
        {"page_margin_left", "Der Rand links"},
        {"page_margin_right", "Der Rand rechts"}};
    const auto subject = subjects.find(key);
    // A missing field is passed on as empty text, so it ends at the fallback just like a blank
    // one.
    return core::typed_number(form.get(key).value_or(""),
                              core::NumberField{subject != subjects.end()
                                                    ? std::string(subject->second)
                                                    : "Der Wert für «" + std::string(key) + "»"})
        .value_or(fallback);
}

// The order is fixed: sanitize_pdf_layout addresses the values by index, 0 for x up to 3 for
// height.
constexpr std::array<std::string_view, 4> BOX_KEYS{"x", "y", "width", "height"};
constexpr std::array<std::string_view, 5> FONT_KEYS{"custom", "Courier", "Helvetica", "ArialNarrow",
                                                    "Times-Roman"};

// A finite number from a JSON number or a text in decimal notation (with a comma
// as the decimal point when `comma` allows it).
std::optional<double> layout_number(const Json* value, bool comma = false) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number()) {
        const double number = value->get<double>();
        return std::isfinite(number) ? std::optional<double>(number) : std::nullopt;
    }
    // A boolean counts as a number, so a width of true reads as 1 and is then raised to the
    // block's minimum.
    if (value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
    if (!value->is_string()) return std::nullopt;
    std::string text = value->get<std::string>();
    if (comma) std::replace(text.begin(), text.end(), ',', '.');
    return core::parse_number(core::strip_whitespace(text));
}

// Null when the map is no object or lacks the key; a stored JSON null still gives a pointer. The
// pointer leads into the map and must not be kept once members are added to it.
const Json* member(const Json& map, std::string_view key) {
    if (!map.is_object()) return nullptr;
    auto found = map.find(std::string(key));
    return found == map.end() ? nullptr : &*found;
}

// Throws when the key is missing or holds no number, so it is meant for the default layout and not
// for posted data.
double built_in(const Json& layout, std::string_view key) {
    return layout.at(std::string(key)).get<double>();
}

Json box(double x, double y, double width, double height) {
    Json out = Json::object();
    out["x"] = x;
    out["y"] = y;
    out["width"] = width;
    out["height"] = height;
    return out;
}

// Missing and null both read as empty text; a value that is not a string is written as JSON, so a
// stored true becomes "true".
std::string current_text(const Json& options, std::string_view key) {
    const Json* value = member(options, key);
    if (value == nullptr || value->is_null()) return std::string();
    return value->is_string() ? value->get<std::string>() : core::write_json(*value);
}

// Takes "#15201D" but not the short form "#fff". The size is tested first, so text[0] is not
// touched on empty text.
bool is_hex_colour(std::string_view text) {
    return text.size() == 7 && text[0] == '#' &&
           std::all_of(text.begin() + 1, text.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// A stored 0 counts as not set and gives way to the fallback.
double current_number(const Json& options, std::string_view key, double fallback) {
    auto number = layout_number(member(options, key));
    return number && *number != 0 ? *number : fallback;
}

}  // namespace

// Builds a new object from the known blocks and margins instead of editing the input, so unknown
// keys drop out.
Json sanitize_pdf_layout(const Json& value) {
    Json source = value;
    // Text that does not parse becomes null, which the next check turns into an empty object, as
    // it does an array.
    if (value.is_string()) source = core::parse_json(value.get<std::string>()).value_or(Json());
    if (!source.is_object()) source = Json::object();
    const Json base = core::default_document_options()["pdf_layout"];

    Json layout = Json::object();
    for (const auto& [key, label] : core::PDF_LAYOUT_BLOCKS) {
        (void)label;
        // at() throws on a missing key: a block added to PDF_LAYOUT_BLOCKS also needs a box in the
        // default options.
        const Json& base_box = base.at(std::string(key));
        const Json* posted = member(source, key);
        // Named so that the reference below has an object to bind to that outlives the statement.
        const Json empty = Json::object();
        const Json& posted_box = posted != nullptr && posted->is_object() ? *posted : empty;
        std::array<double, 4> v{};
        std::array<bool, 4> read{};
        for (std::size_t i = 0; i < BOX_KEYS.size(); ++i) {
            auto number = layout_number(member(posted_box, BOX_KEYS[i]));
            read[i] = number.has_value();
            v[i] = number.value_or(built_in(base_box, BOX_KEYS[i]));
        }
        double& x = v[0];
        double& y = v[1];
        double& width = v[2];
        double& height = v[3];
        // The size is bounded first because the limits of the position depend on it. A width of
        // 120 becomes 90, and an x of 150 then becomes 210 - 90 = 120, so the logo ends at the
        // page edge.
        if (key == "logo") {
            width = std::clamp(width, 1.0, 90.0);
            height = std::clamp(height, 1.0, 90.0);
            x = std::clamp(x, 0.0, 210.0 - width);
            y = std::clamp(y, 0.0, 297.0 - height);
            layout[std::string(key)] = box(x, y, width, height);
            continue;
        }
        // The posted x of this block is ignored; its y and size still count.
        if (key == "qr_code") x = built_in(base_box, "x");
        // A box too far left or too wide is replaced as a whole, not clamped: x = 100 discards the
        // posted y, width and height as well.
        if (key == "qr_info" && (x < 126 || width > 90)) {
            x = built_in(base_box, "x");
            y = built_in(base_box, "y");
            width = built_in(base_box, "width");
            height = built_in(base_box, "height");
        }
        // Each value is limited on its own here; the size does not narrow the position as it does
        // for the logo.
        layout[std::string(key)] =
            box(std::clamp(x, 0.0, 190.0), std::clamp(y, 0.0, 260.0),
                std::clamp(width, 35.0, 200.0), std::clamp(height, 10.0, 90.0));
    }

    const double built_in_margin = built_in(base, "page_margin_x");
    const double fallback_margin =
        layout_number(member(source, "page_margin_x"), true).value_or(built_in_margin);
    // A side that is absent takes its own built-in margin, while one that is present but
    // unreadable takes page_margin_x. With page_margin_x 20 and page_margin_left "abc", left is 20
    // and an absent right stays built in.
    auto margin = [&](std::string_view key) {
        const Json* posted = member(source, key);
        if (posted == nullptr) return std::clamp(built_in(base, key), 8.0, 45.0);
        return std::clamp(layout_number(posted, true).value_or(fallback_margin), 8.0, 45.0);
    };
    const double left = margin("page_margin_left");
    const double right = margin("page_margin_right");
    const double start_x = layout_number(member(source, "content_start_x"), true)
                               .value_or(built_in(base, "content_start_x"));
    const double start_y = layout_number(member(source, "content_start_y"), true)
                               .value_or(built_in(base, "content_start_y"));
    // The single margin key mirrors the left margin.
    layout["page_margin_x"] = left;
    layout["page_margin_left"] = left;
    layout["page_margin_right"] = right;
    // Keeps at least 20 between the start and the right margin: with a right margin of 15, a start
    // of 200 becomes 175. The max keeps the upper bound from falling below the lower one, which
    // std::clamp requires.
    layout["content_start_x"] = std::clamp(start_x, left, std::max(left, 210.0 - right - 20.0));
    layout["content_start_y"] = std::clamp(start_y, 95.0, 270.0);
    return layout;
}

// The steps depend on their order: the shared keys go in first, the type's current values are read
// from that result, and only at the end does the new profile replace the old one.
Json document_options_from_form(const core::FormData& form, const Json& existing,
                                std::string_view document_type) {
    const std::string type(core::resolved_document_type(document_type));
    Json options = core::merged_document_options(existing);
    for (std::string_view key :
         {"provider_name", "provider_address", "provider_phone", "provider_email",
          "provider_website", "provider_uid", "bank_creditor_name", "bank_creditor_address",
          "bank_creditor_postal_code", "bank_creditor_city", "bank_creditor_postal_city",
          "bank_creditor_country", "bank_iban", "bank_qr_reference"}) {
        // An absent key leaves the stored value alone, while a key posted empty overwrites it with
        // empty text.
        if (form.contains(key)) options[std::string(key)] = core::form_text(form, key);
    }
    if (form.contains("bank_creditor_country")) {
        const std::string code =
            qr_bill::country_code_of(core::form_text(form, "bank_creditor_country"));
        // Text that names no country stays as typed above; update_pdf_settings refuses such text
        // before it calls this method.
        if (!code.empty()) options["bank_creditor_country"] = code;
    }
    const Json current = core::document_options_for_type(options, type);

    // Starts empty, so whatever the steps below do not set is gone from the type's profile after
    // the save.
    Json profile = Json::object();
    const std::string posted_font = form.contains("font_family")
                                        ? core::form_text(form, "font_family")
                                        : current_text(current, "font_family");
    // The check covers the stored name too, so an unknown one is replaced even when no font is
    // posted.
    profile["font_family"] =
        std::find(FONT_KEYS.begin(), FONT_KEYS.end(), posted_font) != FONT_KEYS.end()
            ? posted_font
            : "ArialNarrow";
    for (auto [key, low, high] :
         {std::tuple{"title_size", 8.0, 40.0}, std::tuple{"heading_size", 7.0, 30.0},
          std::tuple{"body_size", 6.0, 24.0}, std::tuple{"table_size", 5.0, 20.0}}) {
        // A blank size keeps the stored one, or 10 if there is none; a typed title size of 50 ends
        // at 40.
        const double fallback = current_number(current, key, 10.0);
        profile[key] = std::clamp(typed_float(form, key, fallback), low, high);
    }
    for (std::string_view key : core::PDF_PROFILE_TEXT_FIELDS) {
        profile[std::string(key)] =
            form.contains(key) ? core::form_text(form, key) : current_text(current, key);
    }
    for (std::string_view key : core::PDF_PROFILE_COLOR_FIELDS) {
        // Covers a posted colour that is not in the long hex form: "#fff" leaves the stored colour
        // in place, while "#FFAA00" is stored as "#ffaa00".
        std::string fallback = current_text(current, key);
        if (fallback.empty()) fallback = "#15201d";
        std::string posted = core::form_text(form, key);
        profile[std::string(key)] =
            is_hex_colour(posted) ? core::ascii_lower(posted) : std::move(fallback);
    }
    for (const auto& [key, default_on] : core::PDF_PROFILE_BOOL_FIELDS) {
        (void)default_on;
        // Browsers send nothing for an unticked box, so neither the stored value nor the default
        // is consulted; a form without the switches turns them off.
        profile[std::string(key)] = core::form_checkbox(form, key);
    }
    profile["tax_rate"] = std::clamp(
        typed_float(form, "tax_rate", current_number(current, "tax_rate", 8.1)), 0.0, 100.0);
    const double days = std::clamp(typed_float(form, "default_valid_days",
                                               current_number(current, "default_valid_days", 30.0)),
                                   0.0, 3650.0);
    // Whole days, cut towards zero: 30.9 becomes 30. The clamp before it keeps the cast within
    // range.
    profile["default_valid_days"] = static_cast<std::int64_t>(std::trunc(days));

    const std::string posted_layout = core::form_text(form, "pdf_layout_json");
    // The posted text goes in as a JSON string, which sanitize_pdf_layout parses. Only an empty
    // field falls back to the stored layout; unreadable text yields the built-in one.
    Json layout =
        sanitize_pdf_layout(posted_layout.empty() ? (member(current, "pdf_layout") != nullptr
                                                         ? *member(current, "pdf_layout")
                                                         : Json::object())
                                                  : Json(posted_layout));
    // The margin fields win over the margins inside the layout text, and need their own clamp
    // because they are raw input.
    const double left = std::clamp(
        typed_float(form, "page_margin_left", layout["page_margin_left"].get<double>()), 8.0, 45.0);
    const double right = std::clamp(
        typed_float(form, "page_margin_right", layout["page_margin_right"].get<double>()), 8.0,
        45.0);
    layout["page_margin_x"] = left;
    layout["page_margin_left"] = left;
    layout["page_margin_right"] = right;
    // The start was bounded by the layout's own margins, so it is bounded again: with the left
    // margin raised from 15 to 25, a start of 15 moves to 25.
    layout["content_start_x"] = std::clamp(layout["content_start_x"].get<double>(), left,
                                           std::max(left, 210.0 - right - 20.0));
    profile["pdf_layout"] = std::move(layout);
    profile["performance_layout"] = Json::array();

    // Setting a member by name on an array or a text would throw, so anything but an object is
    // replaced first.
    if (!options["document_profiles"].is_object()) options["document_profiles"] = Json::object();
    options["document_profiles"][type] = std::move(profile);
    return options;
}

bool is_supported_font(std::string_view bytes) {
    // The length must be given: the literal begins with a zero byte, so without it the view would
    // be empty and match any input.
    return bytes.starts_with(std::string_view("\x00\x01\x00\x00", 4)) ||
           bytes.starts_with("OTTO") || bytes.starts_with("ttcf");
}

bool font_is_readable(std::string_view bytes) {
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) return false;
    bool readable = false;
    FT_Face face = nullptr;
    // FreeType reads from the caller's bytes without copying them, so they must outlive the face.
    // Index 0 means that only the first face of a collection is tested.
    if (FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(bytes.data()),
                           static_cast<FT_Long>(bytes.size()), 0, &face) == 0) {
        readable = face->num_glyphs > 0;
        for (char c : std::string_view("AZaz09")) {
            if (!readable) break;
            // Glyph index 0 stands for a character the font lacks. Loading the glyph as well finds
            // outlines that cannot be read although the character is mapped.
            readable = FT_Get_Char_Index(face, static_cast<FT_ULong>(c)) != 0 &&
                       FT_Load_Char(face, static_cast<FT_ULong>(c), FT_LOAD_NO_BITMAP) == 0;
        }
        FT_Done_Face(face);
    }
    // Released after the face, which belongs to the library, and also reached when no face could
    // be opened.
    FT_Done_FreeType(library);
    return readable;
}

}  // namespace zelmo::rendering::settings
