#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"
#include "app/core/web/form_data.h"

namespace zelmo::sales {

// The texts of a preset that a non-empty form field replaces, in form order.
inline constexpr std::array<std::string_view, 8> PRESET_TEXT_FIELDS{
    "tax_mode",      "payment_terms",         "delivery_terms", "included_text",
    "excluded_text", "customer_requirements", "terms_text",     "acceptance_text"};

// The options of a preset made from a form: the resolved quote options of the PDF
// settings, each non-empty text of PRESET_TEXT_FIELDS over them (tax_mode as posted),
// and tax_rate from the form (a decimal comma accepted) with the option's rate as the
// default (8.1 when that is missing or 0), clamped to 0..100.
nlohmann::ordered_json preset_options_from_form(const core::FormData& form,
                                                const core::PdfSettings& settings);

}  // namespace zelmo::sales
