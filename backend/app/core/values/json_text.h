#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zelmo::core {

// The one JSON writer of the project, for every text whose bytes matter
// (enciphered JSON, exchange files, snapshots, settings.json):
// floats in their shortest round-trip text keeping ".0" on whole numbers (34.0),
// exponent form below 1e-4 and from 1e16, NaN/Infinity/-Infinity as bare words.
struct JsonStyle {
    int indent = -1;            // -1: compact ("," and ":" without blanks); N: N blanks per level
    bool ensure_ascii = false;  // true: every non-ASCII character as \uXXXX (surrogate pairs)
};
std::string write_json(const nlohmann::ordered_json& value, JsonStyle style = {});

// Parses JSON text, also accepting the bare words NaN, Infinity and -Infinity.
// Returns no value for text that is not JSON (never throws).
std::optional<nlohmann::ordered_json> parse_json(std::string_view text);

}  // namespace zelmo::core
