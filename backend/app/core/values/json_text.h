#pragma once

#include <optional>
#include <span>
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

// parse_json for text typed or posted from outside: a number too large for a double
// (1e309, -1e400) reads as Infinity or -Infinity instead of making the whole text
// unreadable, so the reader of that field can refuse it by name.
std::optional<nlohmann::ordered_json> parse_json_overflow_as_infinity(std::string_view text);

// value_text of the member `key` of the object the text holds, as parse_json and a look-up
// give it, but without building the whole value where the text is plain JSON: empty for a
// text that is not JSON, not an object or without the member; of a key given twice the
// last value counts, as the parsed object keeps it.
std::string json_member_text(std::string_view text, std::string_view key);

// An object of the members `keys` of the object the text holds, each as parse_json gives
// it (of a key given twice its last value), without building the other members where the
// text is plain JSON: for a list that reads a few members of a large details text. Empty
// for a text that is not JSON or not an object; a key it does not hold stays out.
nlohmann::ordered_json json_members(std::string_view text, std::span<const std::string_view> keys);

}  // namespace zelmo::core
