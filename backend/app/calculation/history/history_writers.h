#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"

namespace zelmo::calculation {

// The writers of the change history. Each adds one PricingHistory entry holding the
// state before a change to the caller's session and returns it; statements run at
// once, so the entry is flushed, but only the caller's commit keeps it. Labels are cut
// to 240 characters and sources to 80, by code points.

inline constexpr std::size_t HISTORY_LABEL_LIMIT = 240;
inline constexpr std::size_t HISTORY_SOURCE_LIMIT = 80;

// The area is the caller's: an area key or "all". A label never decides it, so a
// customer's or parameter's name in the label cannot file the entry elsewhere.
// Any other key is a programming error (std::invalid_argument), nothing is written.
// Areas "all", "catalog" and "parameters" mark the user's parameter index stale. An area
// that holds a catalogue list takes the owner's catalogue lock first (core/records/row_locks.h).
// The entry keeps the owner's next change number instead of copies of the lists
// (the version store keeps the rows that later changes replace), so writing it costs
// the same whatever the lists hold; history_entry_snapshot gives its lists back.
// With dependent lists (the reverse entry of an area restore: the other lists the restore
// changes) the entry also holds those lists, named under "dependent_lists", and its area
// restore restores them too.
core::PricingHistory create_pricing_history_snapshot(
    core::DbSession& session, const core::User& user, std::string_view label, std::string_view area,
    std::string_view source = "manual", const std::vector<std::string>& dependent_lists = {});

// The dependent lists an entry names (empty for every entry but a reverse one).
std::vector<std::string> entry_dependent_lists(const nlohmann::ordered_json& snapshot);

// Version 4 snapshot of one area's lists, or of all twelve for "all" or an unknown
// key; without history_area. The current state, or with a change number the state
// at that area entry.
nlohmann::ordered_json pricing_snapshot_payload(core::DbSession& session, const core::User& user,
                                                std::string_view area,
                                                std::optional<std::int64_t> at = std::nullopt);

// The snapshot of an entry as its restores read it: an area entry of the version
// store with its area's lists as they stood at its change number, in the order and
// form of a full copy; every other entry (a scoped one, or one written as a full
// copy) as stored.
nlohmann::ordered_json history_entry_snapshot(core::DbSession& session, const core::User& user,
                                              const core::PricingHistory& entry);

// Document types "quote", "invoice", "work_order", "delivery_note"; another type fails
// with std::invalid_argument "Unbekannte Dokumentart für den Verlauf.".
// The document is one of Quote, Invoice, WorkOrder, DeliveryNote, or none.
struct HistoryDocument {
    const core::Quote* quote = nullptr;
    const core::Invoice* invoice = nullptr;
    const core::WorkOrder* work_order = nullptr;
    const core::DeliveryNote* delivery_note = nullptr;
};
core::PricingHistory create_document_history_snapshot(
    core::DbSession& session, const core::User& user, std::string_view label,
    std::string_view document_type, HistoryDocument document, std::string_view source = "manual",
    std::optional<core::RecordId> document_id = std::nullopt, bool include_relations = false);

// The same entry, not yet saved.
core::PricingHistory document_history_entry(core::DbSession& session, const core::User& user,
                                            std::string_view label, std::string_view document_type,
                                            HistoryDocument document, std::string_view source,
                                            std::optional<core::RecordId> document_id,
                                            bool include_relations);

core::PricingHistory create_pdf_settings_history_snapshot(
    core::DbSession& session, const core::User& user, std::string_view label,
    const core::PdfSettings& settings, std::string_view source = "manual",
    bool include_logo = false, bool include_font = false);

nlohmann::ordered_json document_history_item(const core::Quote& quote);
nlohmann::ordered_json document_history_item(const core::Invoice& invoice);
nlohmann::ordered_json document_history_item(const core::WorkOrder& work_order);
nlohmann::ordered_json document_history_item(const core::DeliveryNote& delivery_note);
// The ids of the owner's documents that point at a quote or a delivery note. The sales
// layer holds these queries and registers them at assembly; a document entry with its
// relations fails (std::logic_error) while none are registered.
using LinkedDocumentIds = std::function<std::vector<core::RecordId>(
    core::DbSession&, core::RecordId owner, core::RecordId target)>;
struct DocumentLinks {
    LinkedDocumentIds invoices_of_quote;
    LinkedDocumentIds work_orders_of_quote;
    LinkedDocumentIds delivery_notes_of_quote;
    LinkedDocumentIds invoices_of_delivery_note;
};
void set_document_links(DocumentLinks links);
nlohmann::ordered_json document_history_relations(core::DbSession& session, const core::User& user,
                                                  std::string_view document_type,
                                                  core::RecordId document_id);
nlohmann::ordered_json pdf_settings_history_item(const core::PdfSettings& settings,
                                                 bool include_logo, bool include_font);

// The entry with label and source cut, not yet saved (for the scope writers).
core::PricingHistory new_history_entry(const core::User& user, std::string_view label,
                                       std::string_view source);
// The head of every snapshot: format, version and time of writing.
nlohmann::ordered_json snapshot_head(int version);

}  // namespace zelmo::calculation
