#include "app/calculation/calculate/calculation_groups.h"
#include "app/calculation/pricing/json_lookup.h"

#define PCRE2_CODE_UNIT_WIDTH 8

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <pcre2.h>
#include <nlohmann/json.hpp>

#include "app/calculation/catalogue/calculation_queries.h"
#include "app/calculation/catalogue/parameter_index.h"
#include "app/calculation/pricing/calculation_input.h"
#include "app/calculation/pricing/decimal_math.h"
#include "app/calculation/pricing/formula_config.h"
#include "app/calculation/pricing/pricing.h"
#include "app/calculation/pricing/product_pricing.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/json_text.h"
#include "app/core/values/text/text_key.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/text/value_text.h"

namespace zelmo::calculation {

namespace {

using json = nlohmann::ordered_json;

constexpr std::size_t MAX_NAME_CHARACTERS = 160;
constexpr std::size_t MAX_GROUP_ID_CHARACTERS = 80;
constexpr std::size_t MAX_DESCRIPTION_VALUE_CHARACTERS = 4000;
constexpr std::size_t MAX_GROUP_DESCRIPTIONS = 100;

// The user's active parameters among the ids (each read once).
std::vector<core::CalculationParameter> active_parameters_named(core::DbSession& session,
                                                                const core::User& user,
                                                                std::vector<core::RecordId> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.empty()) return {};
    return core::active_parameters_with_ids(session, user.id, ids);
}

std::map<core::RecordId, const core::CalculationParameter*> parameters_by_id(
    const std::vector<core::CalculationParameter>& loaded) {
    std::map<core::RecordId, const core::CalculationParameter*> parameters;
    for (const auto& parameter : loaded) parameters[parameter.id] = &parameter;
    return parameters;
}

std::string text_of(const json& value) { return core::value_text(value); }

// A group's posted factor beyond the limit refuses the calculation, as a posted factor
// outside the groups does; rounded, it would price its component as 0.
void refuse_factors_beyond_limit(const json& fields,
                                 std::span<const core::CalculationProduct> articles) {
    for (const auto& article : articles) {
        for (const auto& link : article.parameter_links) {
            const std::string key = "product_component_factor_" + std::to_string(article.id) + "_" +
                                    std::to_string(link.id);
            if (core::quantity_from_value(lookup(fields, key), 0.0) > MAX_CALCULATION_VALUE)
                refuse_over_limit("Der Mengenfaktor", article.name);
        }
    }
}

std::string stripped(const json& value) {
    return std::string(core::strip_whitespace(text_of(value)));
}

std::string cut(std::string_view text, std::size_t characters) {
    return std::string(core::utf8_truncate(core::strip_whitespace(text), characters));
}

bool is_true_word(const json& value) {
    const std::string flag = core::ascii_lower(stripped(value));
    return flag == "1" || flag == "on" || flag == "yes" || flag == "true";
}

std::optional<core::RecordId> nonzero_id(const json& value) {
    const auto id = core::safe_int(value);
    if (!id || *id == 0) return std::nullopt;
    return *id;
}

const json* option_with_id(const core::CalculationParameter& parameter, const std::string& id) {
    if (id.empty() || !parameter.subparameters.is_array()) return nullptr;
    for (const auto& option : parameter.subparameters) {
        if (option.is_object() && text_of(lookup(option, "id")) == id) return &option;
    }
    return nullptr;
}

double option_number(const json* option, std::string_view key, double fallback) {
    return option == nullptr ? fallback : core::safe_number(lookup(*option, key), fallback);
}

std::string option_text(const json* option, std::string_view key) {
    return option == nullptr ? std::string() : stripped(lookup(*option, key));
}

// %g: at most six significant digits (30, 29.7, 2.5).
std::string general(double value) { return format_general(std::isfinite(value) ? value : 0.0); }

// ---- PCRE2 ------------------------------------------------------------------------

struct CodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;
struct MatchDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

Code compile(const char* pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    return Code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                              PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &error, &offset, nullptr));
}

// The captures of the leftmost match (empty optional texts for unset groups).
std::optional<std::vector<std::optional<std::string>>> match_groups(const pcre2_code* code,
                                                                    const std::string& text) {
    if (code == nullptr) return std::nullopt;
    std::unique_ptr<pcre2_match_data, MatchDeleter> data(
        pcre2_match_data_create_from_pattern(code, nullptr));
    const int found = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                                  0, data.get(), nullptr);
    if (found <= 0) return std::nullopt;
    std::uint32_t groups = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    std::vector<std::optional<std::string>> captures;
    for (std::uint32_t group = 1; group <= groups; ++group) {
        if (static_cast<int>(group) >= found || ovector[2 * group] == PCRE2_UNSET) {
            captures.emplace_back();
        } else {
            captures.emplace_back(
                text.substr(ovector[2 * group], ovector[2 * group + 1] - ovector[2 * group]));
        }
    }
    return captures;
}

std::string casefolded(std::string_view text) { return core::fold_case(text); }

std::string decimal_comma_as_point(std::string text) {
    std::replace(text.begin(), text.end(), ',', '.');
    return text;
}

// JSON with ", " and ": " between items, non-ASCII kept; scalars by the project's writer.
void append_spaced_json(std::string& out, const json& value) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            if (!first) out += ", ";
            first = false;
            out += core::write_json(json(key));
            out += ": ";
            append_spaced_json(out, item);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first) out += ", ";
            first = false;
            append_spaced_json(out, item);
        }
        out += ']';
    } else {
        out += core::write_json(value);
    }
}

std::string spaced_json(const json& value) {
    std::string out;
    append_spaced_json(out, value);
    return out;
}

// ---- the information row ----------------------------------------------------------------

json information_row(const core::CalculationParameter& parameter, const json& source) {
    auto [display, inputs] = pdf_info_display_value(parameter, source);
    const json* option = option_with_id(parameter, inputs["option"].get<std::string>());
    const std::string information = display.empty() ? parameter.information_value : display;
    json row = json::object();
    row["parameter_id"] = parameter.id;
    row["name"] = parameter.name;
    row["type"] = parameter.parameter_type;
    row["category"] = parameter.category.empty() ? parameter.parameter_type : parameter.category;
    row["unit_label"] = "PDF";
    row["value_label"] = "Information";
    row["curve_method"] = "information";
    row["curve_method_label"] = "PDF-Information";
    row["calculation_mode"] = "information";
    row["calculation_mode_label"] = "Nur PDF-Text";
    row["color"] = parameter.color;
    row["quantity"] = 1.0;
    row["calculation_unit"] = 1.0;
    row["count_partial_unit"] = false;
    row["calculation_unit_count"] = 1.0;
    row["curve_value"] = 0.0;
    row["unit_price"] = 0.0;
    row["line_total"] = 0.0;
    row["price_label"] = "PDF-Text";
    row["parameter_role"] = "information";
    row["information_value"] = information;
    row["subparameter_id"] = option != nullptr ? text_of(lookup(*option, "id")) : std::string();
    row["subparameter_value"] = information;
    row["subparameter_width"] = inputs["width"];
    row["subparameter_height"] = inputs["height"];
    row["subparameter_depth"] = inputs["depth"];
    row["subparameter_unit"] = inputs["unit"];
    row["subparameter_multiplier"] = inputs["multiplier"];
    row["linked_parameter_id"] = parameter.linked_parameter_id.value_or(0);
    return row;
}

// ---- groups -----------------------------------------------------------------------------

json group_description_rows(const json& entries) {
    json rows = json::array();
    if (!entries.is_array()) return rows;
    std::size_t taken = 0;
    for (const auto& entry : entries) {
        if (taken >= MAX_GROUP_DESCRIPTIONS) break;
        if (!entry.is_object()) continue;
        const std::string name = cut(text_of(lookup(entry, "name")), MAX_NAME_CHARACTERS);
        const std::string value =
            cut(text_of(lookup(entry, "value")), MAX_DESCRIPTION_VALUE_CHARACTERS);
        if (name.empty() || value.empty()) continue;
        ++taken;
        json row = json::object();
        const auto id = core::safe_int(lookup(entry, "id"));
        row["id"] = id ? json(*id) : json();
        row["name"] = name;
        row["value"] = value;
        rows.push_back(std::move(row));
    }
    return rows;
}

json instance_formula_keys(const json& instance, core::RecordId parameter_id) {
    json keys = json::object();
    const json& formula = lookup(instance, "formula");
    if (!formula.is_object()) return keys;
    for (const auto key : FORMULA_INPUT_KEYS) {
        const json& value = lookup(formula, key);
        if (value.is_null() || text_of(value).empty()) continue;
        keys["formula_" + std::to_string(parameter_id) + "_" + std::string(key)] = value;
    }
    return keys;
}

std::string instance_id_text(const json& instance, std::size_t group_index,
                             std::size_t instance_index) {
    std::string id = text_of(lookup(instance, "instance_id"));
    if (id.empty()) id = std::to_string(group_index) + "-" + std::to_string(instance_index);
    return std::string(core::utf8_truncate(id, MAX_GROUP_ID_CHARACTERS));
}

}  // namespace

std::string pdf_info_key(core::RecordId parameter_id, std::string_view input_key) {
    return "pdf_info_" + std::to_string(parameter_id) + "_" + std::string(input_key);
}

json pdf_info_value(const json& source, core::RecordId parameter_id, std::string_view input_key,
                    const json& default_value) {
    if (source.is_object()) {
        const auto prefixed = source.find(pdf_info_key(parameter_id, input_key));
        if (prefixed != source.end()) return *prefixed;
        const auto bare = source.find(std::string(input_key));
        if (bare != source.end()) return *bare;
    }
    return default_value;
}

json pdf_info_inputs(const core::CalculationParameter& parameter, const json& source) {
    const json empty = "";
    const std::string option_id = stripped(pdf_info_value(source, parameter.id, "option", empty));
    const json* option = option_with_id(parameter, option_id);
    auto number = [&](std::string_view key, double fallback) {
        const double value =
            core::safe_number(pdf_info_value(source, parameter.id, key, json()), fallback);
        return std::isfinite(value) ? value : 0.0;
    };
    std::string unit =
        core::ascii_lower(stripped(pdf_info_value(source, parameter.id, "unit", json())));
    if (unit.empty()) unit = core::ascii_lower(option_text(option, "unit"));
    const bool known = std::any_of(DIMENSION_UNITS.begin(), DIMENSION_UNITS.end(),
                                   [&](const auto& entry) { return entry.first == unit; });
    if (!known) unit = "cm";

    json inputs = json::object();
    inputs["option"] = option_id;
    inputs["text"] = stripped(pdf_info_value(source, parameter.id, "text", empty));
    inputs["width"] = number("width", option_number(option, "width", 0.0));
    inputs["height"] = number("height", option_number(option, "height", 0.0));
    inputs["depth"] = number("depth", option_number(option, "depth", 0.0));
    inputs["multiplier"] = number("multiplier", option_number(option, "multiplier", 1.0));
    inputs["unit"] = unit;
    inputs["save"] = is_true_word(pdf_info_value(source, parameter.id, "save", empty));
    return inputs;
}

std::map<core::RecordId, json> pdf_info_inputs_from_source(
    std::span<const core::CalculationParameter> parameters, const json& source) {
    std::map<core::RecordId, json> result;
    for (const auto& parameter : parameters) {
        if (parameter.is_information()) result[parameter.id] = pdf_info_inputs(parameter, source);
    }
    return result;
}

std::pair<std::string, json> pdf_info_display_value(const core::CalculationParameter& parameter,
                                                    const json& source) {
    json inputs = pdf_info_inputs(parameter, source);
    const json* option = option_with_id(parameter, inputs["option"].get<std::string>());
    std::string name = inputs["text"].get<std::string>();
    if (name.empty()) name = option_text(option, "name");
    if (name.empty()) name = std::string(core::strip_whitespace(parameter.information_value));
    if (name.empty()) name = std::string(core::strip_whitespace(parameter.name));

    std::vector<std::string> parts{name};
    const double width = inputs["width"].get<double>();
    const double height = inputs["height"].get<double>();
    const double depth = inputs["depth"].get<double>();
    const double factor = inputs["multiplier"].get<double>();
    if (width > 0 && height > 0) {
        std::string size = general(width) + " \u00D7 " + general(height);
        if (depth > 0) size += " \u00D7 " + general(depth);
        parts.push_back(size + " " + inputs["unit"].get<std::string>());
    }
    if (factor != 0 && factor != 1) parts.push_back("Faktor " + general(factor));
    std::string display;
    for (const auto& part : parts) {
        if (part.empty()) continue;
        if (!display.empty()) display += ", ";
        display += part;
    }
    return {std::string(core::strip_whitespace(display)), std::move(inputs)};
}

json pdf_information_quote_items(std::span<const core::CalculationParameter> parameters,
                                 const json& inputs) {
    json rows = json::array();
    const json& source = inputs.is_object() ? inputs : json::object();
    for (const auto& parameter : parameters) {
        if (parameter.is_information()) rows.push_back(information_row(parameter, source));
    }
    return rows;
}

json pdf_info_source_from_component(const json& row) {
    auto dimension = [&](std::string_view key) {
        const json& value = lookup(row, key);
        if (value.is_null() || core::safe_number(value, 0.0) == 0.0) return std::string();
        return text_of(value);
    };
    std::string text = text_of(lookup(row, "information_value"));
    if (text.empty()) text = text_of(lookup(row, "subparameter_value"));
    const json& unit = lookup(row, "subparameter_unit");
    const json& multiplier = lookup(row, "subparameter_multiplier");
    json inputs = json::object();
    inputs["option"] = text_of(lookup(row, "subparameter_id"));
    inputs["text"] = text;
    inputs["width"] = dimension("subparameter_width");
    inputs["height"] = dimension("subparameter_height");
    inputs["depth"] = dimension("subparameter_depth");
    inputs["unit"] = unit.is_null() ? std::string("cm") : text_of(unit);
    inputs["multiplier"] = multiplier.is_null() || core::safe_number(multiplier, 0.0) == 0.0
                               ? std::string("1")
                               : text_of(multiplier);
    return inputs;
}

std::string formula_selection_summary(const core::CalculationParameter& parameter,
                                      const json& formula_keys) {
    const std::string prefix = "formula_" + std::to_string(parameter.id) + "_";
    json inputs = json::object();
    for (const auto key : FORMULA_INPUT_KEYS) {
        const auto found = formula_keys.is_object() ? formula_keys.find(prefix + std::string(key))
                                                    : formula_keys.end();
        if (found != formula_keys.end()) inputs[std::string(key)] = *found;
    }
    return formula_inputs_summary(parameter, inputs);
}

std::string formula_inputs_summary(const core::CalculationParameter& parameter,
                                   const json& inputs) {
    auto raw = [&](std::string_view key) -> const json& { return lookup(inputs, key); };
    auto number = [&](std::string_view key, double fallback) {
        return core::quantity_from_value(raw(key), fallback);
    };
    auto input_text = [&](std::string_view key) { return stripped(raw(key)); };
    const bool any_input =
        std::any_of(FORMULA_INPUT_KEYS.begin(), FORMULA_INPUT_KEYS.end(),
                    [&](std::string_view key) { return !text_of(raw(key)).empty(); });
    if (!any_input) return "";
    const json* option = option_with_id(parameter, text_of(raw("option")));
    const std::string option_name = option_text(option, "name");
    const std::string& type = parameter.formula_type;
    const std::string times = " \u00D7 ";

    auto unit_of = [&](std::string_view key) {
        std::string unit = input_text(key);
        if (unit.empty()) unit = option_text(option, "unit");
        return unit.empty() ? std::string("cm") : unit;
    };
    if (type == "time") {
        return general(number("hours", 0.0)) + " Stunden " +
               general(std::min(59.0, number("minutes", 0.0))) + " Minuten";
    }
    if (type == "area" || type == "volume") {
        return (option_name.empty() ? std::string("Eigene Abmessungen") : option_name) + ": " +
               general(number("length", option_number(option, "width", 0.0))) + times +
               general(number("width", option_number(option, "height", 0.0))) + " " +
               unit_of("unit");
    }
    if (type == "multiplier") {
        return (option_name.empty() ? std::string("Eigener Faktor") : option_name) + ": Faktor " +
               general(number("multiplier", option_number(option, "multiplier", 1.0)));
    }
    if (type == "sheet_yield") {
        std::string summary =
            (option_name.empty() ? std::string("Eigenes Format") : option_name) + ": " +
            general(number("format_width", option_number(option, "width", 0.0))) + times +
            general(number("format_height", option_number(option, "height", 0.0))) + " " +
            unit_of("format_unit");
        const auto manual = core::safe_int(raw("manual_layout"));
        const auto posted = core::safe_int(raw("layout"));
        const std::int64_t layout = manual && *manual > 0 ? *manual : posted.value_or(0);
        if (layout > 0) {
            summary += ", " + std::to_string(layout) + " Nutzen, Zielmenge " +
                       general(number("requested", 0.0));
        }
        return summary;
    }
    return "";
}

json formula_source_from_item(const core::CalculationParameter& parameter, const json& row) {
    json keys = json::object();
    const std::string summary = text_of(lookup(row, "formula_summary"));
    if (summary.empty()) return keys;
    const std::string prefix = "formula_" + std::to_string(parameter.id) + "_";
    if (parameter.formula_type == "time") {
        static const Code time_pattern =
            compile("([0-9.,]+)\\s+Stunden?\\s+([0-9.,]+)\\s+Minuten?");
        const auto groups = match_groups(time_pattern.get(), summary);
        if (!groups) return keys;
        keys[prefix + "hours"] = decimal_comma_as_point(*(*groups)[0]);
        keys[prefix + "minutes"] = decimal_comma_as_point(*(*groups)[1]);
        return keys;
    }
    if (parameter.formula_type == "sheet_yield") {
        static const Code sheet_pattern = compile(
            "^(.+?):\\s*([0-9.,]+)\\s*(?:\\x{00D7}|x)\\s*([0-9.,]+)\\s*(mm|cm|m)"
            "(?:,\\s*([0-9.,]+)\\s+Nutzen)?(?:,\\s*Zielmenge\\s+([0-9.,]+))?");
        const auto groups = match_groups(sheet_pattern.get(), summary);
        if (!groups) return keys;
        const std::string option_name = casefolded(core::strip_whitespace(*(*groups)[0]));
        if (parameter.subparameters.is_array()) {
            for (const auto& option : parameter.subparameters) {
                if (!option.is_object()) continue;
                if (casefolded(stripped(lookup(option, "name"))) == option_name) {
                    keys[prefix + "option"] = text_of(lookup(option, "id"));
                    break;
                }
            }
        }
        keys[prefix + "format_width"] = decimal_comma_as_point(*(*groups)[1]);
        keys[prefix + "format_height"] = decimal_comma_as_point(*(*groups)[2]);
        keys[prefix + "format_unit"] = *(*groups)[3];
        if ((*groups)[4]) keys[prefix + "layout"] = decimal_comma_as_point(*(*groups)[4]);
        if ((*groups)[5]) keys[prefix + "requested"] = decimal_comma_as_point(*(*groups)[5]);
    }
    return keys;
}

std::string enrich_calculation_duplicates_pdf_info(const std::string& text,
                                                   const std::map<std::string, json>& inputs) {
    if (text.empty() || inputs.empty()) return text;
    json groups = core::parse_json(text).value_or(json());
    if (!groups.is_array()) return text;
    bool changed = false;
    for (auto& group : groups) {
        if (!group.is_object()) continue;
        auto items = group.find("items");
        if (items == group.end() || !items->is_array()) continue;
        for (auto& instance : *items) {
            if (!instance.is_object()) continue;
            std::vector<std::string> match_keys;
            const std::string instance_id = stripped(lookup(instance, "instance_id"));
            if (!instance_id.empty()) match_keys.push_back(instance_id);
            const json& id_value = instance.contains("parameter_id")
                                       ? lookup(instance, "parameter_id")
                                       : lookup(instance, "id");
            if (const auto id = nonzero_id(id_value)) {
                match_keys.push_back("parameter-" + std::to_string(*id));
                match_keys.push_back(std::to_string(*id));
            }
            const json* remembered = nullptr;
            for (const auto& key : match_keys) {
                const auto found = inputs.find(key);
                if (found != inputs.end()) {
                    remembered = &found->second;
                    break;
                }
            }
            if (remembered == nullptr) continue;
            json merged = *remembered;
            const json& own = lookup(instance, "pdf_info");
            if (own.is_object()) {
                for (const auto& [key, value] : own.items()) {
                    if (!stripped(value).empty()) merged[key] = text_of(value);
                }
            }
            if (lookup(instance, "pdf_info") != merged ||
                lookup(instance, "is_pdf") != json(true)) {
                instance["pdf_info"] = std::move(merged);
                instance["is_pdf"] = true;
                changed = true;
            }
        }
    }
    if (!changed) return text;
    return spaced_json(groups);
}

json calculation_duplicate_items_from_json(core::DbSession& session, const core::User& user,
                                           std::string_view text, std::string_view /*currency*/,
                                           std::span<const core::CalculationProduct> articles,
                                           const ParameterLookup& article_parameters) {
    json rows = json::array();
    if (core::utf8_length(text) > MAX_GROUPS_JSON_CHARACTERS) return rows;
    const json groups = text.empty() ? json::array() : core::parse_json(text).value_or(json());
    if (!groups.is_array()) return rows;

    // Every instance's parameter in one query.
    std::vector<core::RecordId> ids;
    std::size_t group_count = 0;
    for (const auto& group : groups) {
        if (group_count++ >= MAX_GROUPS) break;
        if (!group.is_object()) continue;
        const json& items = lookup(group, "items");
        if (!items.is_array()) continue;
        std::size_t count = 0;
        for (const auto& instance : items) {
            if (count++ >= MAX_GROUP_INSTANCES) break;
            if (!instance.is_object()) continue;
            const json& id_value = instance.contains("parameter_id")
                                       ? lookup(instance, "parameter_id")
                                       : lookup(instance, "id");
            if (const auto id = nonzero_id(id_value)) ids.push_back(*id);
        }
    }
    const std::vector<core::CalculationParameter> loaded =
        active_parameters_named(session, user, std::move(ids));
    const auto parameters = parameters_by_id(loaded);

    std::size_t group_index = 0;
    for (const auto& group : groups) {
        if (group_index >= MAX_GROUPS) break;
        ++group_index;
        if (!group.is_object()) continue;
        json group_rows = json::array();

        const json& product_fields = lookup(group, "product_fields");
        const json& fields = product_fields.is_object() ? product_fields : json::object();
        const auto quantities = product_quantities_from_source(fields, articles);
        refuse_factors_beyond_limit(fields, articles);
        const auto factors =
            product_component_factors_from_source(fields, articles, article_parameters);
        const auto manual = product_component_manual_factors_from_source(fields, articles);
        for (auto& row :
             product_quote_items(articles, quantities, article_parameters, factors, manual)) {
            group_rows.push_back(std::move(row));
        }

        const json& items = lookup(group, "items");
        std::size_t instance_index = 0;
        if (items.is_array()) {
            for (const auto& instance : items) {
                if (instance_index >= MAX_GROUP_INSTANCES) break;
                ++instance_index;
                if (!instance.is_object()) continue;
                const json& id_value = instance.contains("parameter_id")
                                           ? lookup(instance, "parameter_id")
                                           : lookup(instance, "id");
                const auto id = nonzero_id(id_value);
                if (!id) continue;
                const auto found = parameters.find(*id);
                if (found == parameters.end()) continue;
                const core::CalculationParameter& parameter = *found->second;
                std::string name = cut(text_of(lookup(instance, "name")), MAX_NAME_CHARACTERS);
                if (name.empty()) name = cut(parameter.name, MAX_NAME_CHARACTERS);
                if (name.empty()) name = parameter.name;
                const std::string instance_id =
                    instance_id_text(instance, group_index, instance_index);
                const bool duplicate = core::safe_bool(lookup(instance, "is_duplicate"), false);

                json row;
                if (parameter.is_information()) {
                    const json& info = lookup(instance, "pdf_info");
                    row = information_row(parameter, info.is_object() ? info : instance);
                    row["name"] = name;
                } else {
                    const json keys = instance_formula_keys(instance, parameter.id);
                    const double typed =
                        core::quantity_from_value(lookup(instance, "quantity"), 0.0);
                    const double wanted = formula_quantity_from_source(parameter, keys, typed);
                    if (wanted > MAX_CALCULATION_VALUE) refuse_over_limit("Die Menge", name);
                    const double quantity = round_parameter_quantity(parameter, wanted);
                    if (!(quantity > 0)) continue;
                    row = parameter_quote_item(parameter, quantity);
                    row["name"] = name;
                    const std::string summary = formula_selection_summary(parameter, keys);
                    if (!summary.empty()) {
                        row["formula_summary"] = summary;
                        row["type"] = parameter.parameter_type + " \u00B7 " + summary;
                    }
                }
                row["calculation_instance_id"] = instance_id;
                row["is_duplicate"] = duplicate;
                group_rows.push_back(std::move(row));
            }
        }
        if (group_rows.empty()) continue;

        std::string group_name = cut(text_of(lookup(group, "name")), MAX_NAME_CHARACTERS);
        if (group_name.empty())
            group_name = cut(text_of(group_rows[0]["name"]), MAX_NAME_CHARACTERS);
        if (group_name.empty()) group_name = "Produkt";
        const double base_quantity = core::quantity_from_value(lookup(group, "base_quantity"), 1.0);
        json row = calculation_one_off_quote_item(group_name, base_quantity, group_rows);
        row["type"] = "Produkt";
        std::string group_id = text_of(lookup(group, "id"));
        if (group_id.empty()) group_id = std::to_string(group_index);
        row["is_calculation_group"] = true;
        row["calculation_group_id"] =
            std::string(core::utf8_truncate(group_id, MAX_GROUP_ID_CHARACTERS));
        row["calculation_group_index"] = group_index;
        row["calculation_group_name"] = group_name;
        row["description_parameters"] =
            group_description_rows(lookup(group, "description_parameters"));
        rows.push_back(std::move(row));
    }
    return rows;
}

json quote_recalculation_source(core::DbSession& session, const core::User& user,
                                const core::Quote& quote) {
    const json& details = quote.details.is_object() ? quote.details : json::object();
    json stored = json::object();
    const json& stored_source = lookup(details, "calculation_source");
    if (stored_source.is_object()) {
        for (const auto& [key, value] : stored_source.items()) {
            if (is_calculation_source_key(key)) stored[key] = text_of(value);
        }
    }
    json source = json::object();
    source["currency"] = quote.currency;

    const json& descriptions = lookup(details, "description_parameters");
    if (descriptions.is_array()) {
        for (const auto& entry : descriptions) {
            if (!entry.is_object()) continue;
            if (const auto id = nonzero_id(lookup(entry, "id"))) {
                source["description_parameter_" + std::to_string(*id)] =
                    text_of(lookup(entry, "value"));
            }
        }
    }

    auto components_of = [](const json& row) -> std::vector<const json*> {
        std::vector<const json*> components;
        const json& list = lookup(row, "components");
        if (list.is_array()) {
            for (const auto& component : list) components.push_back(&component);
        } else {
            components.push_back(&row);
        }
        return components;
    };
    const json& items = quote.items.is_array() ? quote.items : json::array();
    std::vector<core::RecordId> ids;
    for (const auto& row : items) {
        if (!row.is_object()) continue;
        for (const json* component : components_of(row)) {
            if (const auto id = nonzero_id(lookup(*component, "parameter_id"))) ids.push_back(*id);
        }
    }
    const std::vector<core::CalculationParameter> loaded =
        active_parameters_named(session, user, std::move(ids));
    const auto parameters = parameters_by_id(loaded);

    std::map<std::string, json> remembered;
    auto remember = [&](const std::string& key, const json& inputs) {
        if (!key.empty()) remembered.emplace(key, inputs);
    };
    for (const auto& row : items) {
        if (!row.is_object()) continue;
        const auto product_id = core::safe_int(lookup(row, "product_id"));
        const bool article = product_id && *product_id > 0;
        const double row_quantity = core::safe_number(lookup(row, "quantity"), 1.0);
        if (article) {
            source["product_quantity_" + std::to_string(*product_id)] =
                core::number_text(core::safe_number(lookup(row, "quantity"), 0.0));
        } else if (text_of(lookup(source, "calculation_product_name")).empty()) {
            std::string name = text_of(lookup(row, "name"));
            if (name.empty()) name = quote.title;
            source["calculation_product_name"] = name;
            source["calculation_product_base_quantity"] = core::number_text(row_quantity);
        }
        for (const json* component : components_of(row)) {
            if (!component->is_object()) continue;
            const auto id = nonzero_id(lookup(*component, "parameter_id"));
            if (!id) continue;
            const auto found = parameters.find(*id);
            const core::CalculationParameter* parameter =
                found != parameters.end() ? found->second : nullptr;
            const std::string id_text = std::to_string(*id);
            if (parameter != nullptr && parameter->is_information()) {
                source["pdf_parameter_" + id_text] = "1";
                const json inputs = pdf_info_source_from_component(*component);
                for (const auto& [key, value] : inputs.items())
                    source[pdf_info_key(*id, key)] = value;
                remember(stripped(lookup(*component, "calculation_instance_id")), inputs);
                remember("parameter-" + id_text, inputs);
                remember(id_text, inputs);
            } else if (article && component->contains("product_parameter_link_id")) {
                const std::string suffix = std::to_string(*product_id) + "_" +
                                           text_of(lookup(*component, "product_parameter_link_id"));
                source["product_component_factor_" + suffix] = core::number_text(
                    core::safe_number(lookup(*component, "quantity_factor"), 0.0));
                if (lookup(*component, "manual_component_factor") == json(true)) {
                    source["product_component_manual_" + suffix] = "1";
                }
            } else {
                source["quantity_" + id_text] =
                    core::number_text(core::safe_number(lookup(*component, "quantity"), 0.0));
                if (parameter != nullptr) {
                    std::string name = text_of(lookup(*component, "name"));
                    if (name.empty()) name = parameter->name;
                    source["calculation_parameter_name_" + id_text] =
                        cut(name, MAX_NAME_CHARACTERS);
                    // Named: items() of a temporary would outlive the value it walks.
                    const json formula_keys = formula_source_from_item(*parameter, *component);
                    for (const auto& [key, value] : formula_keys.items()) source[key] = value;
                }
            }
        }
    }
    for (const char* key :
         {"global_adjustment_kind", "global_adjustment_mode", "global_adjustment_value"}) {
        const std::string value = text_of(lookup(details, key));
        if (!value.empty()) source[key] = value;
    }
    if (stored.contains("calculation_duplicates_json")) {
        const std::string groups = text_of(stored["calculation_duplicates_json"]);
        if (!groups.empty()) {
            stored["calculation_duplicates_json"] =
                enrich_calculation_duplicates_pdf_info(groups, remembered);
        }
    }
    for (const auto& [key, value] : stored.items()) {
        const bool blank_info = key.rfind("pdf_info_", 0) == 0 && stripped(value).empty();
        if (blank_info && !stripped(lookup(source, key)).empty()) continue;
        source[key] = value;
    }
    return source;
}

}  // namespace zelmo::calculation
