#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "app/core/web/form_data.h"

// The PDF settings form: the page layout and the document options as posted.
namespace zelmo::rendering::settings {

using Json = nlohmann::ordered_json;

// A complete, clamped page layout from a map, a JSON text or anything else (which
// counts as an empty map); every value that is missing, unreadable or not finite
// takes the built-in one.
Json sanitize_pdf_layout(const Json& value);

// The stored options with the shared keys and the type's profile taken from the
// form; the other types' profiles stay. A type that is not a document type counts
// as "quote".
Json document_options_from_form(const core::FormData& form, const Json& existing,
                                std::string_view document_type = "quote");

// The bytes begin like a TrueType (00 01 00 00), OpenType ("OTTO") or collection
// ("ttcf") file.
bool is_supported_font(std::string_view bytes);
// FreeType opens the bytes as a face that has glyphs for the basic Latin letters
// and digits.
bool font_is_readable(std::string_view bytes);

}  // namespace zelmo::rendering::settings
