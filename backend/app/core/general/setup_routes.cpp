/*
 * Shows and saves the first-run setup of the desktop mode; outside that mode both handlers
 * redirect to the dashboard. The page splits the stored quote options into form fields, and saving
 * joins the posted fields back into the stored document options, so address_fields and
 * posted_address must agree on the order of the address lines. Saving checks the input, commits
 * the record and then marks the setup as completed, which is what lets the dashboard open.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "app/core/accounts/current_user.h"
#include "app/core/accounts/request_services.h"
#include "app/core/general/general_pages.h"
#include "app/core/general/page_views.h"
#include "app/core/records/document_options.h"
#include "app/core/records/record_store.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/swiss_number.h"
#include "app/core/values/text/char_classes.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/text/value_text.h"
#include "app/core/values/time_text.h"
#include "app/core/web/http_error.h"
#include "app/core/web/number_fields.h"
#include "app/core/web/page_helpers.h"
#include "app/core/web/templates.h"

namespace zelmo::core {

namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view DEFAULT_PROVIDER_NAME = "Zelmo";

// Trimmed and cut to its first `limit` characters.
std::string field_text(const RequestContext& ctx, std::string_view name, std::size_t limit) {
    // Trimming comes before the cut, so leading blanks do not use up the limit.
    return std::string(utf8_truncate(strip_whitespace(ctx.params.text(name)), limit));
}

// Both separators count on every platform, since the name comes from the sender's system:
// "C:\logos\a.png" gives "a.png". A name without a separator stays whole.
std::string last_path_component(std::string_view name) {
    auto slash = name.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// Splits stored address lines back into the setup's fields: the line that starts with
// a digit is postal code and city, lines before it the street, the line after it the country.
json address_fields(std::string_view address) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // With <= an empty address or one ending in a line break passes once more with an empty line,
    // which is dropped; `start` then lies past the end and the loop stops.
    while (start <= address.size()) {
        auto end = address.find('\n', start);
        if (end == std::string_view::npos) end = address.size();
        if (auto line = strip_whitespace(address.substr(start, end - start)); !line.empty())
            lines.emplace_back(line);
        start = end + 1;
    }
    json fields = {{"street", ""}, {"postal_code", ""}, {"city", ""}, {"country", "CH"}};
    if (lines.empty()) return fields;
    // lines.size() stands for "no line starts with a digit".
    std::size_t postal = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Blank lines were dropped above, so there is a first character to look at.
        if (is_ascii_digit(lines[i][0])) {
            postal = i;
            break;
        }
    }
    // Without a postal line the first line is the street and the last the country; a single line
    // is the street alone and leaves the country at "CH".
    if (postal == lines.size()) {
        fields["street"] = lines.front();
        if (lines.size() > 1) fields["country"] = lines.back();
        return fields;
    }
    std::string street;
    // For the lines "Haus A", "Weg 1", "8000 Zürich", "CH" the postal index is 2: the street
    // becomes "Haus A, Weg 1", the postal code "8000", the city "Zürich" and the country "CH".
    for (std::size_t i = 0; i < postal; ++i) street += (street.empty() ? "" : ", ") + lines[i];
    fields["street"] = street;
    const std::string& line = lines[postal];
    // Without a blank the whole line is the postal code and the city stays empty.
    auto blank = line.find(' ');
    fields["postal_code"] = line.substr(0, blank);
    fields["city"] =
        blank == std::string::npos ? "" : std::string(strip_whitespace(line.substr(blank + 1)));
    // An address that ends at the postal line shows an empty country, not "CH": posted_address
    // leaves out an empty country, and this gives it back as it was saved.
    fields["country"] = postal + 1 < lines.size() ? lines[postal + 1] : "";
    return fields;
}

// The form's values from the stored quote options.
json setup_form(const json& resolved, bool completed) {
    json form = address_fields(value_text(resolved.value("provider_address", json(""))));
    // Before the first save the built-in placeholder name is no company's name.
    const std::string provider_name = value_text(resolved.value("provider_name", json("")));
    // Once the setup is completed the same name is shown, because it was then saved through the
    // form.
    form["company_name"] =
        !completed && provider_name == DEFAULT_PROVIDER_NAME ? "" : provider_name;
    for (const char* key : {"phone", "email", "website", "uid"}) {
        form[key] = value_text(resolved.value(std::string("provider_") + key, json("")));
    }
    // The fallbacks here apply when the option is missing; a stored value, even an empty one, is
    // shown as it is.
    form["tax_rate"] = value_text(resolved.value("tax_rate", json(8.1)));
    form["default_valid_days"] = value_text(resolved.value("default_valid_days", json(30)));
    form["payment_terms"] = value_text(resolved.value("payment_terms", json("30 Tage netto")));
    return form;
}

// Whatever is not "not_vat" selects the first choice, so one of the two is selected even for an
// unknown stored mode.
json tax_mode_choices(const std::string& tax_mode) {
    return json::array({
        {{"value", "vat_registered"},
         {"label", "MWST-pflichtig"},
         {"selected", tax_mode != "not_vat"}},
        {{"value", "not_vat"},
         {"label", "Nicht MWST-pflichtig"},
         {"selected", tax_mode == "not_vat"}},
    });
}

Response desktop_setup(RequestContext& ctx, const GeneralPagesOptions& options) {
    const User& user = current_user(ctx);
    if (!ctx.settings.desktop_mode) return Response::redirect("/dashboard");
    PdfSettings pdf = pdf_settings_for(request_db(ctx), user);
    json resolved = document_options_for_type(pdf.document_options, "quote");
    const bool completed = desktop_setup_complete(*options.env);
    const std::string tax_mode = value_text(resolved.value("tax_mode", json("vat_registered")));
    // Members are evaluated in order: setup_form reads `resolved` before "options" moves it away,
    // so "form" must stay ahead of it. The tax mode is taken out beforehand for the same reason.
    json view = {{"page_title", "Ersteinrichtung"},
                 {"user", user_view(user)},
                 {"form", setup_form(resolved, completed)},
                 {"options", std::move(resolved)},
                 {"tax_modes", tax_mode_choices(tax_mode)},
                 {"has_logo", !pdf.logo_data.empty()},
                 {"logo_filename", pdf.logo_filename},
                 {"setup_completed", completed},
                 {"desktop_data_dir", app_data_dir(*options.env).string()}};
    return page_response(ctx, "desktop_setup.html", view);
}

// Street, "postal code city" and country, each on its own line when not empty.
std::string posted_address(const RequestContext& ctx) {
    std::string address;
    // The outer trim removes the joining blank when the postal code or the city is empty, and
    // leaves an empty line when both are.
    const std::string postal_city = std::string(
        strip_whitespace(field_text(ctx, "postal_code", 20) + " " + field_text(ctx, "city", 120)));
    for (const std::string& line :
         {field_text(ctx, "street", 240), postal_city, field_text(ctx, "country", 40)}) {
        if (line.empty()) continue;
        if (!address.empty()) address += '\n';
        address += line;
    }
    return address;
}

// The posted provider fields merged into the stored document options.
json posted_document_options(const RequestContext& ctx, const json& current,
                             const std::string& company_name) {
    // Read as typed here ("7,7"); what does not read is refused, never taken as 8.1.
    const double tax_rate = std::clamp(
        typed_number(ctx.params.text("tax_rate"), NumberField{"Der MWST-Satz"}).value_or(8.1), 0.0,
        100.0);
    const double days =
        typed_number(ctx.params.text("default_valid_days"), NumberField{"Die Gültigkeit in Tagen"})
            .value_or(30.0);
    // The clamp comes before the cast because converting a double outside the integer's range is
    // undefined. For example 14.9 gives 14 and 5000 gives 3650.
    const auto valid_days = static_cast<std::int64_t>(std::clamp(std::trunc(days), 0.0, 3650.0));
    const std::string mode(strip_whitespace(ctx.params.text("tax_mode")));
    const std::string address = posted_address(ctx);
    // Starting from the current options keeps those this form does not post.
    json stored = merged_document_options(current);
    stored["provider_name"] = company_name;
    stored["provider_address"] = address;
    stored["provider_phone"] = field_text(ctx, "phone", 80);
    stored["provider_email"] = field_text(ctx, "email", 240);
    stored["provider_website"] = field_text(ctx, "website", 240);
    stored["provider_uid"] = field_text(ctx, "uid", 120);
    // The bank creditor follows the provider on each save of the setup, replacing a creditor name
    // and address stored before.
    stored["bank_creditor_name"] = company_name;
    stored["bank_creditor_address"] = address;
    // "vat_exempt" is folded into "not_vat", as the page offers two modes; an empty or unknown
    // mode counts as registered.
    stored["tax_mode"] = (mode == "vat_exempt" || mode == "not_vat") ? "not_vat" : "vat_registered";
    stored["tax_rate"] = tax_rate;
    stored["default_valid_days"] = valid_days;
    stored["payment_terms"] = field_text(ctx, "payment_terms", 2000);
    return stored;
}

// A logo sent with a file name replaces the stored one; an empty file field keeps it.
void take_posted_logo(const RequestContext& ctx, PdfSettings& pdf) {
    const UploadedFile* logo = ctx.params.upload("logo_file");
    if (logo == nullptr || logo->filename.empty()) return;
    // The frame has already refused a logo above LOGO_MAX_BYTES with "Logo ist zu gross.".
    if (logo->content.size() > LOGO_MAX_BYTES) throw HttpError(400, "Logo ist zu gross.");
    // The type is detected from the content, so neither the file's extension nor the type the
    // sender states decides it.
    auto mime = detect_logo_mime(logo->content);
    if (!mime) throw HttpError(400, "Logo muss eine PNG- oder JPEG-Datei sein.");
    // Name, type and data are set together, after the last check, so a refused logo leaves `pdf`
    // with its old ones.
    pdf.logo_filename = std::string(utf8_truncate(last_path_component(logo->filename), 240));
    pdf.logo_mime = *mime;
    pdf.logo_data = logo->content;
}

Response save_desktop_setup(RequestContext& ctx, const GeneralPagesOptions& options) {
    const User& user = current_user(ctx);
    if (!ctx.settings.desktop_mode) return Response::redirect("/dashboard");
    const std::string company_name = field_text(ctx, "company_name", 240);
    // The name has no fallback here, and the check runs before the database is touched.
    if (company_name.empty()) throw HttpError(400, "Der Firmenname fehlt.");

    DbSession& db = request_db(ctx);
    PdfSettings pdf = pdf_settings_for(db, user);
    pdf.document_options = posted_document_options(ctx, pdf.document_options, company_name);
    take_posted_logo(ctx, pdf);
    // The number and logo checks above throw before this line, so a refused form saves nothing,
    // not even its valid fields.
    save_record(db, pdf);
    db.commit();

    // Marked after the commit: if saving fails, the setup stays open and the dashboard keeps
    // redirecting to it. If writing this mark fails, the committed values remain and the form can
    // be sent again.
    save_desktop_config(
        {{"setup_completed", true},
         {"setup_completed_at", utc_iso_timestamp(std::chrono::system_clock::now())}},
        *options.env);
    return Response::redirect("/dashboard");
}

// The numbers are declared as text so that posted_document_options can read them as typed, such as
// "7,7". The defaults stand in for fields missing from the post. The upload limit repeats the size
// and message of take_posted_logo, so a change to one belongs in both.
RouteBinding save_desktop_setup_binding(std::shared_ptr<const GeneralPagesOptions> options) {
    return {
        [options](RequestContext& ctx) { return save_desktop_setup(ctx, *options); },
        {form_param("company_name", ParamType::text, ""), form_param("street", ParamType::text, ""),
         form_param("postal_code", ParamType::text, ""), form_param("city", ParamType::text, ""),
         form_param("country", ParamType::text, "CH"), form_param("phone", ParamType::text, ""),
         form_param("email", ParamType::text, ""), form_param("website", ParamType::text, ""),
         form_param("uid", ParamType::text, ""),
         form_param("tax_mode", ParamType::text, "vat_registered"),
         form_param("tax_rate", ParamType::text, "8.1"),
         form_param("default_valid_days", ParamType::text, "30"),
         form_param("payment_terms", ParamType::text, "30 Tage netto"), upload_param("logo_file")},
        BodyLimit{},
        {UploadLimit{"logo_file", LOGO_MAX_BYTES, "Logo ist zu gross.", 400}}};
}

}  // namespace

// Both handlers capture the shared pointer by value, which keeps the options alive as long as the
// bindings.
void bind_setup_routes(RouteBindings& bindings,
                       std::shared_ptr<const GeneralPagesOptions> options) {
    bindings.bind("desktop_setup",
                  {[options](RequestContext& ctx) { return desktop_setup(ctx, *options); }});
    bindings.bind("save_desktop_setup", save_desktop_setup_binding(options));
}

}  // namespace zelmo::core
