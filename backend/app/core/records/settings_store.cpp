/*
 * Describes how the settings, text template and document preset records map to their tables. Each
 * field_table specialisation pairs column names with struct members, and the enc_ entries mark the
 * columns stored enciphered. The apply_field_writers overloads bring a record into a storable
 * shape, but they do not merge document options, which stays with the caller.
 */
#include "app/core/records/field_table.h"

namespace zelmo::core {

using json = nlohmann::ordered_json;

// Works on the record in place: a null, an array or a plain value becomes an empty object, while
// an existing object keeps its content untouched.
void apply_field_writers(PdfSettings& r) {
    // Document options are stored merged over the built-in defaults: the caller
    // passes them through merged_document_options (document options module).
    if (!r.document_options.is_object()) r.document_options = json::object();
}

void apply_field_writers(TextTemplate&) {}

void apply_field_writers(DocumentPreset& r) {
    // Like PdfSettings::document_options: merged_document_options is the caller's.
    if (!r.options.is_object()) r.options = json::object();
}

namespace fields {

// An explicit specialisation must be declared before any use that would instantiate field_table
// for the same type, so keep it above such uses.
template <>
const FieldTable<TextTemplate>& field_table<TextTemplate>() {
    using T = TextTemplate;
    // Built once, on the first call, and shared by all later ones; the returned reference stays
    // valid until the program ends.
    static const FieldTable<T> table{
        "zavovez_text_templates",
        {
            owner<T>(),
            enc_text<T>("name_encrypted", &T::name, "Textvorlage", true),
            enc_text<T>("body_encrypted", &T::body, "", true),
            active_flag<T>(),
        }};
    return table;
}

template <>
const FieldTable<PdfSettings>& field_table<PdfSettings>() {
    using S = PdfSettings;
    // The unique owner column is what limits an owner to one settings row. The defaults given here
    // (34.0, 22.0, 15.0, 11.0) repeat the member initialisers of PdfSettings, so change both
    // together. The link to the text template is declared with SET NULL, so deleting the template
    // clears the reference and leaves the settings row in place.
    static const FieldTable<S> table{
        "zavovez_pdf_settings",
        {
            owner<S>({.unique = true}),
            enc_text<S>("logo_filename_encrypted", &S::logo_filename),
            enc_text<S>("logo_mime_encrypted", &S::logo_mime),
            enc_bytes<S>("logo_data_encrypted", &S::logo_data),
            text<S>("logo_position", &S::logo_position, varchar(32)),
            enc_number<S>("logo_width_mm_encrypted", &S::logo_width_mm, 34.0),
            text<S>("font_family", &S::font_family, varchar(64)),
            enc_text<S>("custom_font_filename_encrypted", &S::custom_font_filename),
            enc_bytes<S>("custom_font_data_encrypted", &S::custom_font_data),
            enc_number<S>("title_size_encrypted", &S::title_size, 22.0),
            enc_number<S>("heading_size_encrypted", &S::heading_size, 15.0),
            enc_number<S>("body_size_encrypted", &S::body_size, 11.0),
            enc_number<S>("table_size_encrypted", &S::table_size, 11.0),
            // The stored map; readers overlay it on the defaults with merged_document_options.
            enc_json<S>("document_options_encrypted", &S::document_options, Shape::object),
            optional_link<S>("quote_template_id", &S::quote_template_id, "zavovez_text_templates",
                             "SET NULL"),
        }};
    return table;
}

template <>
const FieldTable<DocumentPreset>& field_table<DocumentPreset>() {
    using P = DocumentPreset;
    // The default name repeats the initialiser in DocumentPreset. The owner is not unique here,
    // unlike in PdfSettings, so one owner can keep several presets.
    static const FieldTable<P> table{
        "zavovez_document_presets",
        {
            owner<P>(),
            enc_text<P>("name_encrypted", &P::name, "Vorlage", true),
            enc_json<P>("options_encrypted", &P::options, Shape::object),
            active_flag<P>(),
        }};
    return table;
}

}  // namespace fields

ZELMO_RECORD(TextTemplate)
ZELMO_RECORD(PdfSettings)
ZELMO_RECORD(DocumentPreset)

}  // namespace zelmo::core
