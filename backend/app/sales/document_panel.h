#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"

namespace zelmo::sales {

// The per-document PDF editor panel belongs to document rendering; the assembly
// registers how to make its values, so that the sales documents need not know it.
// Type "quote", "invoice", "work_order" or "delivery_note"; the label as the panel
// shows it; the positions and details of the document.
using DocumentPanelContext = std::function<nlohmann::ordered_json(
    core::DbSession& session, const core::User& user, std::string_view type, core::RecordId id,
    std::string_view label, const nlohmann::ordered_json& items,
    const nlohmann::ordered_json& details)>;
void set_document_panel_context(DocumentPanelContext make);

// The panel's values merged into a detail page's view; `has_pdf_panel` tells the
// page whether there is a panel to show.
void add_document_panel(nlohmann::ordered_json& view, core::DbSession& session,
                        const core::User& user, std::string_view type, core::RecordId id,
                        std::string_view label, const nlohmann::ordered_json& items,
                        const nlohmann::ordered_json& details);

}  // namespace zelmo::sales
