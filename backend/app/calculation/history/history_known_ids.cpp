/*
 * Walks the stored history of all owners and works out, table by table, the highest id that a
 * snapshot names. highest_history_ids fetches the entries in pages and passes each snapshot to
 * note_entry, which picks the ids out of lists, targets and relations and hands them to one shared
 * Highest. A table that no entry names is absent from the result instead of standing there with 0.
 */
#include "app/calculation/history/history_known_ids.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/calculation/history/history_areas.h"
#include "app/calculation/history/history_queries.h"
#include "app/calculation/history/restore_fields.h"
#include "app/core/records/models.h"
#include "app/core/records/record_store.h"
#include "app/core/values/form_readers.h"

namespace zelmo::calculation {

using namespace zelmo::core;
using namespace zelmo::calculation::restore_fields;
using json = nlohmann::ordered_json;

namespace {

// Has to know every key of SNAPSHOT_LISTS: note_entry asks for the table before it looks at the
// rows, so a list added there but not here makes the very first entry throw, even if its list is
// empty.
std::string_view table_of_list(std::string_view key) {
    static const std::vector<std::pair<std::string_view, std::string_view>> tables = {
        {"categories", record_table<CalculationCategory>().name},
        {"subcategories", record_table<CalculationSubcategory>().name},
        {"parameters", record_table<CalculationParameter>().name},
        {"products", record_table<CalculationProduct>().name},
        {"customers", record_table<Customer>().name},
        {"quotes", record_table<Quote>().name},
        {"delivery_notes", record_table<DeliveryNote>().name},
        {"invoices", record_table<Invoice>().name},
        {"work_orders", record_table<WorkOrder>().name},
        {"document_presets", record_table<DocumentPreset>().name},
        {"text_templates", record_table<TextTemplate>().name},
        {"pdf_settings", record_table<PdfSettings>().name},
    };
    for (const auto& [list_key, table] : tables)
        if (list_key == key) return table;
    throw std::logic_error("Keine Tabelle der Liste " + std::string(key));
}

class Highest {
  public:
    void note(std::string_view table, const json& value) {
        // Turned away before the number reading, so that true cannot count as id 1.
        if (value.is_boolean()) return;
        const auto id = core::safe_int(value);
        if (!id || *id <= 0) return;
        // A new table starts at 0 and accepted ids are positive, so the first one always replaces
        // it: 7, 3, 9 leaves 9.
        auto& highest = ids_[std::string(table)];
        highest = std::max(highest, *id);
    }
    // The ids of the list under `key` of `holder`.
    void note_all(std::string_view table, const json& holder, std::string_view key) {
        for (const auto& value : list(holder, key)) note(table, value);
    }
    // Empties the collector, so it is called once, after the last entry.
    std::map<std::string, std::int64_t> take() { return std::move(ids_); }

  private:
    std::map<std::string, std::int64_t> ids_;
};

void note_entry(Highest& highest, const json& snapshot) {
    for (const auto key : SNAPSHOT_LISTS) {
        const std::string_view table = table_of_list(key);
        for (const auto& row : list(snapshot, key)) {
            highest.note(table, field(row, "id"));
            // Products are the one list whose rows carry nested rows with ids of another table.
            if (key != "products") continue;
            for (const auto& link : list(row, "parameter_links"))
                highest.note(record_table<CalculationProductParameter>().name, field(link, "id"));
        }
    }
    // The target id alone does not say which table it belongs to; the document type of the
    // snapshot does.
    if (const DocumentHistorySpec* spec = document_spec_of(snapshot))
        highest.note(table_of_list(spec->snapshot_key), field(snapshot, "target_document_id"));
    const json& relations = field(snapshot, "document_relations");
    highest.note_all(record_table<Invoice>().name, relations, "invoice_quote_ids");
    highest.note_all(record_table<WorkOrder>().name, relations, "work_order_quote_ids");
    highest.note_all(record_table<DeliveryNote>().name, relations, "delivery_note_quote_ids");
    highest.note_all(record_table<Invoice>().name, relations, "invoice_delivery_note_ids");
    // Each row here names two documents: its own id in the relation's table and, under "link", one
    // in the table of the document type.
    const json& former = field(snapshot, "former_document_links");
    for (const auto& spec : DOCUMENT_HISTORY_SPECS)
        for (const auto& relation : document_relations_of(spec.type))
            for (const auto& row : list(former, relation.relation_key)) {
                highest.note(table_of_list(relation.table_key), field(row, "id"));
                highest.note(table_of_list(spec.snapshot_key), field(row, "link"));
            }
    // Targets are noted on their own, so an id counts even when no list of the entry holds its
    // row.
    const std::string_view parameters = record_table<CalculationParameter>().name;
    highest.note(parameters, field(snapshot, "target_parameter_id"));
    highest.note_all(parameters, snapshot, "target_parameter_ids");
    highest.note_all(record_table<CalculationCategory>().name, snapshot, "target_category_ids");
    highest.note_all(record_table<CalculationSubcategory>().name, snapshot,
                     "target_subcategory_ids");
    highest.note(record_table<PdfSettings>().name, field(snapshot, "target_pdf_settings_id"));
}

}  // namespace

std::map<std::string, std::int64_t> highest_history_ids(DbSession& session) {
    Highest highest;
    // A page at a time: full copies of every list can be large.
    RecordId after = 0;
    for (;;) {
        auto entries = history_entries_after(session, after);
        if (entries.empty()) break;
        for (const auto& entry : entries) note_entry(highest, entry.snapshot);
        // Relies on the page being sorted by id. With 250 entries the pages hold 100, 100 and 50,
        // and a fourth, empty one ends the loop.
        after = entries.back().id;
    }
    return highest.take();
}

}  // namespace zelmo::calculation
