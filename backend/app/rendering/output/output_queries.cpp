/*
 * Runs the three owner-limited reads behind the document outputs. Each function works in two
 * stages: fmt fills the braces with table and column names from the record declarations, then the
 * session binds :id and :owner as values. Result columns follow the declared order, which
 * document_outputs.cpp relies on when it splits the joined row by index.
 */
#include "app/rendering/output/output_queries.h"

#include <fmt/format.h>

#include "app/core/records/field_table.h"

namespace zelmo::rendering::output {

namespace {

// The table names and column lists come from the record declarations, never from a
// request; every value is bound.
// The lowest settings id when an owner should ever hold two rows, so the key is stable.
constexpr std::string_view DOCUMENT_AND_PDF_SETTINGS =
    "SELECT {document_columns}, {settings_columns} FROM {documents} d"
    " LEFT JOIN {settings} s ON s.owner_id = d.owner_id"
    " WHERE d.id = :id AND d.owner_id = :owner ORDER BY s.id LIMIT 1";
// Selects the id alone, since only the existence of the row matters.
constexpr std::string_view OWNER_DOCUMENT_ID =
    "SELECT id FROM {documents} WHERE id = :id AND owner_id = :owner";
constexpr std::string_view OWNER_TEXT_TEMPLATE =
    "SELECT {columns} FROM {templates} WHERE id = :id AND owner_id = :owner";

}  // namespace

// The LEFT JOIN keeps the document's row when its owner has no settings yet; an inner join would
// make that document look missing. The document columns must stay in front of the settings
// columns, because the caller finds the settings by counting past them.
template <class R>
std::optional<core::SqlRow> document_and_pdf_settings_row(core::DbSession& session,
                                                          core::RecordId id, core::RecordId owner) {
    const core::TableDef& doc = core::record_table<R>();
    const core::TableDef& settings = core::record_table<core::PdfSettings>();
    // The aliases d and s prefix the column lists, as both tables have an id and an owner_id that
    // would be ambiguous otherwise. fmt::runtime skips the compile-time check of the format text,
    // so a placeholder without a matching argument throws only when the query is built.
    return session.query_one(
        fmt::format(fmt::runtime(DOCUMENT_AND_PDF_SETTINGS),
                    fmt::arg("document_columns", core::select_columns_sql(doc, "d")),
                    fmt::arg("settings_columns", core::select_columns_sql(settings, "s")),
                    fmt::arg("documents", session.engine().table(doc.name)),
                    fmt::arg("settings", session.engine().table(settings.name))),
        {{"id", id}, {"owner", owner}});
}

// The table follows from R, so an invoice with the same id does not count when a quote is asked
// for.
template <class R>
bool owner_has_document(core::DbSession& session, core::RecordId id, core::RecordId owner) {
    return session
        .query_one(fmt::format(
                       fmt::runtime(OWNER_DOCUMENT_ID),
                       fmt::arg("documents", session.engine().table(core::record_table<R>().name))),
                   {{"id", id}, {"owner", owner}})
        .has_value();
}

// The id comes from the settings row, and the owner condition still applies: an id that belongs to
// another owner's template gives no value.
std::optional<core::SqlRow> owner_text_template_row(core::DbSession& session, core::RecordId id,
                                                    core::RecordId owner) {
    const core::TableDef& templates = core::record_table<core::TextTemplate>();
    return session.query_one(
        fmt::format(fmt::runtime(OWNER_TEXT_TEMPLATE),
                    fmt::arg("columns", core::select_columns_sql(templates)),
                    fmt::arg("templates", session.engine().table(templates.name))),
        {{"id", id}, {"owner", owner}});
}

// Instantiated for the four document classes, matching the list in document_outputs.cpp, whose
// templates call these.
template std::optional<core::SqlRow> document_and_pdf_settings_row<core::Quote>(core::DbSession&,
                                                                                core::RecordId,
                                                                                core::RecordId);
template std::optional<core::SqlRow> document_and_pdf_settings_row<core::Invoice>(core::DbSession&,
                                                                                  core::RecordId,
                                                                                  core::RecordId);
template std::optional<core::SqlRow> document_and_pdf_settings_row<core::WorkOrder>(
    core::DbSession&, core::RecordId, core::RecordId);
template std::optional<core::SqlRow> document_and_pdf_settings_row<core::DeliveryNote>(
    core::DbSession&, core::RecordId, core::RecordId);
template bool owner_has_document<core::Quote>(core::DbSession&, core::RecordId, core::RecordId);
template bool owner_has_document<core::Invoice>(core::DbSession&, core::RecordId, core::RecordId);
template bool owner_has_document<core::WorkOrder>(core::DbSession&, core::RecordId, core::RecordId);
template bool owner_has_document<core::DeliveryNote>(core::DbSession&, core::RecordId,
                                                     core::RecordId);

}  // namespace zelmo::rendering::output
