/*
 * Carries either a result or an error text in one variant, so the two never exist together.
 * Callers test has_value() before they read.
 */
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace zelmo::shell {

// A value, or the text of a start-up failure that the start page shows.
template <class T>
class Outcome {
  public:
    static Outcome ok(T value) { return Outcome(std::in_place_index<0>, std::move(value)); }
    static Outcome failed(std::string text) {
        return Outcome(std::in_place_index<1>, std::move(text));
    }

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    // Throws std::bad_variant_access on a failed outcome, as error() does on a good one.
    T& value() { return std::get<0>(state_); }
    const T& value() const { return std::get<0>(state_); }
    const std::string& error() const { return std::get<1>(state_); }

  private:
    // Choosing by index keeps both cases distinct even when T is std::string.
    template <std::size_t I, class V>
    Outcome(std::in_place_index_t<I> index, V&& v) : state_(index, std::forward<V>(v)) {}

    std::variant<T, std::string> state_;
};

}  // namespace zelmo::shell
