/*
 * Loads an owner's document with its PDF settings, derives a cache key from the stored text of
 * both rows, and wraps finished bytes in HTTP answers. A caller runs document_with_pdf_settings
 * first, hands the result to pdf_cache_signature and passes that key with a render callback to
 * cached_pdf_bytes. Because the key covers the columns as stored, an edited row leads to another
 * key without anything being dropped. clear_document_pdf_cache works from type, owner and document
 * id instead, so it needs no key.
 */
#include "app/rendering/output/document_outputs.h"

#include "app/core/db/change_notices.h"
#include "app/core/records/field_table.h"
#include "app/core/values/time_text.h"
#include "app/core/web/page_helpers.h"
#include "app/rendering/cache/pdf_cache.h"
#include "app/rendering/output/output_queries.h"

namespace zelmo::rendering::output {

namespace {

constexpr std::string_view WORD_MEDIA_TYPE =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

// One column's name and stored value. Each value carries its length, so no two
// different rows give the same text, and an empty column has its own form.
void append_stored_column(std::string& out, std::string_view name, const core::SqlRow& row,
                          std::size_t index) {
    // A column "city" holding "Bonn" gives "city=4:Bonn", an empty text gives "city=0:" and a
    // column without a value gives "city!", each ended by a line break. The size counts bytes, so
    // a value that itself contains "=" or a line break cannot pass for the start of the next
    // column.
    out += name;
    const auto text = row.text(index);
    if (!text) {
        out += "!\n";
        return;
    }
    out += '=';
    out += std::to_string(text->size());
    out += ':';
    out += *text;
    out += '\n';
}

// Copies `count` values from index `first` on into a row of its own, so that a field table can
// read its half of the joined row from index 0. The range is not checked: first + count must not
// exceed the number of values in the row.
core::SqlRow row_part(const core::SqlRow& row, std::size_t first, std::size_t count) {
    core::SqlRow part;
    part.values.assign(row.values.begin() + static_cast<std::ptrdiff_t>(first),
                       row.values.begin() + static_cast<std::ptrdiff_t>(first + count));
    return part;
}

}  // namespace

template <class R>
DocumentWithSettings<R> document_with_pdf_settings(core::DbSession& session, core::RecordId id,
                                                   const core::User& user) {
    auto row = document_and_pdf_settings_row<R>(session, id, user.id);
    // The query already filters by the user's id, so a foreign document ends here just like a
    // missing one, before any settings are created.
    if (!row) return {};
    const core::TableDef& doc = core::record_table<R>();
    const core::TableDef& settings = core::record_table<core::PdfSettings>();
    const std::size_t doc_columns = doc.columns.size();
    // The settings columns follow the document's, so index doc_columns is the first settings
    // column, and the LEFT JOIN leaves it null when no settings row matches. The test relies on
    // that first column holding a value in every stored settings row.
    if (row->is_null(doc_columns)) {
        // Called only for the row it creates. Reading the joined row again gives the key the new
        // settings as stored, the same text a later request will read.
        core::pdf_settings_for(session, user);
        row = document_and_pdf_settings_row<R>(session, id, user.id);
        if (!row || row->is_null(doc_columns)) {
            throw std::runtime_error("PDF-Einstellungen wurden nicht angelegt.");
        }
    }
    // From here on both halves of the row are present, so a returned document always comes with
    // its settings.
    DocumentWithSettings<R> loaded;
    loaded.document = core::fields::field_table<R>().read(row_part(*row, 0, doc_columns));
    // With 12 document and 5 settings columns this slice takes the values 12 to 16.
    loaded.settings = core::fields::field_table<core::PdfSettings>().read(
        row_part(*row, doc_columns, settings.columns.size()));
    std::string& stored = loaded.stored_columns;
    // Document first, then settings, each in declared column order. The order is part of the
    // hashed text, so changing it, or adding a column, changes the keys of unchanged documents
    // too.
    for (std::size_t i = 0; i < doc_columns; ++i)
        append_stored_column(stored, doc.columns[i].name, *row, i);
    for (std::size_t i = 0; i < settings.columns.size(); ++i)
        append_stored_column(stored, settings.columns[i].name, *row, doc_columns + i);
    return loaded;
}

// Enough for a refresh: it reads no document columns and, unlike document_with_pdf_settings,
// creates no settings row.
template <class R>
bool user_has_document(core::DbSession& session, core::RecordId id, const core::User& user) {
    return owner_has_document<R>(session, id, user.id);
}

// The document must be present, since it is dereferenced unchecked; callers turn an empty result
// into their 404 first.
template <class R>
std::string pdf_cache_signature(core::DbSession& session, const DocumentWithSettings<R>& loaded,
                                std::string_view type_key) {
    // Starts from whatever the caller left in stored_columns, so a line added there beforehand,
    // such as an invoice's computed payment status, enters the hash as well.
    std::string material = loaded.stored_columns;
    // The delivery note prints the day it is rendered: yesterday's copy is another PDF.
    if (type_key == "delivery_note")
        material += "printed_on=" + core::iso_day_text(core::local_today()) + "\n";
    // The template is a row of its own, so editing it leaves the quote's and the settings' columns
    // untouched. Without its text in the key, the cached PDF would keep showing the old wording
    // until it expires.
    if (type_key == "quote" && loaded.settings && loaded.settings->quote_template_id) {
        const core::RecordId template_id = *loaded.settings->quote_template_id;
        const core::TableDef& templates = core::record_table<core::TextTemplate>();
        // Every stored column of the template row (its name and body tokens among them).
        const auto row = owner_text_template_row(session, template_id, loaded.document->owner_id);
        // Written even when the owner has no such template row, so a selected but missing template
        // gives another key than no selection at all.
        material += "quote_template=" + std::to_string(template_id) + "\n";
        if (row) {
            for (std::size_t i = 0; i < templates.columns.size(); ++i)
                append_stored_column(material, templates.columns[i].name, *row, i);
        }
    }
    // Type, owner and id are passed apart from the hashed material, because clearing has to find a
    // document's entries by these three alone.
    return cache::pdf_cache_key(type_key, loaded.document->owner_id, loaded.document->id, material);
}

// A hit returns stored bytes without asking the builder, so the key must cover everything the
// builder prints.
std::string cached_pdf_bytes(const std::string& key, const std::function<std::string()>& builder) {
    return cache::pdf_bytes_cache().get_or_render(key, builder);
}

// Takes the same type key as the signature, or the entries are not found. The notice lists type,
// owner and document separated by spaces: quote 17 of owner 5 is sent as "quote 5 17".
void clear_document_pdf_cache(std::string_view type_key, core::RecordId owner_id,
                              core::RecordId document_id) {
    cache::pdf_bytes_cache().clear_document(type_key, owner_id, document_id);
    // The other processes drop theirs too.
    core::broadcast_change("pdf", std::string(type_key) + " " + std::to_string(owner_id) + " " +
                                      std::to_string(document_id));
}

// The stored number passes through the safe file name as well: it keeps a
// PREFIX-YEAR-NNNN number as it is and no quote or line break reaches the header.
core::Response pdf_document_response(std::string bytes, std::string_view filename, bool download) {
    core::Response response;
    response.content_type = "application/pdf";
    response.body = std::move(bytes);
    // A preview of number "RE-2024-0001" is sent as inline; filename="RE-2024-0001.pdf".
    response.set_header("Content-Disposition",
                        std::string(download ? "attachment" : "inline") + "; filename=\"" +
                            cache::safe_document_filename(filename) + ".pdf\"");
    // Browsers and proxies keep no copy, so each view comes back to the server, where the key
    // decides whether the cached PDF still fits.
    response.set_header("Cache-Control", "private, no-store");
    // Read by nginx when it stands in front: it passes the body on as it arrives instead of
    // buffering it.
    response.set_header("X-Accel-Buffering", "no");
    return response;
}

// Follows the naming and no-store rules of the PDF answer, but has no download variant.
core::Response word_document_response(std::string bytes, std::string_view filename) {
    core::Response response;
    response.content_type = std::string(WORD_MEDIA_TYPE);
    response.body = std::move(bytes);
    response.set_header(
        "Content-Disposition",
        "inline; filename=\"" + cache::safe_document_filename(filename) + ".docx\"");
    response.set_header("Cache-Control", "private, no-store");
    return response;
}

// The template bodies are in this file only, so each record class used elsewhere must be
// instantiated here. A further class also needs its lines in output_queries.cpp and its own
// document_type_key, or the build fails.
template DocumentWithSettings<core::Quote> document_with_pdf_settings(core::DbSession&,
                                                                      core::RecordId,
                                                                      const core::User&);
template DocumentWithSettings<core::Invoice> document_with_pdf_settings(core::DbSession&,
                                                                        core::RecordId,
                                                                        const core::User&);
template DocumentWithSettings<core::WorkOrder> document_with_pdf_settings(core::DbSession&,
                                                                          core::RecordId,
                                                                          const core::User&);
template DocumentWithSettings<core::DeliveryNote> document_with_pdf_settings(core::DbSession&,
                                                                             core::RecordId,
                                                                             const core::User&);
template std::string pdf_cache_signature(core::DbSession&, const DocumentWithSettings<core::Quote>&,
                                         std::string_view);
template std::string pdf_cache_signature(core::DbSession&,
                                         const DocumentWithSettings<core::Invoice>&,
                                         std::string_view);
template std::string pdf_cache_signature(core::DbSession&,
                                         const DocumentWithSettings<core::WorkOrder>&,
                                         std::string_view);
template std::string pdf_cache_signature(core::DbSession&,
                                         const DocumentWithSettings<core::DeliveryNote>&,
                                         std::string_view);
template bool user_has_document<core::Quote>(core::DbSession&, core::RecordId, const core::User&);
template bool user_has_document<core::Invoice>(core::DbSession&, core::RecordId, const core::User&);
template bool user_has_document<core::WorkOrder>(core::DbSession&, core::RecordId,
                                                 const core::User&);
template bool user_has_document<core::DeliveryNote>(core::DbSession&, core::RecordId,
                                                    const core::User&);

}  // namespace zelmo::rendering::output
