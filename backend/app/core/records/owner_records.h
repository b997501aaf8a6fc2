#pragma once

#include <string_view>
#include <vector>

#include "app/core/db/engine.h"
#include "app/core/records/record_store.h"

namespace zelmo::core {

// Every record of one owner, whatever its state, by id.
inline constexpr std::string_view OWNER_RECORDS_WHERE = "owner_id = :owner_id ORDER BY id";

// All of the owner's records of one class, active or not, by id (children loaded), for any
// record that find_records reads: the catalogue, document and settings records.
template <class R>
std::vector<R> owner_records(DbSession& session, RecordId owner) {
    return find_records<R>(session, OWNER_RECORDS_WHERE, {{"owner_id", owner}});
}

}  // namespace zelmo::core
