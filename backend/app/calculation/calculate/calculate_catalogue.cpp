#include "app/calculation/calculate/calculate_catalogue.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "app/calculation/pricing/pricing.h"
#include "app/calculation/pricing/product_pricing.h"
#include "app/core/records/calculation_queries.h"
#include "app/core/records/document_options.h"
#include "app/core/records/record_store.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/text/search_key.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/text/value_text.h"

namespace zelmo::calculation {

namespace {

using json = nlohmann::ordered_json;

constexpr const char* ACTIVE_OF_OWNER = "owner_id = :owner_id AND is_active = :active";
constexpr const char* ACTIVE_DESCRIPTIONS =
    "owner_id = :owner_id AND is_active = :active ORDER BY sort_order, id";
constexpr std::size_t MAX_DESCRIPTION_CHARACTERS = 2000;
constexpr std::size_t MAX_NAME_CHARACTERS = 160;

const json& lookup(const json& map, const std::string& key) {
    static const json missing;
    if (!map.is_object()) return missing;
    const auto it = map.find(key);
    return it == map.end() ? missing : *it;
}

std::string stripped(std::string_view text) { return std::string(core::strip_whitespace(text)); }

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

std::string parameter_search_text(const core::CalculationParameter& parameter) {
    if (parameter.search_index && !parameter.search_index->empty()) return *parameter.search_index;
    std::string text;
    for (const auto* part :
         {&parameter.name_index, &parameter.category_index, &parameter.type_index}) {
        if (!part->has_value() || (*part)->empty()) continue;
        if (!text.empty()) text += ' ';
        text += **part;
    }
    return stripped(text);
}

bool used_in_calculation(const core::CalculationParameter& parameter, const json& source) {
    const std::string id = std::to_string(parameter.id);
    if (core::quantity_from_value(lookup(source, "quantity_" + id), 0.0) > 0) return true;
    return !core::value_text(lookup(source, "pdf_parameter_" + id)).empty();
}

std::string rule_element_text(const core::CalculationParameter& parameter, std::string_view element,
                              const json& source) {
    const std::string id = std::to_string(parameter.id);
    if (element == "name") {
        return calculation_parameter_name_from_source(source, parameter.id, parameter.name);
    }
    if (element == "quantity") {
        const double quantity = core::quantity_from_value(lookup(source, "quantity_" + id), 0.0);
        return stripped(format_parameter_quantity(parameter, quantity) + " " +
                        parameter.unit_label);
    }
    if (element == "unit") return parameter.unit_label;
    if (element == "category") return parameter.category;
    if (element == "type") return parameter.parameter_type;
    if (element == "information_value") return parameter.information_value;
    if (element == "subparameter") {
        const std::string chosen =
            stripped(core::value_text(lookup(source, "formula_" + id + "_option")));
        if (chosen.empty() || !parameter.subparameters.is_array()) return "";
        for (const auto& option : parameter.subparameters) {
            if (option.is_object() && core::value_text(lookup(option, "id")) == chosen) {
                return stripped(core::value_text(lookup(option, "name")));
            }
        }
    }
    return "";
}

}  // namespace

ArticleCatalogue product_rows(core::DbSession& session, const core::User& user) {
    ArticleCatalogue catalogue;
    catalogue.articles =
        core::find_records<core::CalculationProduct>(session, ACTIVE_OF_OWNER, {user.id, true});
    // By name key; among equals the newest first (a later id is newer when times tie).
    std::stable_sort(catalogue.articles.begin(), catalogue.articles.end(),
                     [](const core::CalculationProduct& a, const core::CalculationProduct& b) {
                         const std::string ka = a.name_index.value_or("");
                         const std::string kb = b.name_index.value_or("");
                         if (ka != kb) return ka < kb;
                         if (a.created_at != b.created_at) return b.created_at < a.created_at;
                         return a.id > b.id;
                     });
    std::vector<core::RecordId> ids;
    for (const auto& article : catalogue.articles) {
        for (const auto& link : article.parameter_links) ids.push_back(link.parameter_id);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (!ids.empty())
        catalogue.parameters = core::active_parameters_with_ids(session, user.id, ids);
    for (const auto& parameter : catalogue.parameters) catalogue.lookup[parameter.id] = &parameter;
    return catalogue;
}

std::vector<core::CalculationProduct> filter_products(const ArticleCatalogue& catalogue,
                                                      std::string_view query,
                                                      std::string_view category,
                                                      std::string_view type) {
    const std::string query_key = core::normalize_search_key(query);
    const std::string category_key = core::normalize_search_key(category);
    const std::string type_key = core::normalize_search_key(type);
    std::vector<core::CalculationProduct> kept;
    for (const auto& article : catalogue.articles) {
        std::string text = article.search_index.value_or("");
        const std::string label_key =
            core::normalize_search_key(product_price_source_label(article));
        if (!label_key.empty()) text += (text.empty() ? "" : " ") + label_key;
        const bool text_matches = !query_key.empty() && contains(text, query_key);

        bool parameter_fits = false;
        for (const auto& link : article.parameter_links) {
            const auto found = catalogue.lookup.find(link.parameter_id);
            if (found == catalogue.lookup.end() || found->second == nullptr) continue;
            const core::CalculationParameter& parameter = *found->second;
            const bool query_fits = query_key.empty() || text_matches ||
                                    contains(parameter_search_text(parameter), query_key);
            const bool category_fits =
                category_key.empty() || parameter.category_index.value_or("") == category_key;
            const bool type_fits =
                type_key.empty() || parameter.type_index.value_or("") == type_key;
            if (query_fits && category_fits && type_fits) {
                parameter_fits = true;
                break;
            }
        }
        bool passes = true;
        if (!category_key.empty() || !type_key.empty()) {
            passes = parameter_fits;
        } else if (!query_key.empty()) {
            passes = text_matches || parameter_fits;
        }
        if (passes) kept.push_back(article);
    }
    return kept;
}

std::vector<core::DescriptionParameter> description_parameter_rows(core::DbSession& session,
                                                                   const core::User& user) {
    return core::find_records<core::DescriptionParameter>(session, ACTIVE_DESCRIPTIONS,
                                                          {user.id, true});
}

std::vector<core::CalculationParameter> active_description_calculation_parameters(
    core::DbSession& session, const core::User& user) {
    return core::active_parameters(session, user.id);
}

std::vector<std::string> description_rule_text(
    const json& rule, const json& source, std::span<const core::CalculationParameter> parameters) {
    std::vector<std::string> texts;
    if (!rule.is_object()) return texts;
    const std::string scope = core::value_text(lookup(rule, "scope"));
    const std::string element = core::value_text(lookup(rule, "element"));
    const auto wanted_id = core::safe_int(lookup(rule, "parameter_id"));
    const std::string wanted_category = stripped(core::value_text(lookup(rule, "category")));
    for (const auto& parameter : parameters) {
        const bool matches = scope == "parameter" ? wanted_id && *wanted_id == parameter.id
                                                  : parameter.category == wanted_category;
        if (!matches || !used_in_calculation(parameter, source)) continue;
        std::string text = rule_element_text(parameter, element, source);
        if (!text.empty() && std::find(texts.begin(), texts.end(), text) == texts.end()) {
            texts.push_back(std::move(text));
        }
    }
    return texts;
}

json description_values_from_source(
    const json& source, std::span<const core::DescriptionParameter> descriptions,
    const std::function<std::vector<core::CalculationParameter>()>& calculation_parameters) {
    json rows = json::array();
    std::optional<std::vector<core::CalculationParameter>> parameters;
    for (const auto& description : descriptions) {
        const std::string key = "description_parameter_" + std::to_string(description.id);
        const bool posted = source.is_object() && source.contains(key);
        const bool has_rules =
            description.default_elements.is_array() && !description.default_elements.empty();
        std::string value;
        if (!posted && has_rules && calculation_parameters) {
            if (!parameters) parameters = calculation_parameters();
            if (!parameters->empty()) {
                std::vector<std::string> texts;
                for (const auto& rule : description.default_elements) {
                    for (auto& text : description_rule_text(rule, source, *parameters)) {
                        if (std::find(texts.begin(), texts.end(), text) == texts.end()) {
                            texts.push_back(std::move(text));
                        }
                    }
                }
                for (const auto& text : texts) value += (value.empty() ? "" : "\n") + text;
                value = stripped(value);
            } else {
                value = stripped(description.default_value);
            }
        } else {
            value = stripped(posted ? core::value_text(source[key]) : description.default_value);
        }
        value = std::string(core::utf8_truncate(value, MAX_DESCRIPTION_CHARACTERS));
        if (value.empty()) continue;
        rows.push_back({{"id", description.id}, {"name", description.name}, {"value", value}});
    }
    return rows;
}

json document_preset_rows(core::DbSession& session, const core::User& user) {
    auto presets =
        core::find_records<core::DocumentPreset>(session, ACTIVE_OF_OWNER, {user.id, true});
    std::stable_sort(presets.begin(), presets.end(),
                     [](const core::DocumentPreset& a, const core::DocumentPreset& b) {
                         if (a.created_at != b.created_at) return b.created_at < a.created_at;
                         return a.id > b.id;
                     });
    json rows = json::array();
    for (const auto& preset : presets) {
        rows.push_back({{"id", preset.id},
                        {"name", preset.name},
                        {"options", core::merged_document_options(preset.options)}});
    }
    return rows;
}

std::optional<core::Quote> user_quote(core::DbSession& session, const core::User& user,
                                      core::RecordId quote_id) {
    auto quote = core::find_record<core::Quote>(session, quote_id);
    if (!quote || quote->owner_id != user.id) return std::nullopt;
    return quote;
}

}  // namespace zelmo::calculation
