// The links of a merged snapshot brought into line by identity.
#include "app/calculation/history/restores.h"

#include <algorithm>

#include "app/calculation/history/history_areas.h"
#include "app/calculation/history/restore_fields.h"
#include "app/calculation/history/snapshot_rows.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/text/value_text.h"
#include "app/core/values/time_text.h"

namespace zelmo::calculation {

using namespace zelmo::core;
using namespace zelmo::calculation::restore_fields;
using json = nlohmann::ordered_json;

// Returns one text per field, in the order of fields, trimmed and case-folded, so that rows can be
// compared by content instead of id. A name " Rohr " with a null category gives ["rohr", ""]. Two
// identities match only if their fields were listed in the same order.
std::vector<std::string> snapshot_identity(const json& row,
                                           const std::vector<std::string_view>& fields) {
    std::vector<std::string> identity;
    identity.reserve(fields.size());
    for (const auto name : fields) {
        const json& value = field(row, name);
        // Null becomes an empty text, so a null field and a blank one count as equal.
        const std::string text = value.is_null() ? std::string() : value_text(value);
        identity.push_back(case_fold(strip_whitespace(text)));
    }
    return identity;
}

std::set<RecordId> snapshot_row_ids(const json& snapshot, std::string_view key) {
    std::set<RecordId> ids;
    for (const auto& row : list(snapshot, key))
        if (row.is_object())
            if (auto id = id_of(row)) ids.insert(*id);
    return ids;
}

// The pointers refer to rows inside the given snapshots, which must outlive the map and stay
// unchanged while it is used.
std::map<RecordId, const json*> snapshot_rows_by_id(const std::vector<const json*>& snapshots,
                                                    std::string_view key) {
    std::map<RecordId, const json*> rows;
    for (const json* snapshot : snapshots) {
        if (snapshot == nullptr) continue;
        // emplace keeps the row already there, so for an id found in several snapshots the
        // earliest snapshot in the vector wins.
        for (const auto& row : list(*snapshot, key))
            if (row.is_object())
                if (auto id = id_of(row)) rows.emplace(*id, &row);
    }
    return rows;
}

namespace {

using Identity = std::vector<std::string>;

std::map<Identity, RecordId> identity_index(const json& snapshot, std::string_view key,
                                            const std::vector<std::string_view>& fields) {
    std::map<Identity, RecordId> index;
    for (const auto& row : list(snapshot, key))
        if (row.is_object())
            if (auto id = id_of(row)) index[snapshot_identity(row, fields)] = *id;
    return index;
}

// Settles each product's parameter links in three steps: a link whose id exists in the merged
// parameters stays; otherwise its own name, category and type are looked up; only if those are all
// blank does the reference row of its old id supply them. A link that finds no parameter is
// dropped.
void normalize_article_links(json& merged, const std::vector<const json*>& references) {
    const std::vector<std::string_view> fields{"name", "category", "type"};
    const auto ids = snapshot_row_ids(merged, "parameters");
    const auto by_identity = identity_index(merged, "parameters", fields);
    const auto reference_rows = snapshot_rows_by_id(references, "parameters");
    if (!merged.contains("products") || !merged["products"].is_array()) return;
    for (auto& product : merged["products"]) {
        if (!product.is_object() || !product.contains("parameter_links") ||
            !product["parameter_links"].is_array())
            continue;
        json kept = json::array();
        for (auto& link : product["parameter_links"]) {
            if (!link.is_object()) continue;
            const auto parameter_id = id_of(link, "parameter_id");
            // An existing id is enough, without comparing names, so a link survives the renaming
            // of its parameter.
            if (parameter_id && ids.count(*parameter_id)) {
                kept.push_back(std::move(link));
                continue;
            }
            // The link's own field names follow the order of fields above, which makes the result
            // comparable with the keys of by_identity.
            std::optional<Identity> identity =
                snapshot_identity(link, {"parameter_name", "parameter_category", "parameter_type"});
            // One filled field is enough to keep the reference rows out of it: a link with only a
            // name is searched with blank category and type.
            if (std::all_of(identity->begin(), identity->end(),
                            [](const std::string& text) { return text.empty(); })) {
                identity.reset();
                if (parameter_id) {
                    const auto it = reference_rows.find(*parameter_id);
                    if (it != reference_rows.end())
                        identity = snapshot_identity(*it->second, fields);
                }
            }
            if (!identity) continue;
            const auto target = by_identity.find(*identity);
            if (target == by_identity.end()) continue;
            // Only the id is rewritten; the name, category and type stored in the link stay as
            // they were.
            link["parameter_id"] = target->second;
            kept.push_back(std::move(link));
        }
        // The kept links were moved out of the old list, so it has to be replaced even when
        // nothing was dropped.
        product["parameter_links"] = std::move(kept);
    }
}

// Describes one kind of link: rows of linking_lists hold in column the id of a row in target, and
// fields are what identifies that row when ids do not match.
struct RelationRule {
    std::string_view target;
    std::vector<std::string_view> fields;
    std::vector<std::string_view> linking_lists;
    std::string_view column;
    // A record told apart by its id, its fields and its creation time together: a link
    // stays only where the record at its id is still the one it named, and is never moved
    // to another record (a document keeps its number and creation time for good, but the
    // numbering gives a deleted document's number out again).
    bool by_id_and_time = false;
};

// With by_id_and_time the id goes in front and the creation time at the end, so two documents that
// carry the same number still differ.
Identity rule_identity(const json& row, const RelationRule& rule) {
    Identity identity = snapshot_identity(row, rule.fields);
    if (rule.by_id_and_time) {
        identity.insert(identity.begin(), std::to_string(id_of(row).value_or(0)));
        identity.push_back(snapshot_record_time(time_of(row)));
    }
    return identity;
}

std::int64_t normalize_rule(json& merged, const std::vector<const json*>& references,
                            const RelationRule& rule) {
    std::map<RecordId, Identity> targets;
    std::map<Identity, RecordId> by_identity;
    for (const auto& row : list(merged, rule.target))
        if (row.is_object())
            if (auto id = id_of(row)) {
                Identity identity = rule_identity(row, rule);
                // The identity is copied here before it is moved into targets below. If two rows
                // share it, the later id is the one links are moved to, while both ids remain
                // valid targets.
                by_identity[identity] = *id;
                targets[*id] = std::move(identity);
            }
    const auto reference_rows = snapshot_rows_by_id(references, rule.target);
    std::int64_t cleared = 0;
    for (const auto list_key : rule.linking_lists) {
        const std::string key(list_key);
        if (!merged.contains(key) || !merged[key].is_array()) continue;
        for (auto& row : merged[key]) {
            if (!row.is_object()) continue;
            const json& value = field(row, rule.column);
            if (value.is_null()) continue;
            const auto link = id_of(row, rule.column);
            // A value that cannot be read as an id is left as it is and not counted as cleared.
            if (!link) continue;
            const auto reference = reference_rows.find(*link);
            const auto target = targets.find(*link);
            // For a plain rule the id being present settles it. With by_id_and_time the reference
            // row must also match: if quote 7 was created at one time in the references and at
            // another in the merged snapshot, a link to 7 does not stay. Without a reference row
            // there is nothing to compare, and the id suffices.
            if (target != targets.end() &&
                (!rule.by_id_and_time || reference == reference_rows.end() ||
                 rule_identity(*reference->second, rule) == target->second))
                continue;
            json replacement = nullptr;
            if (reference != reference_rows.end()) {
                // Looks for the formerly linked record under a new id: if customer 4 is gone but
                // its reference row matches customer 9 in name and email, the link becomes 9. With
                // by_id_and_time the identity includes the old id, so this cannot lead to another
                // record and the link is cleared.
                const auto found = by_identity.find(rule_identity(*reference->second, rule));
                if (found != by_identity.end()) replacement = found->second;
            }
            // Rows without a link were skipped above, so this counts only links that were set and
            // are now lost, not those moved to another id.
            if (replacement.is_null()) ++cleared;
            row[std::string(rule.column)] = std::move(replacement);
        }
    }
    return cleared;
}

}  // namespace

// Changes merged in place and returns how many column links were set to null. Parameter links
// dropped from products are not part of that number.
std::int64_t normalize_snapshot_relations(json& merged,
                                          const std::vector<const json*>& references) {
    normalize_article_links(merged, references);
    // The area restore's reference rows (relation_reference) carry exactly these fields.
    static const std::vector<RelationRule> rules{
        {"customers", {"name", "email"}, {"quotes", "work_orders", "invoices"}, "customer_id"},
        {"quotes", {"number"}, {"delivery_notes", "work_orders", "invoices"}, "quote_id", true},
        {"delivery_notes", {"number"}, {"invoices"}, "delivery_note_id", true},
        {"text_templates", {"name"}, {"pdf_settings"}, "quote_template_id"},
    };
    std::int64_t cleared = 0;
    // The rules do not depend on their order: each rewrites its own column, and no link column is
    // part of an identity.
    for (const auto& rule : rules) cleared += normalize_rule(merged, references, rule);
    return cleared;
}

}  // namespace zelmo::calculation
