#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace zelmo::core {

// The document types in their fixed order; they key the per-type profiles of the
// document options and the document paths of the PDF and Word output.
inline constexpr std::array<std::string_view, 4> PDF_DOCUMENT_TYPES{"quote", "invoice",
                                                                    "work_order", "delivery_note"};

bool is_pdf_document_type(std::string_view document_type);
// The type itself when it is one of PDF_DOCUMENT_TYPES, else "quote".
std::string_view resolved_document_type(std::string_view document_type);

// The document's on/off options with their built-in values, in their stored order. The
// last two follow the table colours in the stored options.
inline constexpr std::array<std::pair<std::string_view, bool>, 27> DOCUMENT_FLAG_DEFAULTS{{
    {"show_title", true},
    {"show_meta", true},
    {"show_provider", true},
    {"show_customer_details", true},
    {"show_subject", true},
    {"show_valid_until", true},
    {"show_included", true},
    {"show_excluded", true},
    {"show_customer_requirements", true},
    {"show_payment_terms", true},
    {"show_delivery_terms", true},
    {"show_terms", true},
    {"show_acceptance", true},
    {"show_tax", true},
    {"show_position_table", true},
    {"show_position_table_header", true},
    {"show_summary_table_header", true},
    {"show_summary_subtotal_pdf", true},
    {"show_summary_tax_pdf", true},
    {"show_summary_total_pdf", true},
    {"classic_position_layout", true},
    {"show_direct_parameters_pdf", false},
    {"show_table_grid_pdf", true},
    {"show_line_adjustments_pdf", true},
    {"show_global_adjustments_pdf", true},
    {"show_delivery_signature", true},
    {"show_delivery_reference", true},
}};
// How many of them come before performance_layout and the table colours.
inline constexpr std::size_t DOCUMENT_FLAGS_BEFORE_TABLE_COLORS = 25;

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
