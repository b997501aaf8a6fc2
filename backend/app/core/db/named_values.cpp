/*
 * Turns values given by name into the positional list that a statement's dialect binds. A scan of
 * the text yields the placeholder spans, which are reduced to distinct names and a list of
 * appearances. That reduction depends on the text alone, so each thread keeps it and repeated
 * statements skip the scan. The caller's values are then matched against the names, and copied out
 * only once the match is complete.
 */
#include "app/core/db/named_values.h"

#include <cctype>
#include <functional>
#include <stdexcept>
#include <unordered_map>

namespace zelmo::core {

namespace {

// The cast matters: isalnum is undefined for a negative char, which a UTF-8 byte can be. A digit
// may start a name too, so an unquoted 12:30 holds the placeholder :30.
bool placeholder_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// With is_transparent and std::equal_to<>, find takes a string_view without building a string.
// This relies on a string and a view of the same text hashing alike, which the standard
// guarantees.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
        return std::hash<std::string_view>{}(text);
    }
};

// The placeholder names of one statement text.
struct PlaceholderOrder {
    std::vector<std::string> distinct;     // each name once, at its first appearance
    std::vector<std::size_t> appearances;  // every appearance, in order: its place in distinct
    std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> place;  // in distinct
};

// For `a = :x OR b = :y OR c = :x`, distinct becomes x, y and appearances 0, 1, 0.
PlaceholderOrder read_placeholder_order(std::string_view sql_text) {
    PlaceholderOrder order;
    for (const PlaceholderSpan& span : placeholder_spans(sql_text)) {
        const std::string_view name = span.name(sql_text);
        auto found = order.place.find(name);
        if (found == order.place.end()) {
            // The size before the append is the new name's index, so this comes before distinct
            // grows.
            found = order.place.emplace(std::string(name), order.distinct.size()).first;
            order.distinct.emplace_back(name);
        }
        order.appearances.push_back(found->second);
    }
    return order;
}

// Kept per thread, so a look-up takes no lock; bounded like the statement caches, so texts
// with generated IN lists cannot grow it without end.
constexpr std::size_t KEPT_ORDERS_LIMIT = 512;

// The reference points into this thread's map. Later insertions leave it valid, but the clearing
// of a full map does not, so use it before looking up another text.
const PlaceholderOrder& placeholder_order(std::string_view sql_text) {
    thread_local std::unordered_map<std::string, PlaceholderOrder, TextHash, std::equal_to<>> kept;
    if (auto found = kept.find(sql_text); found != kept.end()) return found->second;
    if (kept.size() >= KEPT_ORDERS_LIMIT) kept.clear();
    return kept.emplace(std::string(sql_text), read_placeholder_order(sql_text)).first->second;
}

[[noreturn]] void refuse(const std::string& what, std::string_view sql_text) {
    throw std::logic_error(what + "; statement: " + std::string(sql_text));
}

// Each distinct placeholder's value, by its place in the order; refuses a value without its
// placeholder, a name given twice and a placeholder without a value.
std::vector<const SqlValue*> values_by_place(const PlaceholderOrder& order,
                                             std::span<const NamedValue> values,
                                             std::string_view sql_text) {
    // Null marks a place not yet filled, which reveals both duplicates and gaps. The pointers lead
    // into the caller's values and live no longer than those.
    std::vector<const SqlValue*> by_place(order.distinct.size(), nullptr);
    for (const NamedValue& value : values) {
        const auto found = order.place.find(value.name);
        if (found == order.place.end())
            refuse("the value :" + value.name + " has no placeholder", sql_text);
        if (by_place[found->second] != nullptr)
            refuse("the value :" + value.name + " is given twice", sql_text);
        by_place[found->second] = &value.value;
    }
    for (std::size_t i = 0; i < by_place.size(); ++i)
        if (by_place[i] == nullptr)
            refuse("the placeholder :" + order.distinct[i] + " has no value", sql_text);
    return by_place;
}

}  // namespace

std::vector<PlaceholderSpan> placeholder_spans(std::string_view sql_text) {
    std::vector<PlaceholderSpan> spans;
    for (std::size_t i = 0; i < sql_text.size(); ++i) {
        const char c = sql_text[i];
        if (c == '\'' || c == '"') {
            // A doubled quote, as in 'it''s', reads as two quoted texts side by side, with the
            // same outcome. An unclosed quote ends the scan.
            const std::size_t end = sql_text.find(c, i + 1);
            i = end == std::string_view::npos ? sql_text.size() : end;
        } else if (c == ':' && i + 1 < sql_text.size() && sql_text[i + 1] == ':') {
            // Steps over the second colon, or `::int` would yield a placeholder named int.
            ++i;
        } else if (c == ':' && i + 1 < sql_text.size() && placeholder_char(sql_text[i + 1])) {
            const std::size_t at = i;
            while (i + 1 < sql_text.size() && placeholder_char(sql_text[i + 1])) ++i;
            // In `id = :id` the colon is at 5 and i stops at 7, so the size is 3.
            spans.push_back({at, i + 1 - at});
        }
    }
    return spans;
}

SqlParams values_in_order(std::string_view sql_text, std::span<const NamedValue> values,
                          Dialect dialect) {
    const PlaceholderOrder& order = placeholder_order(sql_text);
    const std::vector<const SqlValue*> by_place = values_by_place(order, values, sql_text);
    SqlParams out;
    // With x = 1 and y = 2 in the example of :x, :y, :x, SQLite gets 1, 2 and PostgreSQL 1, 2, 1.
    if (dialect == Dialect::sqlite) {
        out.reserve(by_place.size());
        for (const SqlValue* value : by_place) out.push_back(*value);
    } else {
        out.reserve(order.appearances.size());
        for (const std::size_t place : order.appearances) out.push_back(*by_place[place]);
    }
    return out;
}

}  // namespace zelmo::core
