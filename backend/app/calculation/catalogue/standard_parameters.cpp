/*
 * Gives each user the four standard formula parameters by creating those that are missing. A
 * standard is recognised by the search key of its name, active or not, so a deactivated one is not
 * created again. The committed variant checks within the page's request first and opens the
 * writing path only when a key is missing; the other variant works in the session it is given and
 * leaves the commit to its caller.
 */
#include "app/calculation/catalogue/standard_parameters.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/calculation/catalogue/categories.h"
#include "app/calculation/catalogue/parameter_index.h"
#include "app/calculation/catalogue/parameter_queries.h"
#include "app/calculation/pricing/formula_config.h"
#include "app/core/db/get_or_create.h"
#include "app/core/records/record_store.h"
#include "app/core/values/text/search_key.h"

namespace zelmo::calculation {

using json = nlohmann::ordered_json;
using namespace zelmo::core;

namespace {

struct StandardParameter {
    std::string_view name;
    std::string_view unit_label;
    std::string_view formula_type;
    int decimal_places;
};

// The position in this table also selects the key and the colour, so COLORS needs at least as many
// entries. Changing the order changes the colours of standards created later, not of stored ones.
constexpr std::array<StandardParameter, 4> STANDARDS{{
    {"Zeitberechnung", "Stunden", "time", 2},
    {"Flächenberechnung", "m²", "area", 4},
    {"Volumenberechnung", "m³", "volume", 4},
    {"Nutzenberechnung", "Ausgangseinheiten", "sheet_yield", 0},
}};

// Only sheet_yield starts with sizes of its own, 46 and 32 in cm; the other formulas start at
// zero.
json standard_formula_config(std::string_view formula_type) {
    if (formula_type == "sheet_yield")
        return clean_formula_config(formula_type, json(46), json(32), "cm", json(0));
    return clean_formula_config(formula_type, json(0), json(0), "cm", json(0));
}

// Only sheet_yield has subparameters: three paper formats, with A6 as the default.
json standard_subparameters(std::string_view formula_type) {
    if (formula_type != "sheet_yield") return json::array();
    return clean_subparameters(json::array({
        {{"id", "option-1"}, {"name", "A4"}, {"width", 21}, {"height", 29.7}, {"unit", "cm"}},
        {{"id", "option-2"}, {"name", "A5"}, {"width", 14.8}, {"height", 21}, {"unit", "cm"}},
        {{"id", "option-3"},
         {"name", "A6"},
         {"width", 10.5},
         {"height", 14.8},
         {"unit", "cm"},
         {"is_default", true}},
    }));
}

// Keeps the order of STANDARDS, because the creation loop reads keys by the same position.
std::vector<std::string> standard_keys() {
    std::vector<std::string> keys;
    for (const auto& standard : STANDARDS) keys.push_back(normalize_search_key(standard.name));
    return keys;
}

}  // namespace

// Compares the exact text, so a different letter case is not accepted.
bool is_parameter_color(std::string_view text) {
    return std::find(COLORS.begin(), COLORS.end(), text) != COLORS.end();
}

bool ensure_standard_formula_parameters(DbSession& session, const User& user) {
    const std::vector<std::string> keys = standard_keys();
    // Read again even when the committed variant has just looked, since another request may have
    // created some in the meantime. If the first two are present, only the third and fourth are
    // created, with COLORS[2] and COLORS[3].
    std::vector<std::string> present = owner_parameter_name_keys(session, user.id, keys);
    bool created = false;
    for (std::size_t position = 0; position < STANDARDS.size(); ++position) {
        const StandardParameter& standard = STANDARDS[position];
        if (std::find(present.begin(), present.end(), keys[position]) != present.end()) continue;
        CalculationParameter parameter;
        parameter.owner_id = user.id;
        parameter.color = std::string(COLORS[position]);
        parameter.name = std::string(standard.name);
        parameter.category = std::string(STANDARD_PARAMETER_CATEGORY);
        parameter.parameter_type = std::string(STANDARD_PARAMETER_TYPE);
        parameter.unit_label = std::string(standard.unit_label);
        parameter.value_label = "Preis";
        parameter.curve_method = "linear";
        parameter.calculation_mode = "unit_price";
        parameter.decimal_places = standard.decimal_places;
        parameter.calculation_unit = 1.0;
        parameter.count_partial_unit = false;
        parameter.formula_type = std::string(standard.formula_type);
        parameter.formula_config = standard_formula_config(standard.formula_type);
        parameter.subparameters = standard_subparameters(standard.formula_type);
        parameter.parameter_role = "calculation";
        save_record(session, parameter);
        // Remembers the key, so a later entry with the same key would not be created as well.
        present.push_back(keys[position]);
        created = true;
    }
    // When nothing was missing, neither the subcategory is touched nor the index cache cleared,
    // which keeps repeated calls cheap.
    if (created) {
        ensure_subcategory_record(session, user, STANDARD_PARAMETER_CATEGORY,
                                  STANDARD_PARAMETER_TYPE);
        clear_parameter_index_cache(user.id);
    }
    return created;
}

bool ensure_standard_formula_parameters_committed(DbSession& request, const User& user) {
    const std::vector<std::string> keys = standard_keys();
    // The usual visit: every standard is there, read in the page's own transaction.
    const std::vector<std::string> found = owner_parameter_name_keys(request, user.id, keys);
    // Counts distinct keys, since a key can be found more than once. Four rows with only three
    // different keys give 3, not 4, and the missing standard is still created.
    if (std::set<std::string>(found.begin(), found.end()).size() == keys.size()) return false;
    const bool created = commit_derived(request, [&](DbSession& session) {
        return ensure_standard_formula_parameters(session, user);
    });
    // Marked once more after the commit: a rebuild that ran meanwhile saw none of them.
    if (created) clear_parameter_index_cache(user.id);
    return created;
}

}  // namespace zelmo::calculation
