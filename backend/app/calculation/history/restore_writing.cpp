// Restores, the last step: links to records that are gone cleared, then the replaced
// records deleted and the rows written, in the order of a full rewrite.
#include "app/calculation/history/restore_steps.h"

#include <functional>
#include <type_traits>

#include "app/calculation/history/history_queries.h"
#include "app/calculation/history/restore_fields.h"
#include "app/calculation/history/restore_links.h"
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
    for (const RecordId id : owner_record_ids<R>(session, owner))
        if (list.kept(id)) ids.insert(id);
    for (const auto& target : list.targets)
        if (target.id) ids.insert(*target.id);
    return ids;
}

using LinkTargets = std::map<std::string_view, std::set<RecordId>, std::less<>>;

template <class R>
void add_ids_after(DbSession& session, RecordId owner, const TargetList<R>& list,
                   LinkTargets& targets) {
    targets[record_table<R>().name] = ids_after(session, owner, list);
}

// Each row of the list, written or kept, whose link names a record the restore does not
// leave in place is written with the link cleared.
template <class R>
std::int64_t clear_links_of(TargetList<R>& list, const LinkTargetFound& found) {
    std::int64_t cleared = 0;
    for (auto& t : list.targets) {
        const std::int64_t unsound = clear_unsound_links(t.record, found);
        if (unsound == 0) continue;
        cleared += unsound;
        if (!t.write && t.id) list.replace(*t.id);
        t.write = true;
    }
    return cleared;
}

// A link of a restored row to a record the restore does not leave in place is cleared, as
// the link's own deletion rule does when that record is deleted: a document keeps its
// place and loses the link (SET NULL), an article loses the link row (CASCADE), a
// parameter its link to another one. So no restore writes a link to a record that is gone,
// nor to one that took its id since.
void clear_gone_links(DbSession& session, RecordId owner, TargetLists& lists, RestoreNotes* notes) {
    LinkTargets targets;
    add_ids_after(session, owner, lists.customers, targets);
    add_ids_after(session, owner, lists.quotes, targets);
    add_ids_after(session, owner, lists.delivery_notes, targets);
    add_ids_after(session, owner, lists.text_templates, targets);
    add_ids_after(session, owner, lists.parameters, targets);
    add_ids_after(session, owner, lists.products, targets);
    const LinkTargetFound found = [&targets](std::string_view table, RecordId id) {
        const auto it = targets.find(table);
        return it != targets.end() && it->second.contains(id);
    };
    std::int64_t cleared = 0;
    for_each_list([&](std::string_view, auto& list) { cleared += clear_links_of(list, found); },
                  lists);
    // A parameter written anew takes its article links along (CASCADE).
    replace_dependants(lists);
    for (auto& t : lists.products.targets) {
        std::int64_t unsound = 0;
        std::erase_if(t.links, [&](Target<CalculationProductParameter>& link) {
            const std::int64_t gone = clear_unsound_links(link.record, found, "product_id");
            unsound += gone;
            return gone > 0;
        });
        if (unsound == 0) continue;
        cleared += unsound;
        if (!t.write && t.id) lists.products.replace(*t.id);
        t.write = true;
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

// The replaced records of a list deleted, an article's links and a parameter's points first.
template <class R>
void delete_replaced(DbSession& session, RecordId owner, const TargetList<R>& list) {
    const std::vector<RecordId> ids = list.replaced_ids();
    if constexpr (std::is_same_v<R, CalculationProduct>)
        delete_links_of_products(session, owner, ids);
    if constexpr (std::is_same_v<R, CalculationParameter>)
        delete_points_of_parameters(session, owner, ids);
    delete_owner_records_with_ids<R>(session, owner, ids);
}

// Children before their parents: the lists in the reverse order of their writing.
void delete_replaced_lists(DbSession& session, RecordId owner, const TargetLists& lists,
                           bool business) {
    std::vector<std::function<void()>> deletions;
    for_each_restored_list(
        business,
        [&](std::string_view, const auto& list) {
            deletions.push_back(
                [&session, owner, &list] { delete_replaced(session, owner, list); });
        },
        lists);
    for (auto deletion = deletions.rbegin(); deletion != deletions.rend(); ++deletion)
        (*deletion)();
}

}  // namespace

void write_restored_lists(DbSession& session, RecordId owner, TargetLists& lists, bool business,
                          RestoreNotes* notes) {
    for_each_restored_list(
        business,
        [&](std::string_view, const auto& list) { refuse_other_owners_ids(session, owner, list); },
        lists);
    clear_gone_links(session, owner, lists, notes);
    delete_replaced_lists(session, owner, lists, business);
    for_each_restored_list(
        business, [&](std::string_view, auto& list) { write_rows(session, list); }, lists);
}

}  // namespace zelmo::calculation::restore_steps
