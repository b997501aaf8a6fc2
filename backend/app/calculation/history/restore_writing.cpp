// Restores, the last step: links to records that are gone cleared, then the replaced
// records deleted and the rows written, in the order of a full rewrite.
#include "app/calculation/history/restore_steps.h"

#include "app/calculation/history/history_queries.h"
#include "app/calculation/history/restore_fields.h"
#include "app/core/records/record_store.h"

namespace zelmo::calculation::restore_steps {

using namespace zelmo::core;
using namespace zelmo::calculation::restore_fields;

namespace {

template <class R>
void write_rows(DbSession& session, TargetList<R>& list) {
    for (auto& target : list.targets) {
        if (!target.write) continue;
        put(session, target.record, target.id);
        for (auto& link : target.links) {
            link.record.product_id = target.record.id;
            put(session, link.record, link.id);
        }
    }
}

// The ids a list holds once the restore is written: the stored records it keeps and the
// rows it writes.
template <class R>
std::set<RecordId> ids_after(DbSession& session, RecordId owner, const TargetList<R>& list) {
    std::set<RecordId> ids;
    for (const auto& row :
         session.query("SELECT id FROM " + session.engine().table(record_table<R>().name) +
                           " WHERE owner_id = :o",
                       {owner}))
        if (const auto id = row.integer(0); id && list.kept(*id)) ids.insert(*id);
    for (const auto& target : list.targets)
        if (target.id) ids.insert(*target.id);
    return ids;
}

// A link of a written row to a record the restore does not leave in place is cleared, as
// the link's own deletion rule does when that record is deleted: a document keeps its
// place and loses the link (SET NULL), an article loses the link row (CASCADE). So no
// restore writes a link to a record that is gone, nor to one that took its id since.
void clear_gone_links(DbSession& session, RecordId owner, TargetLists& lists, RestoreNotes* notes) {
    const auto customers = ids_after(session, owner, lists.customers);
    const auto quotes = ids_after(session, owner, lists.quotes);
    const auto delivery_notes = ids_after(session, owner, lists.delivery_notes);
    const auto templates = ids_after(session, owner, lists.text_templates);
    const auto parameters = ids_after(session, owner, lists.parameters);
    std::int64_t cleared = 0;
    auto clear = [&](std::optional<RecordId>& link, const std::set<RecordId>& targets) {
        if (link && !targets.contains(*link)) {
            link.reset();
            ++cleared;
        }
    };
    for (auto& t : lists.quotes.targets)
        if (t.write) clear(t.record.customer_id, customers);
    for (auto& t : lists.pdf_settings.targets)
        if (t.write) clear(t.record.quote_template_id, templates);
    for (auto& t : lists.delivery_notes.targets)
        if (t.write) clear(t.record.quote_id, quotes);
    for (auto& t : lists.work_orders.targets)
        if (t.write) {
            clear(t.record.quote_id, quotes);
            clear(t.record.customer_id, customers);
        }
    for (auto& t : lists.invoices.targets)
        if (t.write) {
            clear(t.record.quote_id, quotes);
            clear(t.record.delivery_note_id, delivery_notes);
            clear(t.record.customer_id, customers);
        }
    for (auto& t : lists.products.targets) {
        if (!t.write) continue;
        const auto before = t.links.size();
        std::erase_if(t.links, [&](const Target<CalculationProductParameter>& link) {
            return !parameters.contains(link.record.parameter_id);
        });
        cleared += static_cast<std::int64_t>(before - t.links.size());
    }
    if (notes) notes->cleared_links += cleared;
}

// A row that would be written under an id another owner's record holds now (an SQLite file
// before AUTOINCREMENT gave a deleted row's id out again, to any owner) refuses the restore
// before anything changes.
template <class R>
void refuse_other_owners_ids(DbSession& session, RecordId owner, const TargetList<R>& list) {
    std::vector<RecordId> ids, link_ids;
    for (const auto& target : list.targets) {
        if (!target.write) continue;
        if (target.id && *target.id > 0) ids.push_back(*target.id);
        for (const auto& link : target.links)
            if (link.id && *link.id > 0) link_ids.push_back(*link.id);
    }
    if (other_owner_holds_ids<R>(session, owner, ids) ||
        other_owner_holds_ids<CalculationProductParameter>(session, owner, link_ids))
        throw RestoreError(
            "Dieser Stand kann nicht zurückgeholt werden: die Kennung eines seiner Einträge "
            "gehört inzwischen einem anderen Benutzer.");
}

}  // namespace

void write_restored_lists(DbSession& session, RecordId owner, TargetLists& lists, bool business,
                          RestoreNotes* notes) {
    if (business) {
        refuse_other_owners_ids(session, owner, lists.customers);
        refuse_other_owners_ids(session, owner, lists.text_templates);
        refuse_other_owners_ids(session, owner, lists.pdf_settings);
        refuse_other_owners_ids(session, owner, lists.document_presets);
        refuse_other_owners_ids(session, owner, lists.quotes);
        refuse_other_owners_ids(session, owner, lists.delivery_notes);
        refuse_other_owners_ids(session, owner, lists.work_orders);
        refuse_other_owners_ids(session, owner, lists.invoices);
    }
    refuse_other_owners_ids(session, owner, lists.categories);
    refuse_other_owners_ids(session, owner, lists.subcategories);
    refuse_other_owners_ids(session, owner, lists.parameters);
    refuse_other_owners_ids(session, owner, lists.products);
    clear_gone_links(session, owner, lists, notes);
    if (business) {
        delete_owner_records_with_ids<Invoice>(session, owner, lists.invoices.replaced_ids());
        delete_owner_records_with_ids<WorkOrder>(session, owner, lists.work_orders.replaced_ids());
        delete_owner_records_with_ids<DeliveryNote>(session, owner,
                                                    lists.delivery_notes.replaced_ids());
        delete_owner_records_with_ids<Quote>(session, owner, lists.quotes.replaced_ids());
        delete_owner_records_with_ids<PdfSettings>(session, owner,
                                                   lists.pdf_settings.replaced_ids());
        delete_owner_records_with_ids<DocumentPreset>(session, owner,
                                                      lists.document_presets.replaced_ids());
        delete_owner_records_with_ids<TextTemplate>(session, owner,
                                                    lists.text_templates.replaced_ids());
        delete_owner_records_with_ids<Customer>(session, owner, lists.customers.replaced_ids());
    }
    delete_links_of_products(session, owner, lists.products.replaced_ids());
    delete_owner_records_with_ids<CalculationProduct>(session, owner,
                                                      lists.products.replaced_ids());
    delete_points_of_parameters(session, owner, lists.parameters.replaced_ids());
    delete_owner_records_with_ids<CalculationParameter>(session, owner,
                                                        lists.parameters.replaced_ids());
    delete_owner_records_with_ids<CalculationSubcategory>(session, owner,
                                                          lists.subcategories.replaced_ids());
    delete_owner_records_with_ids<CalculationCategory>(session, owner,
                                                       lists.categories.replaced_ids());
    if (business) {
        write_rows(session, lists.customers);
        write_rows(session, lists.text_templates);
        write_rows(session, lists.pdf_settings);
        write_rows(session, lists.document_presets);
        write_rows(session, lists.quotes);
        write_rows(session, lists.delivery_notes);
        write_rows(session, lists.work_orders);
        write_rows(session, lists.invoices);
    }
    write_rows(session, lists.categories);
    write_rows(session, lists.subcategories);
    write_rows(session, lists.parameters);
    write_rows(session, lists.products);
}

}  // namespace zelmo::calculation::restore_steps
