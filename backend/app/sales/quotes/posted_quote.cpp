/*
 * Turns a posted quote form into typed values, and those values into the text and tax details a
 * quote stores. read_posted_quote gathers the customer, the calculation, the texts and the
 * optional preset; quote_text_details later fills the gaps from the quote options. The texts keep
 * a field the form lacks apart from one posted blank, because a blank is stored as it is while a
 * missing one takes a default. A preset is merely built during reading;
 * save_document_preset_from_form is the function here that saves one.
 */
#include "app/sales/quotes/posted_quote.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "app/calculation/calculate/calculate_source.h"
#include "app/core/general/json_lookup.h"
#include "app/core/records/document_options.h"
#include "app/core/records/record_store.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/swiss_number.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/text/value_text.h"
#include "app/core/values/time_text.h"
#include "app/core/web/http_error.h"
#include "app/core/web/number_fields.h"
#include "app/core/web/posted_fields.h"
#include "app/sales/customers/customer_forms.h"
#include "app/sales/presets/preset_options.h"

namespace zelmo::sales {

namespace {

using json = nlohmann::ordered_json;
namespace calc = zelmo::calculation;

constexpr double DEFAULT_TAX_RATE = 8.1;
constexpr long long DEFAULT_VALID_DAYS = 30;

// The customer's texts a quote keeps in its details.
struct CustomerDetail {
    std::string_view key;
    // A pointer to the member lets the reading and the writing loop over one table, so a key and
    // its field are paired in a single place.
    std::string PostedQuoteTexts::*member;
};
// The details object keeps insertion order, so the order of this table is the order in which the
// keys enter it.
constexpr std::array<CustomerDetail, 4> CUSTOMER_DETAILS{{
    {"customer_address", &PostedQuoteTexts::customer_address},
    {"customer_contact", &PostedQuoteTexts::customer_contact},
    {"customer_email", &PostedQuoteTexts::customer_email},
    {"customer_phone", &PostedQuoteTexts::customer_phone},
}};

// The free texts of a quote with the built-in text when the options have none.
struct OptionText {
    std::string_view key;
    std::optional<std::string> PostedQuoteTexts::*member;
    std::string_view fallback;
};
// A new text needs its row here and its member in PostedQuoteTexts; the loops that read and store
// the texts then pick it up.
constexpr std::array<OptionText, 7> QUOTE_TEXTS{{
    {"payment_terms", &PostedQuoteTexts::payment_terms, "30 Tage netto"},
    {"delivery_terms", &PostedQuoteTexts::delivery_terms, "Nach Freigabe nach Vereinbarung"},
    {"included_text", &PostedQuoteTexts::included_text, ""},
    {"excluded_text", &PostedQuoteTexts::excluded_text, ""},
    {"customer_requirements", &PostedQuoteTexts::customer_requirements, ""},
    {"terms_text", &PostedQuoteTexts::terms_text, ""},
    {"acceptance_text", &PostedQuoteTexts::acceptance_text, ""},
}};

// A posted text as every form text is read (form_text): cleaned and trimmed.
std::string cleaned(std::string_view raw) {
    return std::string(core::strip_whitespace(core::clean_posted_text(raw)));
}

// None means that the form lacks the field. A field of blanks gives an empty text, which callers
// treat as a deliberate value.
std::optional<std::string> posted_text(const core::FormData& form, std::string_view name) {
    const auto raw = form.get(name);
    if (!raw) return std::nullopt;
    return cleaned(*raw);
}

json quote_options(const core::PdfSettings& settings) {
    return core::document_options_for_type(settings.document_options, "quote");
}

// An empty option counts as missing, unlike an empty posted text: empty payment_terms in the
// options give "30 Tage netto", while a posted blank stays blank.
std::string option_text(const json& options, std::string_view key, std::string_view fallback) {
    std::string text = core::member_text(options, key);
    return text.empty() ? std::string(fallback) : text;
}

// The option's rate, 8.1 when it is missing, 0 or empty.
double option_tax_rate(const json& options) {
    const auto it = options.find("tax_rate");
    const double rate = it == options.end() ? 0.0 : core::safe_number(*it, 0.0);
    // A rate that does not read arrives as 0.0 too, so it cannot be told from a stored 0 and also
    // gives 8.1.
    return rate == 0.0 ? DEFAULT_TAX_RATE : rate;
}

double clamped_tax_rate(double rate) {
    // Handled before the clamp, which would hand NaN back unchanged because its comparisons with
    // NaN are false.
    if (std::isnan(rate)) return 0.0;
    return std::clamp(rate, 0.0, 100.0);
}

std::string normalized_tax_mode(std::string mode) {
    // Stored details hold one of these two modes, whatever the form or the options contain.
    return mode == "not_vat" ? mode : std::string("vat_registered");
}

long long default_valid_days(const json& options) {
    const auto it = options.find("default_valid_days");
    if (it == options.end()) return DEFAULT_VALID_DAYS;
    const auto days = core::safe_int(*it);
    // A text that does not read as an integer and a 0 both count as unset and give 30 days.
    return days && *days != 0 ? *days : DEFAULT_VALID_DAYS;
}

// Today's local date plus the days, as year-month-day.
std::string local_date_in_days(long long days) {
    return core::iso_day_text(core::days_after(core::local_today(), days));
}

// save_calculation_product takes these; save_preset also "ja".
bool is_save_calculation_product(const std::optional<std::string>& value) {
    if (!value) return false;
    // Case and surrounding blanks do not matter: " On " counts as set, "off" and "2" do not.
    const std::string text = core::ascii_lower(core::strip_whitespace(*value));
    return text == "1" || text == "on" || text == "yes" || text == "true";
}

// The preset the save_preset box asks for, named by preset_name, else by the title.
std::optional<core::DocumentPreset> posted_preset(const core::User& user,
                                                  const core::FormData& form,
                                                  const std::optional<std::string>& title,
                                                  const core::PdfSettings& settings) {
    if (!core::form_checkbox(form, "save_preset")) return std::nullopt;
    core::DocumentPreset preset;
    preset.owner_id = user.id;
    preset.name = posted_text(form, "preset_name").value_or("");
    // The title passed in is the posted one, not the "Zavovez" that stands in for a quote's
    // missing title, so a form with neither name nor title gets "Offertenvorlage".
    if (preset.name.empty()) preset.name = title.value_or("");
    if (preset.name.empty()) preset.name = "Offertenvorlage";
    preset.options = preset_options_from_form(form, settings);
    preset.is_active = true;
    return preset;
}

}  // namespace

std::optional<core::RecordId> posted_recalculate_quote_id(const core::FormData& form) {
    const auto id = core::safe_int(form.get("recalculate_quote_id"));
    // 0 is treated like a missing id, so the caller goes on to create a new quote.
    if (!id || *id == 0) return std::nullopt;
    return id;
}

PostedQuoteTexts read_posted_quote_texts(const core::FormData& form) {
    PostedQuoteTexts texts;
    for (const auto& field : CUSTOMER_DETAILS)
        texts.*field.member = posted_text(form, field.key).value_or("");
    if (const auto title = form.get("title")) {
        texts.title = cleaned(*title);
        // Tests the raw text before cleaning: three blanks give an empty title with title_typed
        // true, an empty field gives an empty title with title_typed false.
        texts.title_typed = !title->empty();
    }
    texts.subject = posted_text(form, "subject");
    texts.valid_until = posted_text(form, "valid_until");
    for (const auto& text : QUOTE_TEXTS) texts.*text.member = posted_text(form, text.key);
    texts.tax_mode = posted_text(form, "tax_mode");
    // A missing field is read as an empty text and gives none rather than 0, which lets the
    // option's rate step in later. The range is not applied here but in quote_text_details.
    texts.tax_rate =
        core::typed_number(form.get("tax_rate").value_or(""), core::NumberField{"Der MWST-Satz"});
    return texts;
}

PostedQuote read_posted_quote(core::DbSession& session, const core::User& user,
                              const core::FormData& form, const core::PdfSettings& settings) {
    PostedQuote posted;
    posted.customer_payload = customer_payload_from_form(form);
    // The name is taken from the payload, so the check below covers the same value that is later
    // used to match the customer.
    posted.customer = core::value_text(posted.customer_payload["name"]);
    if (posted.customer.empty()) throw core::HttpError(400, "Kunde fehlt.");
    // Every typed number of the calculation is read here once, as the user meant it; the
    // stored calculation holds the numbers read.
    posted.calculation = calc::read_posted_calculation(session, user, form);
    // The currency and the product name must be set after the whole calculation is assigned, since
    // that assignment would overwrite them.
    posted.calculation.currency = posted_text(form, "currency").value_or("");
    if (posted.calculation.currency.empty()) posted.calculation.currency = "CHF";
    posted.calculation.product_name = posted_text(form, "calculation_product_name").value_or("");
    const auto customer_id = form.get("customer_id");
    posted.customer_id = customer_id ? cleaned(*customer_id) : std::string();
    // build_quote uses this to let a recalculated quote keep its customer when the form names no
    // id.
    posted.customer_id_blank = !customer_id || core::strip_whitespace(*customer_id).empty();
    posted.save_as_article = is_save_calculation_product(form.get("save_calculation_product"));
    posted.texts = read_posted_quote_texts(form);
    // A title of blanks is kept as the empty title; a missing or empty one is "Zavovez".
    posted.title = posted.texts.title_typed ? *posted.texts.title : std::string("Zavovez");
    // Built after the texts because the posted title can serve as the preset's name.
    posted.preset = posted_preset(user, form, posted.texts.title, settings);
    return posted;
}

json quote_text_details(const PostedQuoteTexts& texts, const core::PdfSettings& settings) {
    const json options = quote_options(settings);
    json details = json::object();
    for (const auto& field : CUSTOMER_DETAILS)
        details[std::string(field.key)] = texts.*field.member;
    // Presence decides, not content: a posted empty subject stays empty, and a missing one goes on
    // to the title.
    details["subject"] = texts.subject ? *texts.subject
                         : texts.title ? *texts.title
                                       : std::string("Zavovez");
    // The default runs from the day of this call, so recalculating a quote without the field sets
    // a new date instead of keeping the stored one.
    details["valid_until"] =
        texts.valid_until ? *texts.valid_until : local_date_in_days(default_valid_days(options));
    for (const auto& text : QUOTE_TEXTS) {
        const std::optional<std::string>& posted = texts.*text.member;
        // A posted blank clears the text for this quote, whereas preset_options_from_form keeps
        // the option's text for a blank.
        details[std::string(text.key)] =
            posted ? *posted : option_text(options, text.key, text.fallback);
    }
    // The mode is normalized after the choice, so an odd value from the options is caught as well
    // as a posted one.
    details["tax_mode"] = normalized_tax_mode(
        texts.tax_mode ? *texts.tax_mode : option_text(options, "tax_mode", "vat_registered"));
    // A typed 0 is kept and a typed 120 becomes 100; with no typed rate, an option of 0 gives 8.1.
    details["tax_rate"] = clamped_tax_rate(texts.tax_rate.value_or(option_tax_rate(options)));
    return details;
}

json quote_details_from_form(const core::FormData& form, const core::PdfSettings& settings) {
    return quote_text_details(read_posted_quote_texts(form), settings);
}

// Reads the title straight from the form, so a preset can be built without reading the quote's
// other texts.
std::optional<core::DocumentPreset> document_preset_from_form(const core::User& user,
                                                              const core::FormData& form,
                                                              const core::PdfSettings& settings) {
    return posted_preset(user, form, posted_text(form, "title"), settings);
}

std::optional<core::DocumentPreset> save_document_preset_from_form(
    core::DbSession& session, const core::User& user, const core::FormData& form,
    const core::PdfSettings& settings) {
    auto preset = document_preset_from_form(user, form, settings);
    // No preset means that the box was not set; the empty result is passed on so the caller can
    // tell.
    if (preset) core::save_record(session, *preset);
    return preset;
}

}  // namespace zelmo::sales
