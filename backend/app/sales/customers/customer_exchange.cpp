/*
 * Reads and writes the JSON text that carries a user's customers from one place to another, and
 * merges read entries into the stored customers. An import walks the same text twice:
 * check_customer_import refuses what does not fit and notes which "customers" list counts, then
 * read_customer_import_batches hands that list's entries over in batches.
 * apply_customer_import_batch matches a batch with stored customers by name and email, then
 * updates or inserts. Both walks drive ImportEvents, so that one entry at a time is held as JSON.
 * An export is built as one payload, or written piece by piece with CustomerExportWriter:
 * construct, add per customer, finish.
 */
#include "app/sales/customers/customer_exchange.h"

#include <cmath>
#include <map>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/core/records/record_store.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/json_text.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/text/value_text.h"
#include "app/core/values/time_text.h"
#include "app/sales/customers/customer_forms.h"
#include "app/sales/customers/customer_match_key.h"
#include "app/sales/customers/customer_queries.h"

namespace zelmo::sales {

namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

[[noreturn]] void refuse(std::string_view message) {
    throw CustomerImportError(std::string(message));
}

// A text of the file as the customer form would store it: control characters dropped by
// the posted texts' own cleaning, then stripped.
std::string entry_text(const json& entry, std::string_view key) {
    // A missing key reads as an empty text, so an entry may leave out fields without being
    // refused.
    auto found = entry.find(key);
    if (found == entry.end()) return "";
    return std::string(core::strip_whitespace(core::clean_posted_text(core::value_text(*found))));
}

// An entry whose "name" is missing or blank falls back to "customer". With neither, an empty value
// comes back; both walks take the empty name as the sign to skip the entry without a refusal.
CustomerImportEntry entry_of(const json& entry) {
    std::string name = entry_text(entry, "name");
    if (name.empty()) name = entry_text(entry, "customer");
    if (name.empty()) return {};
    return {.name = std::move(name),
            .address = entry_text(entry, "address"),
            .contact = entry_text(entry, "contact"),
            .email = entry_text(entry, "email"),
            .phone = entry_text(entry, "phone"),
            .notes = entry_text(entry, "notes")};
}

// The customer form's cap of each entry field, with the form's label.
struct FieldCap {
    std::string_view key;
    std::string CustomerImportEntry::*member;
    std::size_t max_chars;
    std::string label;
};

// Joins the form's caps to the entry's members by field name, once, at the first call. The order
// is that of customer_text_caps(), which decides the field reported first; caps for fields not in
// the table here are dropped.
const std::vector<FieldCap>& field_caps() {
    static const std::vector<FieldCap> caps = [] {
        const std::vector<std::pair<std::string_view, std::string CustomerImportEntry::*>> fields =
            {{"customer", &CustomerImportEntry::name},
             {"customer_address", &CustomerImportEntry::address},
             {"customer_contact", &CustomerImportEntry::contact},
             {"customer_email", &CustomerImportEntry::email},
             {"customer_phone", &CustomerImportEntry::phone},
             {"customer_notes", &CustomerImportEntry::notes}};
        std::vector<FieldCap> out;
        for (const auto& cap : customer_text_caps()) {
            for (const auto& [field, member] : fields)
                if (cap.field == field) out.push_back({field, member, cap.max_chars, cap.label});
        }
        return out;
    }();
    return caps;
}

// "Kunden-Import, Eintrag 3 («Muster AG»): Adresse ist zu lang (höchstens 20000 Zeichen)."
std::optional<std::string> cap_refusal(const CustomerImportEntry& entry, std::size_t position) {
    for (const FieldCap& cap : field_caps()) {
        const std::string& text = entry.*cap.member;
        // UTF-8 never has more characters than bytes, so the byte size settles most texts without
        // counting. With a cap of 100, 80 bytes pass at once, while 150 bytes of two-byte
        // characters are counted as 75 and pass too.
        if (text.size() <= cap.max_chars || core::utf8_length(text) <= cap.max_chars) continue;
        constexpr std::size_t shown = 40;
        std::string name(core::utf8_truncate(entry.name, shown));
        // The ellipsis appears only when the name was really cut.
        if (name.size() < entry.name.size()) name += "…";
        return "Kunden-Import, Eintrag " + std::to_string(position) + " («" + name +
               "»): " + cap.label + " ist zu lang (höchstens " + std::to_string(cap.max_chars) +
               " Zeichen).";
    }
    return std::nullopt;
}

// Walks the file's parser events once, keeping only one entry at a time: the checks see
// the top level's "format" and "customers" (of repeated keys the last counts, as a
// parsed object keeps it), and each map in the customer list is built on its own and
// handed to `on_entry` with its position in the list (from 1).
class ImportEvents {
  public:
    using OnEntry = std::function<void(const json&, std::size_t)>;

    // `wanted_list`: the occurrence of "customers" whose entries are handed over
    // (1 for the first); 0 hands over the entries of every occurrence.
    ImportEvents(std::size_t wanted_list, OnEntry on_entry)
        : wanted_list_(wanted_list), on_entry_(std::move(on_entry)) {}

    // What the walk found, final only when it has ended, since a repeated key can still change it.
    // During the walk list_count is also the number of the "customers" value being read.
    bool root_is_object = false;
    bool format_fits = false;
    bool list_fits = true;  // missing counts as an empty list
    std::size_t list_count = 0;

    bool null() { return scalar(json(nullptr)); }
    bool boolean(bool v) { return scalar(json(v)); }
    bool number_integer(json::number_integer_t v) { return scalar(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return scalar(json(v)); }
    bool number_float(json::number_float_t v, const std::string&) {
        // Beyond the double range: no number JSON can carry.
        if (!std::isfinite(v)) return false;
        return scalar(json(v));
    }
    bool string(std::string& v) { return scalar(json(std::move(v))); }
    bool binary(json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& k) {
        if (!stack_.empty()) {
            // A repeated key inside an entry gets the slot it already has, so place() overwrites
            // the earlier value.
            key_target_ = &(*stack_.back())[k];
        } else if (depth_ == 1) {
            top_key_ = k;
        } else if (depth_ == 2 && in_list_ && !list_is_array_) {
            list_fits = false;  // a map with keys is no list
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

  private:
    // Copying, comparing and writing a value recurse: a deeper text counts as unreadable.
    static constexpr std::size_t max_depth = 1000;

    // True just before the value of a top-level "customers" is opened; once it is open, depth_ is
    // 2 and in_list_ takes over.
    bool in_customer_value() const { return depth_ == 1 && top_key_ == "customers"; }

    // Inside a wanted entry the value is stored; outside, it matters only as a top-level "format"
    // or "customers" or as a list element.
    bool scalar(json&& v) {
        if (!stack_.empty()) {
            place(std::move(v));
        } else if (depth_ == 1) {
            if (top_key_ == "format") {
                format_fits =
                    v.is_string() && v.get_ref<const std::string&>() == CUSTOMER_EXCHANGE_FORMAT;
            } else if (top_key_ == "customers") {
                // A plain value counts as an occurrence too, so it displaces an earlier list: with
                // "customers" given first as an array and then as null, list_count is 2 and the
                // array's entries no longer count.
                ++list_count;
                // No value, false, 0 and "" count as an empty list.
                list_fits = v.is_null() || (v.is_boolean() && !v.get<bool>()) ||
                            (v.is_number() && v.get<double>() == 0.0) ||
                            (v.is_string() && v.get_ref<const std::string&>().empty());
            }
        } else if (depth_ == 2 && in_list_ && list_is_array_) {
            // Elements that are no maps still take a position: in [5, {"name": "A"}] the entry A
            // is number 2.
            ++position_;
        }
        return true;
    }

    // Handles the start of a map or array by the depth before it opens. For {"customers":
    // [{"name": "A"}]} the root opens at 0, the list at 1 and the entry at 2, where stack_ starts
    // to fill.
    bool open(json&& container) {
        if (depth_ >= max_depth) return false;
        if (!stack_.empty()) {
            stack_.push_back(place(std::move(container)));
        } else if (depth_ == 0) {
            root_is_object = container.is_object();
        } else if (in_customer_value()) {
            ++list_count;
            in_list_ = true;
            list_is_array_ = container.is_array();
            list_fits = true;  // an array, or a map until it shows a key
            position_ = 0;
        } else if (depth_ == 1 && top_key_ == "format") {
            // A map or array as "format" undoes a fitting value given earlier under the same key.
            format_fits = false;
        } else if (depth_ == 2 && in_list_ && list_is_array_) {
            ++position_;
            // Entries of a list not wanted leave stack_ empty; their content then lies at depth 3
            // or more, where key() and scalar() ignore it.
            if (container.is_object() && (wanted_list_ == 0 || wanted_list_ == list_count)) {
                entry_ = json::object();
                stack_.push_back(&entry_);
            }
        }
        ++depth_;
        return true;
    }

    bool close() {
        // The depth goes down first, so the checks below see the depth outside the closed
        // container: 1 means that the list itself has ended.
        --depth_;
        if (!stack_.empty()) {
            stack_.pop_back();
            if (stack_.empty()) {
                // The stack has just become empty, so the entry is complete. It is dropped right
                // after the callback, which must not keep a reference to it.
                on_entry_(entry_, position_);
                entry_ = json();
            }
        } else if (depth_ == 1 && in_list_) {
            in_list_ = false;
        }
        return true;
    }

    // Puts a value into the innermost open container and returns where it now lies, so that open()
    // can push that address for a nested container.
    json* place(json&& v) {
        if (stack_.back()->is_array()) {
            stack_.back()->push_back(std::move(v));
            return &stack_.back()->back();
        }
        *key_target_ = std::move(v);
        return key_target_;
    }

    std::size_t wanted_list_;
    OnEntry on_entry_;
    // Number of containers open around the current event, 0 outside the root.
    std::size_t depth_ = 0;
    std::string top_key_;
    bool in_list_ = false;
    bool list_is_array_ = false;
    std::size_t position_ = 0;
    json entry_;
    // The open containers within entry_, outermost first; empty when no wanted entry is being
    // read. A container gains no members while a child of it is open, so the addresses stay valid
    // although ordered_json may move its members when it grows.
    std::vector<json*> stack_;
    // Slot of the latest key, set by key() and used by the value that follows at once; adding
    // another member may make it invalid.
    json* key_target_ = nullptr;
};

// False for broken JSON, for an event that ImportEvents turned down and for an exception of the
// JSON library. Other exceptions thrown by the entry callback reach the caller.
bool walk(std::string_view text, ImportEvents& events) {
    try {
        return json::sax_parse(text, &events);
    } catch (const CustomerImportError&) {
        throw;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

using CustomerKey = std::pair<std::string, std::string>;

// Customers are the same when both parts agree, so one name with two different email keys stands
// for two customers.
CustomerKey key_of(std::string_view name, std::string_view email) {
    return {customer_match_key(name), customer_match_key(email)};
}

// These names are the ones entry_of reads back; a renamed field would come in empty on import.
json customer_entry(const core::Customer& customer) {
    return {{"name", customer.name},   {"address", customer.address}, {"contact", customer.contact},
            {"email", customer.email}, {"phone", customer.phone},     {"notes", customer.notes}};
}

}  // namespace

json customer_export_payload(const std::vector<core::Customer>& customers,
                             std::chrono::system_clock::time_point now) {
    json list = json::array();
    for (const auto& customer : customers) list.push_back(customer_entry(customer));
    return {{"format", std::string(CUSTOMER_EXCHANGE_FORMAT)},
            {"version", CUSTOMER_EXCHANGE_VERSION},
            {"exported_at", core::time_text(now, "%Y-%m-%dT%H:%M:%SZ")},
            {"customers", std::move(list)}};
}

std::string customer_export_text(const json& payload) {
    return core::write_json(payload, {.indent = 2, .ensure_ascii = false});
}

// Writes the head by hand with the fields and order of customer_export_payload; a change to one
// belongs in the other. The list stays open for add().
CustomerExportWriter::CustomerExportWriter(std::chrono::system_clock::time_point now) {
    const core::JsonStyle style{.indent = 2, .ensure_ascii = false};
    text_ += "{\n  \"format\": " + core::write_json(json(CUSTOMER_EXCHANGE_FORMAT), style) +
             ",\n  \"version\": " + std::to_string(CUSTOMER_EXCHANGE_VERSION) +
             ",\n  \"exported_at\": " +
             core::write_json(json(core::time_text(now, "%Y-%m-%dT%H:%M:%SZ")), style) +
             ",\n  \"customers\": [";
}

void CustomerExportWriter::add(const core::Customer& customer) {
    // An entry two levels down: its own lines indented by four more blanks (texts never
    // hold a bare line break, the writer escapes it).
    const std::string entry =
        core::write_json(customer_entry(customer), {.indent = 2, .ensure_ascii = false});
    // The separator goes before an entry, so no comma is left after the last one.
    text_ += empty_ ? "\n    " : ",\n    ";
    empty_ = false;
    std::string_view rest = entry;
    for (auto at = rest.find('\n'); at != std::string_view::npos; at = rest.find('\n')) {
        text_ += rest.substr(0, at + 1);
        text_ += "    ";
        rest.remove_prefix(at + 1);
    }
    text_ += rest;
}

// Without customers the bracket closes on its own line's end, as "customers": []. The text is
// moved out, so the writer is spent afterwards.
std::string CustomerExportWriter::finish() && {
    text_ += empty_ ? "]\n}" : "\n  ]\n}";
    return std::move(text_).take();
}

CheckedCustomerImport check_customer_import(std::string_view bytes) {
    // The cheap checks come first: size, then encoding, then the walk. Format and list are judged
    // after the walk, because a later repeated key may change the outcome.
    if (bytes.size() > CUSTOMER_IMPORT_MAX_BYTES) refuse(CUSTOMER_IMPORT_TOO_LARGE);
    if (bytes.starts_with(BYTE_ORDER_MARK)) bytes.remove_prefix(BYTE_ORDER_MARK.size());
    if (!core::is_valid_utf8(bytes)) refuse(CUSTOMER_IMPORT_NOT_JSON);
    // Only the refusal of the list that counts (the last one) is kept.
    std::optional<std::string> too_long;
    std::size_t refused_list = 0;
    // The callback is created before the object it asks for list_count, so it goes through this
    // pointer, which must be set before walk().
    ImportEvents* walking = nullptr;
    ImportEvents events(0, [&](const json& entry, std::size_t position) {
        // The first refusal within a list stands; one from a later list replaces it.
        if (too_long && refused_list == walking->list_count) return;
        const CustomerImportEntry read = entry_of(entry);
        if (read.name.empty()) return;
        if (auto refusal = cap_refusal(read, position)) {
            too_long = std::move(refusal);
            refused_list = walking->list_count;
        }
    });
    walking = &events;
    if (!walk(bytes, events)) refuse(CUSTOMER_IMPORT_NOT_JSON);
    if (!events.root_is_object || !events.format_fits) refuse(CUSTOMER_IMPORT_WRONG_FORMAT);
    if (!events.list_fits) refuse(CUSTOMER_IMPORT_NO_LIST);
    // A refusal from a list that was later displaced is ignored: refused_list 1 with list_count 2
    // lets the file pass.
    if (too_long && refused_list == events.list_count) refuse(*too_long);
    return {bytes, events.list_count};
}

// Needs the result of check_customer_import, as the caps are not tested again here and batches
// already taken are not undone if the walk fails. Five entries with a batch size of 2 arrive as 2,
// 2 and 1.
void read_customer_import_batches(
    const CheckedCustomerImport& file, std::size_t batch_size,
    const std::function<void(std::vector<CustomerImportEntry>&)>& take) {
    std::vector<CustomerImportEntry> batch;
    // The limit keeps a huge batch size from reserving its whole memory up front.
    batch.reserve(std::min<std::size_t>(batch_size, 1024));
    ImportEvents events(file.list_count, [&](const json& entry, std::size_t) {
        CustomerImportEntry read = entry_of(entry);
        if (read.name.empty()) return;
        batch.push_back(std::move(read));
        if (batch.size() >= batch_size) {
            // The receiver may move the entries out, since the batch is cleared next.
            take(batch);
            batch.clear();
        }
    });
    // A count of 0 means there was no "customers" key; passing 0 on as the wanted list would mean
    // every list instead.
    if (file.list_count > 0 && !walk(file.text, events)) refuse(CUSTOMER_IMPORT_NOT_JSON);
    if (!batch.empty()) take(batch);
}

std::vector<CustomerImportEntry> read_customer_import(std::string_view bytes) {
    std::vector<CustomerImportEntry> entries;
    read_customer_import_batches(check_customer_import(bytes), CUSTOMER_IMPORT_BATCH,
                                 [&](std::vector<CustomerImportEntry>& batch) {
                                     // Gathers all batches in file order, so the whole import is
                                     // in memory at once.
                                     for (auto& entry : batch) entries.push_back(std::move(entry));
                                 });
    return entries;
}

// Entries with the same key end as one customer holding the last entry's values. If X is stored
// and N is new, the entries X, N, N, X give one update and one insert.
void apply_customer_import_batch(core::DbSession& db, const core::User& user,
                                 const std::vector<CustomerImportEntry>& entries) {
    if (entries.empty()) return;
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (const auto& entry : entries) names.push_back(entry.name);
    // Newest first; a later (older) customer with the same key takes the place.
    std::map<CustomerKey, core::RecordId> stored;
    for (const auto& row : active_customers_named(db, user.id, names))
        stored[key_of(row.name(), row.email())] = row.id;

    std::vector<core::Customer> updated;
    std::vector<core::Customer> added;
    // Both maps hold positions rather than pointers, because the vectors move their elements as
    // they grow.
    std::map<core::RecordId, std::size_t> updated_at;
    std::map<CustomerKey, std::size_t> added_at;
    for (const auto& entry : entries) {
        const CustomerKey key = key_of(entry.name, entry.email);
        core::Customer* customer = nullptr;
        if (auto found = stored.find(key); found != stored.end()) {
            auto [at, fresh] = updated_at.try_emplace(found->second, updated.size());
            if (fresh) {
                updated.emplace_back();
                updated.back().id = found->second;
            }
            customer = &updated[at->second];
        } else {
            auto [at, fresh] = added_at.try_emplace(key, added.size());
            if (fresh) added.emplace_back();
            customer = &added[at->second];
        }
        // All six texts are replaced, so an entry without a phone empties the stored one. In an
        // updated record, just the id and the fields set here differ from a fresh Customer.
        customer->owner_id = user.id;
        customer->name = entry.name;
        customer->address = entry.address;
        customer->contact = entry.contact;
        customer->email = entry.email;
        customer->phone = entry.phone;
        customer->notes = entry.notes;
        customer->is_active = true;
    }
    core::update_records(db, updated);
    core::insert_records(db, added);
}

}  // namespace zelmo::sales
