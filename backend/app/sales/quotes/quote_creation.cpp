/*
 * Prices a posted quote and stores it, either as a new quote with its own number or over one
 * loaded for update. store_posted_quote chooses the path, takes the history snapshot, calls
 * build_quote and commits. build_quote prices the calculation, applies the global adjustment,
 * matches the customer and writes the records through the same session. Pricing uses either the
 * groups or the articles with the calculation's own parameters, and hands on its rows and quantity
 * as a PricedCalculation.
 */
#include "app/sales/quotes/quote_creation.h"
#include "app/core/records/document_status.h"

#include <algorithm>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/calculation/calculate/calculate_catalogue.h"
#include "app/calculation/calculate/calculate_source.h"
#include "app/calculation/calculate/calculation_groups.h"
#include "app/calculation/calculate/formula_summary.h"
#include "app/calculation/catalogue/calculation_products.h"
#include "app/calculation/catalogue/parameter_index.h"
#include "app/calculation/history/history_writers.h"
#include "app/calculation/pricing/calculation_input.h"
#include "app/calculation/pricing/formula_quantities.h"
#include "app/calculation/pricing/map_lookup.h"
#include "app/calculation/pricing/price_adjustments.h"
#include "app/calculation/pricing/pricing.h"
#include "app/calculation/pricing/product_pricing.h"
#include "app/core/records/record_store.h"
#include "app/core/records/row_locks.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/text/value_text.h"
#include "app/core/web/http_error.h"
#include "app/sales/customers/customer_forms.h"
#include "app/sales/numbering/document_numbers.h"
#include "app/sales/quotes/quote_queries.h"

namespace zelmo::sales {

namespace {

using json = nlohmann::ordered_json;

namespace calc = zelmo::calculation;

const std::string QUOTE_NOT_FOUND = "Offerte nicht gefunden";
const std::string CREATE_LABEL = "Vor Offerte erstellen";

// Gathers the ids over all the articles first, so the rows are fetched in one call instead of one
// per article. A parameter linked by two articles is in the list twice.
std::vector<core::CalculationParameter> linked_parameters(
    core::DbSession& session, const core::User& user,
    const std::vector<core::CalculationProduct>& articles) {
    std::vector<core::RecordId> ids;
    for (const auto& article : articles)
        for (const auto& link : article.parameter_links) ids.push_back(link.parameter_id);
    return calc::parameter_rows_by_ids(session, user, ids);
}

// The priced rows of a calculation before the price adjustments.
struct PricedCalculation {
    json rows = json::array();
    double quantity = 0.0;
};

// Sets the row's formula summary and returns "name: summary", or empty without one.
std::string apply_formula_summary(const core::CalculationParameter& parameter, json& row,
                                  const calc::CalculationInput& input) {
    const std::string summary =
        calc::formula_inputs_summary(parameter, calc::input_formula_inputs(input, parameter.id));
    // Without a summary the row stays untouched and the empty result tells the caller to list
    // nothing.
    if (summary.empty()) return "";
    std::string type = core::value_text(row.value("type", json("")));
    if (type.empty()) type = parameter.parameter_type;
    row["formula_summary"] = summary;
    // The summary is appended to the type just read, so a second call on the same row would append
    // it again. A type T with summary S becomes "T · S".
    row["type"] = type + " \u00B7 " + summary;
    return parameter.name + ": " + summary;
}

// The calculation's own parameters that are priced: no information parameters, each with
// a quantity above 0.
struct DirectParameters {
    std::vector<core::CalculationParameter> parameters;
    calc::ParameterQuantities quantities;
};

DirectParameters direct_parameters(core::DbSession& session, const core::User& user,
                                   const calc::CalculationInput& input) {
    DirectParameters direct;
    // Information parameters are dropped before the quantities are read, so they get neither a
    // quantity nor a row.
    for (auto& parameter : calc::parameter_rows_by_ids(session, user, input.parameter_ids))
        if (!parameter.is_information()) direct.parameters.push_back(std::move(parameter));
    direct.quantities = calc::input_quantities(input, direct.parameters);
    // Written as not above 0 instead of as at most 0, so a NaN quantity is dropped too. Looking up
    // a parameter without a quantity adds an entry of 0, which the next statement removes; the two
    // must stay in this order. Quantities of 3 and 0 leave one parameter and one entry.
    std::erase_if(direct.parameters, [&](const core::CalculationParameter& parameter) {
        return !(direct.quantities[parameter.id] > 0);
    });
    std::erase_if(direct.quantities, [](const auto& entry) { return !(entry.second > 0); });
    return direct;
}

// The own parameters' rows as one row: the article saved from them when the form asks
// for it (with their formula summaries in its description), else a one-off product.
void add_direct_rows(core::DbSession& session, const core::User& user, const PostedQuote& posted,
                     const DirectParameters& direct, json direct_rows, bool may_save,
                     PricedCalculation& priced) {
    const calc::CalculationInput& input = posted.calculation;
    // quote_items gives one row per parameter, in the parameters' order.
    std::vector<std::string> summaries;
    // The index pairs a parameter with its row, so neither list may be filtered or sorted on its
    // own before this point. The second bound keeps the index inside the rows if there are fewer
    // of them.
    for (std::size_t i = 0; i < direct.parameters.size() && i < direct_rows.size(); ++i) {
        std::string summary = apply_formula_summary(direct.parameters[i], direct_rows[i], input);
        if (!summary.empty()) summaries.push_back(std::move(summary));
    }
    const std::string& product_name = input.product_name;
    const double base_quantity = input.base_quantity;
    // The caller passes may_save as false when groups are priced, so the box has no effect then.
    const bool save_article = may_save && posted.save_as_article;
    // The name is needed for a saved article; a one-off product goes through without one. The
    // check stands before the creation, so a refusal creates no article.
    if (save_article && !direct_rows.empty() && product_name.empty())
        throw core::HttpError(400, "Für einen wiederverwendbaren Artikel fehlt der Name.");
    std::optional<core::CalculationProduct> article;
    if (save_article)
        article = calc::create_calculation_product_from_parameters(
            session, user, product_name, direct.parameters, direct.quantities, base_quantity);
    // The article exists by now, so its description is set afterwards and it is saved a second
    // time. Summaries "A: x" and "B: y" give "Aus Kalkulationsparametern erstellt. A: x; B: y".
    if (article && !summaries.empty()) {
        std::string description = "Aus Kalkulationsparametern erstellt. ";
        for (std::size_t i = 0; i < summaries.size(); ++i)
            description += (i == 0 ? "" : "; ") + summaries[i];
        article->description = std::move(description);
        core::save_record(session, *article);
    }
    // Without rows the base quantity is not added either, so it cannot raise the quantity of a
    // quote made of articles or groups alone.
    if (direct_rows.empty()) return;
    // All the parameter rows fold into one quote item, and the base quantity counts once: three
    // parameters at a base quantity of 500 add 500, not 1500.
    priced.rows.push_back(
        article ? calc::calculation_product_quote_item(*article, direct_rows)
                : calc::calculation_one_off_quote_item(product_name, base_quantity, direct_rows));
    priced.quantity += base_quantity;
}

// The price step; a quantity beyond the limit refuses the quote whole
// (CalculationInputError). Groups replace the articles and the own parameters.
PricedCalculation price_calculation(core::DbSession& session, const core::User& user,
                                    const PostedQuote& posted) {
    const calc::CalculationInput& input = posted.calculation;
    const auto articles = active_articles_in_list_order(session, user);
    const auto link_parameters = linked_parameters(session, user, articles);
    const calc::ParameterLookup lookup = calc::parameter_lookup(link_parameters);
    // Read before the other prices because a non-empty result decides which branch below is taken.
    const json group_rows = calc::calculation_duplicate_items_from_json(
        session, user, input.groups_json, input.currency, articles, lookup);
    auto article_quantities = calc::input_product_quantities(input, articles);
    // Drops zero, negative and NaN quantities, so these articles get no row and do not count in
    // the sum.
    std::erase_if(article_quantities, [](const auto& entry) { return !(entry.second > 0); });
    const auto factors = calc::input_component_factors(input, articles, lookup);
    const auto manual = calc::input_manual_components(input, articles);
    DirectParameters direct = direct_parameters(session, user, input);

    PricedCalculation priced;
    json direct_rows = json::array();
    if (group_rows.empty()) {
        priced.rows =
            calc::product_quote_items(articles, article_quantities, lookup, factors, manual);
        direct_rows = calc::quote_items(direct.parameters, direct.quantities);
        // The names must be in the rows before add_direct_rows folds them into one item.
        calc::apply_input_parameter_names(direct_rows, input);
        // Articles of 100 and 200 give 300; the base quantity of the own parameters comes on top
        // in add_direct_rows.
        for (const auto& [id, quantity] : article_quantities) priced.quantity += quantity;
    } else {
        priced.rows = group_rows;
        // Emptied together with the rows, so add_direct_rows finds nothing to summarise and adds
        // no item beside the groups.
        direct = {};
    }
    // Does nothing when there are no groups. A group without a quantity counts as 0.
    for (const auto& row : group_rows)
        priced.quantity += core::safe_number(row.value("quantity", json(0)));
    add_direct_rows(session, user, posted, direct, std::move(direct_rows), group_rows.empty(),
                    priced);
    return priced;
}

// The details a new or re-priced quote stores: the posted texts over what it held, the
// calculation and its totals.
json quote_details(const PostedQuote& posted, const core::PdfSettings& settings,
                   const core::Quote& quote, bool recalculation, const calc::AdjustedRows& adjusted,
                   const json& description_rows) {
    const calc::CalculationInput& input = posted.calculation;
    const calc::PriceAdjustment& global = input.global_adjustment;
    // A recalculation starts from the stored details, so keys that are not set below survive it.
    // Details that are not an object are replaced by an empty one, since update needs an object.
    json details = recalculation && quote.details.is_object() ? quote.details : json::object();
    details.update(quote_text_details(posted.texts, settings));
    details["calculation_source"] = calc::input_calculation_source(input);
    // Takes the quantity from the quote, so the caller must have set it before this call.
    details["quantity_position"] = {{"label", "Auflage"},
                                    {"value", quote.quantity},
                                    {"unit", "Stück"},
                                    {"source", "Kalkulation"}};
    details["calculation_subtotal"] = adjusted.subtotal;
    // The kind, mode and value are kept as entered, next to the amount they came to for these
    // rows.
    details["global_adjustment_kind"] = global.kind;
    details["global_adjustment_mode"] = global.mode;
    details["global_adjustment_value"] = global.value;
    details["global_adjustment_amount"] = adjusted.global_amount;
    details["global_adjustment_label"] = calc::adjustment_label(
        global.kind, global.mode, global.value, adjusted.global_amount, input.currency);
    details["description_parameters"] = description_rows;
    return details;
}

// Steps after the history entry: price, match the customer, write. Commits nothing.
core::Quote build_quote(core::DbSession& session, const core::User& user, const PostedQuote& posted,
                        const core::PdfSettings& settings, std::optional<core::Quote> existing) {
    const calc::CalculationInput& input = posted.calculation;
    const json description_rows = calc::calculation_description_values(
        session, user, input, calc::description_parameter_rows(session, user));
    PricedCalculation priced;
    // Just the pricing is inside the try: its input errors become a 400 with their own text, and
    // errors from the other steps pass on unchanged.
    try {
        priced = price_calculation(session, user, posted);
    } catch (const calc::CalculationInputError& refused) {
        throw core::HttpError(400, refused.what());
    }
    const calc::AdjustedRows adjusted =
        calc::apply_price_adjustments(priced.rows, {}, input.global_adjustment, input.currency);

    const bool recalculation = existing.has_value();
    core::Quote quote = existing ? std::move(*existing) : core::Quote{};
    // The customer is saved before the quote takes its id. A new quote links to the matched
    // customer, or to none. A recalculated one changes its link only when a customer was matched
    // and the form held a customer id; otherwise it keeps the link it had, though the customer's
    // name is still overwritten below.
    if (auto customer =
            ensure_customer(session, user, posted.customer_payload, posted.customer_id)) {
        core::save_record(session, *customer);
        if (!recalculation || !posted.customer_id_blank) quote.customer_id = customer->id;
    } else if (!recalculation) {
        quote.customer_id.reset();
    }
    // A recalculated quote keeps its owner and number. The number is taken after pricing, so a
    // refused calculation does not get as far as asking for one.
    if (!recalculation) {
        quote.owner_id = user.id;
        quote.number = next_number<core::Quote>(session, user, "OFF");
    }
    quote.customer = posted.customer;
    quote.title = posted.title;
    quote.quantity = priced.quantity;
    quote.currency = input.currency;
    quote.items = adjusted.rows;
    quote.total = adjusted.total;
    // A recalculation puts the quote back to draft, whatever its status was.
    quote.status = core::status_text(core::QuoteStatus::draft);
    // Must follow the quantity, which the details repeat, and it reads the quote's old details
    // before the assignment replaces them.
    quote.details =
        quote_details(posted, settings, quote, recalculation, adjusted, description_rows);

    if (posted.preset) {
        // posted is const, so a copy is saved; the posted preset stays as it was read if this
        // function runs again for the same form.
        core::DocumentPreset preset = *posted.preset;
        core::save_record(session, preset);
    }
    core::save_record(session, quote);
    return quote;
}

}  // namespace

std::optional<core::Quote> quote_to_recalculate(core::DbSession& session, const core::User& user,
                                                std::optional<core::RecordId> id) {
    // No id is the normal case of a new quote, not an error.
    if (!id) return std::nullopt;
    auto quote = core::load_owned_for_update<core::Quote>(session, user.id, *id);
    // An id that finds no quote of this owner is refused; returning none would make the caller
    // create a new quote.
    if (!quote) throw core::HttpError(404, QUOTE_NOT_FOUND);
    return quote;
}

core::RecordId store_posted_quote(core::DbSession& session, const core::User& user,
                                  const PostedQuote& posted, const core::PdfSettings& settings,
                                  std::optional<core::Quote> recalculated) {
    if (recalculated) {
        // The snapshot reads the quote through a pointer into recalculated, so it must be taken
        // before the quote is moved into build_quote and overwritten with the new prices.
        calc::create_document_history_snapshot(
            session, user, "Vor Offerte nachkalkulieren: " + recalculated->number, "quote",
            {.quote = &*recalculated}, "manual", recalculated->id);
        const core::Quote stored =
            build_quote(session, user, posted, settings, std::move(recalculated));
        // build_quote leaves the commit to its caller, so the snapshot, customer, preset and quote
        // are committed together.
        session.commit();
        return stored.id;
    }
    // The snapshot, pricing, number and commit are all inside the body, so a repeated run does the
    // whole work anew with a newly taken number. The body reads posted without changing it, which
    // a repeat relies on.
    return with_number_retry(session, [&] {
        // Filed under the quotes by name, not by the label's wording.
        calc::create_pricing_history_snapshot(session, user, CREATE_LABEL, "quotes", "manual");
        // Passing no quote makes build_quote set the owner and take a number with the prefix
        // "OFF".
        const core::Quote stored = build_quote(session, user, posted, settings, std::nullopt);
        session.commit();
        return stored.id;
    });
}

}  // namespace zelmo::sales
