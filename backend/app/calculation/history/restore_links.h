#pragma once

// The links of restored records, checked the same way by every restore (whole, area, one
// parameter, one document, the PDF settings): each link column that the record's field
// table declares with a reference (the owner's aside), and the parameter's link to another
// parameter, which the schema keeps without a foreign key. A link whose target the restore
// does not leave in place is cleared as that target's deletion clears it. Used by the
// restore files only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/db/engine.h"
#include "app/core/records/models.h"
#include "app/core/records/record_store.h"

namespace zelmo::calculation::restore_fields {

// One link column of a record and the table it names. A required link (never null) goes
// with its record when its target is gone, as ON DELETE CASCADE takes it.
struct RestoredLink {
    std::string_view column;
    std::string_view table;
    bool required = false;
};

// The link columns of a record's field table, the owner's and `parent` (a child row's link
// to the record it is written with) left out.
template <class R>
std::vector<RestoredLink> restored_links(std::string_view parent = {}) {
    std::vector<RestoredLink> links;
    for (const auto& column : core::record_table<R>().columns) {
        if (column.references.empty() || column.name == "owner_id" || column.name == parent)
            continue;
        links.push_back({column.name, column.references, column.not_null});
    }
    // An id of another parameter of the same owner, kept without a declared foreign key.
    if constexpr (std::is_same_v<R, core::CalculationParameter>)
        links.push_back({"linked_parameter_id", core::record_table<R>().name, false});
    return links;
}

// Whether the record that a link names is there once the restore is written: the owner's,
// and the one the link named.
using LinkTargetFound = std::function<bool(std::string_view table, core::RecordId id)>;

// Clears each optional link of the record whose target is not found; returns the number
// of links whose target is not found (a required one is counted, not cleared: the caller
// leaves the record out).
template <class R>
std::int64_t clear_unsound_links(R& record, const LinkTargetFound& found,
                                 std::string_view parent = {}) {
    std::int64_t unsound = 0;
    for (const auto& link : restored_links<R>(parent)) {
        for (const auto& plain : core::plain_fields<R>()) {
            if (plain.column != link.column) continue;
            const nlohmann::ordered_json value = plain.value(record);
            if (!value.is_number_integer()) break;
            const auto id = value.get<core::RecordId>();
            if ((link.required && id == 0) || found(link.table, id)) break;
            ++unsound;
            if (!link.required) plain.take(record, nullptr);
            break;
        }
    }
    return unsound;
}

// The check against the stored records: the owner has a record with this id in the table.
LinkTargetFound owner_records_found(core::DbSession& session, const core::User& user);

}  // namespace zelmo::calculation::restore_fields
