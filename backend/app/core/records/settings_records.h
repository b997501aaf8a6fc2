#pragma once

#include "app/core/records/document_options.h"
#include "app/core/records/record_base.h"

namespace zelmo::core {

// Table zavovez_pdf_settings: layout settings and document options, one row per owner.
struct PdfSettings {
    RecordId id = 0;
    RecordId owner_id = 0;
    std::string logo_filename{};  // enciphered
    std::string logo_mime{};      // enciphered
    Bytes logo_data{};            // enciphered as Base64; empty: no logo
    std::string logo_position = "top_right";
    double logo_width_mm = 34.0;  // enciphered
    std::string font_family = "ArialNarrow";
    std::string custom_font_filename{};  // enciphered
    Bytes custom_font_data{};            // enciphered as Base64; empty: no font
    double title_size = 22.0;            // enciphered, points
    double heading_size = 15.0;          // enciphered
    double body_size = 11.0;             // enciphered
    double table_size = 11.0;            // enciphered
    // Enciphered map, as stored. Reading and writing go through
    // merged_document_options (document options module), which callers apply.
    nlohmann::ordered_json document_options = nlohmann::ordered_json::object();
    std::optional<RecordId> quote_template_id{};  // the TextTemplate; cleared when it is deleted
    std::optional<DateTime> created_at{};
    bool operator==(const PdfSettings&) const = default;
};

// Table zavovez_text_templates.
struct TextTemplate {
    RecordId id = 0;
    RecordId owner_id = 0;
    std::string name = "Textvorlage";  // enciphered
    std::string body{};                // enciphered
    bool is_active = true;
    std::optional<DateTime> created_at{};
    bool operator==(const TextTemplate&) const = default;
};

// Table zavovez_document_presets: a named set of document options.
struct DocumentPreset {
    RecordId id = 0;
    RecordId owner_id = 0;
    std::string name = "Vorlage";  // enciphered
    // Enciphered map; merged over the built-in defaults like PdfSettings::document_options.
    nlohmann::ordered_json options = nlohmann::ordered_json::object();
    bool is_active = true;
    std::optional<DateTime> created_at{};
    bool operator==(const DocumentPreset&) const = default;
};

}  // namespace zelmo::core
