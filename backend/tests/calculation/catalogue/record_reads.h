#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/core/db/query_observer.h"

namespace zelmo::calculation::testing {

// Records the statements the process runs while it lives, so a test can tell which
// records a page read: the whole numbers bound to every statement that names a column.
class RecordReads {
  public:
    RecordReads() { core::observe_queries(&observer_); }
    ~RecordReads() { core::observe_queries(nullptr); }
    RecordReads(const RecordReads&) = delete;
    RecordReads& operator=(const RecordReads&) = delete;

    // Every whole number bound to a statement whose text holds `column`.
    std::set<std::int64_t> numbers_bound_with(std::string_view column) const {
        std::lock_guard lock(mutex_);
        std::set<std::int64_t> numbers;
        for (const auto& [sql, values] : statements_) {
            if (sql.find(column) == std::string::npos) continue;
            numbers.insert(values.begin(), values.end());
        }
        return numbers;
    }
    std::size_t statements_with(std::string_view column) const {
        std::lock_guard lock(mutex_);
        std::size_t count = 0;
        for (const auto& statement : statements_)
            if (statement.first.find(column) != std::string::npos) ++count;
        return count;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        statements_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> statements_;
    core::QueryObserver observer_ = [this](std::string_view sql, const core::SqlParams& params) {
        std::vector<std::int64_t> numbers;
        for (const auto& value : params)
            if (const auto* number = std::get_if<std::int64_t>(&value)) numbers.push_back(*number);
        std::lock_guard lock(mutex_);
        statements_.emplace_back(std::string(sql), std::move(numbers));
    };
};

}  // namespace zelmo::calculation::testing
