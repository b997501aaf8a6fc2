/*
 * Serves the pages of a user's articles: the searchable list, the single article with its linked
 * parameters and tier prices, and the posts that change them. A handler takes the user and the
 * request's database session, loads records by owner, and then either builds a json view for a
 * template or changes the records and redirects. The changing handlers write a history entry
 * before they store anything and commit themselves, so an error thrown on the way leaves the
 * change uncommitted. bind_article_pages at the end ties the handlers to their route names and
 * declares form and query fields.
 */
#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/calculation/catalogue/article_queries.h"
#include "app/calculation/catalogue/catalogue_article_pages.h"
#include "app/calculation/catalogue/parameter_index.h"
#include "app/calculation/history/history_writers.h"
#include "app/calculation/pricing/product_pricing.h"
#include "app/core/accounts/current_user.h"
#include "app/core/accounts/request_services.h"
#include "app/core/general/page_views.h"
#include "app/core/records/record_store.h"
#include "app/core/records/row_locks.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/formatters.h"
#include "app/core/values/swiss_number.h"
#include "app/core/values/text/search_key.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/text/value_text.h"
#include "app/core/web/http_error.h"
#include "app/core/web/number_fields.h"
#include "app/core/web/page_helpers.h"
#include "app/core/web/templates.h"

namespace zelmo::calculation {
namespace {

using core::CalculationParameter;
using core::CalculationProduct;
using core::CalculationProductParameter;
using core::DbSession;
using core::HttpError;
using core::RecordId;
using core::RequestContext;
using core::Response;
using json = nlohmann::ordered_json;

// The area the history entries of these handlers are filed under.
// create_calculation_product_from_parameters passes the same text, so both ways of making an
// article share one area.
constexpr std::string_view HISTORY_AREA = "products";
// Rows in the tier form. tier_rows_view and update_product_tier_prices both count from 1 to this
// number, which keeps the rows shown and the rows read in step.
constexpr std::int64_t TIER_ROWS = 10;

// Blanks at both ends are removed, so a field that holds nothing but spaces counts as empty in the
// checks of the handlers.
std::string trimmed(const RequestContext& ctx, std::string_view name) {
    return std::string(core::strip_whitespace(ctx.params.text(name)));
}

// Also the stem of the link addresses in product_view and the target of the redirects after an
// article, link or tier change.
std::string product_url(RecordId id) { return "/settings/products/" + std::to_string(id); }

// A number as a form field shows it: shortest text, whole numbers without ".0".
// A number as its field shows it, in the form the field reads back (no exponent, no ".0").
std::string field_number(double value) { return core::plain_number_text(value); }

// An id that is missing or does not read as an integer becomes 0, so the lookup that follows
// decides on the answer and not this function.
RecordId path_id(const RequestContext& ctx, std::string_view name) {
    return ctx.params.integer(name).value_or(0);
}

// Reads without a lock and so suits showing an article; a handler that changes one uses
// product_for_update_or_404. The lookup takes the user's id with the article's, so both must fit.
CalculationProduct product_or_404(DbSession& db, const core::User& user, RecordId id,
                                  bool active_only) {
    auto product = owned_product(db, user.id, id, active_only);
    if (!product) throw HttpError(404, "Artikel nicht gefunden");
    return *product;
}

// The user's article, locked until the commit. A save writes the article with its whole list
// of parameter links, so every change of the article or of one of its links locks it first
// (after the owner's catalogue lock, core/records/row_locks.h, which keeps a restore's
// writing out until the commit).
std::optional<CalculationProduct> product_for_update(DbSession& db, const core::User& user,
                                                     RecordId id) {
    return core::load_owned_for_update<CalculationProduct>(db, user.id, id);
}

// The locking counterpart of product_or_404 with the same answer, but without a choice about
// deactivated articles.
CalculationProduct product_for_update_or_404(DbSession& db, const core::User& user, RecordId id) {
    auto product = product_for_update(db, user, id);
    if (!product) throw HttpError(404, "Artikel nicht gefunden");
    return *product;
}

// The lookup holds pointers into the given map, so the map must outlive it and keep its entries.
// The callers here pass the result straight into product_unit_price while their map is still in
// scope.
ParameterLookup lookup_of(const ParameterMap& parameters) {
    ParameterLookup lookup;
    for (const auto& [id, parameter] : parameters) lookup.emplace(id, &parameter);
    return lookup;
}

// The rows keep the order of PRODUCT_PRICE_SOURCES. A selected key that matches none of them
// leaves the rows unmarked.
json price_sources_view(const std::string& selected) {
    json rows = json::array();
    for (const auto& source : PRODUCT_PRICE_SOURCES)
        rows.push_back({{"key", source.key},
                        {"label", source.label},
                        {"is_selected", source.key == selected}});
    return rows;
}

// Expects a json object, since value() throws on other types. A missing number is handed to
// safe_number as null and a missing label becomes an empty text, so the template gets the same
// four keys whatever the price contains.
json price_view(const json& price) {
    return {
        {"unit_price",
         core::format_unit_price(core::safe_number(price.value("unit_price", json())))},
        {"line_total", core::format_money(core::safe_number(price.value("line_total", json())))},
        {"price_label", core::value_text(price.value("price_label", json("")))},
        {"source_label", core::value_text(price.value("source_label", json("")))}};
}

// The fields of an article as its page and the list show them.
json product_view(const CalculationProduct& product, const ParameterMap& parameters,
                  RecordId owner) {
    json links = json::array();
    for (const auto& link : product.parameter_links) {
        // A link carries its own owner, so a row of another owner is left out even if it hangs on
        // this article.
        if (link.owner_id != owner) continue;
        const auto it = parameters.find(link.parameter_id);
        // A link whose parameter is not in the map still gets its row: parameter 12 then shows as
        // "Parameter 12", without category and as inactive, and keeps its addresses for change and
        // removal.
        const bool known = it != parameters.end();
        links.push_back(
            {{"id", link.id},
             {"parameter_id", link.parameter_id},
             {"name", known ? it->second.name : "Parameter " + std::to_string(link.parameter_id)},
             {"category", known ? it->second.category : ""},
             {"parameter_type", known ? it->second.parameter_type : ""},
             {"is_active", known && it->second.is_active},
             {"quantity_factor", field_number(link.quantity_factor)},
             {"update_url", product_url(product.id) + "/parameters/" + std::to_string(link.id)},
             {"delete_url",
              product_url(product.id) + "/parameters/" + std::to_string(link.id) + "/delete"}});
    }
    // Priced at the article's own base quantity, as in product_detail, so the list and the article
    // page work from the same figure.
    const json price = product_unit_price(product, product.base_quantity, lookup_of(parameters));
    // A braced list is evaluated from left to right, so has_links reads the array before the next
    // entry moves it out. With the two swapped, has_links would see a moved-from value and report
    // no links.
    return {{"id", product.id},
            {"name", product.name},
            {"item_number", product.item_number},
            {"has_item_number", !product.item_number.empty()},
            {"description", product.description},
            {"has_description", !product.description.empty()},
            {"unit_label", product.unit_label},
            {"price_source", product.price_source},
            {"price_source_label", product_price_source_label(product)},
            {"base_quantity", field_number(product.base_quantity)},
            {"url", product_url(product.id)},
            {"has_links", !links.empty()},
            {"links", std::move(links)},
            {"price", price_view(price)}};
}

// ---- products page -------------------------------------------------------------------

Response products_page(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    DbSession& db = core::request_db(ctx);
    const std::string search_query = trimmed(ctx, "q");
    // The typed text goes back to the search field unchanged, while the normalized key goes into
    // both the count and the page query. One key for both keeps the total in agreement with the
    // rows.
    const std::string key = core::normalize_search_key(search_query);
    const auto total = count_matching_products(db, user.id, key);
    const std::int64_t page = ctx.params.integer("page").value_or(1);
    const auto window =
        core::page_window(static_cast<std::size_t>(total), page, SETTINGS_PRODUCT_PREVIEW_LIMIT);
    const auto products = matching_products_page(
        db, user.id, key, static_cast<std::int64_t>(window.first), SETTINGS_PRODUCT_PREVIEW_LIMIT);
    // Fetched once for the articles of this page together, instead of once per article in the loop
    // below.
    const ParameterMap parameters = linked_parameters(db, user.id, products);

    json rows = json::array();
    for (const auto& product : products) rows.push_back(product_view(product, parameters, user.id));
    // Just the exact text "success" raises has_import_success; another status still reaches the
    // template as text.
    const std::string import_status = trimmed(ctx, "import_status");
    // has_products is read before rows is moved into products, so their order matters. The
    // preselected source "tier" is the same as the default of price_source in product_fields.
    json view = {
        {"page_title", "Artikel"},        {"user", core::user_view(user)},
        {"has_products", !rows.empty()},  {"products", std::move(rows)},
        {"all_product_count", total},     {"product_price_sources", price_sources_view("tier")},
        {"search_query", search_query},   {"has_search_query", !search_query.empty()},
        {"import_status", import_status}, {"has_import_success", import_status == "success"}};
    // The access creates the "pagination" entry, which is then filled in place. total is the size
    // of the whole search result and not of this page.
    core::set_pagination_context(view["pagination"], static_cast<std::size_t>(total), page,
                                 ctx.request, "/products", SETTINGS_PRODUCT_PREVIEW_LIMIT);
    return core::page_response(ctx, "products.html", view);
}

// ---- article page -------------------------------------------------------------------

json tier_rows_view(const CalculationProduct& product) {
    // Stored tiers come first and blank rows fill up to TIER_ROWS: an article with 3 tiers gives
    // rows 1 to 3 with numbers and rows 4 to 10 blank. The numbering is the one
    // update_product_tier_prices reads back.
    json rows = json::array();
    std::int64_t number = 1;
    for (const auto& tier : product.tier_prices) {
        if (number > TIER_ROWS) break;
        rows.push_back(
            {{"number", number++},
             {"min_quantity", field_number(core::safe_number(tier.value("min_quantity", json())))},
             {"unit_price", field_number(core::safe_number(tier.value("unit_price", json())))}});
    }
    // number carries on from the loop above. After ten shown tiers it stands at 11, so no blank
    // row is added.
    while (number <= TIER_ROWS)
        rows.push_back({{"number", number++}, {"min_quantity", ""}, {"unit_price", ""}});
    return rows;
}

Response product_detail(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    DbSession& db = core::request_db(ctx);
    // The last argument asks for active articles, so a deactivated one answers 404 here although
    // its row still exists.
    const CalculationProduct product = product_or_404(db, user, path_id(ctx, "product_id"), true);
    // Parameters that are linked already are kept out of the choice below; choosing one again
    // would just change the factor of its link, see add_product_parameter.
    std::set<RecordId> linked;
    for (const auto& link : product.parameter_links)
        if (link.owner_id == user.id) linked.insert(link.parameter_id);

    const std::string parameter_query = trimmed(ctx, "parameter_q");
    // The search runs over the index and yields ids. The records are loaded further down, and just
    // for the ids that remain after the cut to one page.
    const IndexEntryPtr index = parameter_index(db, user);
    std::vector<RecordId> available_ids;
    for (const auto& summary :
         filter_parameter_index(*index, parameter_query, {}, {}, "calculation"))
        if (!linked.contains(summary.id)) available_ids.push_back(summary.id);
    // Counted before the cut, because the page shows the full number of hits and derives
    // has_more_parameters from it. With a page size of P and P + 5 hits, P ids are kept, the count
    // says P + 5 and has_more_parameters is true.
    const auto available_count = static_cast<std::int64_t>(available_ids.size());
    if (available_ids.size() > static_cast<std::size_t>(PARAMETER_PAGE_SIZE))
        available_ids.resize(static_cast<std::size_t>(PARAMETER_PAGE_SIZE));
    json available = json::array();
    for (const auto& parameter : parameter_rows_by_ids(db, user, available_ids))
        available.push_back({{"id", parameter.id},
                             {"name", parameter.name},
                             {"category", parameter.category},
                             {"parameter_type", parameter.parameter_type},
                             {"unit_label", parameter.unit_label}});

    const ParameterMap parameters = linked_parameters(db, user.id, {product});
    // product_view prices the article too but passes on just the totals and labels; the component
    // rows for the preview have to come from the raw price.
    const json price = product_unit_price(product, product.base_quantity, lookup_of(parameters));
    json components = json::array();
    // value() returns a copy, which the loop keeps alive until it ends. A price without components
    // gives an empty array and so an empty preview.
    for (const auto& row : price.value("components", json::array())) {
        components.push_back(
            {{"parameter_id", core::safe_int(row.value("parameter_id", json())).value_or(0)},
             {"name", core::value_text(row.value("name", json("")))},
             {"quantity", core::value_text(row.value("quantity", json("")))},
             {"unit_label", core::value_text(row.value("unit_label", json("")))},
             {"line_total",
              core::format_money(core::safe_number(row.value("line_total", json())))}});
    }

    // available and components are tested for emptiness before the following entry moves them,
    // which relies on the left-to-right order of the braced list.
    json view = {{"page_title", product.name},
                 {"user", core::user_view(user)},
                 {"product", product_view(product, parameters, user.id)},
                 {"tier_rows", tier_rows_view(product)},
                 {"has_available_parameters", !available.empty()},
                 {"available_parameters", std::move(available)},
                 {"available_parameter_count", available_count},
                 {"parameter_page_size", PARAMETER_PAGE_SIZE},
                 {"has_more_parameters", available_count > PARAMETER_PAGE_SIZE},
                 {"parameter_search_query", parameter_query},
                 {"product_price_sources", price_sources_view(product.price_source)},
                 {"price_preview", price_view(price)},
                 {"has_components", !components.empty()},
                 {"component_preview", std::move(components)}};
    return core::page_response(ctx, "product_detail.html", view);
}

// ---- changes -------------------------------------------------------------------------

void take_posted_fields(const RequestContext& ctx, CalculationProduct& product) {
    // Holds the fields that create and update treat alike. Name and unit are left to the callers,
    // because an empty one turns into a default on create but keeps the stored text on update.
    product.item_number = trimmed(ctx, "item_number");
    product.description = trimmed(ctx, "description");
    product.price_source = ctx.params.text("price_source");
    // Without a number the base quantity becomes 1, the same value that product_fields declares.
    product.base_quantity = ctx.params.number("base_quantity").value_or(1.0);
}

Response create_product(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    DbSession& db = core::request_db(ctx);
    const std::string name = trimmed(ctx, "name");
    // Comes before the new record is saved, in keeping with its text, which announces the state
    // before the change.
    create_pricing_history_snapshot(db, user, "Vor Artikel erstellen: " + name, HISTORY_AREA);
    CalculationProduct product;
    product.owner_id = user.id;
    product.name = name.empty() ? "Artikel" : name;
    const std::string unit = trimmed(ctx, "unit_label");
    product.unit_label = unit.empty() ? "Stück" : unit;
    take_posted_fields(ctx, product);
    // A new article starts with one tier, quantity 1 at price 0, so its tier form opens with row 1
    // filled. The extra pair of braces makes this an array that holds one object.
    product.tier_prices = json::array({{{"min_quantity", 1.0}, {"unit_price", 0.0}}});
    core::save_record(db, product);
    db.commit();
    // The id is read after the save, so the redirect relies on save_record having written the new
    // id into the record.
    return Response::redirect(product_url(product.id));
}

Response update_product(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    DbSession& db = core::request_db(ctx);
    // The lock comes before the fields are changed, so of two saves at once the second waits and
    // starts from what the first has stored.
    CalculationProduct product = product_for_update_or_404(db, user, path_id(ctx, "product_id"));
    // Uses the name as stored, which is why it stands ahead of the posted name's assignment.
    create_pricing_history_snapshot(db, user, "Vor Artikel bearbeiten: " + product.name,
                                    HISTORY_AREA);
    const std::string name = trimmed(ctx, "name");
    // An empty name or unit leaves the stored text in place, whereas an emptied item number or
    // description is cleared by take_posted_fields.
    if (!name.empty()) product.name = name;
    const std::string unit = trimmed(ctx, "unit_label");
    if (!unit.empty()) product.unit_label = unit;
    take_posted_fields(ctx, product);
    core::save_record(db, product);
    db.commit();
    return Response::redirect(product_url(product.id));
}

Response add_product_parameter(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    DbSession& db = core::request_db(ctx);
    // Uses the optional form instead of the one that throws, so a missing article and an unusable
    // parameter end in the same answer below.
    auto product = product_for_update(db, user, path_id(ctx, "product_id"));
    const RecordId parameter_id = ctx.params.integer("parameter_id").value_or(0);
    // find_record is given no owner, so the check below has to compare it; otherwise a parameter
    // of another user could be linked.
    auto parameter = core::find_record<CalculationParameter>(db, parameter_id);
    if (!product || !parameter || parameter->owner_id != user.id || !parameter->is_active)
        throw HttpError(404, "Artikel oder Parameter nicht gefunden");
    create_pricing_history_snapshot(db, user, "Vor Artikel-Parameter ändern: " + product->name,
                                    HISTORY_AREA);
    const double factor = ctx.params.number("quantity_factor").value_or(1.0);
    // A fresh link has id 0, which stands for not stored yet. If the article already has a link to
    // this parameter, that one is taken over and just its factor changes: a stored factor of 2 and
    // a posted 3 leave one link with 3, not two links.
    CalculationProductParameter link;
    for (const auto& existing : product->parameter_links)
        if (existing.owner_id == user.id && existing.parameter_id == parameter_id) link = existing;
    if (link.id == 0) {
        link.owner_id = user.id;
        link.product_id = product->id;
        link.parameter_id = parameter_id;
    }
    link.quantity_factor = factor;
    try {
        // Saves the link by itself. The article was loaded for its lock, name and links and is not
        // written back.
        core::save_record(db, link);
    } catch (const core::DbError& error) {
        // The parameter went after it was read (a change that does not take the catalogue
        // lock): the missing record's answer.
        if (!core::is_missing_reference(error)) throw;
        throw HttpError(404, "Artikel oder Parameter nicht gefunden");
    }
    db.commit();
    return Response::redirect(product_url(product->id));
}

// The user's link with the id when it belongs to the path's article.
std::optional<CalculationProductParameter> link_of_path(DbSession& db, const core::User& user,
                                                        RecordId product_id, RecordId link_id) {
    // A link of the same user that belongs to another article gives nullopt too, so an address
    // cannot reach a link through the wrong article.
    auto link = owned_product_link(db, user.id, link_id);
    if (!link || link->product_id != product_id) return std::nullopt;
    return link;
}

Response update_product_parameter(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    DbSession& db = core::request_db(ctx);
    const RecordId product_id = path_id(ctx, "product_id");
    // Locks the article but does not refuse a missing one. The link decides about the 404, and the
    // history text falls back to the article's id when there is no name.
    const auto product = product_for_update(db, user, product_id);
    auto link = link_of_path(db, user, product_id, path_id(ctx, "link_id"));
    if (!link) throw HttpError(404, "Artikel-Parameter nicht gefunden");
    create_pricing_history_snapshot(db, user,
                                    "Vor Artikel-Parameter bearbeiten: " +
                                        (product ? product->name : std::to_string(product_id)),
                                    HISTORY_AREA);
    link->quantity_factor = ctx.params.number("quantity_factor").value_or(1.0);
    core::save_record(db, *link);
    db.commit();
    return Response::redirect(product_url(product_id));
}

Response delete_product_parameter(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    DbSession& db = core::request_db(ctx);
    const RecordId product_id = path_id(ctx, "product_id");
    // Called for its lock; the result is not needed, because the link is looked up by its own id
    // and compared with the path's article.
    product_for_update(db, user, product_id);
    // A link that is gone already leads to the same redirect without a history entry or a commit,
    // so a repeated delete ends like the first.
    if (auto link = link_of_path(db, user, product_id, path_id(ctx, "link_id"))) {
        create_pricing_history_snapshot(db, user, "Vor Artikel-Parameter entfernen", HISTORY_AREA);
        core::delete_record<CalculationProductParameter>(db, link->id);
        db.commit();
    }
    return Response::redirect(product_url(product_id));
}

// A tier's number as typed ("0,45", "1'000", "1’000.50"): empty or missing is 0, a
// negative one 0, and a text that does not read or lies beyond 1e12 is refused instead
// of being stored as 0.
double posted_tier_number(const RequestContext& ctx, std::string_view field,
                          std::string_view subject, std::int64_t number) {
    // Row 3 of the quantities reads the field tier_min_quantity_3. The value comes from the form
    // itself, as the numbered fields are not declared in bind_article_pages.
    const auto raw = ctx.request.form.get(std::string(field) + std::to_string(number));
    // The text names the field for the message about a refused number, for example "Die Menge in
    // Zeile 3 der Mengenstaffel".
    const auto value = core::typed_number(
        raw.value_or(""), core::NumberField{std::string(subject) + " in Zeile " +
                                            std::to_string(number) + " der Mengenstaffel"});
    return std::max(value.value_or(0.0), 0.0);
}

Response update_product_tier_prices(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    DbSession& db = core::request_db(ctx);
    CalculationProduct product = product_for_update_or_404(db, user, path_id(ctx, "product_id"));
    json rows = json::array();
    // The rows are read before the history entry is written, so a refused number ends the request
    // with neither an entry nor a changed article.
    for (std::int64_t number = 1; number <= TIER_ROWS; ++number) {
        const double min_quantity =
            posted_tier_number(ctx, "tier_min_quantity_", "Die Menge", number);
        const double unit_price =
            posted_tier_number(ctx, "tier_unit_price_", "Der Einzelpreis", number);
        // One number above 0 is enough to keep a row; blank rows drop out and later ones move up.
        // With rows 1 and 3 filled, two tiers are stored and show as rows 1 and 2 next time. A row
        // with quantity 0 and price 2.5 is kept.
        if (min_quantity > 0 || unit_price > 0)
            rows.push_back({{"min_quantity", min_quantity}, {"unit_price", unit_price}});
    }
    create_pricing_history_snapshot(db, user, "Vor Mengenstaffeln bearbeiten: " + product.name,
                                    HISTORY_AREA);
    // Replaces the whole list, so a form without a filled row leaves the article with no tiers.
    product.tier_prices = std::move(rows);
    core::save_record(db, product);
    db.commit();
    return Response::redirect(product_url(product.id));
}

Response delete_product(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    DbSession& db = core::request_db(ctx);
    // The article is switched off and its row stays; product_detail answers 404 for it from then
    // on. An unknown id just leads back to the list.
    if (auto product = product_for_update(db, user, path_id(ctx, "product_id"))) {
        create_pricing_history_snapshot(db, user, "Vor Artikel deaktivieren: " + product->name,
                                        HISTORY_AREA);
        product->is_active = false;
        core::save_record(db, *product);
        db.commit();
    }
    return Response::redirect("/products");
}

Response delete_all_products(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    DbSession& db = core::request_db(ctx);
    // With no active article there is neither a history entry nor a commit. Otherwise the count
    // appears in the entry's text, such as "Vor alle Artikel löschen (12)".
    const std::int64_t active = count_active_products(db, user.id);
    if (active > 0) {
        create_pricing_history_snapshot(
            db, user, "Vor alle Artikel löschen (" + std::to_string(active) + ")", HISTORY_AREA);
        deactivate_all_products(db, user.id);
        db.commit();
    }
    return Response::redirect("/products");
}

// Shared by create and update, so both forms follow one set of rules. The field names must match
// those read in the two handlers and in take_posted_fields.
std::vector<core::ParamDecl> product_fields() {
    using core::form_param;
    using core::ParamType;
    return {core::name_param("name", "Name"),
            core::name_param("item_number", "Artikelnummer", ""),
            form_param("description", ParamType::text, ""),
            core::name_param("unit_label", "Einheit", "Stück"),
            form_param("price_source", ParamType::text, "tier"),
            core::number_param("base_quantity", "Die Basismenge", "1")};
}

}  // namespace

// The path ids product_id and link_id and the numbered tier fields are not declared here; the
// handlers read them by name, so renaming one means changing the handler as well.
void bind_article_pages(core::RouteBindings& bindings) {
    using core::form_param;
    using core::ParamType;
    using core::query_param;
    bindings.bind("products_page", {products_page,
                                    {query_param("q", ParamType::text, ""),
                                     query_param("import_status", ParamType::text, ""),
                                     query_param("page", ParamType::integer, "1")}});
    bindings.bind("create_product", {create_product, product_fields()});
    bindings.bind("product_detail",
                  {product_detail, {query_param("parameter_q", ParamType::text, "")}});
    bindings.bind("update_product", {update_product, product_fields()});
    bindings.bind("add_product_parameter",
                  {add_product_parameter,
                   {form_param("parameter_id", ParamType::integer),
                    core::number_param("quantity_factor", "Der Mengenfaktor", "1")}});
    bindings.bind("update_product_parameter",
                  {update_product_parameter,
                   {core::number_param("quantity_factor", "Der Mengenfaktor", "1")}});
    bindings.bind("delete_product_parameter", {delete_product_parameter});
    bindings.bind("update_product_tier_prices", {update_product_tier_prices});
    bindings.bind("delete_product", {delete_product});
    bindings.bind("delete_all_products", {delete_all_products});
}

}  // namespace zelmo::calculation
