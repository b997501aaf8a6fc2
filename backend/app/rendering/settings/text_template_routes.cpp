/*
 * Handles the forms that create, change and retire a user's text templates. Each handler takes a
 * history snapshot before it touches the template, saves, commits once at the end and redirects to
 * the PDF settings page. Deleting only switches the template off and also unlinks it from the PDF
 * settings, so that handler locks several rows first.
 */
#include "app/calculation/history/history_writers.h"
#include "app/core/accounts/current_user.h"
#include "app/core/accounts/request_services.h"
#include "app/core/records/record_store.h"
#include "app/core/records/row_locks.h"
#include "app/core/values/text/utf8.h"
#include "app/core/web/http_error.h"
#include "app/core/web/route_table.h"
#include "app/rendering/settings/settings_queries.h"

namespace zelmo::rendering::settings {
namespace {

using core::RequestContext;
using core::Response;

// Template entries are filed under the templates' own area, whatever words the
// name holds, so restoring the entry brings back the templates it was taken of.
constexpr std::string_view TEXT_TEMPLATE_AREA = "text_templates";

std::string posted(const RequestContext& ctx, std::string_view name) {
    return std::string(core::strip_whitespace(ctx.params.text(name)));
}

Response create_text_template(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    const std::string name = posted(ctx, "name");
    calculation::create_pricing_history_snapshot(db, user, "Vor Textvorlage erstellen: " + name,
                                                 TEXT_TEMPLATE_AREA);
    core::TextTemplate text_template;
    text_template.owner_id = user.id;
    // A blank name falls back to a default here, while the history entry above keeps the blank.
    text_template.name = name.empty() ? "Textvorlage" : name;
    text_template.body = posted(ctx, "body");
    core::save_record(db, text_template);
    db.commit();
    return Response::redirect("/settings/pdf");
}

Response update_text_template(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    auto text_template = core::load_owned_for_update<core::TextTemplate>(
        db, user.id, *ctx.params.integer("template_id"));
    // Thrown before the snapshot, so a failed lookup leaves no history entry.
    if (!text_template) throw core::HttpError(404, "Textvorlage nicht gefunden");
    calculation::create_pricing_history_snapshot(
        db, user, "Vor Textvorlage bearbeiten: " + text_template->name, TEXT_TEMPLATE_AREA);
    // An empty name keeps the old one, but an empty body on the next line does replace the stored
    // text.
    if (std::string name = posted(ctx, "name"); !name.empty()) text_template->name = name;
    text_template->body = posted(ctx, "body");
    core::save_record(db, *text_template);
    db.commit();
    return Response::redirect("/settings/pdf");
}

Response delete_text_template(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    const core::RecordId template_id = *ctx.params.integer("template_id");
    // The template and the settings that name it change together: locked in the one order.
    std::vector<core::RowRef> rows = {core::row_ref<core::TextTemplate>(template_id)};
    // This first query only finds out which settings rows have to be locked along with the
    // template.
    for (const auto& settings : settings_linking_template(db, user, template_id))
        rows.push_back(core::row_ref<core::PdfSettings>(settings.id));
    core::lock_rows_in_order(db, user.id, rows);
    auto text_template = core::load_owned_for_update<core::TextTemplate>(db, user.id, template_id);
    // A template that is not found counts as already removed: no error, no snapshot and no commit.
    if (!text_template) return Response::redirect("/settings/pdf");
    calculation::create_pricing_history_snapshot(
        db, user, "Vor Textvorlage entfernen: " + text_template->name, TEXT_TEMPLATE_AREA);
    // The row stays and only leaves the active list, so lookups that ignore the flag still find
    // it.
    text_template->is_active = false;
    core::save_record(db, *text_template);
    // Queried again after the locks, because the links may have changed while this request waited
    // for them.
    for (auto& settings : settings_linking_template(db, user, text_template->id)) {
        settings.quote_template_id.reset();
        core::save_record(db, settings);
    }
    db.commit();
    return Response::redirect("/settings/pdf");
}

}  // namespace

namespace {

// Shared by create and update so both accept the same length; the handlers do not check it
// themselves.
core::ParamDecl capped_body() {
    return core::capped(core::form_param("body", core::ParamType::text), core::LONG_TEXT_MAX_CHARS,
                        "Text");
}

}  // namespace

void bind_text_template_routes(core::RouteBindings& bindings) {
    using core::form_param;
    using core::ParamType;
    bindings.bind("create_text_template",
                  {create_text_template, {core::name_param("name", "Name"), capped_body()}});
    bindings.bind("update_text_template",
                  {update_text_template, {core::name_param("name", "Name"), capped_body()}});
    bindings.bind("delete_text_template", {delete_text_template});
}

}  // namespace zelmo::rendering::settings
