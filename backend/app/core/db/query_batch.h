#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/db/named_values.h"

namespace zelmo::core {

// Reads that do not depend on each other, given together so that PostgreSQL gets them in
// one round trip (DbSession::run_batch). Each read's rows go to its `take` once all of
// them have run, in the order they were added.
class QueryBatch {
  public:
    using Take = std::function<void(std::vector<SqlRow>& rows)>;
    struct Query {
        std::string sql;
        NamedValues values;
        Take take;
    };

    void add(std::string sql, NamedValues values, Take take) {
        queries_.push_back({std::move(sql), std::move(values), std::move(take)});
    }
    const std::vector<Query>& queries() const { return queries_; }

  private:
    std::vector<Query> queries_;
};

}  // namespace zelmo::core
