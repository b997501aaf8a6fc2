#include "app/sales/search/customer_search_index.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "app/core/db/request_cancel.h"
#include "app/core/records/customer_keys.h"
#include "app/core/records/sales_queries.h"
#include "app/core/values/text/text_key.h"
#include "app/sales/search/kept_owner_keys.h"
#include "app/sales/search/key_text_matches.h"
#include "app/sales/search/marked_changes.h"
#include "app/sales/search/search_queries.h"
#include "app/sales/search/search_values.h"

namespace zelmo::sales {

namespace {

// Between two values and between two customers: a match key never holds it (stored texts
// are cleaned of control characters), so no match runs across two values.
constexpr char VALUE_END = '\0';

// The list order of the customers: created_at, then id, both newest first.
struct ListPlace {
    std::int64_t created = std::numeric_limits<std::int64_t>::min();
    core::RecordId id = 0;
    bool operator>(const ListPlace& other) const {
        return created != other.created ? created > other.created : id > other.id;
    }
};

ListPlace list_place(const core::Customer& customer) {
    ListPlace place{.id = customer.id};
    if (customer.created_at) place.created = customer.created_at->time_since_epoch().count();
    return place;
}

// The keys of some active customers, newest first: customer i's values, each followed by
// VALUE_END, lie in text[starts[i], starts[i + 1]).
struct Chunk {
    std::vector<ListPlace> places;
    std::vector<std::size_t> starts{0};
    std::string text;

    // The index of the trigrams, made by the chunk's second search with a needle it can
    // serve: a chunk that each write makes anew (the first) is looked through instead.
    mutable std::atomic<unsigned> searches{0};
    mutable std::once_flag grams_made;
    mutable std::unique_ptr<const KeyTextGrams> grams;

    template <class Found>
    void for_each_holding(std::string_view needle, Found found) const {
        if (needle.size() >= KeyTextGrams::GRAM &&
            searches.fetch_add(1, std::memory_order_relaxed) + 1 >= 2) {
            std::call_once(grams_made,
                           [&] { grams = std::make_unique<const KeyTextGrams>(text, starts); });
            grams->for_each_record_holding(text, starts, needle, found);
            return;
        }
        for_each_record_holding(text, starts, needle, found);
    }

    std::size_t size() const { return places.size(); }
    void add(const core::Customer& customer) {
        places.push_back(list_place(customer));
        for (const auto& value : customer_search_values(customer)) {
            text += core::match_key(value.value_or(""));
            text += VALUE_END;
        }
        starts.push_back(text.size());
    }
    void add_from(const Chunk& other, std::size_t i) {
        places.push_back(other.places[i]);
        text.append(other.text, other.starts[i], other.starts[i + 1] - other.starts[i]);
        starts.push_back(text.size());
    }
};

// So many customers to a chunk: a change copies the few chunks it touches, never all keys.
constexpr std::size_t CHUNK_SIZE = 2048;

// The match keys of one owner's active customers. Chunks are never changed once made, so
// a search may go on over the keys while a newer version is made beside them. The first
// chunk takes the customers changed or added since the keys were read. Each chunk is in
// list order, and so are the chunks of keys read whole; a search sorts what it found when
// changes have mixed them.
struct CustomerKeys {
    std::vector<std::shared_ptr<const Chunk>> chunks;
    std::size_t count = 0;
    // The lowest search mark not yet read (customer_search_marks_horizon).
    std::int64_t since = 0;
    // The writers (marks' changes) from `since` up whose marks are in the keys: while an
    // older transaction holds `since` back on PostgreSQL, a catch-up reads only the marks of
    // writers that committed since the last one.
    std::vector<std::int64_t> read_writers;
    // The owner's highest mark when the keys were read or last brought up to date. Marks only
    // grow; lower ones later mean an older copy of the database was restored under the
    // process, and the keys may hold customers it no longer has.
    std::optional<std::int64_t> highest;
};

std::shared_ptr<const CustomerKeys> read_customer_keys(core::DbSession& session,
                                                       core::RecordId owner, std::int64_t since,
                                                       std::vector<std::int64_t> read_writers = {},
                                                       std::optional<std::int64_t> highest = {}) {
    auto keys = std::make_shared<CustomerKeys>();
    keys->since = since;
    keys->read_writers = std::move(read_writers);
    keys->highest = highest;
    auto chunk = std::make_shared<Chunk>();
    for (const auto& customer : active_customer_search_fields(session, owner)) {
        if (chunk->size() == CHUNK_SIZE) {
            keys->chunks.push_back(std::move(chunk));
            chunk = std::make_shared<Chunk>();
            core::check_request_cancel();
        }
        chunk->add(customer);
        ++keys->count;
    }
    keys->chunks.push_back(std::move(chunk));
    return keys;
}

// The keys with the customers `changed` (by id) taken out and `active` (the active ones
// among them, newest first) put in the first chunk.
std::shared_ptr<const CustomerKeys> changed_keys(const CustomerKeys& old,
                                                 const std::vector<core::RecordId>& changed,
                                                 const std::vector<core::Customer>& active,
                                                 std::int64_t since,
                                                 std::vector<std::int64_t> read_writers,
                                                 std::optional<std::int64_t> highest) {
    auto keys = std::make_shared<CustomerKeys>();
    keys->since = since;
    keys->read_writers = std::move(read_writers);
    keys->highest = highest;
    const auto is_changed = [&](core::RecordId id) {
        return std::binary_search(changed.begin(), changed.end(), id);
    };
    for (const auto& chunk : old.chunks) {
        const bool touched = std::any_of(chunk->places.begin(), chunk->places.end(),
                                         [&](const ListPlace& p) { return is_changed(p.id); });
        if (!touched) {
            keys->chunks.push_back(chunk);
            keys->count += chunk->size();
            continue;
        }
        auto kept = std::make_shared<Chunk>();
        for (std::size_t i = 0; i < chunk->size(); ++i)
            if (!is_changed(chunk->places[i].id)) kept->add_from(*chunk, i);
        keys->count += kept->size();
        keys->chunks.push_back(std::move(kept));
    }
    if (active.empty()) return keys;
    // The first chunk merged with the changed customers, in list order; a full one is left
    // as it is and a new first chunk begins.
    auto first = std::make_shared<Chunk>();
    const Chunk* front = keys->chunks.empty() ? nullptr : keys->chunks.front().get();
    const bool merge = front != nullptr && front->size() + active.size() <= CHUNK_SIZE;
    std::size_t a = 0, f = 0;
    while (a < active.size() || (merge && f < front->size())) {
        const bool take_active = !merge || f == front->size() ||
                                 (a < active.size() && list_place(active[a]) > front->places[f]);
        if (take_active)
            first->add(active[a++]);
        else
            first->add_from(*front, f++);
    }
    keys->count += active.size();
    if (merge)
        keys->chunks.front() = std::move(first);
    else
        keys->chunks.insert(keys->chunks.begin(), std::move(first));
    return keys;
}

KeptOwnerKeys<CustomerKeys, CUSTOMER_SEARCH_KEPT_OWNERS>& kept() {
    static KeptOwnerKeys<CustomerKeys, CUSTOMER_SEARCH_KEPT_OWNERS> instance;
    return instance;
}

// The active ones among the customers `ids`, newest first.
std::vector<core::Customer> active_in_list_order(core::DbSession& session, core::RecordId owner,
                                                 const std::vector<core::RecordId>& ids) {
    std::vector<core::Customer> active = active_customer_search_fields_among(session, owner, ids);
    std::sort(active.begin(), active.end(), [](const core::Customer& a, const core::Customer& b) {
        return list_place(a) > list_place(b);
    });
    return active;
}

// More changed customers than this share of the kept ones are read whole.
constexpr std::size_t CHANGED_SHARE_READ_WHOLE = 4;

std::shared_ptr<const CustomerKeys> customer_keys(core::DbSession& session, core::RecordId owner) {
    const std::optional<std::int64_t> horizon =
        core::customer_search_marks_kept(session)
            ? core::customer_search_marks_horizon(session, owner)
            : std::nullopt;
    // Without the marks, or in a transaction that has written: read for this request only.
    if (!horizon) return read_customer_keys(session, owner, 0);
    const std::uint64_t engine = session.engine().serial();
    const std::uint64_t generation = kept().generation();
    std::shared_ptr<const CustomerKeys> keys = kept().find(engine, owner);
    // With nothing kept, one request reads the owner's keys and the others then find them.
    std::optional<decltype(kept().read_turn(engine, owner))> turn;
    if (!keys) {
        turn.emplace(kept().read_turn(engine, owner));
        keys = kept().find(engine, owner);
    }
    if (!keys) {
        const std::optional<std::int64_t> highest = highest_customer_mark(session, owner);
        keys = read_customer_keys(session, owner, *horizon, {}, highest);
    } else {
        // Customers marked since the keys were read are read again, and only they. The
        // marks are always looked at: on PostgreSQL the horizon stays where it is while an
        // older transaction runs, however many commit beside it; the marks of writers read
        // before are left out then.
        const CustomerMarks read =
            customer_marks_since_besides(session, owner, keys->since, keys->read_writers);
        // Marks lower than the highest seen: everything is read again, from this snapshot.
        if (keys->highest && (!read.highest || *read.highest < *keys->highest)) {
            keys = read_customer_keys(session, owner, *horizon, {}, read.highest);
            kept().keep(engine, owner, keys, generation);
            return keys;
        }
        const std::vector<CustomerMark>& marks = read.marks;
        // Every change below either bound is in the keys now.
        const std::int64_t since = std::max(keys->since, *horizon);
        if (marks.empty() && since == keys->since) return keys;
        MarkedChanges marked =
            marked_changes(marks, &CustomerMark::customer, keys->read_writers, since);
        if (marked.changed.size() > keys->count / CHANGED_SHARE_READ_WHOLE + CHUNK_SIZE) {
            keys =
                read_customer_keys(session, owner, since, std::move(marked.writers), read.highest);
        } else {
            keys = changed_keys(*keys, marked.changed,
                                active_in_list_order(session, owner, marked.changed), since,
                                std::move(marked.writers), read.highest);
        }
    }
    // Keys older than the ones another request kept meanwhile are not kept.
    kept().keep(engine, owner, keys, generation,
                [](const CustomerKeys& kept_keys, const CustomerKeys& offered) {
                    return kept_keys.since > offered.since;
                });
    return keys;
}

}  // namespace

std::vector<core::RecordId> matching_customer_ids(core::DbSession& session, core::RecordId owner,
                                                  const std::string& query) {
    const std::string needle = core::match_key(query);
    std::vector<core::RecordId> found;
    // A key with the separator in it could only match across two values: look value by
    // value then.
    if (needle.find(VALUE_END) != std::string::npos) {
        for (const auto& customer : core::active_customers(session, owner))
            if (customer_matches(query, customer)) found.push_back(customer.id);
        return found;
    }
    const std::shared_ptr<const CustomerKeys> keys = customer_keys(session, owner);
    std::vector<ListPlace> places;
    for (const auto& chunk : keys->chunks) {
        // An empty key (a query of blanks or marks alone) is in every customer's keys.
        if (needle.empty())
            places.insert(places.end(), chunk->places.begin(), chunk->places.end());
        else
            chunk->for_each_holding(needle,
                                    [&](std::size_t i) { places.push_back(chunk->places[i]); });
    }
    const auto newer = [](const ListPlace& a, const ListPlace& b) { return a > b; };
    if (!std::is_sorted(places.begin(), places.end(), newer))
        std::sort(places.begin(), places.end(), newer);
    found.reserve(places.size());
    for (const auto& place : places) found.push_back(place.id);
    return found;
}

}  // namespace zelmo::sales
