/*
 * Reads a row's human-readable formula summary back into the form inputs it was written from.
 * formula_source_from_item chooses a parser by formula type. The parser runs its precompiled
 * pattern through match_groups and writes the captured numbers under a prefix holding the
 * parameter's id. A summary that does not match gives an empty object, so the caller simply adds
 * no formula keys.
 */
#include "app/calculation/calculate/summary_matching.h"

// Must stand before pcre2.h is included: it makes the generic names mean the 8-bit functions,
// which fit the bytes of a std::string.
#define PCRE2_CODE_UNIT_WIDTH 8

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pcre2.h>
#include <nlohmann/json.hpp>

#include "app/calculation/calculate/calculation_values.h"
#include "app/calculation/pricing/map_lookup.h"
#include "app/core/values/text/text_key.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/text/value_text.h"

namespace zelmo::calculation {

namespace {

using json = nlohmann::ordered_json;

struct CodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;
struct MatchDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// A pattern that does not compile gives an empty pointer, which match_groups answers as "no
// match".
Code compile(const char* pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    return Code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                              PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &error, &offset, nullptr));
}

using Captures = std::vector<std::optional<std::string>>;

// The captures of the leftmost match (empty optional texts for unset groups).
std::optional<Captures> match_groups(const pcre2_code* code, const std::string& text) {
    if (code == nullptr) return std::nullopt;
    std::unique_ptr<pcre2_match_data, MatchDeleter> data(
        pcre2_match_data_create_from_pattern(code, nullptr));
    const int found = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                                  0, data.get(), nullptr);
    // Negative results cover both "no match" and errors such as text that is not valid UTF-8. Zero
    // would mean too few slots, but the match data is sized from the pattern.
    if (found <= 0) return std::nullopt;
    std::uint32_t groups = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    Captures captures;
    for (std::uint32_t group = 1; group <= groups; ++group) {
        // `found` is one more than the highest group set, so unset groups show in two ways. A
        // sheet summary without both optional parts returns 5, leaving groups 5 and 6 beyond it.
        // With only the Zielmenge part it returns 7, and group 5 is marked PCRE2_UNSET.
        if (static_cast<int>(group) >= found || ovector[2 * group] == PCRE2_UNSET) {
            captures.emplace_back();
        } else {
            captures.emplace_back(
                text.substr(ovector[2 * group], ovector[2 * group + 1] - ovector[2 * group]));
        }
    }
    return captures;
}

std::string decimal_comma_as_point(std::string text) {
    std::replace(text.begin(), text.end(), ',', '.');
    return text;
}

// "1 Stunden 45 Minuten"
json time_keys(const std::string& summary, const std::string& prefix) {
    // A number starts where no digit stands before it: tried once per number, not once
    // per digit, so a long run of digits is read in one pass.
    static const Code time_pattern =
        compile("(?<![0-9.,])([0-9.,]+)\\s+Stunden?\\s+([0-9.,]+)\\s+Minuten?");
    // For parameter 7, "1 Stunden 45 Minuten" gives formula_7_hours "1" and formula_7_minutes
    // "45". Both groups are mandatory in the pattern, so after a match they can be dereferenced
    // without a test.
    json keys = json::object();
    const auto groups = match_groups(time_pattern.get(), summary);
    if (!groups) return keys;
    keys[prefix + "hours"] = decimal_comma_as_point(*(*groups)[0]);
    keys[prefix + "minutes"] = decimal_comma_as_point(*(*groups)[1]);
    return keys;
}

// The id of the first option whose name, case folded, is the one given.
std::optional<std::string> option_id_named(const core::CalculationParameter& parameter,
                                           const std::string& name) {
    // Both sides are stripped and case folded before the comparison. If two options share a name,
    // the first in the list wins.
    const std::string wanted = core::fold_case(core::strip_whitespace(name));
    if (!parameter.subparameters.is_array()) return std::nullopt;
    for (const auto& option : parameter.subparameters) {
        if (!option.is_object()) continue;
        if (core::fold_case(stripped_text(lookup(option, "name"))) == wanted)
            return core::value_text(lookup(option, "id"));
    }
    return std::nullopt;
}

// "A4: 21 × 29.7 cm, 2 Nutzen, Zielmenge 1000" (an x for the ×, the last two parts optional)
json sheet_yield_keys(const core::CalculationParameter& parameter, const std::string& summary,
                      const std::string& prefix) {
    // The lazy name group grows until a colon is followed by a size, so a name may itself hold a
    // colon. The unit tries mm before m: the other way round "mm" would match as "m", and the
    // optional parts after it would be lost.
    static const Code sheet_pattern = compile(
        "^(.+?):\\s*([0-9.,]+)\\s*(?:\\x{00D7}|x)\\s*([0-9.,]+)\\s*(mm|cm|m)"
        "(?:,\\s*([0-9.,]+)\\s+Nutzen)?(?:,\\s*Zielmenge\\s+([0-9.,]+))?");
    json keys = json::object();
    const auto groups = match_groups(sheet_pattern.get(), summary);
    if (!groups) return keys;
    // An option that has since been renamed or removed leaves out just this key. The size and the
    // other inputs are still given.
    if (auto option_id = option_id_named(parameter, *(*groups)[0]))
        keys[prefix + "option"] = std::move(*option_id);
    keys[prefix + "format_width"] = decimal_comma_as_point(*(*groups)[1]);
    keys[prefix + "format_height"] = decimal_comma_as_point(*(*groups)[2]);
    // Kept as the summary spells it. The pattern ignores case, so "CM" stays "CM".
    keys[prefix + "format_unit"] = *(*groups)[3];
    if ((*groups)[4]) keys[prefix + "layout"] = decimal_comma_as_point(*(*groups)[4]);
    if ((*groups)[5]) keys[prefix + "requested"] = decimal_comma_as_point(*(*groups)[5]);
    return keys;
}

}  // namespace

json formula_source_from_item(const core::CalculationParameter& parameter, const json& row) {
    const std::string summary = core::value_text(lookup(row, "formula_summary"));
    // No summary means nothing to read back, the same answer as for a formula type without a
    // parser.
    if (summary.empty()) return json::object();
    const std::string prefix = "formula_" + std::to_string(parameter.id) + "_";
    if (parameter.formula_type == "time") return time_keys(summary, prefix);
    if (parameter.formula_type == "sheet_yield")
        return sheet_yield_keys(parameter, summary, prefix);
    return json::object();
}

}  // namespace zelmo::calculation
