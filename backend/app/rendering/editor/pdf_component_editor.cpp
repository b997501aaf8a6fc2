/*
 * Turns a document's items and details into the JSON values of its PDF panel: component rows with
 * their display choices, description texts per position, and the intro text. Stored choices are
 * looked up by position in the items array, first in the document's own details and then in its
 * quote_details, and defaults fill what is absent. Stored JSON may have the wrong shape at many
 * points, so the small readers at the top answer with null, empty text or a fallback. The template
 * context function at the end runs the builders and merges their results under the keys of the
 * panel.
 */
#include "app/rendering/editor/pdf_component_editor.h"

#include <algorithm>
#include <cmath>

#include "app/core/general/json_lookup.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/text/value_text.h"
#include "app/core/web/rendering_tables.h"
#include "app/rendering/pdf/position_tables.h"

namespace zelmo::rendering::editor {
namespace {

// Null for a missing key and also for a map that is not an object, so lookups can be chained over
// stored data. The pointer refers into the map and is good only while that map lives unchanged.
const Json* member(const Json& map, std::string_view key) {
    if (!map.is_object()) return nullptr;
    auto found = map.find(std::string(key));
    return found == map.end() ? nullptr : &*found;
}

// A missing member and a JSON null both read as empty text, which leaves callers a single test for
// "nothing stored".
std::string text_of(const Json* value) {
    if (value == nullptr || value->is_null()) return std::string();
    return core::value_text(*value);
}

std::string trimmed(std::string_view text) { return std::string(core::strip_whitespace(text)); }

// The document's own map under the key, else the one of its quote_details.
const Json* own_or_quote_map(const Json& details, std::string_view key) {
    // An own map wins even when it is empty, so a document can clear what its quote had set. A
    // value that is not an object falls through to the quote.
    if (const Json* own = member(details, key); own != nullptr && own->is_object()) return own;
    if (const Json* quote = member(details, "quote_details"); quote != nullptr) {
        if (const Json* inherited = member(*quote, key);
            inherited != nullptr && inherited->is_object())
            return inherited;
    }
    return nullptr;
}

bool flag_of(const Json* value, bool fallback) {
    if (value == nullptr || value->is_null()) return fallback;
    return core::safe_bool(*value, fallback);
}

}  // namespace

std::string pdf_component_key(std::size_t item_index, std::size_t component_index) {
    return std::to_string(item_index) + ":" + std::to_string(component_index);
}

// One group per item that has at least one component object. Indices count over the full arrays,
// skipped elements included, so a key always points at the stored place: the third component of
// the second item has key "1:2", prefix "pdf_component_1_2" and default order 3.
std::vector<Json> pdf_component_editor_groups(const Json& items, const Json& details) {
    std::vector<Json> groups;
    if (!items.is_array()) return groups;
    const Json* options = own_or_quote_map(details, "pdf_component_options");
    for (std::size_t index = 0; index < items.size(); ++index) {
        const Json& item = items[index];
        const Json* components = member(item, "components");
        if (components == nullptr || !components->is_array() || components->empty()) continue;
        std::vector<Json> rows;
        for (std::size_t place = 0; place < components->size(); ++place) {
            const Json& component = (*components)[place];
            // The value() calls below throw on anything but an object.
            if (!component.is_object()) continue;
            const std::string key = pdf_component_key(index, place);
            const Json* option = options != nullptr ? member(*options, key) : nullptr;
            if (option != nullptr && !option->is_object()) option = nullptr;
            // Declared before the reference that may bind to it, so both live for the whole pass.
            // With no option stored, lookups in it find nothing and the defaults apply.
            const Json empty = Json::object();
            const Json& chosen = option != nullptr ? *option : empty;

            std::string name = text_of(member(component, "name"));
            const std::string original = name.empty() ? "Parameter" : name;
            std::string display = text_of(member(chosen, "display_name"));
            if (display.empty()) display = original;
            std::int64_t order = static_cast<std::int64_t>(place) + 1;
            if (const Json* stored = member(chosen, "order")) {
                // The number is limited before the cast, because casting a double outside the
                // integer range is undefined, and the finite check is needed because NaN would
                // pass through the clamp. A stored 2.9 becomes 2; a stored -5 becomes 1 in the
                // next clamp.
                if (auto number = core::json_number(*stored); number && std::isfinite(*number))
                    order = static_cast<std::int64_t>(std::trunc(std::clamp(*number, -1e15, 1e15)));
            }
            order = std::clamp<std::int64_t>(order, 1, 9999);
            std::string category = text_of(member(component, "category"));
            Json row = {
                {"key", key},
                {"prefix", "pdf_component_" + std::to_string(index) + "_" + std::to_string(place)},
                {"parameter_id",
                 core::safe_int(component.value("parameter_id", Json())).value_or(0)},
                {"original_name", original},
                {"display_name", display},
                {"order", order},
                {"visible", flag_of(member(chosen, "visible"), true)},
                {"category", category.empty() ? "Allgemein" : category},
                {"type", text_of(member(component, "type"))},
                {"quantity", core::safe_number(component.value("quantity", Json()), 0.0)},
                {"unit_label", text_of(member(component, "unit_label"))},
            };
            // Each display switch has its own default in the table, used when the option does not
            // hold that field.
            for (const auto& [field, fallback] : core::PDF_COMPONENT_DISPLAY_DEFAULTS)
                row[std::string(field)] = flag_of(member(chosen, field), fallback);
            rows.push_back(std::move(row));
        }
        // Equal orders, which users can store, are settled by the key compared as text. Keys are
        // unique within a group, so the outcome is fully determined.
        std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
            const auto oa = a["order"].get<std::int64_t>();
            const auto ob = b["order"].get<std::int64_t>();
            if (oa != ob) return oa < ob;
            return a["key"].get<std::string>() < b["key"].get<std::string>();
        });
        // Reached with no rows when the array held no objects; such an item gets no group.
        if (rows.empty()) continue;
        std::string name = text_of(member(item, "name"));
        if (name.empty()) name = "Position " + std::to_string(index + 1);
        groups.push_back({{"item_index", index},
                          {"position", index + 1},
                          {"name", name},
                          {"components", std::move(rows)}});
    }
    return groups;
}

// Returns a copy, so the result does not depend on the lifetime of the details.
Json pdf_description_override_map(const Json& details) {
    const Json* map = own_or_quote_map(details, "pdf_description_overrides");
    return map != nullptr ? *map : Json::object();
}

// One line per label, with further values on lines indented by two spaces. The label "Farbe" with
// the values "rot ", " " and "blau" gives "Farbe: rot", then "  blau". A label whose values are
// all blank is left out.
std::string pdf_description_pairs_text(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& pairs) {
    std::string text;
    for (const auto& [label, values] : pairs) {
        std::vector<std::string> kept;
        for (const auto& value : values)
            if (std::string clean = trimmed(value); !clean.empty()) kept.push_back(clean);
        if (kept.empty()) continue;
        if (!text.empty()) text += '\n';
        text += label + ": " + kept.front();
        for (std::size_t i = 1; i < kept.size(); ++i) text += "\n  " + kept[i];
    }
    return text;
}

// One row per item object. item_index is the place in the array and ties the row to its overrides,
// while position counts only the rows: an array of object, null, object gives item_index 0 and 2
// with positions 1 and 2.
std::vector<Json> pdf_description_editor_rows(const Json& items, const Json& details) {
    std::vector<Json> rows;
    if (!items.is_array()) return rows;
    const Json overrides = pdf_description_override_map(details);
    // The automatic text comes from the position alone, with its effective unit.
    Json units = Json::object();
    // Keyed by the array index as text, the same form the panel's route uses when it stores units.
    for (std::size_t index = 0; index < items.size(); ++index)
        if (items[index].is_object())
            units[std::to_string(index)] =
                pdf::quantity_unit_override(details, index, items[index]);
    const Json standalone = {{"pdf_quantity_unit_overrides", units}};

    std::size_t running = 0;
    for (std::size_t index = 0; index < items.size(); ++index) {
        const Json& item = items[index];
        if (!item.is_object()) continue;
        ++running;
        // An override of nothing but whitespace counts as none, and the row then shows the
        // automatic text.
        const std::string manual = trimmed(text_of(member(overrides, std::to_string(index))));
        std::vector<std::pair<std::string, std::vector<std::string>>> pairs;
        for (auto& pair :
             pdf::classic_item_pairs(item, "", Json::object(), standalone, index, false))
            pairs.emplace_back(std::move(pair.label), std::move(pair.values));
        const std::string automatic = pdf_description_pairs_text(pairs);
        std::string name = text_of(member(item, "name"));
        if (name.empty()) name = "Position " + std::to_string(running);
        rows.push_back({{"item_index", index},
                        {"position", running},
                        {"name", name},
                        {"text", manual.empty() ? automatic : manual},
                        {"automatic_text", automatic},
                        {"manual", !manual.empty()},
                        {"is_group", flag_of(member(item, "is_calculation_group"), false)},
                        {"quantity_unit", units[std::to_string(index)]}});
    }
    return rows;
}

// The first text found wins: the document's own, its quote's, then the body of the template the
// settings select. Blank texts in the first two places are passed over.
std::string document_intro_text(const Json& details, const core::PdfSettings* settings,
                                const std::vector<core::TextTemplate>& templates) {
    if (std::string own = trimmed(text_of(member(details, "pdf_intro_text"))); !own.empty())
        return own;
    if (const Json* quote = member(details, "quote_details")) {
        if (std::string inherited = trimmed(text_of(member(*quote, "pdf_intro_text")));
            !inherited.empty())
            return inherited;
    }
    if (settings != nullptr && settings->quote_template_id) {
        // An id that is not in the list falls through to the empty text.
        for (const auto& text_template : templates)
            if (text_template.id == *settings->quote_template_id)
                return trimmed(text_template.body);
    }
    return std::string();
}

Json pdf_component_template_context(std::string_view document_type, core::RecordId document_id,
                                    std::string_view document_label, const Json& items,
                                    const Json& details, const core::PdfSettings* settings,
                                    const std::vector<core::TextTemplate>* templates) {
    // Gives the reference below something to bind to when no templates were passed; being static,
    // it outlives the call.
    static const std::vector<core::TextTemplate> none;
    const auto& template_list = templates != nullptr ? *templates : none;
    Json template_rows = Json::array();
    for (const auto& text_template : template_list)
        template_rows.push_back(
            {{"id", text_template.id}, {"name", text_template.name}, {"body", text_template.body}});
    const auto groups = pdf_component_editor_groups(items, details);
    const auto rows = pdf_description_editor_rows(items, details);
    // A mustache section over a list repeats for each element, so the has_ flags let the template
    // draw a heading or frame just once. Prices are offered for quotes and invoices only.
    return {
        {"pdf_component_groups", groups},
        {"has_pdf_component_groups", !groups.empty()},
        {"pdf_description_rows", rows},
        {"has_pdf_description_rows", !rows.empty()},
        {"pdf_intro_text", document_intro_text(details, settings, template_list)},
        {"pdf_text_templates", template_rows},
        {"has_pdf_text_templates", !template_rows.empty()},
        {"pdf_component_action", "/documents/" + std::string(document_type) + "/" +
                                     std::to_string(document_id) + "/pdf-components"},
        {"pdf_component_document_type", document_type},
        {"pdf_component_document_label", document_label},
        {"pdf_component_prices_available", document_type == "quote" || document_type == "invoice"},
    };
}

}  // namespace zelmo::rendering::editor
