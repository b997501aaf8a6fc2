/*
 * Turns a stored quote back into the flat form keys of the calculate page.
 * quote_recalculation_source writes the currency and the description keys, loads the parameters
 * the rows name, then walks the rows and sends their priced parts to one of three writers:
 * information, article link or plain parameter. Information parts also fill a Remembered map under
 * several keys. The stored calculation keys come last because they overrule the rebuilt ones, and
 * because their groups are completed from the map, which must be filled by then.
 */
#include "app/calculation/calculate/quote_recalculation.h"

#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/calculation/calculate/calculate_catalogue.h"
#include "app/calculation/calculate/calculate_page_view.h"
#include "app/calculation/calculate/calculation_values.h"
#include "app/calculation/calculate/information_rows.h"
#include "app/calculation/calculate/summary_matching.h"
#include "app/calculation/pricing/formula_quantities.h"
#include "app/calculation/pricing/map_lookup.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/json_text.h"
#include "app/core/values/text/value_text.h"

namespace zelmo::calculation {

namespace {

using json = nlohmann::ordered_json;
// Information inputs by the keys a group's instance is matched with.
using Remembered = std::map<std::string, json>;

// JSON with ", " and ": " between items, non-ASCII kept; scalars by the project's writer.
void append_spaced_json(std::string& out, const json& value) {
    // Recurses through objects and arrays, placing a separator before every item but the first, so
    // {"a":[1,2]} becomes {"a": [1, 2]} and empty containers become {} and [].
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            if (!first) out += ", ";
            first = false;
            // The key is wrapped as a JSON string so that write_json quotes and escapes it like a
            // text value.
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

// The inputs remembered for the instance: by its instance id, "parameter-<id>", then its id.
const json* remembered_inputs(const json& instance, const Remembered& inputs) {
    // Candidates run from the most specific to the least: for parameter 7 the instance's own id,
    // then "parameter-7", then "7". Two instances of one parameter can therefore have different
    // inputs as long as their instance ids were remembered.
    std::vector<std::string> match_keys;
    const std::string instance_id = stripped_text(lookup(instance, "instance_id"));
    if (!instance_id.empty()) match_keys.push_back(instance_id);
    if (const auto id = instance_parameter_id(instance)) {
        match_keys.push_back("parameter-" + std::to_string(*id));
        match_keys.push_back(std::to_string(*id));
    }
    for (const auto& key : match_keys) {
        const auto found = inputs.find(key);
        // The pointer leads into the caller's map and holds as long as that entry does.
        if (found != inputs.end()) return &found->second;
    }
    return nullptr;
}

// Sets the remembered inputs under the instance's own non-blank ones as its pdf_info;
// true when the instance changed.
bool complete_instance(json& instance, const json& remembered) {
    // Works on a copy, so the instance stays untouched until a difference is certain. Remembered
    // {"a":"1","b":"2"} under own {"a":" ","b":"3"} gives {"a":"1","b":"3"}.
    json merged = remembered;
    const json& own = lookup(instance, "pdf_info");
    if (own.is_object()) {
        for (const auto& [key, value] : own.items()) {
            if (!stripped_text(value).empty()) merged[key] = core::value_text(value);
        }
    }
    // Reporting "no change" here lets the caller hand back the original text. ordered_json
    // compares objects in key order, so the same inputs in another order count as a change.
    if (lookup(instance, "pdf_info") == merged && lookup(instance, "is_pdf") == json(true))
        return false;
    instance["pdf_info"] = std::move(merged);
    instance["is_pdf"] = true;
    return true;
}

// The keys of the calculation source stored with the quote, as texts.
json stored_calculation_keys(const json& details) {
    json stored = json::object();
    const json& stored_source = lookup(details, "calculation_source");
    if (!stored_source.is_object()) return stored;
    for (const auto& [key, value] : stored_source.items()) {
        // The filter keeps other entries of the stored source out of the form keys. Values become
        // texts, as the form would send them.
        if (is_calculation_source_key(key)) stored[key] = core::value_text(value);
    }
    return stored;
}

void add_description_keys(json& source, const json& details) {
    const json& descriptions = lookup(details, "description_parameters");
    if (!descriptions.is_array()) return;
    // An entry without a usable id is skipped. When an id occurs twice the later value stands, and
    // a blank value still writes its key.
    for (const auto& entry : descriptions) {
        if (!entry.is_object()) continue;
        if (const auto id = nonzero_id(lookup(entry, "id"))) {
            source["description_parameter_" + std::to_string(*id)] =
                core::value_text(lookup(entry, "value"));
        }
    }
}

void add_global_adjustment_keys(json& source, const json& details) {
    for (const char* key :
         {"global_adjustment_kind", "global_adjustment_mode", "global_adjustment_value"}) {
        // Blank settings write no key, so the result has no empty adjustment entries from here.
        const std::string value = core::value_text(lookup(details, key));
        if (!value.empty()) source[key] = value;
    }
}

// The user's active parameters that the rows and their components name.
std::vector<core::CalculationParameter> parameters_of_rows(core::DbSession& session,
                                                           const core::User& user,
                                                           const json& items) {
    // Reads the same priced_parts as the later walk, so one load covers the parameters of the
    // whole quote. Ids may repeat here. An id that is not among the user's active parameters is
    // missing from the result, and its component is then handled without a record.
    std::vector<core::RecordId> ids;
    for (const auto& row : items) {
        if (!row.is_object()) continue;
        for (const json* component : priced_parts(row)) {
            if (const auto id = nonzero_id(lookup(*component, "parameter_id"))) ids.push_back(*id);
        }
    }
    return active_parameters_named(session, user, std::move(ids));
}

std::optional<core::RecordId> article_id_of(const json& row) {
    // Zero, negative and unreadable ids mean "no article", which makes the row a candidate for the
    // calculation's name.
    const auto product_id = core::safe_int(lookup(row, "product_id"));
    if (product_id && *product_id > 0) return *product_id;
    return std::nullopt;
}

// An article row's quantity; the first row of no article gives the calculation's name
// and base quantity.
void add_row_keys(json& source, const json& row, const core::Quote& quote) {
    if (const auto article_id = article_id_of(row)) {
        // If two rows hold the same article, the quantity of the later one stands. An unreadable
        // quantity counts as 0, while the base quantity below falls back to 1.
        source["product_quantity_" + std::to_string(*article_id)] =
            core::number_text(core::safe_number(lookup(row, "quantity"), 0.0));
    } else if (core::value_text(lookup(source, "calculation_product_name")).empty()) {
        // The test above looks at the name already written, not at a row counter: if both the
        // row's name and the quote's title are blank, the next row without an article gets its
        // turn.
        std::string name = core::value_text(lookup(row, "name"));
        if (name.empty()) name = quote.title;
        source["calculation_product_name"] = name;
        source["calculation_product_base_quantity"] =
            core::number_text(core::safe_number(lookup(row, "quantity"), 1.0));
    }
}

void add_information_keys(json& source, Remembered& remembered, core::RecordId id,
                          const json& component) {
    const std::string id_text = std::to_string(id);
    source["pdf_parameter_" + id_text] = "1";
    // Held in a variable because the loop walks it by reference and the map below copies it up to
    // three times.
    const json inputs = pdf_info_source_from_component(component);
    for (const auto& [key, value] : inputs.items()) source[pdf_info_key(id, key)] = value;
    for (const std::string& key : {stripped_text(lookup(component, "calculation_instance_id")),
                                   "parameter-" + id_text, id_text}) {
        // emplace keeps the first entry. When parameter 7 occurs twice, "parameter-7" and "7" stay
        // with the first component's inputs, while the second can still be found by its instance
        // id. The form keys above behave the other way round: the later component overwrites them.
        if (!key.empty()) remembered.emplace(key, inputs);
    }
}

void add_link_keys(json& source, core::RecordId article_id, const json& component) {
    // Article 12 with link 34 gives the suffix "12_34", which ties the factor to one link of one
    // article.
    const std::string suffix = std::to_string(article_id) + "_" +
                               core::value_text(lookup(component, "product_parameter_link_id"));
    source["product_component_factor_" + suffix] =
        core::number_text(core::safe_number(lookup(component, "quantity_factor"), 0.0));
    // Compared with the JSON value true, so a 1 or the text "true" does not set the flag, and
    // without it no key is written.
    if (lookup(component, "manual_component_factor") == json(true))
        source["product_component_manual_" + suffix] = "1";
}

// The quantity; for a parameter still the user's also its name and formula inputs.
void add_parameter_keys(json& source, core::RecordId id, const json& component,
                        const core::CalculationParameter* parameter) {
    const std::string id_text = std::to_string(id);
    // Written before the null check, so a component whose parameter is no longer found still keeps
    // its quantity.
    source["quantity_" + id_text] =
        core::number_text(core::safe_number(lookup(component, "quantity"), 0.0));
    if (parameter == nullptr) return;
    // The name stored in the quote goes before the parameter's present one, so a later renaming
    // does not show. The cut comes after the choice and so applies to both.
    std::string name = core::value_text(lookup(component, "name"));
    if (name.empty()) name = parameter->name;
    source["calculation_parameter_name_" + id_text] =
        cut_text(name, MAX_CALCULATION_NAME_CHARACTERS);
    // Named: items() of a temporary would outlive the value it walks.
    const json formula_keys = formula_source_from_item(*parameter, component);
    for (const auto& [key, value] : formula_keys.items()) source[key] = value;
}

void add_component_keys(json& source, Remembered& remembered, const json& component,
                        std::optional<core::RecordId> article_id,
                        const ParameterLookup& parameters) {
    if (!component.is_object()) return;
    const auto id = nonzero_id(lookup(component, "parameter_id"));
    if (!id) return;
    const auto found = parameters.find(*id);
    const core::CalculationParameter* parameter =
        found != parameters.end() ? found->second : nullptr;
    // Tested first, so an information parameter inside an article gives information keys and not a
    // factor. A component whose parameter was not found cannot be recognised as information and
    // goes to one of the other branches.
    if (parameter != nullptr && parameter->is_information()) {
        add_information_keys(source, remembered, *id, component);
    } else if (article_id && component.contains("product_parameter_link_id")) {
        // Needs both an article row and a link id. An article's component without a link id is
        // treated as a plain parameter.
        add_link_keys(source, *article_id, component);
    } else {
        add_parameter_keys(source, *id, component, parameter);
    }
}

// The stored keys over the rebuilt ones, the groups completed with the remembered inputs;
// a blank stored information input keeps the one the rows gave.
void add_stored_keys(json& source, json stored, const Remembered& remembered) {
    // `stored` is an own copy, so the groups can be completed in place before the merge below
    // copies them into the source.
    if (stored.contains("calculation_duplicates_json")) {
        const std::string groups = core::value_text(stored["calculation_duplicates_json"]);
        if (!groups.empty()) {
            stored["calculation_duplicates_json"] =
                enrich_calculation_duplicates_pdf_info(groups, remembered);
        }
    }
    for (const auto& [key, value] : stored.items()) {
        // Only information inputs get this exception: a blank stored "pdf_info_" value yields to a
        // non-blank rebuilt one, whereas any other blank stored value overwrites what the rows
        // gave.
        const bool blank_info = key.starts_with("pdf_info_") && stripped_text(value).empty();
        if (blank_info && !stripped_text(lookup(source, key)).empty()) continue;
        source[key] = value;
    }
}

}  // namespace

std::string enrich_calculation_duplicates_pdf_info(const std::string& text,
                                                   const Remembered& inputs) {
    if (text.empty() || inputs.empty()) return text;
    // Text that cannot be parsed becomes null, fails the array test and is returned as it came.
    json groups = core::parse_json(text).value_or(json());
    if (!groups.is_array()) return text;
    bool changed = false;
    for (auto& group : groups) {
        if (!group.is_object()) continue;
        auto items = group.find("items");
        if (items == group.end() || !items->is_array()) continue;
        for (auto& instance : *items) {
            if (!instance.is_object()) continue;
            // complete_instance stands left of the ||, so it runs even when an earlier instance
            // has already changed. Swapped, the short circuit would leave the later instances
            // incomplete.
            if (const json* remembered = remembered_inputs(instance, inputs))
                changed = complete_instance(instance, *remembered) || changed;
        }
    }
    // Without a change the original text goes back, so its spacing and key order survive.
    return changed ? spaced_json(groups) : text;
}

json quote_recalculation_source(core::DbSession& session, const core::User& user,
                                const core::Quote& quote) {
    // A missing or odd value counts as an empty object. The conditional yields a temporary whose
    // life the reference extends to the end of the function.
    const json& details = quote.details.is_object() ? quote.details : json::object();
    json source = json::object();
    source["currency"] = quote.currency;
    add_description_keys(source, details);

    const json& items = quote.items.is_array() ? quote.items : json::array();
    // The lookup hands out pointers to these records, so `loaded` must outlive it and stay
    // unchanged during the walk.
    const std::vector<core::CalculationParameter> loaded = parameters_of_rows(session, user, items);
    const ParameterLookup parameters = parameter_lookup(loaded);
    Remembered remembered;
    for (const auto& row : items) {
        if (!row.is_object()) continue;
        add_row_keys(source, row, quote);
        for (const json* component : priced_parts(row))
            add_component_keys(source, remembered, *component, article_id_of(row), parameters);
    }
    // Written after the rows but before the stored keys, so a stored key of the same name still
    // wins.
    add_global_adjustment_keys(source, details);
    add_stored_keys(source, stored_calculation_keys(details), remembered);
    return source;
}

}  // namespace zelmo::calculation
