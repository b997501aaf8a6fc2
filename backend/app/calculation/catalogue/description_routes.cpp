/*
 * Serves the page of description parameters and the routes that create, change, move and delete
 * them. Create and update share one path: checked_name settles the name, then store_description
 * reads the other fields, filters the rules through description_rules_from_form, saves and
 * commits. The page combines the stored descriptions with the user's active parameters, which
 * supply rule targets and suggested values. Deleting only clears is_active, so the row stays
 * stored. The changing routes answer with a redirect, or throw an HttpError when a check fails.
 */
#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "app/calculation/catalogue/calculation_queries.h"
#include "app/calculation/catalogue/catalogue_pages.h"
#include "app/calculation/catalogue/parameter_queries.h"
#include "app/core/accounts/current_user.h"
#include "app/core/accounts/request_services.h"
#include "app/core/general/page_views.h"
#include "app/core/records/record_store.h"
#include "app/core/records/row_locks.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/json_text.h"
#include "app/core/values/text/search_key.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/text/value_text.h"
#include "app/core/web/http_error.h"
#include "app/core/web/templates.h"

namespace zelmo::calculation {

using json = nlohmann::ordered_json;
using namespace zelmo::core;

namespace {

// Changes of description parameters write no history entry.
const std::string DESCRIPTIONS_PAGE = "/descriptions";
// Counts the entries looked at, not those accepted: entries after the fiftieth are ignored even if
// earlier ones were dropped.
constexpr std::size_t RULE_LIMIT = 50;
// Applied to a posted category before it is compared with the known ones.
constexpr std::size_t CATEGORY_LIMIT = 160;
// The limit for a suggested value; its label has its own, shorter one below.
constexpr std::size_t VALUE_LIMIT = 2000;
constexpr std::size_t LABEL_LIMIT = 240;

// The parts of a parameter a rule may insert. Keys are stored in the rules, labels are shown, and
// the page offers them in this order. The array size has to grow with a new entry; a size larger
// than the list would leave entries with an empty key, which is_rule_element would then accept.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> DESCRIPTION_RULE_ELEMENTS{{
    {"name", "Parametername"},
    {"quantity", "Menge und Einheit"},
    {"unit", "Einheit"},
    {"category", "Kategorie"},
    {"type", "Untergruppe"},
    {"subparameter", "Ausgewählter Unterparameter"},
    {"information_value", "Informationswert"},
}};

bool is_rule_element(std::string_view key) {
    return std::any_of(DESCRIPTION_RULE_ELEMENTS.begin(), DESCRIPTION_RULE_ELEMENTS.end(),
                       [&](const auto& entry) { return entry.first == key; });
}

std::string stripped_text(const json& value) {
    return std::string(strip_whitespace(value_text(value)));
}

// The owner's active parameters by category key, name key and id.
std::vector<CalculationParameter> ordered_parameters(DbSession& db, const User& user) {
    auto parameters = active_parameters(db, user.id);
    std::stable_sort(parameters.begin(), parameters.end(),
                     [](const CalculationParameter& a, const CalculationParameter& b) {
                         // The id decides between equal keys, so the order is the same on each
                         // load. make_tuple copies the normalized texts, which are temporaries and
                         // could not be held by reference.
                         return std::make_tuple(normalize_search_key(a.category),
                                                normalize_search_key(a.name), a.id) <
                                std::make_tuple(normalize_search_key(b.category),
                                                normalize_search_key(b.name), b.id);
                     });
    return parameters;
}

// The names of the usable subparameters in stored order. Entries that are no objects or have a
// blank name are skipped. With ids given, one id is added for each name, so both lists keep the
// same length and the same index means the same subparameter.
std::vector<std::string> named_subparameters(const CalculationParameter& parameter,
                                             std::vector<std::string>* ids = nullptr) {
    std::vector<std::string> names;
    if (!parameter.subparameters.is_array()) return names;
    for (const auto& row : parameter.subparameters) {
        if (!row.is_object()) continue;
        const std::string name = stripped_text(row.value("name", json()));
        if (name.empty()) continue;
        names.push_back(name);
        if (ids) ids->push_back(value_text(row.value("id", json())));
    }
    return names;
}

// Suggestions for the default value: for each parameter its name, its information value if it has
// one, and its subparameters' names.
json default_value_options(const std::vector<CalculationParameter>& parameters) {
    json options = json::array();
    std::set<std::string> offered;
    auto offer = [&](const std::string& value, const std::string& label) {
        const std::string cut = std::string(utf8_truncate(value, VALUE_LIMIT));
        // Compared after the cut, since two long texts may become equal by it. The first label
        // wins: if one parameter is named "Holz" and a later one has a subparameter "Holz", only
        // "Parameter · Holz" is offered.
        if (!offered.insert(cut).second) return;
        options.push_back(
            {{"value", cut}, {"label", std::string(utf8_truncate(label, LABEL_LIMIT))}});
    };
    for (const auto& parameter : parameters) {
        offer(parameter.name, "Parameter · " + parameter.name);
        const std::string information(strip_whitespace(parameter.information_value));
        if (!information.empty()) offer(information, parameter.name + " · Informationswert");
        for (const auto& name : named_subparameters(parameter))
            offer(name, parameter.name + " · " + name);
    }
    return options;
}

// What the rule editor can choose from. Parameters keep the order they come in, while the
// categories pass through a set and come out sorted, without repeats and without the empty one.
json rule_options(const std::vector<CalculationParameter>& parameters) {
    json rows = json::array();
    std::set<std::string> categories;
    for (const auto& parameter : parameters) {
        std::vector<std::string> ids;
        const auto names = named_subparameters(parameter, &ids);
        json subparameters = json::array();
        // ids and names were filled in step by named_subparameters, so one index serves both.
        for (std::size_t i = 0; i < names.size(); ++i)
            subparameters.push_back({{"id", ids[i]}, {"name", names[i]}});
        rows.push_back({{"id", parameter.id},
                        {"name", parameter.name},
                        {"category", parameter.category},
                        {"subparameters", std::move(subparameters)}});
        if (!parameter.category.empty()) categories.insert(parameter.category);
    }
    json elements = json::array();
    for (const auto& [key, label] : DESCRIPTION_RULE_ELEMENTS)
        elements.push_back({{"key", key}, {"label", label}});
    return {{"parameters", std::move(rows)},
            {"categories", json(std::vector<std::string>(categories.begin(), categories.end()))},
            {"elements", std::move(elements)}};
}

// A rule as the page lists it.
json rule_row(const json& rule, const std::vector<CalculationParameter>& parameters) {
    const std::string scope = value_text(rule.value("scope", json("parameter")));
    const std::string element = value_text(rule.value("element", json("name")));
    // An element that is missing from the table is shown by its raw key.
    std::string element_label = element;
    for (const auto& [key, label] : DESCRIPTION_RULE_ELEMENTS)
        if (key == element) element_label = std::string(label);
    std::string target;
    if (scope == "category") {
        target = "Kategorie " + value_text(rule.value("category", json("")));
    } else {
        // The parameter list holds the active ones only. A rule whose parameter is not among them,
        // or whose id can't be read, is listed as plain "Parameter".
        const auto id = safe_int(rule.value("parameter_id", json()));
        target = "Parameter";
        for (const auto& parameter : parameters)
            if (id && parameter.id == *id) target = parameter.name;
    }
    return {{"target", target}, {"element_label", element_label}};
}

// One row per description, in the given order. is_first and is_last come from that order, so the
// list must be the one that moving works on.
json description_rows(const std::vector<DescriptionParameter>& descriptions,
                      const std::vector<CalculationParameter>& parameters) {
    json rows = json::array();
    for (std::size_t i = 0; i < descriptions.size(); ++i) {
        const auto& description = descriptions[i];
        // Only objects become listed rules, as rule_row reads them by key. default_elements_json
        // still carries the stored value whole.
        json rules = json::array();
        if (description.default_elements.is_array())
            for (const auto& rule : description.default_elements)
                if (rule.is_object()) rules.push_back(rule_row(rule, parameters));
        const std::string base = DESCRIPTIONS_PAGE + "/" + std::to_string(description.id);
        // has_rules stands before rules on purpose: the braces are evaluated in order, and the
        // move empties the list.
        rows.push_back({{"id", description.id},
                        {"name", description.name},
                        {"default_value", description.default_value},
                        {"default_elements_json", write_json(description.default_elements)},
                        {"has_rules", !rules.empty()},
                        {"rules", std::move(rules)},
                        {"is_first", i == 0},
                        {"is_last", i + 1 == descriptions.size()},
                        {"update_url", base},
                        {"move_url", base + "/move"},
                        {"delete_url", base + "/delete"}});
    }
    return rows;
}

Response description_parameters_page(RequestContext& ctx) {
    const User& user = current_user(ctx);
    DbSession& db = request_db(ctx);
    const auto descriptions = active_description_parameters(db, user.id);
    const auto parameters = ordered_parameters(db, user);
    // Built once and used twice, as data for the template and as JSON text, so both show the same
    // choices.
    json options = rule_options(parameters);
    json view = {{"page_title", "Beschreibungsparameter"},
                 {"user", user_view(user)},
                 {"description_parameters", description_rows(descriptions, parameters)},
                 {"has_description_parameters", !descriptions.empty()},
                 {"description_default_value_options", default_value_options(parameters)},
                 {"description_rule_options", options},
                 {"description_rule_options_json", write_json(options)}};
    return page_response(ctx, "description_parameters.html", view);
}

// The checks of create and update: a name, and no other active entry with its key.
std::string checked_name(RequestContext& ctx, DbSession& db, const User& user,
                         std::optional<RecordId> editing) {
    const std::string name(strip_whitespace(ctx.params.text("name")));
    if (name.empty()) throw HttpError(400, "Name der Beschreibung fehlt.");
    const std::string key = normalize_search_key(name);
    for (const auto& other : active_description_parameters(db, user.id)) {
        // The entry being edited is passed over, or saving it under its unchanged name would fail
        // as a duplicate. Creating passes no id and is compared with every active entry.
        if (editing && other.id == *editing) continue;
        // Compares search keys and not the names themselves, so two spellings with the same key
        // count as one name.
        if (normalize_search_key(other.name) == key)
            throw HttpError(400, "Dieser Beschreibungsparameter existiert bereits.");
    }
    return name;
}

// Saves and commits, so a caller must have set the owner and sort order of a new entry before. The
// name arrives checked; the other fields are read from the form here.
void store_description(RequestContext& ctx, DbSession& db, const User& user,
                       DescriptionParameter& description, std::string name) {
    description.name = std::move(name);
    description.default_value = ctx.params.text("default_value");
    // Checked against the parameters active now. A stored rule whose parameter has since been
    // deactivated is therefore dropped the next time the description is saved.
    description.default_elements = description_rules_from_form(
        ctx.params.text("default_elements_json"), active_parameters(db, user.id));
    save_record(db, description);
    db.commit();
}

// The user's description parameter, locked until the commit.
std::optional<DescriptionParameter> locked_description(DbSession& db, const User& user, RecordId id,
                                                       bool active_only) {
    auto found = load_owned_for_update<DescriptionParameter>(db, user.id, id);
    // An inactive entry counts as not found when active_only is set. Updating asks for that,
    // deleting does not.
    if (!found || (active_only && !found->is_active)) return std::nullopt;
    return found;
}

Response create_description_parameter(RequestContext& ctx) {
    const User& user = current_user(ctx);
    DbSession& db = request_db(ctx);
    std::string name = checked_name(ctx, db, user, std::nullopt);
    DescriptionParameter description;
    description.owner_id = user.id;
    const auto highest = highest_description_sort_order(db, user.id);
    // A new entry goes last: after a highest number of 4 it gets 5, and the first one gets 1.
    description.sort_order = highest ? *highest + 1 : 1;
    store_description(ctx, db, user, description, std::move(name));
    return Response::redirect(DESCRIPTIONS_PAGE);
}

Response update_description_parameter(RequestContext& ctx) {
    const User& user = current_user(ctx);
    DbSession& db = request_db(ctx);
    // The entry is locked and found before the name is checked, so an unknown id gives 404 even if
    // the name is missing too.
    auto description = locked_description(db, user, *ctx.params.integer("description_id"), true);
    if (!description) throw HttpError(404, "Beschreibungsparameter nicht gefunden");
    std::string name = checked_name(ctx, db, user, description->id);
    store_description(ctx, db, user, *description, std::move(name));
    return Response::redirect(DESCRIPTIONS_PAGE);
}

// Moves an entry one place among the active ones. An unknown id, or a step past either end, saves
// nothing and still redirects.
Response move_description_parameter(RequestContext& ctx) {
    const User& user = current_user(ctx);
    DbSession& db = request_db(ctx);
    const RecordId id = *ctx.params.integer("description_id");
    auto descriptions = active_description_parameters(db, user.id);
    const auto found =
        std::find_if(descriptions.begin(), descriptions.end(),
                     [&](const DescriptionParameter& description) { return description.id == id; });
    if (found != descriptions.end()) {
        // Signed, because moving the first entry up gives the target -1, which the range check
        // below must be able to see.
        const auto position = static_cast<std::int64_t>(found - descriptions.begin());
        // Any direction other than "up" means down, an empty one included.
        const std::int64_t target =
            ctx.params.text("direction") == "up" ? position - 1 : position + 1;
        if (target >= 0 && target < static_cast<std::int64_t>(descriptions.size())) {
            // Numbers all entries by their place before swapping, because stored numbers may have
            // gaps or be equal, and swapping equal numbers would move nothing. With A 3, B 3, C 9,
            // moving C up gives A 0, B 2, C 1.
            for (std::size_t i = 0; i < descriptions.size(); ++i)
                descriptions[i].sort_order = static_cast<std::int64_t>(i);
            std::swap(descriptions[position].sort_order, descriptions[target].sort_order);
            // All of them are saved, since the renumbering may have changed each one.
            for (auto& description : descriptions) save_record(db, description);
            db.commit();
        }
    }
    // The posted value is only compared, so the redirect leads to one of two fixed pages.
    return Response::redirect(ctx.params.text("return_to") == "/calculate" ? "/calculate"
                                                                           : DESCRIPTIONS_PAGE);
}

Response delete_description_parameter(RequestContext& ctx) {
    const User& user = current_user(ctx);
    DbSession& db = request_db(ctx);
    if (auto description =
            locked_description(db, user, *ctx.params.integer("description_id"), false)) {
        // Only the flag changes. Deleting an entry twice, or one that does not exist, ends in the
        // same redirect as a normal delete.
        description->is_active = false;
        save_record(db, *description);
        db.commit();
    }
    return Response::redirect(DESCRIPTIONS_PAGE);
}

// Used for both create and update, as store_description reads the same fields for either. Without
// posted rules the default is an empty list.
std::vector<ParamDecl> description_form_params() {
    // The rules travel as one JSON text, so they get the room of a JSON field.
    return {name_param("name", "Name"), form_param("default_value", ParamType::text, ""),
            capped(form_param("default_elements_json", ParamType::text, "[]"), JSON_TEXT_MAX_CHARS,
                   "Auswahlliste")};
}

}  // namespace

// Turns the posted JSON into rules fit to store. Text that can't be parsed or is no array gives no
// rules instead of an error, and unfit entries are left out one by one. With parameter 4 in
// "Holz", {"parameter_id": 4} becomes a "parameter" rule for the element "name", while a category
// rule for "Metall" is dropped. The order is kept and repeats are not merged.
json description_rules_from_form(std::string_view json_text,
                                 const std::vector<CalculationParameter>& parameters) {
    json rules = json::array();
    const std::string text(strip_whitespace(json_text));
    // A blank field is read as an empty list.
    const auto parsed = parse_json(text.empty() ? std::string("[]") : text);
    if (!parsed || !parsed->is_array()) return rules;
    // The allowed targets, gathered once so that each entry needs only a lookup.
    std::set<RecordId> ids;
    std::set<std::string> categories;
    for (const auto& parameter : parameters) {
        ids.insert(parameter.id);
        categories.insert(parameter.category);
    }
    const std::size_t examined = std::min(parsed->size(), RULE_LIMIT);
    for (std::size_t i = 0; i < examined; ++i) {
        const json& entry = (*parsed)[i];
        if (!entry.is_object()) continue;
        std::string scope = stripped_text(entry.value("scope", json("")));
        // A missing or blank scope or element gets the same default that rule_row assumes for a
        // missing key.
        if (scope.empty()) scope = "parameter";
        std::string element = stripped_text(entry.value("element", json("")));
        if (element.empty()) element = "name";
        const auto id = safe_int(entry.value("parameter_id", json()));
        const std::string category(
            utf8_truncate(stripped_text(entry.value("category", json(""))), CATEGORY_LIMIT));
        if (scope != "category" && scope != "parameter") continue;
        if (!is_rule_element(element)) continue;
        // An empty id is caught before it is dereferenced. The stored rule below relies on this:
        // with scope "parameter" its id is known to be there.
        if (scope == "parameter" && (!id || !ids.contains(*id))) continue;
        if (scope == "category" && !categories.contains(category)) continue;
        // Every stored rule has the same four keys; the target that its scope does not use is null
        // or an empty text, whatever was posted for it.
        rules.push_back({{"scope", scope},
                         {"parameter_id", scope == "parameter" ? json(*id) : json()},
                         {"category", scope == "category" ? category : std::string()},
                         {"element", element}});
    }
    return rules;
}

void bind_description_routes(RouteBindings& bindings) {
    bindings.bind("description_parameters_page", {description_parameters_page});
    bindings.bind("create_description_parameter",
                  {create_description_parameter, description_form_params()});
    bindings.bind("update_description_parameter",
                  {update_description_parameter, description_form_params()});
    // The default for return_to leads back to the list, and an omitted direction moves the entry
    // down.
    bindings.bind("move_description_parameter",
                  {move_description_parameter,
                   {form_param("direction", ParamType::text, ""),
                    form_param("return_to", ParamType::text, "/descriptions")}});
    bindings.bind("delete_description_parameter", {delete_description_parameter});
}

}  // namespace zelmo::calculation
