#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zelmo::core {

// Record times are stored without a zone; the value holds the stored wall-clock
// time to the second (on SQLite the database's current time is UTC).
using DateTime = std::chrono::sys_seconds;

// Byte fields (logo, custom font) hold the raw bytes; stored as Base64 text.
using Bytes = std::string;

// An id of 0 marks a record that has not been inserted yet.
using RecordId = std::int64_t;

}  // namespace zelmo::core
