// Scoped restores of one document and of the PDF settings.
#include "app/calculation/history/restores.h"

#include "app/calculation/history/history_queries.h"
#include "app/calculation/history/restore_fields.h"
#include "app/calculation/history/restore_links.h"
#include "app/calculation/history/snapshot_rows.h"
#include "app/core/records/document_options.h"
#include "app/core/records/record_store.h"
#include "app/core/values/formatters.h"

namespace zelmo::calculation {

using namespace zelmo::core;
using namespace zelmo::calculation::restore_fields;
using json = nlohmann::ordered_json;

namespace {

std::string number_taken(const std::string& number) {
    return "Die Nummer „" + number +
           "“ gehört inzwischen einem anderen Dokument; dieser Stand kann nicht zurückgeholt "
           "werden.";
}

std::string id_taken(const std::string& number) {
    return "Das Dokument „" + number +
           "“ gibt es nicht mehr, und seine Kennung gehört inzwischen einem anderen Dokument; "
           "dieser Stand kann nicht zurückgeholt werden.";
}

// A document keeps its number and creation time for good, so a stored row at the entry's id
// with another number or creation time is a newer document that took the id of a deleted
// one (an SQLite file before AUTOINCREMENT gave the highest freed id out again, and the
// numbering gives the freed number).
template <class R>
bool is_entry_document(const R& current, const json& row) {
    if (current.number != text_or(row, "number", current.number)) return false;
    const auto time = time_of(row);
    return !time || !current.created_at ||
           snapshot_record_time(time) == snapshot_record_time(current.created_at);
}

// The entry's document as stored, or a new one under the entry's id. A newer document at
// that id (the owner's or another owner's) stays as it is and the restore is refused, as
// when another document holds the entry's number.
template <class R>
R document_for_restore(DbSession& session, const User& user, RecordId target, const json& row,
                       bool& is_new) {
    const std::string number = text_or(row, "number", "Dokument");
    if (auto current = owned<R>(session, user, target)) {
        if (!is_entry_document(*current, row))
            throw RestoreError(current->number == number ? number_taken(number) : id_taken(number));
        is_new = false;
        return std::move(*current);
    }
    if (record_id_taken<R>(session, target)) throw RestoreError(id_taken(number));
    is_new = true;
    R document;
    document.owner_id = user.id;
    document.id = target;
    document.number = number;
    return document;
}

// The keys of a document's row that the restore sets itself: number and creation time
// (write_document; a document keeps both for good), customer and title (an empty one stays
// empty instead of taking the kind's fallback). Every other field of the field table comes
// from the row as the snapshot rows read it, links after their check.
constexpr std::array<std::string_view, 4> OWN_KEYS{"number", "customer", "title", "created_at"};

template <class R>
void read_document_row(R& document, const json& row) {
    read_snapshot_row_without(document, row, OWN_KEYS);
    document.customer = text_or(row, "customer", "");
    document.title = text_or(row, "title", "");
}

template <class R>
void write_document(DbSession& session, R& document, bool is_new, const json& row) {
    document.number = text_or(row, "number", document.number);
    write_restored(session, document, is_new, document.id, row);
}

// The undo of a document restore: the documents that restore re-pointed get back the links
// they had before it, each while its target is there (else cleared, counted).
void put_back_former_links(DbSession& session, const User& user, const json& snapshot,
                           const DocumentHistorySpec& spec, std::string_view target_table,
                           RestoreNotes* notes) {
    const json& former = field(snapshot, "former_document_links");
    for (const auto& relation : document_relations_of(spec.type))
        for (const auto& row : list(former, relation.relation_key)) {
            const auto id = id_of(row);
            if (!id) continue;
            auto link = id_of(row, "link");
            if (link && !owner_has_row(session, user, target_table, *link)) {
                link.reset();
                if (notes) ++notes->cleared_links;
            }
            set_document_link(session, user.id, relation.table_key, relation.column, *id, link);
        }
}

template <class R>
void restore_one_document(DbSession& session, const User& user, const json& snapshot,
                          const DocumentHistorySpec& spec, RecordId target, RestoreNotes* notes) {
    const json* row = first_row(snapshot, spec.snapshot_key);
    if (row == nullptr) {
        const auto current = owned<R>(session, user, target);
        if (!current) return;
        // The undo of a restore that brought the document back removes that document only.
        const json& restored = field(snapshot, "restored_document");
        if (restored.is_object() && !is_entry_document(*current, restored))
            throw RestoreError(id_taken(text_or(restored, "number", "Dokument")));
        if (spec.type == "quote") clear_links_to_quote(session, user.id, target);
        if (spec.type == "delivery_note") clear_links_to_delivery_note(session, user.id, target);
        delete_record<R>(session, target);
        put_back_former_links(session, user, snapshot, spec, record_table<R>().name, notes);
        return;
    }
    bool is_new = false;
    R document = document_for_restore<R>(session, user, target, *row, is_new);
    read_document_row(document, *row);
    const std::int64_t cleared = clear_unsound_links(document, owner_records_found(session, user));
    if (notes) notes->cleared_links += cleared;
    // The numbers are unique per owner: a number given out again since the entry stays
    // with the document that holds it now.
    const std::string number = text_or(*row, "number", document.number);
    if (number_held_by_other<R>(session, user.id, number, target))
        throw RestoreError(number_taken(number));
    write_document(session, document, is_new, *row);

    const json& relations = field(snapshot, "document_relations");
    for (const auto& relation : document_relations_of(spec.type))
        point_documents_at(session, user.id, relation.table_key, relation.column, target,
                           relation_ids(relations, relation.relation_key));
    put_back_former_links(session, user, snapshot, spec, record_table<R>().name, notes);
}

// The keys the entry's row holds, over the settings as they are: the logo and the font only
// with their data.
void read_pdf_settings_row(PdfSettings& settings, const json& r) {
    auto has = [&](std::string_view key) { return r.contains(key); };
    if (has("logo_position")) settings.logo_position = text_or(r, "logo_position", "top_right");
    if (has("logo_width_mm")) settings.logo_width_mm = number_or(r, "logo_width_mm", 34.0);
    if (has("font_family")) settings.font_family = text_or(r, "font_family", "ArialNarrow");
    if (has("title_size")) settings.title_size = number_or(r, "title_size", 22.0);
    if (has("heading_size")) settings.heading_size = number_or(r, "heading_size", 15.0);
    if (has("body_size")) settings.body_size = number_or(r, "body_size", 11.0);
    if (has("table_size")) settings.table_size = number_or(r, "table_size", 11.0);
    if (has("document_options"))
        settings.document_options = options_or_default(r, "document_options");
    if (has("quote_template_id")) settings.quote_template_id = id_of(r, "quote_template_id");
    if (has("logo_data")) {
        settings.logo_filename = text_or(r, "logo_filename", "");
        settings.logo_mime = text_or(r, "logo_mime", "");
        settings.logo_data = bytes_from_snapshot(field(r, "logo_data"));
    }
    if (has("custom_font_data")) {
        settings.custom_font_filename = text_or(r, "custom_font_filename", "");
        settings.custom_font_data = bytes_from_snapshot(field(r, "custom_font_data"));
    }
}

}  // namespace

void restore_document_history_snapshot(DbSession& session, const User& user, const json& snapshot,
                                       RestoreNotes* notes) {
    const DocumentHistorySpec* spec = document_spec_of(snapshot);
    if (!spec) throw RestoreError("Dieser Verlaufseintrag enthält keine gültige Dokumentart.");
    const auto target = id_of(snapshot, "target_document_id");
    if (!target) throw RestoreError("Dieser Verlaufseintrag enthält keine gültige Dokument-ID.");
    visit_document_type(spec->type, [&](auto kind) {
        restore_one_document<typename decltype(kind)::type>(session, user, snapshot, *spec, *target,
                                                            notes);
    });
    advance_restored_sequences(session);
}

void restore_pdf_settings_history_snapshot(DbSession& session, const User& user,
                                           const json& snapshot, RestoreNotes* notes) {
    const json* row = first_row(snapshot, "pdf_settings");
    if (row == nullptr)
        throw RestoreError("Dieser Verlaufseintrag enthält keine PDF-Einstellungen.");
    auto stored = owner_pdf_settings(session, user.id);
    const bool is_new = stored.empty();
    PdfSettings settings;
    std::optional<RecordId> new_id;
    if (is_new) {
        settings.owner_id = user.id;
        new_id = id_of(*row);
        if (!new_id) new_id = id_of(snapshot, "target_pdf_settings_id");
    } else {
        settings = std::move(stored.front());
    }
    read_pdf_settings_row(settings, *row);
    if (const std::int64_t cleared =
            clear_unsound_links(settings, owner_records_found(session, user));
        notes)
        notes->cleared_links += cleared;
    write_restored(session, settings, is_new, new_id, *row);
    advance_restored_sequences(session);
}

}  // namespace zelmo::calculation
