#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/calculation/pricing/calculation_input.h"
#include "app/core/db/engine.h"
#include "app/core/records/models.h"
#include "app/core/web/form_data.h"

namespace zelmo::sales {

// A quote form as posted, read once at the edge: every field its handler needs, cleaned,
// trimmed and read as a number where it is one; nothing after the reading looks at the form.

// The document texts of a quote form; none where the form does not hold the field.
struct PostedQuoteTexts {
    std::string customer_address;  // empty when missing, as the other customer texts
    std::string customer_contact;
    std::string customer_email;
    std::string customer_phone;
    std::optional<std::string> title;
    bool title_typed = false;  // posted and not the empty text; a title of blanks is typed
    std::optional<std::string> subject;
    std::optional<std::string> valid_until;
    std::optional<std::string> payment_terms;
    std::optional<std::string> delivery_terms;
    std::optional<std::string> included_text;
    std::optional<std::string> excluded_text;
    std::optional<std::string> customer_requirements;
    std::optional<std::string> terms_text;
    std::optional<std::string> acceptance_text;
    std::optional<std::string> tax_mode;
    std::optional<double> tax_rate;  // by the Swiss reader; none when missing or empty
};

// A quote as POST /quotes posts it: the calculation and the document around it.
struct PostedQuote {
    calculation::CalculationInput calculation;  // currency ("CHF" for none), article name
    std::string title;     // "Zavovez" for a missing or empty title; one of blanks stays empty
    std::string customer;  // the customer's name, never empty
    nlohmann::ordered_json customer_payload;
    std::string customer_id;
    bool customer_id_blank = true;
    bool save_as_article = false;
    PostedQuoteTexts texts;
    std::optional<core::DocumentPreset> preset;  // to be saved with the quote; not yet saved
};

// recalculate_quote_id as an integer, a decimal text cut; none or 0 is a new quote.
std::optional<core::RecordId> posted_recalculate_quote_id(const core::FormData& form);

// Every field once; refuses with 400 before anything is priced, in this order: a missing
// customer ("Kunde fehlt."), a typed number of the calculation, the tax rate.
PostedQuote read_posted_quote(core::DbSession& session, const core::User& user,
                              const core::FormData& form, const core::PdfSettings& settings);

// The document texts; HttpError 400 for a tax rate that does not read.
PostedQuoteTexts read_posted_quote_texts(const core::FormData& form);

// The fifteen text and tax keys of a quote's details, in their stored order; what the
// form left out takes the quote options of the settings.
nlohmann::ordered_json quote_text_details(const PostedQuoteTexts& texts,
                                          const core::PdfSettings& settings);

// quote_text_details of the form's texts.
nlohmann::ordered_json quote_details_from_form(const core::FormData& form,
                                               const core::PdfSettings& settings);

// The new active preset a quote form asks for with its save_preset box (options from
// preset_options_from_form of presets/, named by preset_name, else the title), not yet
// saved; none when the box is not set.
std::optional<core::DocumentPreset> document_preset_from_form(const core::User& user,
                                                              const core::FormData& form,
                                                              const core::PdfSettings& settings);

// document_preset_from_form added to the session; no history entry, no commit.
std::optional<core::DocumentPreset> save_document_preset_from_form(
    core::DbSession& session, const core::User& user, const core::FormData& form,
    const core::PdfSettings& settings);

}  // namespace zelmo::sales
