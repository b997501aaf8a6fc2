#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/db/engine.h"
#include "app/core/records/document_records.h"
#include "app/core/records/settings_records.h"
#include "app/core/records/users.h"
#include "app/core/web/response.h"

// What the output routes share: the document with its owner's settings as stored, the
// cache key over the stored columns, the cached render and the two answers.
namespace zelmo::rendering::output {

// A document of the current user with the owner's PDF settings, and the text of every
// stored column of both (ciphertext tokens as stored) for the cache key.
template <class R>
struct DocumentWithSettings {
    std::optional<R> document;
    std::optional<core::PdfSettings> settings;
    std::string stored_columns;
};

// The user's document with that id joined with the owner's settings in one query; both
// empty when the user has no such document. Settings that do not exist yet are created
// by pdf_settings_for (which commits them on its own).
template <class R>
DocumentWithSettings<R> document_with_pdf_settings(core::DbSession& session, core::RecordId id,
                                                   const core::User& user);

// Whether the user owns a document of this class with that id.
template <class R>
bool user_has_document(core::DbSession& session, core::RecordId id, const core::User& user);

// "type:owner:id:" and the SHA-256 over the type, the stored columns of document and
// settings and, for a quote whose settings select a text template, that template's id
// and stored name and body.
template <class R>
std::string pdf_cache_signature(core::DbSession& session, const DocumentWithSettings<R>& loaded,
                                std::string_view type_key);

// The cached PDF of the key, else the builder's bytes (stored for 300 s).
std::string cached_pdf_bytes(const std::string& key, const std::function<std::string()>& builder);

// Drops every cached PDF of the document ("type:owner:id:...").
void clear_document_pdf_cache(std::string_view type_key, core::RecordId owner_id,
                              core::RecordId document_id);

// The PDF answer: inline for the preview, attachment for the download; the name is
// the safe file name of the text with ".pdf".
core::Response pdf_document_response(std::string bytes, std::string_view filename, bool download);
// The Word answer, inline, the safe file name with ".docx".
core::Response word_document_response(std::string bytes, std::string_view filename);

// The type key of each record class.
template <class R>
constexpr std::string_view document_type_key();
template <>
constexpr std::string_view document_type_key<core::Quote>() {
    return "quote";
}
template <>
constexpr std::string_view document_type_key<core::Invoice>() {
    return "invoice";
}
template <>
constexpr std::string_view document_type_key<core::WorkOrder>() {
    return "work_order";
}
template <>
constexpr std::string_view document_type_key<core::DeliveryNote>() {
    return "delivery_note";
}

}  // namespace zelmo::rendering::output
