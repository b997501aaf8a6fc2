#pragma once

#include <array>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zelmo::core {

// The document types in their fixed order; they key the per-type profiles of the
// document options and the document paths of the PDF and Word output.
inline constexpr std::array<std::string_view, 4> PDF_DOCUMENT_TYPES{"quote", "invoice",
                                                                    "work_order", "delivery_note"};

bool is_pdf_document_type(std::string_view document_type);
// The type itself when it is one of PDF_DOCUMENT_TYPES, else "quote".
std::string_view resolved_document_type(std::string_view document_type);

// A new map of the built-in options in their fixed order.
nlohmann::ordered_json default_document_options();

// The defaults with each top-level key of a stored map set over them whole (nested
// maps such as pdf_layout are replaced, never merged); keys the defaults lack
// follow behind them. A stored value that is not a map gives the defaults alone.
// The stored document options of PDF settings and of a document preset are read
// and written through this: the reader merges the deciphered value, the writer
// stores the merge of the given value.
nlohmann::ordered_json merged_document_options(const nlohmann::ordered_json& stored);

// The effective options of one type: the merged options with each top-level key of
// that type's profile in document_profiles set over them whole, and document_type
// set to the resolved type. A profiles value or profile that is not a map counts
// as no profile; document_profiles stays in the result unchanged.
nlohmann::ordered_json document_options_for_type(const nlohmann::ordered_json& stored,
                                                 std::string_view document_type);

}  // namespace zelmo::core
