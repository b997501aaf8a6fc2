// Restores, step one: the rows of a snapshot read into the records they would write.
#include "app/calculation/history/restore_steps.h"

#include <type_traits>

#include "app/calculation/history/restore_fields.h"

namespace zelmo::calculation::restore_steps {

using namespace zelmo::core;
using namespace zelmo::calculation::restore_fields;

namespace {

// A row as the record it would write, the owner's: its fields read over the kind's defaults
// as the snapshot rows read them; a parameter starts from the first colour and takes its
// points along.
template <class R>
R record_of(const json& row, RecordId owner) {
    R record;
    record.owner_id = owner;
    if constexpr (std::is_same_v<R, CalculationParameter>)
        record.color = std::string(PARAMETER_COLORS[0]);
    read_snapshot_row(record, row);
    if constexpr (std::is_same_v<R, CalculationParameter>) record.points = points_of(row);
    return record;
}

// An article's links keep their own ids, so they are inserted one by one after the article;
// a link without a parameter is left out.
std::vector<Target<CalculationProductParameter>> links_of(const json& row, RecordId owner) {
    std::vector<Target<CalculationProductParameter>> links;
    for (const auto& link_row : list(row, "parameter_links")) {
        if (!link_row.is_object()) continue;
        const auto parameter_id = id_of(link_row, "parameter_id");
        if (!parameter_id || *parameter_id == 0) continue;
        links.push_back({record_of<CalculationProductParameter>(link_row, owner), id_of(link_row)});
    }
    return links;
}

// The list's rows that are objects, each added under the row's id.
template <class R>
void read_list(TargetList<R>& targets, const json& snapshot, std::string_view key, RecordId owner) {
    for (const auto& row : list(snapshot, key)) {
        if (!row.is_object()) continue;
        auto& target = targets.add(record_of<R>(row, owner), id_of(row));
        if constexpr (std::is_same_v<R, CalculationProduct>) target.links = links_of(row, owner);
    }
}

}  // namespace

void read_snapshot_lists(TargetLists& lists, const User& user, const json& snapshot,
                         bool business) {
    for_each_restored_list(
        business,
        [&](std::string_view key, auto& targets) { read_list(targets, snapshot, key, user.id); },
        lists);
}

}  // namespace zelmo::calculation::restore_steps
