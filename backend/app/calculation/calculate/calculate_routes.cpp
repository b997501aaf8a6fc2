/*
 * Serves the calculate page, the preview that prices a posted calculation, and the saving of a
 * calculation as an article. The page runs in a fixed order on one CalculatePage: the query or a
 * stored quote gives the input, the parameter index gives the list, the article catalogue gives
 * the articles, and pricing then needs all of these before the view is built. Page and preview
 * price through the same price_calculation_source call over the full catalogue, so articles a
 * filter hides still count. An unreadable number is handled differently by each: the page drops
 * and marks the field, while the preview and the article route let the refusal end the request.
 * Only saving an article commits in its own handler; the page's commit happens inside the step
 * that ensures the standard parameters.
 */
#include "app/calculation/calculate/calculate_routes.h"
#include "app/calculation/catalogue/standard_parameters.h"
#include "app/calculation/pricing/map_lookup.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "app/calculation/calculate/calculate_catalogue.h"
#include "app/calculation/calculate/calculate_page_view.h"
#include "app/calculation/calculate/calculate_source.h"
#include "app/calculation/calculate/quote_recalculation.h"
#include "app/calculation/catalogue/calculation_products.h"
#include "app/calculation/catalogue/categories.h"
#include "app/calculation/catalogue/parameter_index.h"
#include "app/calculation/pricing/calculation_input.h"
#include "app/calculation/pricing/formula_config.h"
#include "app/calculation/pricing/formula_quantities.h"
#include "app/calculation/pricing/pricing.h"
#include "app/core/accounts/current_user.h"
#include "app/core/accounts/request_services.h"
#include "app/core/general/page_views.h"
#include "app/core/records/document_options.h"
#include "app/core/records/models.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/formatters.h"
#include "app/core/values/json_text.h"
#include "app/core/values/swiss_number.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/text/value_text.h"
#include "app/core/web/http_error.h"
#include "app/core/web/number_fields.h"
#include "app/core/web/page_helpers.h"
#include "app/core/web/templates.h"

namespace zelmo::calculation {

namespace {

using json = nlohmann::ordered_json;

// The preview's currency is cut to this length, not refused, before it is used to format amounts
// and echoed in the answer.
constexpr std::size_t MAX_PREVIEW_CURRENCY_CHARACTERS = 8;
// Applied after whitespace is stripped, so leading blanks do not use up the room; a longer name is
// shortened, not refused.
constexpr std::size_t MAX_PRODUCT_NAME_CHARACTERS = 160;

std::string text_of(const json& value) { return core::value_text(value); }

// Returns an owned copy, so a caller may pass a temporary such as the result of text_of.
std::string stripped(std::string_view text) { return std::string(core::strip_whitespace(text)); }

// A quantity of an article saved from a calculation, as its page field was typed: a text
// by the Swiss rule, a JSON number as it is, a flag 1 or 0, a negative quantity 0. What
// does not read (NaN too) or lies beyond 1e12 (an infinity too) is refused (400).
std::optional<double> typed_json_quantity(const json& value, const std::string& subject) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    std::optional<double> number;
    if (value.is_number()) {
        const double read = value.get<double>();
        // Tested before the range because a comparison with NaN is false: NaN would pass the limit
        // below and end up as a quantity.
        if (std::isnan(read)) throw core::HttpError(400, core::not_a_number_message(subject));
        // The limit applies to the magnitude and comes before the clamp to 0, so -5 becomes 0 but
        // -1e13 is refused.
        if (std::fabs(read) > core::MAX_TYPED_NUMBER)
            throw core::HttpError(400, core::out_of_range_message(subject));
        number = read;
    } else if (value.is_string()) {
        number =
            core::typed_number(value.get_ref<const std::string&>(), core::NumberField{subject});
    }
    // Null, an object or an array leaves no number. The caller then picks the default: 1 for the
    // base quantity, 0 for an item.
    if (!number) return std::nullopt;
    return std::max(*number, 0.0);
}

// A number too large for a double (1e400) reads as an infinity, which the field's reader
// refuses by name; the body stays readable.
std::optional<json> parse_body(const std::string& body) {
    return core::parse_json_overflow_as_infinity(body);
}

// A calculation the pricing refuses answers 400 with its German message.
template <class Price>
auto priced_or_400(Price&& price) {
    try {
        // The callable must run inside this try, which is why callers pass a lambda; a price
        // computed beforehand would throw past the translation. Exceptions of other types pass
        // through unchanged.
        return price();
    } catch (const CalculationInputError& refused) {
        throw core::HttpError(400, refused.what());
    }
}

// ---- the calculate page: read, list, price, show -------------------------------------------

// A query that carries a calculation of its own keeps it over the re-calculated quote's.
bool holds_calculation(const core::FormData& query) {
    // Looks at field names and not at values, so an empty "quantity_12=" already counts as a
    // calculation. Fields such as q, category or page do not count, so browsing the list keeps
    // showing the quote's calculation.
    return std::any_of(query.fields().begin(), query.fields().end(),
                       [](const core::FormField& field) {
                           return field.name.starts_with("quantity_") ||
                                  field.name.starts_with("pdf_parameter_") ||
                                  field.name.starts_with("product_quantity_") ||
                                  field.name == "calculation_duplicates_json";
                       });
}

// The query's calculation. A number that does not read is left out, so the page still
// shows (with that field marked) instead of refusing the whole page; its typed text stays
// in the fields the page shows again.
CalculationInput read_query_calculation(core::DbSession& db, const core::User& user,
                                        const core::FormData& query, CalculatePage& page) {
    json source = form_keys_from_form(query);
    json refused_texts = json::object();
    // Each refusal names one field, which is taken out before the whole source is read again. The
    // source shrinks by one key per pass, so the loop ends: two unreadable numbers take three
    // reads.
    while (true) {
        try {
            CalculationInput input = read_posted_calculation(db, user, source);
            // The typed texts go back into the fields alone, after the read has succeeded, so the
            // values already parsed from the source stay without them.
            for (const auto& [field, text] : refused_texts.items()) input.fields[field] = text;
            return input;
        } catch (const TypedFieldRefusal& refused) {
            const auto field = source.find(refused.field());
            if (field == source.end()) throw;  // cannot happen: the refusal names a key read
            page.refused.push_back({refused.field(), refused.message()});
            // The text is copied before the erase, which invalidates the iterator. Without the
            // erase the next pass would meet the same refusal again.
            refused_texts[refused.field()] = *field;
            source.erase(field);
        }
    }
}

// The read step: the query's calculation, or the one stored with the quote re-calculated
// (404 for a quote that is not the user's), and its description values.
void read_page_calculation(core::DbSession& db, const core::User& user, const core::FormData& query,
                           const CalculateRouteServices& services, CalculatePage& page) {
    page.input = read_query_calculation(db, user, query, page);
    // A missing, unreadable or zero id means no quote, and the query's own calculation stands.
    if (const auto quote_id = core::safe_int(query.get("recalculate_quote_id").value_or(""));
        quote_id && *quote_id != 0) {
        // The quote reader is optional; without one the quote stays empty and the next line
        // answers 404.
        if (services.quote) page.quote = services.quote(db, user, *quote_id);
        if (!page.quote) throw core::HttpError(404, "Offerte nicht gefunden");
        // When the query holds a calculation, page.quote stays set but the input remains the
        // query's, so changes made on the page are not overwritten by the stored quote.
        if (!holds_calculation(query)) {
            json source = json::object();
            // A new calculation for the quote starts from nothing but its id and currency; the
            // stored calculation is not loaded.
            if (query.get("new_calculation").value_or("") == "1") {
                source["recalculate_quote_id"] = std::to_string(page.quote->id);
                source["currency"] =
                    page.quote->currency.empty() ? std::string("CHF") : page.quote->currency;
            } else {
                source = quote_recalculation_source(db, user, *page.quote);
                source["recalculate_quote_id"] = std::to_string(page.quote->id);
            }
            page.refused.clear();  // the query's calculation is not the one shown
            page.input = read_calculation_input(source);
        }
    }
    // Read after the quote branch, because that branch may have replaced the input and with it the
    // currency. The description values below depend on the final input for the same reason.
    page.currency = page.input.currency.empty() ? std::string("CHF") : page.input.currency;
    page.descriptions = description_parameter_rows(db, user);
    page.description_rows = calculation_description_values(db, user, page.input, page.descriptions);
}

// The match step: the parameter list through the index; a search ignores both filters.
ParameterListing list_parameters(core::RequestContext& ctx, core::DbSession& db,
                                 const core::User& user, const IndexEntry& index) {
    const core::FormData& query = ctx.request.query;
    ParameterListing listing;
    listing.q = stripped(query.get("q").value_or(""));
    // With a search text, category and type stay empty in the listing itself. calculate_page hands
    // these same fields to filter_products, so articles and parameters follow one rule.
    if (listing.q.empty()) {
        listing.category = stripped(query.get("category").value_or(""));
        listing.type = stripped(query.get("parameter_type").value_or(""));
    }
    const std::vector<core::RecordId> filtered =
        filtered_parameter_ids(index, listing.q, listing.category, listing.type, "calculation");
    const std::int64_t requested_page = ctx.params.integer("page").value_or(1);
    listing.pagination = core::pagination_context(filtered.size(), requested_page, ctx.request,
                                                  "/calculate", PARAMETER_PAGE_SIZE);
    // Takes the same count, requested page and page size as the pagination above, so that the page
    // links and the rows shown agree.
    const core::PageWindow window =
        core::page_window(filtered.size(), requested_page, PARAMETER_PAGE_SIZE);
    // first and last are offsets of a half-open range and go straight into iterator arithmetic, so
    // last must not exceed filtered.size().
    listing.page_ids.assign(filtered.begin() + static_cast<std::ptrdiff_t>(window.first),
                            filtered.begin() + static_cast<std::ptrdiff_t>(window.last));
    listing.total = index.total;
    listing.filtered = filtered.size();
    listing.has_pages = window.total_pages > 1;
    const auto categories = category_rows(db, user);
    const auto subcategories = subcategory_rows(db, user);
    // Built from the whole index and not from the filtered ids, so a search or filter does not
    // narrow what the tree is made from.
    listing.tree = parameter_index_group_tree(index, &categories, &subcategories, "calculation");
    return listing;
}

// The price step: the calculation with every article, as saving its form prices it (an
// article the search hides keeps its typed quantity in the form), and the listed
// parameters; a quantity or factor beyond the limit answers 400.
void price_page(core::DbSession& db, const core::User& user, const ArticleCatalogue& catalogue,
                CalculatePage& page) {
    const CalculationInput& input = page.input;
    page.priced = priced_or_400([&] {
        return price_calculation_source(db, user, input, catalogue.articles, catalogue,
                                        page.currency, page.listing.page_ids);
    });
    // Needs page.products to be filled already. With rows for articles 3, 7 and 9 and the list
    // showing 3 and 5, the count becomes 2; rows without a positive product_id are parameter rows
    // and are skipped.
    std::set<core::RecordId> listed;
    for (const auto& article : page.products) listed.insert(article.id);
    for (const auto& row : page.priced.adjusted.rows) {
        const auto id = core::safe_int(lookup(row, "product_id"));
        if (id && *id > 0 && !listed.contains(*id)) ++page.hidden_priced_articles;
    }
    // Quantities, factors and manual components are collected for the listed articles only, since
    // they fill the fields shown. The totals were priced above from the full catalogue.
    page.product_quantities =
        priced_or_400([&] { return input_product_quantities(input, page.products); });
    page.factors = priced_or_400(
        [&] { return input_component_factors(input, page.products, catalogue.lookup); });
    page.manual = input_manual_components(input, page.products);
    for (const auto& article : page.products) {
        for (const auto& link : article.parameter_links) {
            // A link may point to a parameter that is absent from the lookup or held there as
            // null; it then gets no name entry.
            const auto found = catalogue.lookup.find(link.parameter_id);
            if (found != catalogue.lookup.end() && found->second != nullptr)
                page.link_parameter_names[link.parameter_id] = found->second->name;
        }
    }
}

// The customer and preset readers are optional. When one is not set, its default from
// CalculatePageExtras stays: an empty list or an empty JSON array.
CalculatePageExtras page_extras(core::DbSession& db, const core::User& user,
                                const CalculateRouteServices& services) {
    CalculatePageExtras extras;
    const core::PdfSettings pdf_settings = core::pdf_settings_for(db, user);
    extras.document_options =
        core::document_options_for_type(pdf_settings.document_options, "quote");
    if (services.customer_rows) extras.customers = services.customer_rows(db, user);
    if (services.document_presets)
        extras.document_presets = document_preset_rows(services.document_presets(db, user));
    return extras;
}

// The order of steps matters. The standard parameters must exist before the index and the
// catalogue are read, the listing supplies the cleaned filters for the articles, and pricing uses
// both the listing's page ids and the articles.
core::Response calculate_page(core::RequestContext& ctx, const CalculateRouteServices& services) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    // The ready-made calculation aids are there before the list is read.
    ensure_standard_formula_parameters_committed(db, user);

    CalculatePage page;
    read_page_calculation(db, user, ctx.request.query, services, page);
    const IndexEntryPtr index = parameter_index(db, user);
    page.listing = list_parameters(ctx, db, user, *index);
    const ArticleCatalogue catalogue = article_catalogue(db, user);
    page.products =
        filter_products(catalogue, page.listing.q, page.listing.category, page.listing.type);
    price_page(db, user, catalogue, page);
    // Groups that were refused are shown again as typed; they were priced as none.
    for (const auto& refused : page.refused) {
        // The typed text comes from input.fields, where read_query_calculation put it back. This
        // must follow price_page, or the refused groups would be handed to the pricing. For a
        // re-calculated quote the refused list was cleared, so its groups are not overwritten.
        if (refused.field == "calculation_duplicates_json")
            page.input.groups_json = core::value_text(page.input.fields[refused.field]);
    }
    json view = calculate_page_view(user, page, page_extras(db, user, services));
    return core::page_response(ctx, "calculate.html", view);
}

// ---- preview ------------------------------------------------------------------------------

// The totals the preview shows beside its rows: per parameter, per group instance and per
// article (every listed article, 0 when not priced), as money texts.
struct PreviewTotals {
    // Starts as an object, like the ones below, so that a calculation without entries is answered
    // as {} and not as null.
    json parameters = json::object();
    json instances = json::object();
    json products = json::object();
    // Unlike products, this holds an entry only for articles with a priced row, formatted as a
    // unit price and not through money.
    json product_unit_prices = json::object();
};

// Takes the adjusted rows by reference and must run before they are moved into the answer.
PreviewTotals preview_totals(const json& rows, const ArticleCatalogue& catalogue,
                             const std::string& currency) {
    PreviewTotals totals;
    for (const auto& [id, total] : parameter_line_totals(rows))
        totals.parameters[id] = money(total, currency);
    for (const auto& row : rows) {
        // For an article row these are its components, so group instances inside an article are
        // found too. The total is assigned and not added: if an instance id occurs twice, the last
        // part's total stays.
        for (const json* part : priced_parts(row)) {
            const auto id = core::safe_int(lookup(*part, "parameter_id"));
            if (!id || *id == 0) continue;
            const std::string instance =
                stripped(text_of(lookup(*part, "calculation_instance_id")));
            if (!instance.empty())
                totals.instances[instance] =
                    money(core::safe_number(lookup(*part, "line_total"), 0.0), currency);
        }
    }
    // The zeros must be set before the priced rows overwrite them; in the reverse order they would
    // wipe the real totals.
    for (const auto& article : catalogue.articles)
        totals.products[std::to_string(article.id)] = money(0.0, currency);
    for (const auto& row : rows) {
        const auto id = core::safe_int(lookup(row, "product_id"));
        if (!id || *id <= 0) continue;
        const std::string key = std::to_string(*id);
        totals.products[key] = money(core::safe_number(lookup(row, "line_total"), 0.0), currency);
        // Made finite here before formatting, whereas money already shows a non-finite amount as 0
        // by itself.
        totals.product_unit_prices[key] = core::format_unit_price(
            finite_or_zero(core::safe_number(lookup(row, "unit_price"), 0.0)), currency);
    }
    return totals;
}

core::Response calculate_preview(core::RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    const auto body = parse_body(ctx.request.body);
    if (!body) throw core::HttpError(400, "Ungültige Kalkulationsdaten");
    // The number of keys is checked before the calculation is read or priced, so an oversized body
    // costs no database work here.
    if (!body->is_object() || body->size() > MAX_PREVIEW_KEYS)
        throw core::HttpError(400, "Zu viele Kalkulationsdaten");
    json source = json::object();
    for (const auto& [key, value] : body->items()) {
        // The source stands for flat form fields, so nested values are dropped without an error.
        // The groups in calculation_duplicates_json must therefore arrive as JSON text; sent as an
        // array they would be left out.
        if (value.is_object() || value.is_array()) continue;
        source[key] = value;
    }
    core::DbSession& db = core::request_db(ctx);
    // There is no retry as in read_query_calculation: a refused number leaves this handler as an
    // exception, and no partial price is answered.
    const CalculationInput input = read_posted_calculation(db, user, std::move(source));
    json description_rows =
        calculation_description_values(db, user, input, description_parameter_rows(db, user));
    // The fallback comes after the cut, so a missing currency becomes CHF. Unlike the page, the
    // preview does not cut at reading but here, before the currency reaches pricing and labels.
    std::string currency(core::utf8_truncate(input.currency, MAX_PREVIEW_CURRENCY_CHARACTERS));
    if (currency.empty()) currency = "CHF";

    ArticleCatalogue catalogue = article_catalogue(db, user);
    // Passes no listed parameter ids, unlike price_page, because the preview has no parameter list
    // to fill.
    PricedCalculation priced = priced_or_400([&] {
        return price_calculation_source(db, user, input, catalogue.articles, catalogue, currency);
    });
    PreviewTotals totals = preview_totals(priced.adjusted.rows, catalogue, currency);

    json answer = object_with_room(16);
    // Moves the rows out, so whatever is derived from them, such as the totals above, has to be
    // finished by now.
    answer["items"] = std::move(priced.adjusted.rows);
    answer["subtotal"] = priced.adjusted.subtotal;
    answer["subtotal_label"] = money(priced.adjusted.subtotal, currency);
    answer["global_adjustment_amount"] = priced.adjusted.global_amount;
    answer["global_adjustment_label"] = money(priced.adjusted.global_amount, currency);
    answer["total"] = priced.adjusted.total;
    answer["total_label"] = money(priced.adjusted.total, currency);
    answer["currency"] = currency;
    answer["parameter_totals"] = std::move(totals.parameters);
    answer["calculation_instance_totals"] = std::move(totals.instances);
    answer["product_totals"] = std::move(totals.products);
    answer["product_unit_prices"] = std::move(totals.product_unit_prices);
    answer["description_parameters"] = std::move(description_rows);
    return core::Response::json(core::write_json(answer));
}

// ---- an article from a calculation -----------------------------------------------------------

core::Response save_calculation_as_product(core::RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    const auto body = parse_body(ctx.request.body);
    if (!body || !body->is_object()) throw core::HttpError(400, "Ungültige Artikeldaten");
    const std::string name(core::utf8_truncate(
        core::strip_whitespace(text_of(lookup(*body, "name"))), MAX_PRODUCT_NAME_CHARACTERS));
    // A missing base quantity becomes 1, but a typed 0 or a negative one reaches the article as 0.
    // It is read before the name check, so an unreadable quantity is reported ahead of a missing
    // name.
    const double base_quantity =
        typed_json_quantity(lookup(*body, "base_quantity"), "Die Basismenge").value_or(1.0);
    if (name.empty()) throw core::HttpError(400, "Bitte einen Positionsnamen eingeben.");

    // Two instances of one parameter become one link with the summed quantity.
    std::map<core::RecordId, double> quantities;
    // Keeps the ids in order of first appearance, without duplicates, while the map holds the
    // sums. Items 7 with 2, 9 with 1 and 7 with 3 give ids 7, 9 and quantities 5 and 1.
    std::vector<core::RecordId> ids;
    const json& items = lookup(*body, "items");
    if (items.is_array()) {
        std::size_t count = 0;
        for (const auto& item : items) {
            // Counts entries before they are checked, so skipped ones use up the limit too.
            // Entries beyond it are ignored without an error.
            if (count++ >= MAX_PRODUCT_ITEMS) break;
            // Only the JSON value true marks a PDF item; the text "true" or the number 1 does not.
            if (!item.is_object() || lookup(item, "is_pdf") == json(true)) continue;
            // The presence of the key decides, not its value: an item with a null parameter_id
            // does not fall back to its id.
            const json& id_value =
                item.contains("parameter_id") ? lookup(item, "parameter_id") : lookup(item, "id");
            const auto id = core::safe_int(id_value);
            // Read before the id is checked, so an unreadable quantity is refused even on an item
            // that would be skipped for lack of an id.
            const double quantity =
                typed_json_quantity(lookup(item, "quantity"),
                                    "Die Menge von «" + text_of(lookup(item, "name")) + "»")
                    .value_or(0.0);
            if (!id || !(quantity > 0)) continue;
            // Must come before the addition, because operator[] creates the key and the id would
            // then never be listed.
            if (!quantities.contains(*id)) ids.push_back(*id);
            quantities[*id] += quantity;
            // The sum needs its own check: two quantities that each pass the reader can exceed the
            // limit together.
            if (quantities[*id] > MAX_CALCULATION_VALUE)
                throw core::HttpError(
                    400, core::out_of_range_message("Die Menge von «" +
                                                    text_of(lookup(item, "name")) + "»"));
        }
    }
    core::DbSession& db = core::request_db(ctx);
    // Without usable items the read is skipped and the article function gets an empty list.
    const std::vector<core::CalculationParameter> parameters =
        ids.empty() ? std::vector<core::CalculationParameter>{}
                    : parameter_rows_by_ids(db, user, ids);
    const auto article = create_calculation_product_from_parameters(db, user, name, parameters,
                                                                    quantities, base_quantity);
    // Thrown before the commit, so a refused article is not committed by this handler.
    if (!article) throw core::HttpError(400, "Für den Artikel fehlen Preisparameter.");
    db.commit();
    json answer = {
        {"id", article->id}, {"name", article->name}, {"base_quantity", article->base_quantity}};
    return core::Response::json(core::write_json(answer));
}

}  // namespace

// The page handler outlives this call, so it shares ownership of the services instead of referring
// to the parameter. They are const because requests share the one copy.
void bind_calculate_routes(core::RouteBindings& bindings, CalculateRouteServices services) {
    auto shared = std::make_shared<const CalculateRouteServices>(std::move(services));
    bindings.bind(
        "calculate",
        {.handler = [shared](core::RequestContext& ctx) { return calculate_page(ctx, *shared); },
         .params = {core::query_param("page", core::ParamType::integer, "1")}});
    // The preview prices and stores nothing.
    bindings.bind("calculate_preview", {.handler = calculate_preview, .read_only = true});
    // Not marked read_only, since this handler creates an article and commits it.
    bindings.bind("save_calculation_as_product", {.handler = save_calculation_as_product});
}

}  // namespace zelmo::calculation
