#include "app/sales/search/document_search_index.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "app/core/db/request_cancel.h"
#include "app/core/records/document_search_marks.h"
#include "app/core/records/record_store.h"
#include "app/core/values/text/text_key.h"
#include "app/core/web/page_helpers.h"
#include "app/sales/search/kept_owner_keys.h"
#include "app/sales/search/key_text_matches.h"
#include "app/sales/search/marked_changes.h"
#include "app/sales/search/search_queries.h"
#include "app/sales/search/search_values.h"

namespace zelmo::sales {

namespace {

// Between two values and between two documents: a match key never holds it (stored texts
// are cleaned of control characters), so no match runs across two values.
constexpr char VALUE_END = '\0';
// So many documents are keyed between two looks at the request's stop.
constexpr std::size_t STOP_CHECK_EVERY = 1024;

SearchValues search_texts(const core::Quote& quote) { return quote_search_text(quote); }
SearchValues search_texts(const core::WorkOrder& order) { return work_order_search_text(order); }
SearchValues search_texts(const core::DeliveryNote& note) { return delivery_search_text(note); }
SearchValues search_texts(const core::Invoice& invoice) { return invoice_key_text(invoice); }

bool old_rule(const std::optional<std::string>& query, const core::Quote& quote) {
    return quote_matches(query, quote);
}
bool old_rule(const std::optional<std::string>& query, const core::WorkOrder& order) {
    return work_order_matches(query, order);
}
bool old_rule(const std::optional<std::string>& query, const core::DeliveryNote& note) {
    return delivery_matches(query, note);
}
bool old_rule(const std::optional<std::string>& query, const core::Invoice& invoice) {
    return core::text_matches(query, invoice_key_text(invoice));
}

// The list order of the documents: created_at, then id, both newest first.
struct ListPlace {
    std::int64_t created = std::numeric_limits<std::int64_t>::min();
    core::RecordId id = 0;
    bool operator>(const ListPlace& other) const {
        return created != other.created ? created > other.created : id > other.id;
    }
};

template <class R>
ListPlace list_place(const R& record) {
    ListPlace place{.id = record.id};
    if (record.created_at) place.created = record.created_at->time_since_epoch().count();
    return place;
}

// The keys of an owner's documents in list order: document i's values, each followed by
// VALUE_END, lie in text[starts[i], starts[i + 1]). Never changed once made, so a search
// may go on over them while a newer version is made beside them.
struct DocumentKeys {
    std::vector<core::RecordId> ids;
    std::vector<std::string> stamps;
    std::vector<std::size_t> starts{0};
    std::string text;
    // The count of writing commits the stamps were read under (SQLite only).
    std::optional<std::uint64_t> commits;
    // The owner's document mark the stamps were read with (PostgreSQL only).
    std::optional<std::int64_t> mark;
    // Keys kept by the search marks (document_search_marks.h) carry no stamps but each
    // document's list place, the lowest mark not yet read and the writers from `since` up
    // whose marks are in the keys (as the customers' keys, customer_search_index.cpp).
    std::vector<ListPlace> places;
    std::optional<std::int64_t> since;
    std::vector<std::int64_t> read_writers;

    void add(core::RecordId id, std::string stamp, const SearchValues& values) {
        stamps.push_back(std::move(stamp));
        add_keys(id, values);
    }
    void add_from(const DocumentKeys& other, std::size_t i) {
        stamps.push_back(other.stamps[i]);
        add_keys_from(other, i);
    }
    template <class R>
    void add_marked(const R& record) {
        places.push_back(list_place(record));
        add_keys(record.id, search_texts(record));
    }
    void add_marked_from(const DocumentKeys& other, std::size_t i) {
        places.push_back(other.places[i]);
        add_keys_from(other, i);
    }

  private:
    void add_keys(core::RecordId id, const SearchValues& values) {
        ids.push_back(id);
        for (const auto& value : values) {
            text += core::match_key(value.value_or(""));
            text += VALUE_END;
        }
        starts.push_back(text.size());
    }
    void add_keys_from(const DocumentKeys& other, std::size_t i) {
        ids.push_back(other.ids[i]);
        text.append(other.text, other.starts[i], other.starts[i + 1] - other.starts[i]);
        starts.push_back(text.size());
    }
};

bool same_documents(const DocumentKeys& keys, const std::vector<DocumentStamp>& stamps) {
    if (keys.ids.size() != stamps.size()) return false;
    for (std::size_t i = 0; i < stamps.size(); ++i)
        if (keys.ids[i] != stamps[i].id || keys.stamps[i] != stamps[i].stamp) return false;
    return true;
}

template <class R>
KeptOwnerKeys<DocumentKeys, DOCUMENT_SEARCH_KEPT_OWNERS>& kept() {
    static KeptOwnerKeys<DocumentKeys, DOCUMENT_SEARCH_KEPT_OWNERS> instance;
    return instance;
}

// The owner's documents, all read (newest first) when `changed` is none, else the old keys
// with the documents `changed` (sorted ids) read again: those still there take their list
// places, the others are left out.
template <class R>
std::shared_ptr<DocumentKeys> marked_keys(core::DbSession& session, core::RecordId owner,
                                          const DocumentKeys* old,
                                          const std::vector<core::RecordId>* changed) {
    auto keys = std::make_shared<DocumentKeys>();
    if (old == nullptr || changed == nullptr) {
        std::size_t looked_at = 0;
        for (const R& record : owner_document_search_fields<R>(session, owner)) {
            if (++looked_at % STOP_CHECK_EVERY == 0) core::check_request_cancel();
            keys->add_marked(record);
        }
        return keys;
    }
    std::vector<R> read = document_search_fields_among<R>(session, owner, *changed);
    std::sort(read.begin(), read.end(),
              [](const R& a, const R& b) { return list_place(a) > list_place(b); });
    const auto is_changed = [&](core::RecordId id) {
        return std::binary_search(changed->begin(), changed->end(), id);
    };
    keys->ids.reserve(old->ids.size() + read.size());
    keys->places.reserve(old->ids.size() + read.size());
    keys->starts.reserve(old->ids.size() + read.size() + 1);
    keys->text.reserve(old->text.size());
    std::size_t r = 0;
    for (std::size_t i = 0; i < old->ids.size(); ++i) {
        if (is_changed(old->ids[i])) continue;
        while (r < read.size() && list_place(read[r]) > old->places[i]) keys->add_marked(read[r++]);
        keys->add_marked_from(*old, i);
    }
    while (r < read.size()) keys->add_marked(read[r++]);
    return keys;
}

// More changed documents than this share of the kept ones are read whole.
constexpr std::size_t CHANGED_SHARE_READ_WHOLE = 4;

// The keys by the search marks: the kept ones with the documents marked since they were
// read read again, and only those. None when the marks are not kept on this database.
template <class R>
std::optional<std::shared_ptr<const DocumentKeys>> keys_by_marks(core::DbSession& session,
                                                                 core::RecordId owner) {
    const std::string_view table = core::record_table<R>().name;
    if (!core::document_search_marks_kept(session, table)) return std::nullopt;
    const std::optional<std::int64_t> horizon =
        core::document_search_marks_horizon(session, table, owner);
    // In a transaction that has written: read for this request only.
    if (!horizon) return marked_keys<R>(session, owner, nullptr, nullptr);
    const std::uint64_t engine = session.engine().serial();
    const std::uint64_t generation = kept<R>().generation();
    std::shared_ptr<const DocumentKeys> old = kept<R>().find(engine, owner);
    std::optional<typename KeptOwnerKeys<DocumentKeys, DOCUMENT_SEARCH_KEPT_OWNERS>::ReadTurn> turn;
    if (!old || !old->since) {
        turn.emplace(kept<R>().read_turn(engine, owner));
        old = kept<R>().find(engine, owner);
    }
    if (old && !old->since) old.reset();  // kept by the stamps before the marks were there
    std::shared_ptr<DocumentKeys> keys;
    if (!old) {
        keys = marked_keys<R>(session, owner, nullptr, nullptr);
        keys->since = *horizon;
    } else {
        // As the customers' keys: the marks are always looked at (on SQLite too, so a commit
        // of another process is seen), the writers read before left out, and every change
        // below either bound is in the keys then.
        const std::vector<core::DocumentMark> marks = core::document_marks_since_besides(
            session, table, owner, *old->since, old->read_writers);
        const std::int64_t since = std::max(*old->since, *horizon);
        if (marks.empty() && since == *old->since) return old;
        MarkedChanges marked =
            marked_changes(marks, &core::DocumentMark::document, old->read_writers, since);
        const bool whole =
            marked.changed.size() > old->ids.size() / CHANGED_SHARE_READ_WHOLE + 1024;
        keys = marked_keys<R>(session, owner, old.get(), whole ? nullptr : &marked.changed);
        keys->since = since;
        keys->read_writers = std::move(marked.writers);
    }
    // Keys older than the ones another request kept meanwhile are not kept.
    kept<R>().keep(engine, owner, keys, generation,
                   [](const DocumentKeys& kept_keys, const DocumentKeys& offered) {
                       return kept_keys.since && offered.since && *kept_keys.since > *offered.since;
                   });
    return keys;
}

// The keys for this session's snapshot: by the search marks where they are kept; else the
// kept ones where every stamp is the same, or the kept ones with the documents of a new
// stamp read again.
template <class R>
std::shared_ptr<const DocumentKeys> document_keys(core::DbSession& session, core::RecordId owner) {
    if (auto keys = keys_by_marks<R>(session, owner)) return *keys;
    const std::uint64_t engine = session.engine().serial();
    const std::uint64_t generation = kept<R>().generation();
    const std::optional<std::uint64_t> commits = session.sqlite_commits_at_begin();
    std::shared_ptr<const DocumentKeys> old = kept<R>().find(engine, owner);
    // With nothing kept, one request reads the owner's keys and the others then find them.
    std::optional<typename KeptOwnerKeys<DocumentKeys, DOCUMENT_SEARCH_KEPT_OWNERS>::ReadTurn> turn;
    if (!old) {
        turn.emplace(kept<R>().read_turn(engine, owner));
        old = kept<R>().find(engine, owner);
    }
    if (old && commits && old->commits == commits) return old;
    // The owner's document mark does not cover invoices (owner_document_stamps reads none).
    // A session's first statement may find another server under the address and clear the
    // kept keys (core/db/server_identity.h): keys found before are not used then.
    if constexpr (!std::is_same_v<R, core::Invoice>) {
        if (old && old->mark) {
            const std::optional<std::int64_t> mark = owner_document_mark(session, owner);
            if (kept<R>().generation() != generation)
                old = nullptr;
            else if (old->mark == mark)
                return old;
        }
    }

    DocumentStamps read_stamps = owner_document_stamps<R>(session, owner);
    if (kept<R>().generation() != generation) old = nullptr;
    const std::vector<DocumentStamp>& stamps = read_stamps.documents;
    if (old && same_documents(*old, stamps)) {
        if (old->commits == commits && old->mark == read_stamps.mark) return old;
        auto same = std::make_shared<DocumentKeys>(*old);
        same->commits = commits;
        same->mark = read_stamps.mark;
        kept<R>().keep(engine, owner, same, generation);
        return same;
    }
    std::unordered_map<core::RecordId, std::size_t> was;
    if (old) {
        was.reserve(old->ids.size());
        for (std::size_t i = 0; i < old->ids.size(); ++i) was.emplace(old->ids[i], i);
    }
    const auto kept_at = [&](const DocumentStamp& stamp) -> std::optional<std::size_t> {
        auto hit = was.find(stamp.id);
        if (hit == was.end() || old->stamps[hit->second] != stamp.stamp) return std::nullopt;
        return hit->second;
    };
    std::vector<core::RecordId> changed;
    for (const auto& stamp : stamps)
        if (!kept_at(stamp)) changed.push_back(stamp.id);
    std::unordered_map<core::RecordId, R> read;
    read.reserve(changed.size());
    for (auto& record : document_search_fields_among<R>(session, owner, changed)) {
        const core::RecordId id = record.id;
        read.emplace(id, std::move(record));
    }
    auto keys = std::make_shared<DocumentKeys>();
    keys->commits = commits;
    keys->mark = read_stamps.mark;
    keys->ids.reserve(stamps.size());
    keys->stamps.reserve(stamps.size());
    keys->starts.reserve(stamps.size() + 1);
    std::size_t looked_at = 0;
    for (const auto& stamp : stamps) {
        if (++looked_at % STOP_CHECK_EVERY == 0) core::check_request_cancel();
        if (const auto at = kept_at(stamp)) {
            keys->add_from(*old, *at);
            continue;
        }
        // A document deleted between the two reads of a statement-snapshot session is no
        // longer there: it is left out, as the next search will.
        auto found = read.find(stamp.id);
        if (found == read.end()) continue;
        keys->add(stamp.id, stamp.stamp, search_texts(found->second));
    }
    kept<R>().keep(engine, owner, keys, generation);
    return keys;
}

}  // namespace

template <class R>
std::vector<core::RecordId> matching_document_ids(core::DbSession& session, core::RecordId owner,
                                                  const std::optional<std::string>& query) {
    std::vector<core::RecordId> found;
    const std::string needle = query ? core::match_key(*query) : std::string();
    // A key with the separator in it could only match across two values: look value by
    // value then.
    if (needle.find(VALUE_END) != std::string::npos) {
        for (const auto& record : newest_owner_documents<R>(session, owner))
            if (old_rule(query, record)) found.push_back(record.id);
        return found;
    }
    const std::shared_ptr<const DocumentKeys> keys = document_keys<R>(session, owner);
    if (!query || query->empty() || needle.empty()) return keys->ids;
    for_each_record_holding(keys->text, keys->starts, needle,
                            [&](std::size_t i) { found.push_back(keys->ids[i]); });
    return found;
}

template <class R>
std::vector<core::RecordId> document_ids_of_customer_key(core::DbSession& session,
                                                         core::RecordId owner,
                                                         const std::string& key) {
    std::vector<core::RecordId> found;
    if (key.find(VALUE_END) != std::string::npos) return found;  // no stored key holds it
    const std::shared_ptr<const DocumentKeys> keys = document_keys<R>(session, owner);
    const std::string_view text = keys->text;
    for (std::size_t i = 0; i < keys->ids.size(); ++i) {
        // The customer is the second of the search texts (search_values.h).
        const std::size_t number_end = text.find(VALUE_END, keys->starts[i]);
        const std::size_t customer_end = text.find(VALUE_END, number_end + 1);
        if (text.substr(number_end + 1, customer_end - number_end - 1) == key)
            found.push_back(keys->ids[i]);
    }
    return found;
}

template std::vector<core::RecordId> document_ids_of_customer_key<core::DeliveryNote>(
    core::DbSession&, core::RecordId, const std::string&);

template std::vector<core::RecordId> matching_document_ids<core::Quote>(
    core::DbSession&, core::RecordId, const std::optional<std::string>&);
template std::vector<core::RecordId> matching_document_ids<core::WorkOrder>(
    core::DbSession&, core::RecordId, const std::optional<std::string>&);
template std::vector<core::RecordId> matching_document_ids<core::DeliveryNote>(
    core::DbSession&, core::RecordId, const std::optional<std::string>&);
template std::vector<core::RecordId> matching_document_ids<core::Invoice>(
    core::DbSession&, core::RecordId, const std::optional<std::string>&);

}  // namespace zelmo::sales
