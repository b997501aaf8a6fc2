#pragma once

#include <functional>
#include <string_view>

#include "app/core/db/engine.h"

namespace zelmo::core {

// Sees every query the process's sessions run, with its values, before it runs: the
// tests read the plans of what the pages really run. The observer must outlive its
// installation; nullptr removes it (the default).
using QueryObserver = std::function<void(std::string_view sql, const SqlParams& params)>;
void observe_queries(const QueryObserver* observer);

}  // namespace zelmo::core
