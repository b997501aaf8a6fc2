/*
 * Brings the catalogue's stored search keys up to the current key rules. Four tables are walked in
 * batches and compared key by key, while parameters are picked by the version in their rows. The
 * mark is set after all of them, just before the commit, so a run that fails earlier leaves it old
 * and the next call starts again.
 */
#include "app/calculation/catalogue/text_key_upkeep.h"

#include <tuple>

#include "app/calculation/catalogue/calculation_queries.h"
#include "app/core/db/upkeep_marks.h"
#include "app/core/records/models.h"

namespace zelmo::calculation {
namespace {

using namespace zelmo::core;

// Also the end test of the loop in rekey_all, which takes a shorter batch as the last one.
constexpr std::int64_t BATCH = 500;

// The keys that refresh_search_fields makes.
auto keys_of(const CalculationCategory& r) { return std::tie(r.name_index); }
// A key that refresh_search_fields makes but that is missing from these ties would not count as a
// difference, and its record could keep the old value.
auto keys_of(const CalculationSubcategory& r) { return std::tie(r.category_index, r.name_index); }
auto keys_of(const DescriptionParameter& r) { return std::tie(r.name_index); }
auto keys_of(const CalculationProduct& r) {
    return std::tie(r.name_index, r.item_number_index, r.search_index);
}

// Every record of the table, a batch at a time in id order.
template <class R>
std::int64_t rekey_all(DbSession& session) {
    std::int64_t changed = 0;
    RecordId after = 0;
    for (;;) {
        // Reading on from the last id seen, 1,200 records come as 500, 500 and 200, and the 200
        // ends the loop; 1,000 records need a third, empty read.
        auto rows = records_after_id<R>(session, after, BATCH);
        for (auto& row : rows) {
            after = row.id;
            // The copy is refreshed so that row keeps the stored keys to compare with.
            R remade = row;
            remade.refresh_search_fields();
            if (keys_of(remade) == keys_of(row)) continue;
            save_search_columns(session, remade);
            ++changed;
        }
        if (rows.size() < static_cast<std::size_t>(BATCH)) return changed;
    }
}

}  // namespace

std::int64_t rekey_catalogue_search_fields(DbSession& session) {
    if (upkeep_mark(session, CATALOGUE_KEYS_MARK) == SEARCH_INDEX_VERSION) return 0;
    std::int64_t changed = rekey_all<CalculationCategory>(session);
    changed += rekey_all<CalculationSubcategory>(session);
    changed += rekey_all<DescriptionParameter>(session);
    changed += rekey_all<CalculationProduct>(session);
    // Parameters carry their own version in every row.
    auto parameters =
        parameters_with_outdated_search_columns(session, std::nullopt, SEARCH_INDEX_VERSION);
    for (auto& parameter : parameters) {
        parameter.refresh_search_fields();
        save_search_columns(session, parameter);
    }
    // Parameters count without a comparison, even where the keys come out the same.
    changed += static_cast<std::int64_t>(parameters.size());
    set_upkeep_mark(session, CATALOGUE_KEYS_MARK, SEARCH_INDEX_VERSION);
    session.commit();
    return changed;
}

}  // namespace zelmo::calculation
