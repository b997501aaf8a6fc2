/*
 * Serves the page of an owner's document presets and the posts that create, change and deactivate
 * one. A write that goes ahead takes a history snapshot first, then changes and saves the preset,
 * commits and redirects to the page. Changing and deactivating load the row for update by the
 * owner's id. Create and update share preset_options_from_form, and the page turns stored options
 * back into form values over the same list of text keys.
 */
#include "app/sales/presets/preset_routes.h"

#include <string>

#include <nlohmann/json.hpp>

#include "app/calculation/history/history_writers.h"
#include "app/core/accounts/current_user.h"
#include "app/core/accounts/request_services.h"
#include "app/core/general/json_lookup.h"
#include "app/core/general/page_views.h"
#include "app/core/records/document_options.h"
#include "app/core/records/record_store.h"
#include "app/core/records/row_locks.h"
#include "app/core/values/form_readers.h"
#include "app/core/web/http_error.h"
#include "app/core/web/page_helpers.h"
#include "app/core/web/posted_fields.h"
#include "app/core/web/templates.h"
#include "app/sales/presets/preset_options.h"
#include "app/sales/quotes/quote_queries.h"

namespace zelmo::sales {

namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view PRESETS_PATH = "/document-presets";
constexpr std::string_view HISTORY_AREA = "document_presets";
constexpr std::string_view DEFAULT_PRESET_NAME = "Offertenvorlage";
const std::string PRESET_NOT_FOUND = "Vorlage nicht gefunden";

// The form values of a set of options (a preset's or the quote defaults).
json option_fields(const json& options, std::string field_prefix) {
    // The prefix tells the blocks of one page apart: "preset-12" for the preset with id 12, "new"
    // for the quote defaults.
    json fields = {{"field_prefix", std::move(field_prefix)}};
    const std::string tax_mode = core::member_text(options, "tax_mode");
    // Any text other than exactly "not_vat" leaves the flag false.
    fields["is_not_vat"] = tax_mode == "not_vat";
    fields["tax_rate"] = core::member_text(options, "tax_rate");
    for (std::string_view key : PRESET_TEXT_FIELDS) {
        // The mode is in the shared key list but goes out as the is_not_vat flag instead of as a
        // text.
        if (key != "tax_mode") fields[std::string(key)] = core::member_text(options, key);
    }
    return fields;
}

// The query is compared with the name and four of the texts; customer_requirements, terms_text and
// acceptance_text are not part of the search.
bool preset_matches(const std::optional<std::string>& query, const core::DocumentPreset& preset) {
    return core::text_matches(query,
                              {preset.name, core::member_text(preset.options, "payment_terms"),
                               core::member_text(preset.options, "delivery_terms"),
                               core::member_text(preset.options, "included_text"),
                               core::member_text(preset.options, "excluded_text")});
}

core::Response document_presets_page(core::RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    const std::string& q = ctx.params.text("q");
    const json document_options =
        core::document_options_for_type(core::pdf_settings_for(db, user).document_options, "quote");
    json rows = json::array();
    // The query is applied here in memory, after the owner's active presets are loaded.
    for (const auto& preset : active_document_presets(db, user)) {
        if (!preset_matches(q, preset)) continue;
        json row = {{"id", preset.id},
                    {"name", preset.name},
                    {"url", std::string(PRESETS_PATH) + "/" + std::to_string(preset.id)}};
        // update would overwrite equal keys, but option_fields returns no id, name or url, so
        // those three stay as set above.
        row.update(option_fields(preset.options, "preset-" + std::to_string(preset.id)));
        rows.push_back(std::move(row));
    }
    // Entries of a braced list are evaluated left to right, so rows.empty() is read before rows is
    // moved out; has_document_presets must stay ahead of document_presets. It describes the
    // filtered list, so it is also false when a query matches nothing.
    json view = {{"page_title", "Dokumentvorlagen"},
                 {"user", core::user_view(user)},
                 {"q", q},
                 {"has_query", !q.empty()},
                 {"has_document_presets", !rows.empty()},
                 {"document_presets", std::move(rows)},
                 {"document_options", option_fields(document_options, "new")}};
    return core::page_response(ctx, "document_presets.html", view);
}

core::Response create_document_preset(core::RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    const core::FormData& form = ctx.request.form;
    std::string name = core::form_text(form, "preset_name");
    if (name.empty()) name = DEFAULT_PRESET_NAME;
    // May commit on first use: before anything of this request is written.
    const core::PdfSettings settings = core::pdf_settings_for(db, user);
    // The snapshot comes before the save, so it is taken while the new preset is not yet stored.
    // Its label still needs the name, which is moved into the preset further down.
    calculation::create_pricing_history_snapshot(db, user, "Vor Dokumentvorlage erstellen: " + name,
                                                 HISTORY_AREA);
    core::DocumentPreset preset;
    preset.owner_id = user.id;
    preset.name = std::move(name);
    preset.options = preset_options_from_form(form, settings);
    preset.is_active = true;
    core::save_record(db, preset);
    db.commit();
    return core::Response::redirect(std::string(PRESETS_PATH));
}

core::Response update_document_preset(core::RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    auto preset = core::load_owned_for_update<core::DocumentPreset>(
        db, user.id, *ctx.params.integer("preset_id"));
    // A deactivated preset gets the same 404 as one that was not found, so an update cannot change
    // it.
    if (!preset || !preset->is_active) throw core::HttpError(404, PRESET_NOT_FOUND);
    const core::PdfSettings settings = core::pdf_settings_for(db, user);
    // Taken before the name is replaced, so the label carries the old name even when the form
    // renames the preset.
    calculation::create_pricing_history_snapshot(
        db, user, "Vor Dokumentvorlage bearbeiten: " + preset->name, HISTORY_AREA);
    const core::FormData& form = ctx.request.form;
    std::string name = core::form_text(form, "preset_name");
    // An empty name keeps the present one; the default name is for new presets.
    if (!name.empty()) preset->name = std::move(name);
    // The options are rebuilt from the settings and the form, not laid over the stored ones. A
    // text posted blank therefore returns to the settings' text and not to what the preset held
    // before.
    preset->options = preset_options_from_form(form, settings);
    core::save_record(db, *preset);
    db.commit();
    return core::Response::redirect(std::string(PRESETS_PATH));
}

// Deactivates the preset and keeps its row, which takes it off the page because that lists active
// presets. An id that loads nothing writes nothing and redirects all the same.
core::Response delete_document_preset(core::RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    if (auto preset = core::load_owned_for_update<core::DocumentPreset>(
            db, user.id, *ctx.params.integer("preset_id"))) {
        calculation::create_pricing_history_snapshot(
            db, user, "Vor Dokumentvorlage deaktivieren: " + preset->name, HISTORY_AREA);
        preset->is_active = false;
        core::save_record(db, *preset);
        db.commit();
    }
    return core::Response::redirect(std::string(PRESETS_PATH));
}

}  // namespace

// The names given here must be the ones the route table uses. The handlers do not check the length
// of preset_name themselves, so the cap has to be bound to create and update alike; q gets an
// empty default, which the page treats as no query.
void bind_preset_routes(core::RouteBindings& bindings) {
    bindings.bind("document_presets_page",
                  {document_presets_page, {core::query_param("q", core::ParamType::text, "")}});
    const std::vector<core::TextCap> caps = {{"preset_name", core::NAME_MAX_CHARS, "Vorlagenname"}};
    bindings.bind("create_document_preset", {.handler = create_document_preset, .text_caps = caps});
    bindings.bind("update_document_preset", {.handler = update_document_preset, .text_caps = caps});
    bindings.bind("delete_document_preset", {delete_document_preset});
}

}  // namespace zelmo::sales
