#include "app/sales/quotes/quote_creation.h"
#include "app/core/records/document_status.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/calculation/calculate/calculate_catalogue.h"
#include "app/calculation/calculate/calculate_source.h"
#include "app/calculation/calculate/calculation_groups.h"
#include "app/calculation/catalogue/calculation_products.h"
#include "app/calculation/catalogue/parameter_index.h"
#include "app/calculation/history/history_writers.h"
#include "app/calculation/pricing/calculation_input.h"
#include "app/calculation/pricing/formula_quantities.h"
#include "app/calculation/pricing/json_lookup.h"
#include "app/calculation/pricing/price_adjustments.h"
#include "app/calculation/pricing/pricing.h"
#include "app/calculation/pricing/product_pricing.h"
#include "app/core/records/document_options.h"
#include "app/core/records/record_store.h"
#include "app/core/records/row_locks.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/swiss_number.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/text/value_text.h"
#include "app/core/values/time_text.h"
#include "app/core/web/http_error.h"
#include "app/core/web/page_helpers.h"
#include "app/sales/customers/customer_forms.h"
#include "app/sales/numbering/document_numbers.h"
#include "app/sales/presets/preset_options.h"
#include "app/sales/quotes/quote_queries.h"

namespace zelmo::sales {

namespace {

using json = nlohmann::ordered_json;

constexpr double DEFAULT_TAX_RATE = 8.1;
constexpr long long DEFAULT_VALID_DAYS = 30;

// The free texts of a quote with the built-in text when the options have none.
struct OptionText {
    std::string_view key;
    std::string_view fallback;
};
constexpr std::array<OptionText, 7> QUOTE_TEXTS{{
    {"payment_terms", "30 Tage netto"},
    {"delivery_terms", "Nach Freigabe nach Vereinbarung"},
    {"included_text", ""},
    {"excluded_text", ""},
    {"customer_requirements", ""},
    {"terms_text", ""},
    {"acceptance_text", ""},
}};
constexpr std::array<std::string_view, 4> CUSTOMER_DETAIL_FIELDS{
    "customer_address", "customer_contact", "customer_email", "customer_phone"};

json quote_options(const core::PdfSettings& settings) {
    return core::document_options_for_type(settings.document_options, "quote");
}

std::string option_text(const json& options, std::string_view key, std::string_view fallback) {
    const auto it = options.find(key);
    if (it == options.end() || it->is_null()) return std::string(fallback);
    std::string text = core::value_text(*it);
    return text.empty() ? std::string(fallback) : text;
}

// The option's rate, 8.1 when it is missing, 0 or empty.
double option_tax_rate(const json& options) {
    const auto it = options.find("tax_rate");
    const double rate = it == options.end() ? 0.0 : core::safe_number(*it, 0.0);
    return rate == 0.0 ? DEFAULT_TAX_RATE : rate;
}

double clamped_tax_rate(double rate) {
    if (std::isnan(rate)) return 0.0;
    return std::clamp(rate, 0.0, 100.0);
}

double form_tax_rate(const core::FormData& form, const json& options) {
    const auto typed =
        core::typed_number(form.get("tax_rate").value_or(""), core::NumberField{"Der MWST-Satz"});
    return clamped_tax_rate(typed.value_or(option_tax_rate(options)));
}

std::string normalized_tax_mode(std::string mode) {
    return mode == "not_vat" ? mode : std::string("vat_registered");
}

// Today's local date plus the days, as year-month-day.
std::string local_date_in_days(long long days) {
    return core::iso_day_text(core::days_after(core::local_today(), days));
}

long long default_valid_days(const json& options) {
    const auto it = options.find("default_valid_days");
    if (it == options.end()) return DEFAULT_VALID_DAYS;
    const auto days = core::safe_int(*it);
    return days && *days != 0 ? *days : DEFAULT_VALID_DAYS;
}

bool is_checked(const std::optional<std::string>& value) {
    if (!value) return false;
    const std::string text = core::ascii_lower(core::strip_whitespace(*value));
    return text == "1" || text == "ja" || text == "on" || text == "yes" || text == "true";
}

namespace calc = zelmo::calculation;

const std::string QUOTE_NOT_FOUND = "Offerte nicht gefunden";
const std::string CREATE_LABEL = "Vor Offerte erstellen";

// save_calculation_product takes these, save_preset also "ja".
bool is_save_calculation_product(const core::FormData& form) {
    const auto value = form.get("save_calculation_product");
    if (!value) return false;
    const std::string text = core::ascii_lower(core::strip_whitespace(*value));
    return text == "1" || text == "on" || text == "yes" || text == "true";
}

// recalculate_quote_id as an integer, a decimal text cut; none or 0 is a new quote.
std::optional<core::RecordId> recalculate_quote_id(const core::FormData& form) {
    const auto id = core::safe_int(form.get("recalculate_quote_id"));
    if (!id || *id == 0) return std::nullopt;
    return id;
}

bool has_blank_customer_id(const core::FormData& form) {
    const auto value = form.get("customer_id");
    return !value || core::strip_whitespace(*value).empty();
}

calc::ParameterLookup lookup_of(const std::vector<core::CalculationParameter>& parameters) {
    calc::ParameterLookup lookup;
    for (const auto& parameter : parameters) lookup[parameter.id] = &parameter;
    return lookup;
}

std::vector<core::CalculationParameter> linked_parameters(
    core::DbSession& session, const core::User& user,
    const std::vector<core::CalculationProduct>& articles) {
    std::vector<core::RecordId> ids;
    for (const auto& article : articles)
        for (const auto& link : article.parameter_links) ids.push_back(link.parameter_id);
    return calc::parameter_rows_by_ids(session, user, ids);
}

// A quote as POST /quotes posts it, read once: the calculation and the document around it.
struct PostedQuote {
    calc::CalculationInput calculation;  // its currency and article name as the forms read texts
    std::string title;
    std::string customer;  // the customer's name, never empty
    nlohmann::ordered_json customer_payload;
    std::string customer_id;
    bool customer_id_blank = true;
    bool save_as_article = false;
    json details;                                // the texts and tax of the quote
    std::optional<core::DocumentPreset> preset;  // saved with the quote
};

// The read step: every posted field once, refused (400) before anything is priced.
PostedQuote read_posted_quote(core::DbSession& session, const core::User& user,
                              const core::FormData& form, const core::PdfSettings& settings) {
    PostedQuote posted;
    // A title of blanks is kept as the empty title; a missing or empty one is "Zavovez".
    posted.title = core::form_text(form, "title");
    if (form.get("title").value_or("").empty()) posted.title = "Zavovez";
    posted.customer = core::form_text(form, "customer");
    if (posted.customer.empty()) throw core::HttpError(400, "Kunde fehlt.");
    // Every typed number of the calculation is read here once, as the user meant it; the
    // stored calculation holds the numbers read.
    posted.calculation = calc::read_posted_calculation(session, user, form);
    posted.calculation.currency = core::form_text(form, "currency");
    if (posted.calculation.currency.empty()) posted.calculation.currency = "CHF";
    posted.calculation.product_name = core::form_text(form, "calculation_product_name");
    posted.customer_payload = customer_payload_from_form(form);
    posted.customer_id = core::form_text(form, "customer_id");
    posted.customer_id_blank = has_blank_customer_id(form);
    posted.save_as_article = is_save_calculation_product(form);
    posted.details = quote_details_from_form(form, settings);
    posted.preset = document_preset_from_form(user, form, settings);
    return posted;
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
    if (summary.empty()) return "";
    std::string type = core::value_text(row.value("type", json("")));
    if (type.empty()) type = parameter.parameter_type;
    row["formula_summary"] = summary;
    row["type"] = type + " \u00B7 " + summary;
    return parameter.name + ": " + summary;
}

// The price step; a quantity beyond the limit refuses the quote whole
// (CalculationInputError). Saves the article the form asks for.
PricedCalculation price_calculation(core::DbSession& session, const core::User& user,
                                    const PostedQuote& posted) {
    const calc::CalculationInput& input = posted.calculation;
    PricedCalculation priced;
    const auto articles = active_articles_in_list_order(session, user);
    const auto link_parameters = linked_parameters(session, user, articles);
    const calc::ParameterLookup lookup = lookup_of(link_parameters);
    const json group_rows = calc::calculation_duplicate_items_from_json(
        session, user, input.groups_json, input.currency, articles, lookup);

    auto article_quantities = calc::input_product_quantities(input, articles);
    std::erase_if(article_quantities, [](const auto& entry) { return !(entry.second > 0); });
    const auto factors = calc::input_component_factors(input, articles, lookup);
    const auto manual = calc::input_manual_components(input, articles);

    std::vector<core::CalculationParameter> direct;
    for (auto& parameter : calc::parameter_rows_by_ids(session, user, input.parameter_ids))
        if (!parameter.is_information()) direct.push_back(std::move(parameter));
    calc::ParameterQuantities direct_quantities = calc::input_quantities(input, direct);
    std::erase_if(direct, [&](const core::CalculationParameter& parameter) {
        return !(direct_quantities[parameter.id] > 0);
    });
    std::erase_if(direct_quantities, [](const auto& entry) { return !(entry.second > 0); });

    json direct_rows = json::array();
    if (group_rows.empty()) {
        priced.rows =
            calc::product_quote_items(articles, article_quantities, lookup, factors, manual);
        direct_rows = calc::quote_items(direct, direct_quantities);
        calc::apply_input_parameter_names(direct_rows, input);
        for (const auto& [id, quantity] : article_quantities) priced.quantity += quantity;
    } else {
        priced.rows = group_rows;
        direct.clear();
        direct_quantities.clear();
    }
    for (const auto& row : group_rows)
        priced.quantity += core::safe_number(row.value("quantity", json(0)));

    // quote_items gives one row per parameter, in the parameters' order.
    std::vector<std::string> summaries;
    for (std::size_t i = 0; i < direct.size() && i < direct_rows.size(); ++i) {
        std::string summary = apply_formula_summary(direct[i], direct_rows[i], input);
        if (!summary.empty()) summaries.push_back(std::move(summary));
    }

    const std::string& product_name = input.product_name;
    const double base_quantity = input.base_quantity;
    const bool save_article = group_rows.empty() && posted.save_as_article;
    if (save_article && !direct_rows.empty() && product_name.empty())
        throw core::HttpError(400, "Für einen wiederverwendbaren Artikel fehlt der Name.");
    std::optional<core::CalculationProduct> article;
    if (save_article)
        article = calc::create_calculation_product_from_parameters(
            session, user, product_name, direct, direct_quantities, base_quantity);
    if (article && !summaries.empty()) {
        std::string description = "Aus Kalkulationsparametern erstellt. ";
        for (std::size_t i = 0; i < summaries.size(); ++i)
            description += (i == 0 ? "" : "; ") + summaries[i];
        article->description = std::move(description);
        core::save_record(session, *article);
    }
    if (!direct_rows.empty()) {
        priced.rows.push_back(article ? calc::calculation_product_quote_item(*article, direct_rows)
                                      : calc::calculation_one_off_quote_item(
                                            product_name, base_quantity, direct_rows));
        priced.quantity += base_quantity;
    }
    return priced;
}

// The details a new or re-priced quote stores: the posted texts over what it held, the
// calculation and its totals.
json quote_details(const PostedQuote& posted, const core::Quote& quote, bool recalculation,
                   const calc::AdjustedRows& adjusted, const json& description_rows) {
    const calc::CalculationInput& input = posted.calculation;
    const calc::PriceAdjustment& global = input.global_adjustment;
    json details = recalculation && quote.details.is_object() ? quote.details : json::object();
    details.update(posted.details);
    details["calculation_source"] = calc::input_calculation_source(input);
    details["quantity_position"] = {{"label", "Auflage"},
                                    {"value", quote.quantity},
                                    {"unit", "Stück"},
                                    {"source", "Kalkulation"}};
    details["calculation_subtotal"] = adjusted.subtotal;
    details["global_adjustment_kind"] = global.kind;
    details["global_adjustment_mode"] = global.mode;
    details["global_adjustment_value"] = global.value;
    details["global_adjustment_amount"] = adjusted.global_amount;
    details["global_adjustment_label"] = calc::adjustment_label(
        global.kind, global.mode, global.value, adjusted.global_amount, input.currency);
    details["description_parameters"] = description_rows;
    return details;
}

// Steps after the history entry: read, price, match the customer, write. Commits nothing.
core::Quote build_quote(core::DbSession& session, const core::User& user,
                        const core::FormData& form, const core::PdfSettings& settings,
                        std::optional<core::Quote> existing) {
    const PostedQuote posted = read_posted_quote(session, user, form, settings);
    const calc::CalculationInput& input = posted.calculation;
    const json description_rows = calc::calculation_description_values(
        session, user, input, calc::description_parameter_rows(session, user));
    PricedCalculation priced;
    try {
        priced = price_calculation(session, user, posted);
    } catch (const calc::CalculationInputError& refused) {
        throw core::HttpError(400, refused.what());
    }
    const calc::AdjustedRows adjusted =
        calc::apply_price_adjustments(priced.rows, {}, input.global_adjustment, input.currency);

    const bool recalculation = existing.has_value();
    core::Quote quote = existing ? std::move(*existing) : core::Quote{};
    if (auto customer =
            ensure_customer(session, user, posted.customer_payload, posted.customer_id)) {
        core::save_record(session, *customer);
        if (!recalculation || !posted.customer_id_blank) quote.customer_id = customer->id;
    } else if (!recalculation) {
        quote.customer_id.reset();
    }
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
    quote.status = core::status_text(core::QuoteStatus::draft);
    quote.details = quote_details(posted, quote, recalculation, adjusted, description_rows);

    if (posted.preset) {
        core::DocumentPreset preset = *posted.preset;
        core::save_record(session, preset);
    }
    core::save_record(session, quote);
    return quote;
}

}  // namespace

json quote_details_from_form(const core::FormData& form, const core::PdfSettings& settings) {
    const json options = quote_options(settings);
    json details = json::object();
    for (const std::string_view field : CUSTOMER_DETAIL_FIELDS)
        details[std::string(field)] = core::form_text(form, field);
    if (form.contains("subject"))
        details["subject"] = core::form_text(form, "subject");
    else if (form.contains("title"))
        details["subject"] = core::form_text(form, "title");
    else
        details["subject"] = "Zavovez";
    details["valid_until"] = form.contains("valid_until")
                                 ? core::form_text(form, "valid_until")
                                 : local_date_in_days(default_valid_days(options));
    for (const auto& text : QUOTE_TEXTS)
        details[std::string(text.key)] =
            core::form_text(form, text.key, option_text(options, text.key, text.fallback));
    details["tax_mode"] = normalized_tax_mode(
        core::form_text(form, "tax_mode", option_text(options, "tax_mode", "vat_registered")));
    details["tax_rate"] = form_tax_rate(form, options);
    return details;
}

std::optional<core::DocumentPreset> document_preset_from_form(const core::User& user,
                                                              const core::FormData& form,
                                                              const core::PdfSettings& settings) {
    if (!is_checked(form.get("save_preset"))) return std::nullopt;
    core::DocumentPreset preset;
    preset.owner_id = user.id;
    preset.name = core::form_text(form, "preset_name");
    if (preset.name.empty()) preset.name = core::form_text(form, "title");
    if (preset.name.empty()) preset.name = "Offertenvorlage";
    preset.options = preset_options_from_form(form, settings);
    preset.is_active = true;
    return preset;
}

std::optional<core::DocumentPreset> save_document_preset_from_form(
    core::DbSession& session, const core::User& user, const core::FormData& form,
    const core::PdfSettings& settings) {
    auto preset = document_preset_from_form(user, form, settings);
    if (preset) core::save_record(session, *preset);
    return preset;
}

core::RecordId create_quote_from_form(core::DbSession& session, const core::User& user,
                                      const core::FormData& form) {
    // Its own commit on first use must not carry a history entry without its change.
    const core::PdfSettings settings = core::pdf_settings_for(session, user);
    if (const auto id = recalculate_quote_id(form)) {
        auto quote = core::load_owned_for_update<core::Quote>(session, user.id, *id);
        if (!quote) throw core::HttpError(404, QUOTE_NOT_FOUND);
        calc::create_document_history_snapshot(session, user,
                                               "Vor Offerte nachkalkulieren: " + quote->number,
                                               "quote", {.quote = &*quote}, "manual", quote->id);
        const core::Quote stored = build_quote(session, user, form, settings, std::move(quote));
        session.commit();
        return stored.id;
    }
    return with_number_retry(session, [&] {
        // Filed under the quotes by name, not by the label's wording.
        calc::create_pricing_history_snapshot(session, user, CREATE_LABEL, "quotes", "manual");
        const core::Quote stored = build_quote(session, user, form, settings, std::nullopt);
        session.commit();
        return stored.id;
    });
}

}  // namespace zelmo::sales
