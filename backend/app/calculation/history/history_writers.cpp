/*
 * Builds change history entries: JSON snapshots of state, kept in PricingHistory records, that a
 * restore can put back later. Area entries hold just a head, with a change number recorded beside
 * them, and history_entry_snapshot later expands the two into the lists as they stood at that
 * number. Document and PDF settings entries instead carry a copy of their own row, get no change
 * number here and so are read back as stored. Document entries can also hold the ids of linked
 * documents, found by queries shared behind a mutex, which set_document_links must have registered
 * first.
 */
#include "app/calculation/history/history_writers.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "app/calculation/catalogue/calculation_queries.h"
#include "app/calculation/catalogue/parameter_index.h"
#include "app/calculation/history/history_areas.h"
#include "app/calculation/history/snapshot_rows.h"
#include "app/core/crypto/digest.h"
#include "app/core/records/document_options.h"
#include "app/core/records/record_store.h"
#include "app/core/records/record_versions.h"
#include "app/core/records/row_locks.h"
#include "app/core/values/text/utf8.h"

namespace zelmo::calculation {

using namespace zelmo::core;
using json = nlohmann::ordered_json;

namespace {

// A document's entry row: its snapshot row (every field of its field table) with the fields
// every document has first.
constexpr std::array<std::string_view, 5> DOCUMENT_HEAD{"id", "number", "customer", "title",
                                                        "created_at"};

// Relies on ordered_json keeping insertion order: the head fields go in first, then the remaining
// fields are appended behind them.
template <class D>
json document_row(const D& d) {
    json row = snapshot_row(d, DOCUMENT_HEAD);
    json rest = snapshot_row_without(d, DOCUMENT_HEAD);
    for (auto& [key, value] : rest.items()) row[key] = std::move(value);
    return row;
}

// Goes by area key, while area_holds_catalogue goes by the lists an area holds. A new area with
// catalogue lists therefore takes the lock by itself, but clears the index cache only once its key
// is added here.
bool marks_parameter_index(std::string_view area) {
    return area == HISTORY_AREA_ALL || area == "catalog" || area == "parameters";
}

PricingHistory saved(DbSession& session, PricingHistory entry) {
    save_record(session, entry);
    return entry;
}

}  // namespace

PricingHistory new_history_entry(const User& user, std::string_view label,
                                 std::string_view source) {
    PricingHistory entry;
    entry.owner_id = user.id;
    // The cut counts code points, not bytes: a label of 300 code points keeps its first 240, which
    // can still take up to 960 bytes in UTF-8.
    entry.label = std::string(utf8_truncate(label, HISTORY_LABEL_LIMIT));
    entry.source = std::string(utf8_truncate(source, HISTORY_SOURCE_LIMIT));
    return entry;
}

// Callers here pass version 4 for snapshots made of area lists and 5 for those of a single
// document or the PDF settings.
json snapshot_head(int version) {
    return {
        {"format", SNAPSHOT_FORMAT}, {"version", version}, {"created_at", snapshot_created_at()}};
}

namespace {

// Whether an entry of the area holds a catalogue list (every list for "all").
bool area_holds_catalogue(std::string_view area) {
    const HistoryArea* found = find_history_area(area);
    if (!found) return true;
    return std::any_of(found->snapshot_keys.begin(), found->snapshot_keys.end(), [](auto key) {
        return key == "categories" || key == "subcategories" || key == "parameters" ||
               key == "products";
    });
}

// Adds the area's lists plus the dependent ones, as they stood at the given change number, or as
// they are now without one. Walking SNAPSHOT_LISTS rather than the area's own keys fixes the
// output order and writes a list once even if it is named twice.
void add_lists(json& snapshot, DbSession& session, const User& user, std::string_view area,
               std::optional<std::int64_t> at, const std::vector<std::string>& dependent = {}) {
    const HistoryArea* found = find_history_area(area);
    for (const auto key : SNAPSHOT_LISTS) {
        // A list is skipped only when the area is known and neither its keys nor the dependent
        // lists name it. An area holding just "products" with "parameters" as dependent gets both;
        // an area that is not found skips nothing.
        if (found &&
            std::find(found->snapshot_keys.begin(), found->snapshot_keys.end(), key) ==
                found->snapshot_keys.end() &&
            std::find(dependent.begin(), dependent.end(), key) == dependent.end())
            continue;
        snapshot[std::string(key)] = snapshot_list(session, user, key, at);
    }
}

}  // namespace

json pricing_snapshot_payload(DbSession& session, const User& user, std::string_view area,
                              std::optional<std::int64_t> at) {
    json snapshot = snapshot_head(4);
    add_lists(snapshot, session, user, area, at);
    return snapshot;
}

// Reads leniently: a snapshot that is no object, or a missing or non-array field, gives no lists,
// and entries that are not strings or not in SNAPSHOT_LISTS are dropped. Repeated names stay,
// which does no harm to callers that only test whether a name is present.
std::vector<std::string> entry_dependent_lists(const json& snapshot) {
    std::vector<std::string> lists;
    if (!snapshot.is_object()) return lists;
    const auto it = snapshot.find("dependent_lists");
    if (it == snapshot.end() || !it->is_array()) return lists;
    for (const auto& key : *it)
        if (key.is_string() && std::find(SNAPSHOT_LISTS.begin(), SNAPSHOT_LISTS.end(),
                                         key.get<std::string>()) != SNAPSHOT_LISTS.end())
            lists.push_back(key.get<std::string>());
    return lists;
}

// The order matters: the area is checked before anything is touched, the catalogue lock comes
// before the change number is drawn, and the entry is saved before the number is recorded, since
// the number is filed under the entry's id.
PricingHistory create_pricing_history_snapshot(DbSession& session, const User& user,
                                               std::string_view label, std::string_view area,
                                               std::string_view source,
                                               const std::vector<std::string>& dependent_lists) {
    if (!is_history_area_key(area))
        throw std::invalid_argument("Unbekannter Bereich für den Verlauf.");
    // An edit of the catalogue that starts with its entry (a new record, all deactivated)
    // takes the catalogue lock here, before the change number and its first write.
    if (area_holds_catalogue(area)) lock_owner_catalogue(session, user.id);
    PricingHistory entry = new_history_entry(user, label, source);
    if (marks_parameter_index(area)) clear_parameter_index_cache(user.id);
    entry.snapshot = snapshot_head(4);
    // The names are stored as given; entry_dependent_lists filters them on reading. Without any,
    // the key is left out altogether.
    if (!dependent_lists.empty()) entry.snapshot["dependent_lists"] = dependent_lists;
    entry.snapshot["history_area"] = std::string(area);
    entry = saved(session, std::move(entry));
    // This number is what marks the entry as one kept by row versions. Without it,
    // history_entry_snapshot would return the bare head, with no lists in it.
    record_history_change_number(session, user.id, entry.id, next_change_number(session, user.id));
    return entry;
}

json history_entry_snapshot(DbSession& session, const User& user, const PricingHistory& entry) {
    const auto at = history_change_number(session, user.id, entry.id);
    // No change number means the entry already carries its own data, as document and PDF settings
    // entries do, so it goes back untouched.
    if (!at || !entry.snapshot.is_object()) return entry.snapshot;
    const json& stored = entry.snapshot;
    json snapshot = json::object();
    // Copies the head in a fixed order and skips absent keys, so an entry without dependent lists
    // does not gain a null field.
    for (const char* key : {"format", "version", "created_at", "dependent_lists"})
        if (stored.contains(key)) snapshot[key] = stored[key];
    // An entry that names no area counts as "all", which makes add_lists return every list.
    const std::string area = stored.value("history_area", std::string(HISTORY_AREA_ALL));
    add_lists(snapshot, session, user, area, at, entry_dependent_lists(stored));
    snapshot["history_area"] = area;
    return snapshot;
}

json document_history_item(const Quote& q) { return document_row(q); }
json document_history_item(const Invoice& i) { return document_row(i); }
json document_history_item(const WorkOrder& w) { return document_row(w); }
json document_history_item(const DeliveryNote& d) { return document_row(d); }

namespace {

// A function-local static is built on first use, so registration works even while other
// translation units are still initialising their globals.
std::mutex& links_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Hands out the shared slot itself, so callers must hold links_mutex for as long as they use the
// reference.
std::shared_ptr<const DocumentLinks>& registered_links() {
    static std::shared_ptr<const DocumentLinks> links;
    return links;
}

// Returns a copy of the pointer made under the lock. The queries then run without holding the
// mutex, and a later registration cannot destroy the set while a caller still uses it.
std::shared_ptr<const DocumentLinks> document_links() {
    std::lock_guard lock(links_mutex());
    if (!registered_links()) throw std::logic_error("No document links are registered.");
    return registered_links();
}

}  // namespace

void set_document_links(DocumentLinks links) {
    auto next = std::make_shared<const DocumentLinks>(std::move(links));
    std::lock_guard lock(links_mutex());
    // Swaps the whole set at once, so readers see either the old queries or the new ones. The old
    // set lives until its last holder lets go.
    registered_links() = std::move(next);
}

// Only quotes and delivery notes have relations here. Other types give an empty object and never
// reach document_links, so they work even with nothing registered.
json document_history_relations(DbSession& session, const User& user,
                                std::string_view document_type, RecordId document_id) {
    json relations = json::object();
    if (document_type == "quote") {
        // Held once for all three queries, so they come from the same registration even if another
        // one arrives in between.
        const auto links = document_links();
        relations["invoice_quote_ids"] = links->invoices_of_quote(session, user.id, document_id);
        relations["work_order_quote_ids"] =
            links->work_orders_of_quote(session, user.id, document_id);
        relations["delivery_note_quote_ids"] =
            links->delivery_notes_of_quote(session, user.id, document_id);
    } else if (document_type == "delivery_note") {
        relations["invoice_delivery_note_ids"] =
            document_links()->invoices_of_delivery_note(session, user.id, document_id);
    }
    return relations;
}

// Builds the entry without saving it. A document that does not match the type is ignored: type
// "invoice" with only a quote set leaves the rows empty and takes the target from document_id.
PricingHistory document_history_entry(DbSession& session, const User& user, std::string_view label,
                                      std::string_view document_type, HistoryDocument document,
                                      std::string_view source, std::optional<RecordId> document_id,
                                      bool include_relations) {
    const DocumentHistorySpec* spec = find_document_history_spec(document_type);
    if (!spec) throw std::invalid_argument("Unbekannte Dokumentart für den Verlauf.");
    json rows = json::array();
    std::optional<RecordId> given_id;
    // Only the document of the named type counts.
    if (spec->type == "quote" && document.quote) {
        rows.push_back(document_history_item(*document.quote));
        given_id = document.quote->id;
    } else if (spec->type == "invoice" && document.invoice) {
        rows.push_back(document_history_item(*document.invoice));
        given_id = document.invoice->id;
    } else if (spec->type == "work_order" && document.work_order) {
        rows.push_back(document_history_item(*document.work_order));
        given_id = document.work_order->id;
    } else if (spec->type == "delivery_note" && document.delivery_note) {
        rows.push_back(document_history_item(*document.delivery_note));
        given_id = document.delivery_note->id;
    }
    // The given document's own id wins over the parameter: a quote with id 7 and a document_id of
    // 9 targets 7. With neither, the target is 0, which stands for no document and also turns the
    // relations lookup off below.
    const RecordId target = given_id ? *given_id : document_id.value_or(0);

    PricingHistory entry = new_history_entry(user, label, source);
    json snapshot = snapshot_head(5);
    snapshot["history_area"] = spec->area;
    // The restore code branches on this scope to treat the entry as a single document instead of a
    // set of lists.
    snapshot["history_scope"] = "document";
    snapshot["document_type"] = spec->type;
    snapshot["target_document_id"] = target;
    // The key is written in every case, as an empty object when relations are not wanted or there
    // is no target. The ids are queried now, so the call must come before the change that alters
    // those links.
    snapshot["document_relations"] =
        include_relations && target != 0
            ? document_history_relations(session, user, spec->type, target)
            : json::object();
    snapshot[std::string(spec->snapshot_key)] = std::move(rows);
    entry.snapshot = std::move(snapshot);
    return entry;
}

PricingHistory create_document_history_snapshot(DbSession& session, const User& user,
                                                std::string_view label,
                                                std::string_view document_type,
                                                HistoryDocument document, std::string_view source,
                                                std::optional<RecordId> document_id,
                                                bool include_relations) {
    return saved(session, document_history_entry(session, user, label, document_type, document,
                                                 source, document_id, include_relations));
}

json pdf_settings_history_item(const PdfSettings& s, bool include_logo, bool include_font) {
    // The logo and the font come last, and only when the change touches them.
    static constexpr std::array<std::string_view, 5> FILES{
        "logo_filename", "logo_mime", "logo_data", "custom_font_filename", "custom_font_data"};
    // The split goes by position: the first three names in FILES are the logo's, the last two the
    // font's. A name added to FILES must keep the groups together and adjust these counts.
    const std::span<const std::string_view> logo = std::span(FILES).first(3);
    const std::span<const std::string_view> font = std::span(FILES).last(2);
    // All five file fields are left out first, so a row without the logo or font lacks their keys
    // entirely rather than holding empty values.
    json row = snapshot_row_without(s, FILES);
    auto append = [&](std::span<const std::string_view> keys) {
        json part = snapshot_row(s, keys);
        for (auto& [key, value] : part.items()) row[key] = std::move(value);
    };
    if (include_logo) append(logo);
    if (include_font) append(font);
    return row;
}

PricingHistory create_pdf_settings_history_snapshot(DbSession& session, const User& user,
                                                    std::string_view label,
                                                    const PdfSettings& settings,
                                                    std::string_view source, bool include_logo,
                                                    bool include_font) {
    PricingHistory entry = new_history_entry(user, label, source);
    json snapshot = snapshot_head(5);
    snapshot["history_area"] = "pdf_settings";
    snapshot["history_scope"] = "pdf_settings";
    snapshot["target_pdf_settings_id"] = settings.id;
    // The single row is wrapped in an array, the same shape document entries use for their rows.
    snapshot["pdf_settings"] =
        json::array({pdf_settings_history_item(settings, include_logo, include_font)});
    entry.snapshot = std::move(snapshot);
    return saved(session, std::move(entry));
}

}  // namespace zelmo::calculation
