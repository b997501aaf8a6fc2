#include "app/core/db/named_values.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <stdexcept>
#include <unordered_map>

namespace zelmo::core {

namespace {

bool placeholder_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The placeholder names of one statement text.
struct PlaceholderOrder {
    std::vector<std::string> appearances;  // every appearance, in order
    std::vector<std::string> distinct;     // each name once, at its first appearance
};

PlaceholderOrder read_placeholder_order(std::string_view sql_text) {
    PlaceholderOrder order;
    for (const PlaceholderSpan& span : placeholder_spans(sql_text)) {
        std::string name(span.name(sql_text));
        if (std::find(order.distinct.begin(), order.distinct.end(), name) == order.distinct.end())
            order.distinct.push_back(name);
        order.appearances.push_back(std::move(name));
    }
    return order;
}

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
        return std::hash<std::string_view>{}(text);
    }
};

// Kept per thread, so a look-up takes no lock; bounded like the statement caches, so texts
// with generated IN lists cannot grow it without end.
constexpr std::size_t KEPT_ORDERS_LIMIT = 512;

const PlaceholderOrder& placeholder_order(std::string_view sql_text) {
    thread_local std::unordered_map<std::string, PlaceholderOrder, TextHash, std::equal_to<>> kept;
    if (auto found = kept.find(sql_text); found != kept.end()) return found->second;
    if (kept.size() >= KEPT_ORDERS_LIMIT) kept.clear();
    return kept.emplace(std::string(sql_text), read_placeholder_order(sql_text)).first->second;
}

[[noreturn]] void refuse(const std::string& what, std::string_view sql_text) {
    throw std::logic_error(what + "; statement: " + std::string(sql_text));
}

const SqlValue* value_named(std::span<const NamedValue> values, std::string_view name) {
    for (const NamedValue& value : values)
        if (value.name == name) return &value.value;
    return nullptr;
}

void check_names(const PlaceholderOrder& order, std::span<const NamedValue> values,
                 std::string_view sql_text) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::string& name = values[i].name;
        if (value_named(values.subspan(0, i), name) != nullptr)
            refuse("the value :" + name + " is given twice", sql_text);
        if (std::find(order.distinct.begin(), order.distinct.end(), name) == order.distinct.end())
            refuse("the value :" + name + " has no placeholder", sql_text);
    }
}

}  // namespace

std::vector<PlaceholderSpan> placeholder_spans(std::string_view sql_text) {
    std::vector<PlaceholderSpan> spans;
    for (std::size_t i = 0; i < sql_text.size(); ++i) {
        const char c = sql_text[i];
        if (c == '\'' || c == '"') {
            const std::size_t end = sql_text.find(c, i + 1);
            i = end == std::string_view::npos ? sql_text.size() : end;
        } else if (c == ':' && i + 1 < sql_text.size() && sql_text[i + 1] == ':') {
            ++i;
        } else if (c == ':' && i + 1 < sql_text.size() && placeholder_char(sql_text[i + 1])) {
            const std::size_t at = i;
            while (i + 1 < sql_text.size() && placeholder_char(sql_text[i + 1])) ++i;
            spans.push_back({at, i + 1 - at});
        }
    }
    return spans;
}

SqlParams values_in_order(std::string_view sql_text, std::span<const NamedValue> values,
                          Dialect dialect) {
    const PlaceholderOrder& order = placeholder_order(sql_text);
    check_names(order, values, sql_text);
    const std::vector<std::string>& names =
        dialect == Dialect::sqlite ? order.distinct : order.appearances;
    SqlParams out;
    out.reserve(names.size());
    for (const std::string& name : names) {
        const SqlValue* value = value_named(values, name);
        if (value == nullptr) refuse("the placeholder :" + name + " has no value", sql_text);
        out.push_back(*value);
    }
    return out;
}

}  // namespace zelmo::core
