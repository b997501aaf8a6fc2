/*
 * Builds the settings page with the searchable list of calculation parameters. The request's
 * search text, category and type become one filter. It narrows the ids held in the user's
 * parameter index, and only the rows of the requested page are then loaded from the database.
 * Helpers write their parts into one shared json view, which the template renders at the end. The
 * standard parameters must be ensured before categories and index are read, otherwise a page that
 * has just created them would not show them.
 */
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/calculation/calculate/priced_parameters.h"
#include "app/calculation/catalogue/catalogue_pages.h"
#include "app/calculation/catalogue/categories.h"
#include "app/calculation/catalogue/parameter_handlers.h"
#include "app/calculation/catalogue/parameter_index.h"
#include "app/calculation/catalogue/parameter_page_helpers.h"
#include "app/calculation/catalogue/standard_parameters.h"
#include "app/calculation/pricing/curves.h"
#include "app/calculation/pricing/map_lookup.h"
#include "app/core/accounts/current_user.h"
#include "app/core/accounts/request_services.h"
#include "app/core/general/page_views.h"
#include "app/core/values/text/percent_encoding.h"
#include "app/core/web/page_helpers.h"
#include "app/core/web/templates.h"

namespace zelmo::calculation::parameter_pages {

using json = nlohmann::ordered_json;
using namespace zelmo::core;

namespace {

// Joins the loaded parameters with their point counts by id. The order of the parameters is kept,
// so the sorting is decided by whoever supplies the ids.
json parameter_list_rows(const std::vector<CalculationParameter>& parameters,
                         const std::map<RecordId, std::int64_t>& point_counts) {
    json rows = json::array();
    for (const auto& parameter : parameters) {
        // A parameter without an entry in the map is shown with 0 points, so the counts need not
        // cover every id.
        const auto points = point_counts.find(parameter.id);
        rows.push_back({{"id", parameter.id},
                        {"name", parameter.name},
                        {"parameter_type", parameter.parameter_type},
                        {"category", parameter.category},
                        {"unit_label", parameter.unit_label},
                        {"value_label", parameter.value_label},
                        {"curve_method_label", curve_method_label(parameter.curve_method)},
                        {"point_count", points != point_counts.end() ? points->second : 0},
                        {"color", parameter.color},
                        {"url", parameter_url(parameter.id)}});
    }
    return rows;
}

// Turns the category tree into rows, one per group with its types nested inside. Each group links
// to the list filtered by its name.
json group_rows(const std::vector<IndexGroup>& groups) {
    json rows = json::array();
    for (const auto& group : groups) {
        json types = json::array();
        for (const auto& type : group.types)
            types.push_back({{"name", type.name}, {"count", type.count}});
        // The name is encoded so that a category such as "Holz & Glas" stays one query value
        // instead of ending at the ampersand. The link carries the category alone, so following it
        // drops the search text, the type and the page number.
        rows.push_back({{"name", group.name},
                        {"count", group.count},
                        {"url", "/settings?category=" + url_encode(group.name, true)},
                        {"types", std::move(types)}});
    }
    return rows;
}

// A status other than these two gives an empty text, and add_new_parameter_choices takes that as
// the sign to show no message.
std::string import_status_text(std::string_view status) {
    if (status == "success") return "Der Katalog wurde importiert.";
    if (status == "unchanged")
        return "Der Katalog war bereits auf diesem Stand; nichts wurde geändert.";
    return "";
}

// The list's filter as posted: search text, category and type.
struct ParameterFilter {
    // All three fields arrive stripped, so a field holding only blanks counts as not set.
    // has_filter is false only when all three are empty.
    std::string query;
    std::string category;
    std::string type;
};

// One page of the filtered calculation parameters, with their numbers of points.
struct ParameterListPage {
    // The number of matches over all pages, not the size of parameters, which holds the shown page
    // only.
    std::size_t filtered = 0;
    std::vector<CalculationParameter> parameters;
    // Keyed by parameter id; an id may be absent, which the list shows as 0.
    std::map<RecordId, std::int64_t> point_counts;
    json pagination;
    // True when the window leaves out at least one match; only then does the view get its
    // pagination.
    bool paged = false;
};

// Filters on the index first and cuts the page window out of the matching ids afterwards, so the
// matches can be counted without loading their records. The role "calculation" limits the matches
// to calculation parameters.
ParameterListPage parameter_list_page(RequestContext& ctx, DbSession& db, const User& user,
                                      const IndexEntry& index, const ParameterFilter& filter) {
    const auto filtered =
        filtered_parameter_ids(index, filter.query, filter.category, filter.type, "calculation");
    // Without a page number the first page is shown.
    const std::int64_t page = ctx.params.integer("page").value_or(1);
    ParameterListPage list;
    list.filtered = filtered.size();
    list.pagination = pagination_context(filtered.size(), page, ctx.request, "/settings",
                                         SETTINGS_PARAMETER_PAGE_SIZE);
    // Takes the same count, page and page size as the pagination above; if they differed, the page
    // links would not fit the rows shown. The window must satisfy first <= last <= number of
    // matches, because both ends are used below as iterator offsets without a further check.
    const PageWindow window = page_window(filtered.size(), page, SETTINGS_PARAMETER_PAGE_SIZE);
    // With 45 matches and a window from 20 to 40, 20 < 45 makes the list paged and ids 20 to 39
    // are read. With 12 matches and a window from 0 to 12, 12 < 12 is false and no page links
    // appear.
    list.paged = window.last - window.first < filtered.size();
    // Only the shown page is read, and of its curves only the number of points; while the
    // catalogue stamp stays, the rows and counts read before are used without reading.
    const std::vector<RecordId> ids(filtered.begin() + static_cast<std::ptrdiff_t>(window.first),
                                    filtered.begin() + static_cast<std::ptrdiff_t>(window.last));
    // An empty page needs no stamp, which spares the call. Otherwise the rows and the counts get
    // the same stamp, so both are held against one state of the catalogue.
    const std::optional<CatalogueStamp> stamp =
        ids.empty() ? std::nullopt : catalogue_stamp(db, user.id);
    list.parameters = priced_parameter_rows(db, user, ids, stamp);
    list.point_counts = kept_curve_point_counts(db, user.id, ids, stamp);
    return list;
}

// The category choice: the index's groups (the summaries' categories) and the records.
std::vector<std::string> category_names(const IndexEntry& index,
                                        const std::vector<CalculationCategory>& records) {
    // The set drops names found in both sources and sorts the rest by bytes, so capitals come
    // before small letters and a name starting with an umlaut comes after "z". A category that has
    // a record but no parameters yet can still be chosen.
    std::set<std::string> names;
    // The group without a name is left out, because an empty category stands for no filter.
    for (const auto& group : index.groups)
        if (!group.name.empty()) names.insert(group.name);
    for (const auto& record : records) names.insert(record.name);
    return {names.begin(), names.end()};
}

json category_record_rows(const std::vector<CalculationCategory>& records) {
    json rows = json::array();
    for (const auto& record : records) rows.push_back({{"id", record.id}, {"name", record.name}});
    return rows;
}

json subcategory_record_rows(const std::vector<CalculationSubcategory>& records) {
    json rows = json::array();
    for (const auto& record : records)
        rows.push_back({{"id", record.id}, {"category", record.category}, {"name", record.name}});
    return rows;
}

// The list, its filter and the category tree beside it.
void add_parameter_list(json& view, const IndexEntry& index, const ParameterFilter& filter,
                        ParameterListPage& list) {
    view["parameters"] = parameter_list_rows(list.parameters, list.point_counts);
    // Speaks of the shown page, whereas all_parameter_count ignores the filter and
    // filtered_parameter_count covers all pages of the matches.
    view["has_parameters"] = !list.parameters.empty();
    view["all_parameter_count"] = static_cast<std::int64_t>(index.calculation_ids.size());
    view["filtered_parameter_count"] = list.filtered;
    view["has_filter"] = !filter.query.empty() || !filter.category.empty() || !filter.type.empty();
}

// The categories, the subcategories and the choices of the forms.
void add_catalogue_choices(json& view, const IndexEntry& index, const ParameterFilter& filter,
                           const std::vector<CalculationCategory>& categories,
                           const std::vector<CalculationSubcategory>& subcategories) {
    const std::vector<std::string> types(DEFAULT_TYPES.begin(), DEFAULT_TYPES.end());
    view["types"] = text_choices(types, filter.type);
    // The form for a new parameter starts on "Material", whatever type the list is filtered by.
    view["new_parameter_types"] = text_choices(types, "Material");
    view["categories"] = text_choices(category_names(index, categories), filter.category);
    // Uses the same role as the list, so tree and list are about the same kind of parameter. The
    // search text is not passed on, so the tree does not shrink while searching.
    view["parameter_groups"] =
        group_rows(parameter_index_group_tree(index, &categories, &subcategories, "calculation"));
    view["category_records"] = category_record_rows(categories);
    view["subcategory_records"] = subcategory_record_rows(subcategories);
    view["selected_category"] = filter.category;
    view["selected_parameter_type"] = filter.type;
    view["search_query"] = filter.query;
}

// Sets what the form for a new parameter has preselected, and the message after an import. The
// keys "linear" and "direct" must exist in their tables, otherwise no entry is marked as selected.
void add_new_parameter_choices(json& view, const std::string& import_status) {
    const std::string status_text = import_status_text(import_status);
    view["import_status"] = import_status;
    view["has_import_status"] = !status_text.empty();
    view["import_status_text"] = status_text;
    view["colors"] = color_choices(COLORS.front());
    view["curve_methods"] = choices(CURVE_METHODS, "linear");
    view["calculation_modes"] = choices(CALCULATION_MODES, "");
    view["formula_types"] = choices(FORMULA_TYPES, "direct");
}

}  // namespace

Response settings(RequestContext& ctx) {
    const User& user = current_user(ctx);
    DbSession& db = request_db(ctx);
    // Comes first because it can add parameters and a subcategory record and clears the index
    // cache; the reads below then include them.
    ensure_standard_formula_parameters_committed(db, user);
    const auto categories = category_rows(db, user);
    const auto subcategories = subcategory_rows(db, user);
    const ParameterFilter filter{stripped(ctx, "q"), stripped(ctx, "category"),
                                 stripped(ctx, "parameter_type")};
    // Held until the end of the function, since the helpers below only borrow the entry by
    // reference.
    const IndexEntryPtr index = parameter_index(db, user);
    ParameterListPage list = parameter_list_page(ctx, db, user, *index, filter);
    // Assigned one by one: a braced list would copy every part of the view.
    json view = object_with_room(32);
    view["page_title"] = "Parameter";
    view["user"] = user_view(user);
    add_parameter_list(view, *index, filter, list);
    add_catalogue_choices(view, *index, filter, categories, subcategories);
    add_new_parameter_choices(view, stripped(ctx, "import_status"));
    // The pagination is moved out of the list, so this stays after the last use of the list.
    if (list.paged) view["pagination"] = std::move(list.pagination);
    return page_response(ctx, "settings.html", view);
}

}  // namespace zelmo::calculation::parameter_pages
