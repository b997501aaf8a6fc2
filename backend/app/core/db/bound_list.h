#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/db/engine.h"

namespace zelmo::core {

// The most values one IN list binds; longer lists run in batches of this size.
inline constexpr std::size_t BOUND_LIST_BATCH = 500;

// ":p0, :p1, ..." for the values (the prefix names them), each appended to params.
template <class T>
std::string bound_list(std::string_view prefix, std::span<const T> values, SqlParams& params) {
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        out += (i == 0 ? ":" : ", :") + std::string(prefix) + std::to_string(i);
        params.emplace_back(values[i]);
    }
    return out;
}

// The same for values bound by name: each is added to `named` under its placeholder's name.
template <class T>
std::string bound_list(std::string_view prefix, std::span<const T> values, NamedValues& named) {
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::string name = std::string(prefix) + std::to_string(i);
        out += (i == 0 ? ":" : ", :") + name;
        named.add(std::move(name), values[i]);
    }
    return out;
}

// The batch of values from `start` on.
template <class T>
std::span<const T> bound_batch(std::span<const T> values, std::size_t start) {
    return values.subspan(start, std::min(values.size() - start, BOUND_LIST_BATCH));
}
template <class T>
std::span<const T> bound_batch(const std::vector<T>& values, std::size_t start) {
    return bound_batch(std::span<const T>(values), start);
}

}  // namespace zelmo::core
