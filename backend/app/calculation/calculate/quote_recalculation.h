#pragma once

#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"

namespace zelmo::calculation {

// The calculate page's form keys rebuilt from a stored quote, so that "Nachkalkulieren"
// shows the calculation the quote was priced from: the stored calculation source over
// the keys its rows give (quantities, names, formula inputs matched back from their
// summaries, article factors, information inputs), the groups completed with the
// information inputs of their rows.
nlohmann::ordered_json quote_recalculation_source(core::DbSession& session, const core::User& user,
                                                  const core::Quote& quote);

// Sets the remembered inputs (by instance id, "parameter-<id>" or id) as the groups'
// instances' pdf_info, under an instance's own non-blank inputs; the text unchanged when
// nothing changes, else written with ", " and ": ".
std::string enrich_calculation_duplicates_pdf_info(
    const std::string& text, const std::map<std::string, nlohmann::ordered_json>& inputs);

}  // namespace zelmo::calculation
