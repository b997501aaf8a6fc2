#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/records/models.h"
#include "app/core/web/route_table.h"

// The per-document PDF editor: the panel's values on the four detail pages and the
// route that stores what the panel posts.
namespace zelmo::rendering::editor {

using Json = nlohmann::ordered_json;

// "<position index>:<component place>".
std::string pdf_component_key(std::size_t item_index, std::size_t component_index);
std::vector<Json> pdf_component_editor_groups(const Json& items, const Json& details);
// The details' description overrides, else the ones of its quote_details, else {}.
Json pdf_description_override_map(const Json& details);
std::string pdf_description_pairs_text(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& pairs);
std::vector<Json> pdf_description_editor_rows(const Json& items, const Json& details);
std::string document_intro_text(const Json& details, const core::PdfSettings* settings,
                                const std::vector<core::TextTemplate>& templates = {});

// The keys a detail page merges into its context; the panel template is
// pdf_component_settings.html. `templates` are the owner's active text templates.
Json pdf_component_template_context(std::string_view document_type, core::RecordId document_id,
                                    std::string_view document_label, const Json& items,
                                    const Json& details, const core::PdfSettings* settings,
                                    const std::vector<core::TextTemplate>* templates);

void bind_pdf_component_routes(core::RouteBindings& bindings);

}  // namespace zelmo::rendering::editor
