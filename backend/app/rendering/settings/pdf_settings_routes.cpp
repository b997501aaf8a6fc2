/*
 * Serves the PDF settings page and handles its three posts: saving the form, removing the logo and
 * removing the custom font. The page handler reads the settings, narrows the options to one
 * document type and assembles the template's data from small view functions. The posts share one
 * course: load the record locked, write a history snapshot of it, change it, save, commit and
 * redirect to the page of the posted document type. Saving also checks the bank fields before the
 * snapshot and leaves the options themselves to document_options_from_form. The binding function
 * at the end ties the handlers to their route names, parameters and size limits.
 */
#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "app/calculation/history/history_writers.h"
#include "app/core/accounts/current_user.h"
#include "app/core/accounts/request_services.h"
#include "app/core/crypto/digest.h"
#include "app/core/general/json_lookup.h"
#include "app/core/general/page_views.h"
#include "app/core/records/document_options.h"
#include "app/core/records/record_store.h"
#include "app/core/records/row_locks.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/json_text.h"
#include "app/core/values/text/text_key.h"
#include "app/core/web/http_error.h"
#include "app/core/web/page_helpers.h"
#include "app/core/web/posted_fields.h"
#include "app/core/web/rendering_tables.h"
#include "app/core/web/templates.h"
#include "app/rendering/images/logo.h"
#include "app/rendering/pdf/header.h"
#include "app/rendering/qr_bill/address.h"
#include "app/rendering/qr_bill/payload.h"
#include "app/rendering/settings/pdf_settings_form.h"
#include "app/rendering/settings/settings_pages.h"
#include "app/rendering/settings/settings_queries.h"

namespace zelmo::rendering::settings {
namespace {

using core::HttpError;
using core::RequestContext;
using core::Response;

// Both limits apply twice with the same messages: in the route's upload limits and again in
// take_logo and take_font. Changing the constant changes both places.
constexpr std::size_t LOGO_MAX_BYTES = 2'000'000;
constexpr std::size_t FONT_MAX_BYTES = 4'000'000;

// What each switch governs, in the words of the settings page.
constexpr std::array<std::pair<std::string_view, std::string_view>, 27> SWITCH_LABELS{{
    {"show_title", "Titel"},
    {"show_meta", "Nummer und Datum"},
    {"show_provider", "Anbieter"},
    {"show_customer_details", "Kundenangaben"},
    {"show_subject", "Betreff"},
    {"show_valid_until", "Gültig bis (Offerte)"},
    {"show_included", "Inbegriffen (Offerte)"},
    {"show_excluded", "Nicht inbegriffen (Offerte)"},
    {"show_customer_requirements", "Voraussetzungen Kunde (Offerte)"},
    {"show_payment_terms", "Zahlungsbedingungen (Offerte)"},
    {"show_delivery_terms", "Lieferbedingungen"},
    {"show_terms", "Bedingungen (Offerte)"},
    {"show_acceptance", "Auftragsbestätigung mit Unterschrift (Offerte)"},
    {"show_tax", "Mehrwertsteuer"},
    {"show_position_table", "Positionstabelle"},
    {"show_position_table_header", "Kopfzeile der Positionstabelle"},
    {"show_summary_table_header", "Kopfzeile der Zusammenfassung"},
    {"show_summary_subtotal_pdf", "Zwischentotal"},
    {"show_summary_tax_pdf", "MWST-Zeile"},
    {"show_summary_total_pdf", "Total"},
    {"classic_position_layout", "Klassische Positionsdarstellung"},
    {"show_direct_parameters_pdf", "Direkt kalkulierte Parameter als Positionen"},
    {"show_table_grid_pdf", "Tabellenlinien"},
    {"show_line_adjustments_pdf", "Rabatte und Zuschläge der Positionen"},
    {"show_global_adjustments_pdf", "Gesamtrabatt oder -zuschlag"},
    {"show_delivery_signature", "Unterschriften (Lieferschein)"},
    {"show_delivery_reference", "Offertenbezug (Lieferschein)"},
}};

// Key, label and whether the field takes several lines, in the order shown.
// document_options_from_form has its own list of these keys, so a field added only here would be
// displayed but not stored.
const std::array<std::tuple<std::string_view, std::string_view, bool>, 14> SHARED_FIELDS{{
    {"provider_name", "Firmenname", false},
    {"provider_address", "Adresse", true},
    {"provider_phone", "Telefon", false},
    {"provider_email", "E-Mail", false},
    {"provider_website", "Website", false},
    {"provider_uid", "UID / MWST-Nummer", false},
    {"bank_creditor_name", "Zahlungsempfänger", false},
    {"bank_creditor_address", "Adresse (Strasse, c/o, Postfach)", true},
    {"bank_creditor_postal_code", "PLZ", false},
    {"bank_creditor_city", "Ort", false},
    {"bank_creditor_postal_city", "PLZ und Ort (eine Zeile)", false},
    {"bank_creditor_country", "Land (ISO-Code)", false},
    {"bank_iban", "IBAN oder QR-IBAN", false},
    {"bank_qr_reference", "QR-Referenz", false},
}};

// The values are stored through core::PDF_PROFILE_TEXT_FIELDS, so a key added here must be in that
// table too.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> TEXT_LABELS{{
    {"payment_terms", "Zahlungsbedingungen"},
    {"delivery_terms", "Lieferbedingungen"},
    {"included_text", "Inbegriffen"},
    {"excluded_text", "Nicht inbegriffen"},
    {"customer_requirements", "Voraussetzungen Kunde"},
    {"terms_text", "Bedingungen"},
    {"acceptance_text", "Auftragsbestätigung"},
}};

// A type without a label reads as the quote's, in line with the type that unknown input resolves
// to.
std::string document_label(std::string_view type) {
    for (const auto& [key, label] : core::PDF_DOCUMENT_LABELS)
        if (key == type) return std::string(label);
    return "Offerte";
}

// Turns a table of key and label pairs into rows for a selection list. If the selected key is not
// in the table, no row is marked.
Json key_labels(auto& table, std::string_view selected) {
    Json rows = Json::array();
    for (const auto& [key, label] : table)
        rows.push_back({{"key", key}, {"label", label}, {"selected", key == selected}});
    return rows;
}

// The type goes into the address unescaped, so callers pass the resolved type from posted_type and
// not the raw form text.
std::string redirect_target(std::string_view type) {
    return "/settings/pdf?document_type=" + std::string(type);
}

// Missing or unknown text resolves to a document type here, so the save, the history title and the
// redirect agree on one value.
std::string posted_type(const core::FormData& form) {
    return std::string(core::resolved_document_type(core::form_text(form, "document_type")));
}

// Why the stored bank data give no payable QR bill, or empty text.
std::string bill_problem(const Json& options) {
    // Without an IBAN no bill is made, so there is nothing to report, whatever the other bank
    // fields hold.
    if (core::member_text(options, "bank_iban").empty()) return "";
    // Tested before the trial bill, so a malformed reference is reported ahead of a problem with
    // the IBAN or the address.
    if (!qr_bill::is_acceptable_qr_reference_option(
            core::member_text(options, "bank_qr_reference")))
        return "QR-Referenz ist ungültig.";
    // A trial invoice with an accepted currency and the amount 1, so that an error from bill_data
    // can only come from the stored IBAN or the creditor's address. The bill itself is thrown
    // away.
    core::Invoice probe;
    probe.currency = "CHF";
    try {
        qr_bill::bill_data(probe, options, 1);
    } catch (const qr_bill::QrBillError& error) {
        return error.what();
    }
    return "";
}

// What the bill leaves out or shortens of the creditor's name and address, as the
// invoice page tells it for a customer; empty when the bill has nothing to leave out
// or no bill is made (bill_problem tells why).
std::string creditor_address_notice(const Json& options) {
    if (core::member_text(options, "bank_iban").empty()) return "";
    const qr_bill::PartyAddress creditor = qr_bill::creditor_party(options);
    std::string text;
    // Joins the notes with single blanks; the first one gets none in front.
    for (const std::string& note : creditor.notes) text += (text.empty() ? "" : " ") + note;
    return text.empty() ? text : "Hinweis zum QR-Zahlteil: " + text;
}

// The bank fields as the bill reads them: the creditor's address parsed into its
// lines (c/o, street, post office box and any other, every one kept, so that saving
// the fields as shown loses none), postal code, town and country.
std::string bank_field_value(const Json& options, const qr_bill::CreditorAddress& creditor,
                             std::string_view key) {
    // Only address, postal code, town and country come from the parsed creditor; the name, the
    // IBAN and the reference fall through to the stored text.
    if (key == "bank_creditor_address") return creditor.address;
    if (key == "bank_creditor_postal_code") return creditor.postal_code;
    if (key == "bank_creditor_city") return creditor.town;
    // A stored value that names no country is shown as stored, for the owner to mend.
    if (key == "bank_creditor_country")
        return creditor.country.empty() ? core::to_nfc(core::member_text(options, key))
                                        : creditor.country;
    return core::member_text(options, key);
}

// Carries flags in place of the logo and font bytes, which would bloat the page. No chosen
// template is shown as 0, the same value that clears the choice when the form is saved.
Json settings_view(const core::PdfSettings& settings) {
    return {{"id", settings.id},
            {"logo_filename", settings.logo_filename},
            {"has_logo", !settings.logo_data.empty()},
            {"logo_position", settings.logo_position},
            {"logo_width_mm", settings.logo_width_mm},
            {"font_family", settings.font_family},
            {"custom_font_filename", settings.custom_font_filename},
            {"has_custom_font", !settings.custom_font_data.empty()},
            {"title_size", settings.title_size},
            {"heading_size", settings.heading_size},
            {"body_size", settings.body_size},
            {"table_size", settings.table_size},
            {"quote_template_id", settings.quote_template_id.value_or(0)}};
}

// The owner's settings, made on first use (committed on their own), then read again locked
// until the commit, so two saves of the page never overwrite each other.
core::PdfSettings pdf_settings_for_update(core::DbSession& db, const core::User& user) {
    core::PdfSettings settings = core::pdf_settings_for(db, user);
    // If the locked read finds no record, the copy from the first read is returned.
    auto locked = core::load_owned_for_update<core::PdfSettings>(db, user.id, settings.id);
    return locked ? std::move(*locked) : settings;
}

// The stored logo as a data URL when its type is one the page may show, else empty.
std::string logo_preview_url(const core::PdfSettings& settings) {
    // Base64 makes four characters of three bytes, so a logo at the limit of 2'000'000 bytes adds
    // about 2.67 million characters to the page.
    if (!settings.logo_data.empty() &&
        std::find(core::ALLOWED_LOGO_MIME_TYPES.begin(), core::ALLOWED_LOGO_MIME_TYPES.end(),
                  settings.logo_mime) != core::ALLOWED_LOGO_MIME_TYPES.end())
        return "data:" + settings.logo_mime + ";base64," + core::base64_encode(settings.logo_data);
    return {};
}

// The style fields of the document type's options, each falling back to the record's.
Json document_style_view(const Json& options, const core::PdfSettings& settings) {
    Json style = Json::object();
    const Json record_style = settings_view(settings);
    for (std::string_view key : core::PDF_PROFILE_STYLE_FIELDS) {
        // A null counts as missing. The fallback is read from a constant object, where the key
        // must exist: a field added to PDF_PROFILE_STYLE_FIELDS also needs an entry in
        // settings_view.
        auto found = options.find(std::string(key));
        style[std::string(key)] =
            found != options.end() && !found->is_null() ? *found : record_style[std::string(key)];
    }
    return style;
}

// With no template chosen the optional is empty and equals no id, so no row is marked as selected.
Json template_rows_view(core::DbSession& db, const core::User& user,
                        const core::PdfSettings& settings) {
    Json templates = Json::array();
    for (const auto& row : text_template_rows(db, user))
        templates.push_back({{"id", row.id},
                             {"name", row.name},
                             {"body", row.body},
                             {"selected", settings.quote_template_id == row.id}});
    return templates;
}

Json layout_blocks_view(const Json& layout) {
    Json blocks = Json::array();
    for (const auto& [key, label] : core::PDF_LAYOUT_BLOCKS) {
        // The QR bill has its fixed place; its old blocks stay stored, unoffered.
        if (key == "qr_code" || key == "qr_info") continue;
        // Read without a check for presence, so the layout must come from sanitize_pdf_layout,
        // which writes a full box for each block of this table.
        const Json& box = layout[std::string(key)];
        blocks.push_back({{"key", key},
                          {"label", label},
                          {"x", box["x"]},
                          {"y", box["y"]},
                          {"width", box["width"]},
                          {"height", box["height"]}});
    }
    return blocks;
}

Json switches_view(const Json& options) {
    Json switches = Json::array();
    for (const auto& [key, label] : SWITCH_LABELS) {
        // Only a stored JSON true ticks the box; a missing key, a null or the text "true" leaves
        // it unticked.
        auto found = options.find(std::string(key));
        switches.push_back(
            {{"key", key},
             {"label", label},
             {"is_checked", found != options.end() && found->is_boolean() && found->get<bool>()}});
    }
    return switches;
}

Json shared_fields_view(const Json& options) {
    Json shared = Json::array();
    // Parsed once for the whole loop, because address, postal code, town and country are all taken
    // from the same result.
    const qr_bill::CreditorAddress creditor = qr_bill::creditor_address(options);
    for (const auto& [key, label, multiline] : SHARED_FIELDS) {
        // Postal code and town have their own fields; the one-line field stays stored.
        if (key == "bank_creditor_postal_city") continue;
        // The prefix decides both where the value comes from and the flag handed to the page, so a
        // new bank field must keep it.
        const bool bank = std::string_view(key).starts_with("bank_");
        shared.push_back({{"key", key},
                          {"label", label},
                          {"is_multiline", multiline},
                          {"value", bank ? bank_field_value(options, creditor, key)
                                         : core::member_text(options, key)},
                          {"is_bank", bank}});
    }
    return shared;
}

// A key that the options lack shows as an empty field.
Json text_fields_view(const Json& options) {
    Json texts = Json::array();
    for (const auto& [key, label] : TEXT_LABELS)
        texts.push_back(
            {{"key", key}, {"label", label}, {"value", core::member_text(options, key)}});
    return texts;
}

// Any key other than the two compared here is labelled as the table text; a further colour would
// need a label of its own.
Json colour_fields_view(const Json& options) {
    Json colours = Json::array();
    for (std::string_view key : core::PDF_PROFILE_COLOR_FIELDS)
        colours.push_back({{"key", key},
                           {"label", key == "table_header_bg"    ? "Hintergrund Kopfzeile"
                                     : key == "table_grid_color" ? "Tabellenlinien"
                                                                 : "Tabellentext"},
                           {"value", core::member_text(options, key)}});
    return colours;
}

// Reads without the lock that the posts take. Everything on the page follows the type from the
// query: options, layout, style and notices are those of that one type.
Response pdf_settings_page(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    const core::PdfSettings settings = core::pdf_settings_for(db, user);
    const std::string type(core::resolved_document_type(ctx.params.text("document_type")));
    const Json options = core::document_options_for_type(settings.document_options, type);
    // Cleaned on reading as well as on saving, so the block rows and the JSON text for the editor
    // start from complete, bounded values even when the stored layout has gaps.
    const Json layout = sanitize_pdf_layout(options.contains("pdf_layout") ? options["pdf_layout"]
                                                                           : Json::object());
    const std::string logo_preview = logo_preview_url(settings);
    Json style = document_style_view(options, settings);
    // Taken from the style before that object is moved into the view below.
    const std::string font = core::member_text(style, "font_family");
    Json templates = template_rows_view(db, user, settings);
    // The bill's problem and the address notice are separate texts: the first tells why no bill
    // can be made, the second what an existing bill would leave out.
    const std::string problem = bill_problem(options);
    const std::string creditor_notice = creditor_address_notice(options);
    const std::string logo_notice =
        pdf::logo_size_notice(&settings, pdf::document_options(&settings, type));

    // Each notice comes as a text together with a flag that is true when the text is not empty.
    Json view = {
        {"page_title", "PDF-Einstellungen"},
        {"user", core::user_view(user)},
        {"settings", settings_view(settings)},
        {"templates", std::move(templates)},
        {"has_templates", !text_template_rows(db, user).empty()},
        {"logo_positions", key_labels(core::LOGO_POSITIONS, settings.logo_position)},
        {"pdf_fonts", key_labels(core::PDF_FONTS, font)},
        {"pdf_layout_blocks", layout_blocks_view(layout)},
        {"pdf_layout_json", core::write_json(layout)},
        {"page_margin_left", layout["page_margin_left"]},
        {"page_margin_right", layout["page_margin_right"]},
        {"logo_preview_data_url", logo_preview},
        {"has_logo_preview", !logo_preview.empty()},
        {"has_logo_notice", !logo_notice.empty()},
        {"logo_notice", logo_notice},
        {"document_options", options},
        {"document_style", std::move(style)},
        {"document_types", key_labels(core::PDF_DOCUMENT_LABELS, type)},
        {"selected_document_type", type},
        {"selected_document_label", document_label(type)},
        {"is_quote", type == "quote"},
        {"is_not_vat", core::member_text(options, "tax_mode") == "not_vat"},
        {"shared_fields", shared_fields_view(options)},
        {"has_bill_problem", !problem.empty()},
        {"bill_problem", problem},
        {"has_creditor_notice", !creditor_notice.empty()},
        {"creditor_notice", creditor_notice},
        {"has_reference_problem", !qr_bill::qr_reference_problem(options).empty()},
        {"reference_problem", qr_bill::qr_reference_problem(options)},
        {"text_fields", text_fields_view(options)},
        {"colour_fields", colour_fields_view(options)},
        {"switches", switches_view(options)},
    };
    return core::page_response(ctx, "pdf_settings.html", view);
}

// A missing number takes the fixed fallback and not the stored size; a number out of range is
// moved to the nearest bound, so a title size of 50 becomes 40.
double size_field(const RequestContext& ctx, std::string_view name, double fallback, double low,
                  double high) {
    auto value = ctx.params.number(name);
    if (!value) return fallback;
    return std::clamp(*value, low, high);
}

// The logo of the form, checked by its content and its pixel size before anything is
// decoded.
void take_logo(const core::UploadedFile& file, core::PdfSettings& settings) {
    if (file.content.size() > LOGO_MAX_BYTES) throw HttpError(400, "Logo ist zu gross.");
    // The type is told from the bytes, so neither the file name nor the type the browser states
    // has a say in what is stored.
    const auto mime = core::detect_logo_mime(file.content);
    if (!mime) throw HttpError(400, "Logo muss eine PNG- oder JPEG-Datei sein.");
    // Content that begins like an image but yields no pixel size is refused with the same message
    // as a wrong type.
    const auto pixels = images::logo_pixel_size(file.content);
    if (!pixels) throw HttpError(400, "Logo muss eine PNG- oder JPEG-Datei sein.");
    if (!images::within_pixel_limit(*pixels)) throw HttpError(400, "Logo ist zu gross.");
    // Written only after the last check has passed, so a refused file leaves the three logo fields
    // as they were.
    settings.logo_filename = file.filename;
    settings.logo_mime = *mime;
    settings.logo_data = file.content;
}

// Must run after document_options_from_form: it overrides the posted font choice, and the type's
// profile has to exist in the options by then.
void take_font(const core::UploadedFile& file, core::PdfSettings& settings, Json& options,
               const std::string& type) {
    if (file.content.size() > FONT_MAX_BYTES) throw HttpError(400, "Font ist zu gross.");
    // The cheap look at the first bytes comes first and gives the clearer message; only then does
    // FreeType open the file.
    if (!is_supported_font(file.content))
        throw HttpError(400, "Font muss eine TTF-, OTF- oder TTC-Datei sein.");
    if (!font_is_readable(file.content)) throw HttpError(400, "Font konnte nicht gelesen werden.");
    settings.custom_font_filename = file.filename;
    settings.custom_font_data = file.content;
    // An uploaded font is also selected at once, in the record and in the profile of this type.
    // Profiles of other types keep their font.
    settings.font_family = "custom";
    options["document_profiles"][type]["font_family"] = "custom";
}

// The order matters: lock, check the bank fields, snapshot the old state, then change the record.
// The new options stay in a local value until the uploads are handled, because a new font still
// alters them.
Response update_pdf_settings(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    core::PdfSettings settings = pdf_settings_for_update(db, user);
    const core::FormData& form = ctx.request.form;
    const std::string type = posted_type(form);
    const core::UploadedFile* logo = ctx.params.upload("logo_file");
    const core::UploadedFile* font = ctx.params.upload("font_file");
    // Browsers send an upload field without a file name when no file was chosen; that counts as no
    // upload and keeps the stored file.
    const bool has_logo = logo != nullptr && !logo->filename.empty();
    const bool has_font = font != nullptr && !font->filename.empty();
    // A reference that banks refuse is never stored, so no bill carries it.
    if (!qr_bill::is_acceptable_qr_reference_option(core::form_text(form, "bank_qr_reference")))
        throw HttpError(400, "QR-Referenz ist ungültig.");
    // The bill's country is an ISO code; a name such as "Schweiz" is stored as its code.
    if (const std::string country = core::form_text(form, "bank_creditor_country");
        !country.empty() && qr_bill::country_code_of(country).empty()) {
        throw HttpError(400, "Land muss ein ISO-Ländercode aus zwei Buchstaben sein (z. B. CH).");
    }
    // ",,,," is no postal code: refused before anything is stored.
    if (!qr_bill::is_postal_code_text(core::form_text(form, "bank_creditor_postal_code")))
        throw HttpError(400, "PLZ muss mindestens eine Ziffer oder einen Buchstaben enthalten.");

    // Must come before the first assignment below, since it records the settings as they are now.
    // The two flags mark which file this action touches: here the logo or the font only if one was
    // uploaded.
    calculation::create_pdf_settings_history_snapshot(
        db, user, "Vor PDF-Design " + document_label(type) + " bearbeiten", settings, "manual",
        has_logo, has_font);

    const std::string position = core::form_text(form, "logo_position", "top_right");
    // The default is set first and replaced only by a listed key, so an unknown position ends as
    // top_right. The font below follows the same pattern with ArialNarrow.
    settings.logo_position = "top_right";
    for (const auto& [key, label] : core::LOGO_POSITIONS)
        if (key == position) settings.logo_position = std::string(key);
    const std::string font_key = core::form_text(form, "font_family");
    settings.font_family = "ArialNarrow";
    for (const auto& [key, label] : core::PDF_FONTS)
        if (key == font_key) settings.font_family = std::string(key);
    // These sizes belong to the record and serve as fallback for a type whose options hold none.
    // Their ranges match those in document_options_from_form and should be changed together with
    // them.
    settings.title_size = size_field(ctx, "title_size", 22, 8, 40);
    settings.heading_size = size_field(ctx, "heading_size", 15, 7, 30);
    settings.body_size = size_field(ctx, "body_size", 11, 6, 24);
    settings.table_size = size_field(ctx, "table_size", 11, 5, 20);

    // Works on the stored options, so the profiles of the other document types pass through
    // unchanged.
    Json options = document_options_from_form(form, settings.document_options, type);
    const Json effective = core::document_options_for_type(options, type);
    // The record's logo width is copied from the layout, which keeps the two from drifting apart.
    // The bounds are those of the logo block in sanitize_pdf_layout.
    settings.logo_width_mm =
        std::clamp(effective["pdf_layout"]["logo"]["width"].get<double>(), 1.0, 90.0);

    // Only a save for the quote changes the chosen text template; saving another type keeps it.
    if (type == "quote") {
        const std::int64_t template_id = ctx.params.integer("quote_template_id").value_or(0);
        // Cleared first, so that 0 or an id that active_text_template does not find for this user
        // leaves no template chosen.
        settings.quote_template_id.reset();
        if (template_id > 0) {
            if (auto chosen = active_text_template(db, user, template_id))
                settings.quote_template_id = chosen->id;
        }
    }
    // The uploads come last because the steps above set the font from the form; an uploaded font
    // has to win over that choice.
    if (has_logo) take_logo(*logo, settings);
    if (has_font) take_font(*font, settings, options, type);
    settings.document_options = std::move(options);
    core::save_record(db, settings);
    // Ends the transaction and with it the lock on the record. The redirect then lets a reload of
    // the browser fetch the page instead of posting the form again.
    db.commit();
    return Response::redirect(redirect_target(type));
}

// Position and width stay stored, so a later logo appears in the same place.
Response delete_logo(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    core::PdfSettings settings = pdf_settings_for_update(db, user);
    // The flags say that this action touches the logo and not the font.
    calculation::create_pdf_settings_history_snapshot(db, user, "Vor Logo entfernen", settings,
                                                      "manual", true, false);
    // Name, type and bytes go together: the page takes has_logo from the bytes but also needs the
    // type to build the preview.
    settings.logo_filename.clear();
    settings.logo_mime.clear();
    settings.logo_data.clear();
    core::save_record(db, settings);
    db.commit();
    return Response::redirect(redirect_target(posted_type(ctx.request.form)));
}

// Removes the font file and then the references to it, since a profile that still named "custom"
// would point to a font that is no longer stored.
Response delete_custom_font(RequestContext& ctx) {
    const core::User& user = core::current_user(ctx);
    core::DbSession& db = core::request_db(ctx);
    core::PdfSettings settings = pdf_settings_for_update(db, user);
    calculation::create_pdf_settings_history_snapshot(db, user, "Vor Schrift entfernen", settings,
                                                      "manual", false, true);
    settings.custom_font_filename.clear();
    settings.custom_font_data.clear();
    settings.font_family = "ArialNarrow";
    Json options = core::merged_document_options(settings.document_options);
    // A font other than the custom one is kept in the options, here and in the profiles below.
    if (core::member_text(options, "font_family") == "custom")
        options["font_family"] = "ArialNarrow";
    if (options["document_profiles"].is_object()) {
        // The font is stored per document type, so the profiles are searched one by one and not
        // just the posted type's. The binding refers into the options, so the assignment changes
        // them in place.
        for (auto& [type, profile] : options["document_profiles"].items()) {
            (void)type;
            // An entry that is not an object is skipped, because a member cannot be set on it.
            if (profile.is_object() && core::member_text(profile, "font_family") == "custom")
                profile["font_family"] = "ArialNarrow";
        }
    }
    settings.document_options = std::move(options);
    // The record and its options are saved together, so the font's bytes and the references to it
    // vanish in one commit.
    core::save_record(db, settings);
    db.commit();
    return Response::redirect(redirect_target(posted_type(ctx.request.form)));
}

}  // namespace

// Declared here for the call at the end of bind_pdf_settings_pages, which registers the text
// template routes along with these.
void bind_text_template_routes(core::RouteBindings& bindings);

void bind_pdf_settings_pages(core::RouteBindings& bindings) {
    using core::form_optional;
    using core::ParamType;
    // A request without a document type shows the quote's settings.
    bindings.bind(
        "pdf_settings_page",
        {pdf_settings_page, {core::query_param("document_type", ParamType::text, "quote")}});
    // The parameters listed here are the ones update_pdf_settings reads through ctx.params; the
    // many option fields are read from the form by key and need no entry. The upload limits use
    // status 400 and the same texts as the checks in take_logo and take_font.
    bindings.bind("update_pdf_settings",
                  {update_pdf_settings,
                   {core::number_optional("title_size", "Die Schriftgrösse des Titels"),
                    core::number_optional("heading_size", "Die Schriftgrösse der Überschrift"),
                    core::number_optional("body_size", "Die Schriftgrösse des Textes"),
                    core::number_optional("table_size", "Die Schriftgrösse der Tabelle"),
                    core::form_param("quote_template_id", ParamType::integer, "0"),
                    core::number_optional("logo_width_mm", "Die Logobreite"),
                    core::upload_param("logo_file"), core::upload_param("font_file")},
                   core::BodyLimit{},
                   {core::UploadLimit{"logo_file", LOGO_MAX_BYTES, "Logo ist zu gross.", 400},
                    core::UploadLimit{"font_file", FONT_MAX_BYTES, "Font ist zu gross.", 400}},
                   // The layout editor writes all blocks into one JSON text.
                   {core::TextCap{"pdf_layout_json", core::JSON_TEXT_MAX_CHARS, "Layout"}}});
    // The two removal routes declare no parameters; their handlers read the document type for the
    // redirect straight from the posted form.
    bindings.bind("delete_logo", {delete_logo});
    bindings.bind("delete_custom_font", {delete_custom_font});
    bind_text_template_routes(bindings);
}

}  // namespace zelmo::rendering::settings
