#include "app/core/general/general_pages.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/core/accounts/current_user.h"
#include "app/core/accounts/request_services.h"
#include "app/core/platform/settings.h"
#include "app/core/records/document_options.h"
#include "app/core/records/models.h"
#include "app/core/records/record_store.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/formatters.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/text/value_text.h"
#include "app/core/web/http_error.h"
#include "app/core/web/page_helpers.h"
#include "app/core/web/templates.h"

extern char** environ;

namespace zelmo::core {

namespace {

using json = nlohmann::ordered_json;

const std::vector<std::pair<std::string, std::string>> SEO_INDEX_HEADERS = {
    {"Content-Language", "de-CH"}, {"X-Robots-Tag", "index, follow"}};

constexpr std::string_view TERMS_DESCRIPTION =
    "AGB für Zelmo Zavovez: Nutzung, Beta, Verantwortung und rechtliche Hinweise für Offerten, "
    "Aufträge, Rechnungen und Lieferscheine.";
constexpr std::string_view PRIVACY_DESCRIPTION =
    "Datenschutz bei Zelmo Zavovez: Informationen zu Kunden, Artikeln, Parametern, Dokumenten, "
    "Exporten, Cookies und Kontodaten.";

constexpr std::string_view DEFAULT_PROVIDER_NAME = "Zelmo";

json user_view(const User& user) {
    return {{"id", user.id},
            {"username", user.username},
            {"full_name", user.full_name},
            {"role", user.role}};
}

// Trimmed and cut to its first `limit` characters.
std::string field_text(const RequestContext& ctx, std::string_view name, std::size_t limit) {
    return std::string(utf8_truncate(strip_whitespace(ctx.params.text(name)), limit));
}

std::string last_path_component(std::string_view name) {
    auto slash = name.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

std::string date_text(const std::optional<DateTime>& time) {
    if (!time) return "";
    const auto days = std::chrono::floor<std::chrono::days>(*time);
    const std::chrono::year_month_day date{days};
    char text[16];
    std::snprintf(text, sizeof text, "%02u.%02u.%04d", static_cast<unsigned>(date.day()),
                  static_cast<unsigned>(date.month()), static_cast<int>(date.year()));
    return text;
}

std::int64_t count_rows(DbSession& db, std::string_view table, RecordId owner, bool active_only) {
    std::string sql =
        "SELECT COUNT(*) FROM " + db.engine().table(table) + " WHERE owner_id = :owner_id";
    SqlParams params{owner};
    if (active_only) {
        sql += " AND is_active = :active";
        params.emplace_back(true);
    }
    auto row = db.query_one(sql, params);
    return row ? row->integer(0).value_or(0) : 0;
}

// Splits stored address lines back into the setup's fields: the line that starts with
// a digit is postal code and city, lines before it the street, the line after it the country.
json address_fields(std::string_view address) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= address.size()) {
        auto end = address.find('\n', start);
        if (end == std::string_view::npos) end = address.size();
        if (auto line = strip_whitespace(address.substr(start, end - start)); !line.empty())
            lines.emplace_back(line);
        start = end + 1;
    }
    json fields = {{"street", ""}, {"postal_code", ""}, {"city", ""}, {"country", "CH"}};
    if (lines.empty()) return fields;
    std::size_t postal = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(lines[i][0])) != 0) {
            postal = i;
            break;
        }
    }
    if (postal == lines.size()) {
        fields["street"] = lines.front();
        if (lines.size() > 1) fields["country"] = lines.back();
        return fields;
    }
    std::string street;
    for (std::size_t i = 0; i < postal; ++i) street += (street.empty() ? "" : ", ") + lines[i];
    fields["street"] = street;
    const std::string& line = lines[postal];
    auto blank = line.find(' ');
    fields["postal_code"] = line.substr(0, blank);
    fields["city"] =
        blank == std::string::npos ? "" : std::string(strip_whitespace(line.substr(blank + 1)));
    fields["country"] = postal + 1 < lines.size() ? lines[postal + 1] : "";
    return fields;
}

Response landing(RequestContext& ctx) {
    if (session_user(ctx)) return Response::redirect("/dashboard");
    return page_response(ctx, "landing.html", {{"user", nullptr}},
                         {.headers = SEO_INDEX_HEADERS, .layout = false});
}

Response desktop_setup(RequestContext& ctx, const GeneralPagesOptions& options) {
    const User& user = current_user(ctx);
    if (!ctx.settings.desktop_mode) return Response::redirect("/dashboard");
    PdfSettings pdf = pdf_settings_for(request_db(ctx), user);
    json resolved = document_options_for_type(pdf.document_options, "quote");
    json form = address_fields(value_text(resolved.value("provider_address", json(""))));
    const bool completed = desktop_setup_complete(*options.env);
    // Before the first save the built-in placeholder name is no company's name.
    const std::string provider_name = value_text(resolved.value("provider_name", json("")));
    form["company_name"] =
        !completed && provider_name == DEFAULT_PROVIDER_NAME ? "" : provider_name;
    for (const char* key : {"phone", "email", "website", "uid"}) {
        form[key] = value_text(resolved.value(std::string("provider_") + key, json("")));
    }
    form["tax_rate"] = value_text(resolved.value("tax_rate", json(8.1)));
    form["default_valid_days"] = value_text(resolved.value("default_valid_days", json(30)));
    form["payment_terms"] = value_text(resolved.value("payment_terms", json("30 Tage netto")));
    const std::string tax_mode = value_text(resolved.value("tax_mode", json("vat_registered")));
    json tax_modes = json::array({
        {{"value", "vat_registered"},
         {"label", "MWST-pflichtig"},
         {"selected", tax_mode != "not_vat"}},
        {{"value", "not_vat"},
         {"label", "Nicht MWST-pflichtig"},
         {"selected", tax_mode == "not_vat"}},
    });
    json view = {{"page_title", "Ersteinrichtung"},
                 {"user", user_view(user)},
                 {"options", resolved},
                 {"form", form},
                 {"tax_modes", tax_modes},
                 {"has_logo", !pdf.logo_data.empty()},
                 {"logo_filename", pdf.logo_filename},
                 {"setup_completed", completed},
                 {"desktop_data_dir", app_data_dir(*options.env).string()}};
    return page_response(ctx, "desktop_setup.html", view);
}

Response save_desktop_setup(RequestContext& ctx, const GeneralPagesOptions& options) {
    const User& user = current_user(ctx);
    if (!ctx.settings.desktop_mode) return Response::redirect("/dashboard");

    const std::string company_name = field_text(ctx, "company_name", 240);
    if (company_name.empty()) throw HttpError(400, "Der Firmenname fehlt.");

    const double tax_rate =
        std::clamp(parse_number(ctx.params.text("tax_rate")).value_or(8.1), 0.0, 100.0);
    std::int64_t valid_days = 30;
    if (auto days = parse_number(ctx.params.text("default_valid_days"))) {
        valid_days = static_cast<std::int64_t>(std::clamp(std::trunc(*days), 0.0, 3650.0));
    }
    const std::string mode(strip_whitespace(ctx.params.text("tax_mode")));
    const std::string tax_mode =
        (mode == "vat_exempt" || mode == "not_vat") ? "not_vat" : "vat_registered";

    std::string address;
    const std::string postal_city = std::string(
        strip_whitespace(field_text(ctx, "postal_code", 20) + " " + field_text(ctx, "city", 120)));
    for (const std::string& line :
         {field_text(ctx, "street", 240), postal_city, field_text(ctx, "country", 40)}) {
        if (line.empty()) continue;
        if (!address.empty()) address += '\n';
        address += line;
    }

    DbSession& db = request_db(ctx);
    PdfSettings pdf = pdf_settings_for(db, user);
    json stored = merged_document_options(pdf.document_options);
    stored["provider_name"] = company_name;
    stored["provider_address"] = address;
    stored["provider_phone"] = field_text(ctx, "phone", 80);
    stored["provider_email"] = field_text(ctx, "email", 240);
    stored["provider_website"] = field_text(ctx, "website", 240);
    stored["provider_uid"] = field_text(ctx, "uid", 120);
    stored["bank_creditor_name"] = company_name;
    stored["bank_creditor_address"] = address;
    stored["tax_mode"] = tax_mode;
    stored["tax_rate"] = tax_rate;
    stored["default_valid_days"] = valid_days;
    stored["payment_terms"] = field_text(ctx, "payment_terms", 2000);
    pdf.document_options = std::move(stored);

    // The frame has already refused a logo above LOGO_MAX_BYTES with "Logo ist zu gross.".
    if (const UploadedFile* logo = ctx.params.upload("logo_file");
        logo != nullptr && !logo->filename.empty()) {
        if (logo->content.size() > LOGO_MAX_BYTES) throw HttpError(400, "Logo ist zu gross.");
        auto mime = detect_logo_mime(logo->content);
        if (!mime) throw HttpError(400, "Logo muss eine PNG- oder JPEG-Datei sein.");
        pdf.logo_filename = std::string(utf8_truncate(last_path_component(logo->filename), 240));
        pdf.logo_mime = *mime;
        pdf.logo_data = logo->content;
    }
    save_record(db, pdf);
    db.commit();

    save_desktop_config(
        {{"setup_completed", true},
         {"setup_completed_at", utc_iso_timestamp(std::chrono::system_clock::now())}},
        *options.env);
    return Response::redirect("/dashboard");
}

Response dashboard(RequestContext& ctx, const GeneralPagesOptions& options) {
    const User& user = current_user(ctx);
    if (ctx.settings.desktop_mode && !desktop_setup_complete(*options.env))
        return Response::redirect("/setup");
    DbSession& db = request_db(ctx);

    json parameters = json::array();
    for (const auto& parameter :
         find_records<CalculationParameter>(db,
                                            "owner_id = :owner_id AND is_active = :active ORDER BY "
                                            "created_at DESC, id DESC LIMIT 6",
                                            {user.id, true})) {
        parameters.push_back({{"id", parameter.id},
                              {"name", parameter.name},
                              {"parameter_type", parameter.parameter_type},
                              {"category", parameter.category},
                              {"unit_label", parameter.unit_label},
                              {"url", "/settings/parameters/" + std::to_string(parameter.id)}});
    }
    json quotes = json::array();
    for (const auto& quote : find_records<Quote>(
             db, "owner_id = :owner_id ORDER BY created_at DESC, id DESC LIMIT 4", {user.id})) {
        quotes.push_back({{"id", quote.id},
                          {"number", quote.number},
                          {"customer", quote.customer},
                          {"title", quote.title},
                          {"status", quote.status},
                          {"total", format_money(quote.total, quote.currency)},
                          {"created_at", date_text(quote.created_at)},
                          {"url", "/quotes/" + std::to_string(quote.id)}});
    }
    json view = {
        {"page_title", "Übersicht"},
        {"user", user_view(user)},
        {"parameters", parameters},
        {"has_parameters", !parameters.empty()},
        {"quotes", quotes},
        {"has_quotes", !quotes.empty()},
        {"parameter_count", count_rows(db, "zavovez_calculation_parameters", user.id, true)},
        {"customer_count", count_rows(db, "zavovez_customers", user.id, true)},
        {"quote_count", count_rows(db, "zavovez_quotes", user.id, false)},
        {"work_order_count", count_rows(db, "zavovez_work_orders", user.id, false)},
        {"invoice_count", count_rows(db, "zavovez_invoices", user.id, false)}};
    return page_response(ctx, "dashboard.html", view);
}

Response about_zelmo(RequestContext& ctx, const GeneralPagesOptions& options) {
    const User& user = current_user(ctx);
    if (!ctx.settings.desktop_mode) return Response::redirect("/settings");
    const auto root = app_data_dir(*options.env);
    const auto config = load_desktop_config(*options.env);
    auto completed = config.find("setup_completed_at");
    json view = {{"page_title", "Über ZELMO Zavovez"},
                 {"user", user_view(user)},
                 {"app_version", app_version()},
                 {"data_dir", root.string()},
                 {"backup_dir", (root / "backups").string()},
                 {"log_path", runtime_log_path(*options.env).string()},
                 {"setup_completed_at", completed != config.end() && completed->is_string()
                                            ? completed->get<std::string>()
                                            : std::string()}};
    return page_response(ctx, "about.html", view);
}

Response open_about_folder(RequestContext& ctx, const GeneralPagesOptions& options) {
    current_user(ctx);
    if (!ctx.settings.desktop_mode) throw HttpError(404, "Nicht verfügbar");
    const std::string& name = ctx.params.text("folder_name");
    const auto root = app_data_dir(*options.env);
    std::filesystem::path folder;
    if (name == "data") {
        folder = root;
    } else if (name == "backups") {
        folder = root / "backups";
    } else if (name == "logs") {
        folder = root / "logs";
    } else {
        throw HttpError(404, "Ordner nicht gefunden");
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error || !options.open_folder(folder))
        throw HttpError(500, "Der Ordner konnte nicht geöffnet werden.");
    return Response::redirect("/settings/about");
}

Response legal_page(RequestContext& ctx, std::string_view title, std::string_view kind,
                    std::string_view path, std::string_view description) {
    json view = {{"page_title", title},
                 {"title", title},
                 {"kind", kind},
                 {"is_terms", kind == "agb"},
                 {"is_privacy", kind == "privacy"},
                 {"canonical_url", ctx.settings.public_base_url + std::string(path)},
                 {"meta_description", description}};
    return page_response(ctx, "legal.html", view, {.headers = SEO_INDEX_HEADERS});
}

}  // namespace

std::string_view file_manager_program(Platform platform) {
    switch (platform) {
        case Platform::windows:
            return "explorer.exe";
        case Platform::macos:
            return "open";
        default:
            return "xdg-open";
    }
}

bool open_folder_in_file_manager(const std::filesystem::path& folder) {
    std::string program(file_manager_program());
    std::string argument = folder.string();
    char* argv[] = {program.data(), argument.data(), nullptr};
    // The server's threads block SIGTERM and SIGINT; the file manager must not inherit that.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int failed = posix_spawnp(&pid, program.c_str(), nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) return false;
    // Not waited for by the request; reaped in the background so it leaves no zombie.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return true;
}

std::string utc_iso_timestamp(std::chrono::system_clock::time_point time) {
    const auto micros = std::chrono::floor<std::chrono::microseconds>(time);
    const auto seconds = std::chrono::floor<std::chrono::seconds>(micros);
    const auto fraction = (micros - seconds).count();
    const auto days = std::chrono::floor<std::chrono::days>(seconds);
    const std::chrono::year_month_day date{days};
    const std::chrono::hh_mm_ss clock{seconds - days};
    char text[48];
    int n = std::snprintf(
        text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
        static_cast<int>(clock.seconds().count()));
    if (fraction != 0) {
        n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), ".%06lld",
                           static_cast<long long>(fraction));
    }
    return std::string(text, static_cast<std::size_t>(n)) + "+00:00";
}

void register_general_pages(RouteTable& routes, GeneralPagesOptions options) {
    auto shared = std::make_shared<const GeneralPagesOptions>(std::move(options));
    auto with_options = [shared](Response (*handler)(RequestContext&, const GeneralPagesOptions&)) {
        return [shared, handler](RequestContext& ctx) { return handler(ctx, *shared); };
    };
    routes.add(15, {"GET", "/", "landing", landing});
    routes.add(16, {"GET", "/setup", "desktop_setup", with_options(desktop_setup)});
    routes.add(
        17,
        {"POST",
         "/setup",
         "save_desktop_setup",
         with_options(save_desktop_setup),
         {form_param("company_name", ParamType::text, ""),
          form_param("street", ParamType::text, ""), form_param("postal_code", ParamType::text, ""),
          form_param("city", ParamType::text, ""), form_param("country", ParamType::text, "CH"),
          form_param("phone", ParamType::text, ""), form_param("email", ParamType::text, ""),
          form_param("website", ParamType::text, ""), form_param("uid", ParamType::text, ""),
          form_param("tax_mode", ParamType::text, "vat_registered"),
          form_param("tax_rate", ParamType::text, "8.1"),
          form_param("default_valid_days", ParamType::text, "30"),
          form_param("payment_terms", ParamType::text, "30 Tage netto"), upload_param("logo_file")},
         BodyLimit{},
         {UploadLimit{"logo_file", LOGO_MAX_BYTES, "Logo ist zu gross.", 400}}});
    routes.add(18, {"GET", "/dashboard", "dashboard", with_options(dashboard)});
    routes.add(47, {"GET", "/settings/about/open/{folder_name}", "open_about_folder",
                    with_options(open_about_folder)});
    routes.add(48, {"GET", "/settings/about", "about_zelmo", with_options(about_zelmo)});
    routes.add(143, {"GET", "/agb", "terms", [](RequestContext& ctx) {
                         return legal_page(ctx, "AGB", "agb", "/agb", TERMS_DESCRIPTION);
                     }});
    routes.add(144, {"GET", "/datenschutz", "privacy", [](RequestContext& ctx) {
                         return legal_page(ctx, "Datenschutz", "privacy", "/datenschutz",
                                           PRIVACY_DESCRIPTION);
                     }});
}

}  // namespace zelmo::core
