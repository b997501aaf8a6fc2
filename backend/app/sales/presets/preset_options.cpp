/*
 * Layers the posted texts over the resolved quote options of the PDF settings and settles the tax
 * rate separately, since a number needs its own default and range.
 */
#include "app/sales/presets/preset_options.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "app/core/records/document_options.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/swiss_number.h"
#include "app/core/web/number_fields.h"
#include "app/core/web/posted_fields.h"

namespace zelmo::sales {

namespace {

using json = nlohmann::ordered_json;

constexpr double FALLBACK_TAX_RATE = 8.1;

}  // namespace

json preset_options_from_form(const core::FormData& form, const core::PdfSettings& settings) {
    json options = core::document_options_for_type(settings.document_options, "quote");
    for (std::string_view key : PRESET_TEXT_FIELDS) {
        // A field that reads as empty leaves the option's text in place, so a blank post cannot
        // clear a default.
        std::string text = core::form_text(form, key);
        if (!text.empty()) options[std::string(key)] = std::move(text);
    }
    // A stored 0 counts as unset and becomes 8.1, while a typed 0 is kept as 0.
    double option_rate = core::safe_number(options.value("tax_rate", json()), 0.0);
    if (option_rate == 0.0) option_rate = FALLBACK_TAX_RATE;
    const double rate =
        core::typed_number(form.get("tax_rate").value_or(""), core::NumberField{"Der MWST-Satz"})
            .value_or(option_rate);
    // Infinity ends at 0 here, not at 100; a finite 120 becomes 100.
    options["tax_rate"] = std::isfinite(rate) ? std::clamp(rate, 0.0, 100.0) : 0.0;
    return options;
}

}  // namespace zelmo::sales
