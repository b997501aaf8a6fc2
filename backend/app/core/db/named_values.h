#pragma once

#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/db/database_url.h"
#include "app/core/db/sql_row.h"

namespace zelmo::core {

// One value of a statement and the :name placeholder it is bound to. Only the two-argument
// constructor, so that a brace list of plain values never reads as named values and `{}`
// stays unambiguous. The value is made in place from what is given: a value made first and
// then moved in makes GCC 12 warn that the other alternatives may be read uninitialised.
struct NamedValue {
    template <class V>
    requires std::constructible_from<SqlValue, V&&> NamedValue(std::string name, V&& value)
        : name(std::move(name)), value(std::forward<V>(value)) {}

    std::string name;  // without the colon
    SqlValue value;
};

// The values of a statement by placeholder name, in any order:
// `session.query(sql, {{"owner_id", owner}, {"active", true}})`. Every :name of the text
// gets exactly one value and every value has its placeholder, or the statement does not run.
class NamedValues {
  public:
    NamedValues() = default;
    NamedValues(std::initializer_list<NamedValue> values) : values_(values) {}

    template <class V>
    requires std::constructible_from<SqlValue, V&&>
    void add(std::string name, V&& value) {
        values_.emplace_back(std::move(name), std::forward<V>(value));
    }
    void append(const NamedValues& more) {
        values_.insert(values_.end(), more.values_.begin(), more.values_.end());
    }
    std::span<const NamedValue> values() const { return values_; }
    std::size_t size() const { return values_.size(); }
    bool empty() const { return values_.empty(); }

  private:
    std::vector<NamedValue> values_;
};

// Where a :name placeholder stands in a statement text: `at` is the colon, `size` counts
// the colon and the name. Quoted text, quoted names and casts (::) hold none.
struct PlaceholderSpan {
    std::size_t at = 0;
    std::size_t size = 0;
    std::string_view name(std::string_view sql_text) const {
        return sql_text.substr(at + 1, size - 1);
    }
};
std::vector<PlaceholderSpan> placeholder_spans(std::string_view sql_text);

// The values in the order the dialect binds them: PostgreSQL numbers every appearance of a
// placeholder ($1, $2, ...), SQLite gives a name one index at its first appearance. The
// placeholders of a text are found once per thread and kept. Throws std::logic_error naming
// the statement (never a value) when a placeholder has no value, a value has no placeholder
// or a name is given twice.
SqlParams values_in_order(std::string_view sql_text, std::span<const NamedValue> values,
                          Dialect dialect);

}  // namespace zelmo::core
