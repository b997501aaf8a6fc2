#pragma once

#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"
#include "app/core/web/form_data.h"
#include "app/sales/presets/preset_options.h"

namespace zelmo::sales {

// The fifteen text and tax keys of a quote's details from a quote form, in their
// stored order; what the form leaves out takes the quote options of the settings.
nlohmann::ordered_json quote_details_from_form(const core::FormData& form,
                                               const core::PdfSettings& settings);

// The new active preset a quote form asks for with its save_preset box (options from
// preset_options_from_form of presets/), not yet saved; none when the box is not set.
std::optional<core::DocumentPreset> document_preset_from_form(const core::User& user,
                                                              const core::FormData& form,
                                                              const core::PdfSettings& settings);

// A new active preset (options from preset_options_from_form of presets/) added to the
// session when the form's save_preset box is set;
// no history entry, no commit.
std::optional<core::DocumentPreset> save_document_preset_from_form(
    core::DbSession& session, const core::User& user, const core::FormData& form,
    const core::PdfSettings& settings);

// POST /quotes: a posted calculation stored as a new numbered quote, or, with
// recalculate_quote_id, priced again into that quote. Writes the history entry first
// and commits once; answers the quote's id. HttpError 404 "Offerte nicht gefunden",
// 400 "Kunde fehlt." and 400 for an article to be saved without a name.
core::RecordId create_quote_from_form(core::DbSession& session, const core::User& user,
                                      const core::FormData& form);

}  // namespace zelmo::sales
