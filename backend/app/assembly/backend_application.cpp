/*
 * Assembles the backend: settings, engine, backups, start-up steps, routes and template functions
 * are gathered into one options object, from which the application is built last. The helpers
 * mostly store callbacks that run later, when routes are bound, at the start or during a request.
 * Several of them keep a raw pointer to the BackendApplication, so that object must stay alive and
 * in place while they can run. Where one subsystem needs something from another, it is handed a
 * function here.
 */
#include "app/assembly/backend_application.h"

#include <charconv>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/assembly/api_description.h"
#include "app/assembly/route_positions.h"
#include "app/assembly/signed_in_routes.h"
#include "app/calculation/calculate/calculate_routes.h"
#include "app/calculation/catalogue/catalogue_article_pages.h"
#include "app/calculation/catalogue/catalogue_pages.h"
#include "app/calculation/catalogue/exchange_pages.h"
#include "app/calculation/catalogue/parameter_index.h"
#include "app/calculation/catalogue/standard_parameters.h"
#include "app/calculation/catalogue/text_key_upkeep.h"
#include "app/calculation/history/history_known_ids.h"
#include "app/calculation/history/history_pages.h"
#include "app/core/accounts/account_startup.h"
#include "app/core/accounts/current_user.h"
#include "app/core/accounts/new_account_notice.h"
#include "app/core/accounts/request_services.h"
#include "app/core/accounts/signin.h"
#include "app/core/backup/backup_routes.h"
#include "app/core/platform/logging.h"
#include "app/core/security/passwords.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/formatters.h"
#include "app/core/web/page_helpers.h"
#include "app/rendering/cache/pdf_cache.h"
#include "app/rendering/editor/pdf_component_editor.h"
#include "app/rendering/output/document_outputs.h"
#include "app/rendering/output/output_routes.h"
#include "app/rendering/pdf/font_warmup.h"
#include "app/rendering/qr_bill/bill.h"
#include "app/rendering/settings/settings_pages.h"
#include "app/rendering/settings/settings_queries.h"
#include "app/sales/customers/customer_forms.h"
#include "app/sales/customers/customer_routes.h"
#include "app/sales/delivery_notes/delivery_note_routes.h"
#include "app/sales/document_links.h"
#include "app/sales/document_panel.h"
#include "app/sales/invoices/bill_check.h"
#include "app/sales/invoices/invoice_routes.h"
#include "app/sales/presets/preset_routes.h"
#include "app/sales/quotes/quote_pdf_cache.h"
#include "app/sales/quotes/quote_queries.h"
#include "app/sales/quotes/quote_routes.h"
#include "app/sales/search/search_routes.h"
#include "app/sales/work_orders/work_order_routes.h"

namespace zelmo {

namespace {

void add_core_template_functions(core::TemplateEngine& templates) {
    templates.add_function("format_money", [](std::string_view text) {
        return core::format_money(core::safe_number(text));
    });
    // The text is passed on as a JSON string, so "12" arrives as text and not as a number.
    templates.add_function("display_text", [](std::string_view text) {
        return core::display_text(nlohmann::ordered_json(std::string(text)));
    });
}

// The hooks share ownership of the backups but hold `env` by reference only.
core::StartupHooks core_startup_hooks(const core::Environment& env,
                                      std::shared_ptr<core::LocalBackups> backups) {
    core::StartupHooks hooks;
    core::add_account_startup_steps(hooks);
    hooks.create_safety_backup = [backups] { backups->create_backup(); };
    // A missing entry, or one that is not text, counts as no stored version; without the type
    // check get<std::string>() would throw on a number.
    hooks.stored_schema_version = [&env]() -> std::optional<std::string> {
        const auto config = core::load_desktop_config(env);
        const auto it = config.find("schema_version");
        if (it == config.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    hooks.save_desktop_schema_version = [&env](const std::string& version) {
        core::save_desktop_config(nlohmann::ordered_json{{"schema_version", version}}, env);
    };
    hooks.log_error = [](std::string_view message, const std::exception&) {
        core::log_error_with_trace(*core::logger("zelmo.startup"), message);
    };
    return hooks;
}

// Builds a fresh copy for each use, so the start and a later restore both work from the settings
// held at that moment.
core::StartupSettings startup_settings(const core::Settings& settings) {
    core::StartupSettings startup;
    startup.desktop_mode = settings.desktop_mode;
    startup.allow_bootstrap_admin = settings.allow_bootstrap_admin;
    startup.bootstrap_admin_username = settings.bootstrap_admin_username;
    // An empty password is not copied, so the field keeps its initial value.
    if (!settings.bootstrap_admin_password.empty()) {
        startup.bootstrap_admin_password = settings.bootstrap_admin_password;
    }
    startup.app_version = core::app_version();
    return startup;
}

// The request's user as page values.
nlohmann::ordered_json current_user_view(core::RequestContext& ctx) {
    // Picks three fields by hand, so nothing else of the user record reaches the page values.
    const core::User& user = core::current_user(ctx);
    return {{"id", user.id}, {"username", user.username}, {"full_name", user.full_name}};
}

// Accepts the text only as a whole. from_chars skips no blanks and the end check refuses
// leftovers, so "42" gives 42, while "42x", " 42", an empty text or a number too large for the
// type gives nullopt.
std::optional<core::RecordId> record_id_text(std::string_view text) {
    core::RecordId id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return id;
}

// The PDF drops that other processes broadcast (once per process: the cache is the
// process's).
void subscribe_caches_to_change_notices() {
    static std::once_flag once;
    // Further calls of assemble_backend in the same process do not subscribe a second time.
    std::call_once(once, [] {
        core::subscribe_change_notices("pdf", [](std::string_view subject) {
            // "type owner document"
            const auto first = subject.find(' ');
            // Without any blank, `first` is npos and first + 1 wraps to 0; this search then finds
            // nothing either, and the next line returns.
            const auto second = subject.find(' ', first + 1);
            if (second == std::string_view::npos) return;
            // For "invoice 7 42" the blanks are at 7 and 9, so the owner is the one character at
            // 8, "7", and the document is the rest from 10, "42".
            const auto owner = record_id_text(subject.substr(first + 1, second - first - 1));
            // A further word would stay in this text and make record_id_text refuse it.
            const auto document = record_id_text(subject.substr(second + 1));
            // A notice whose ids are not both numbers is dropped without touching the cache.
            if (owner && document)
                rendering::cache::pdf_bytes_cache().clear_document(subject.substr(0, first), *owner,
                                                                   *document);
        });
    });
}

// The start-up steps of the later subsystems, and the schema upkeep a backup restore runs.
void add_subsystem_startup_hooks(BackendApplication& app) {
    app.startup_hooks.backfill_category_search_fields = [](core::DbSession& session) {
        calculation::backfill_category_search_fields(session);
        calculation::rekey_catalogue_search_fields(session);
    };
    app.startup_hooks.history_ids = [](core::DbSession& session) {
        return calculation::highest_history_ids(session);
    };
    // The raw pointer refers to the object that holds this hook.
    app.startup_hooks.start_parameter_index_warmup = [backend = &app] {
        // The listener of the other processes' broadcasts.
        if (backend->engine->dialect() == core::Dialect::postgresql && !backend->change_listener)
            backend->change_listener = std::make_unique<core::ChangeListener>(
                core::engine_options_for(backend->database.database_url).connect_string);
        calculation::start_parameter_index_warmup(backend->engine);
    };
    // The backups belong to the backend, so the pointer lives as long as they do.
    app.backups->set_schema_upkeep([backend = &app] {
        // The pointer is followed when a restore runs, not at registration, so this sees the hooks
        // complete, including those added after this call.
        core::upgrade_schema(*backend->engine, backend->database,
                             startup_settings(backend->settings), backend->startup_hooks);
    });
}

// Sign-in, the general pages and the backups.
void add_core_route_bindings(core::ApplicationOptions& options, const BackendApplication& app,
                             const core::Environment& env, core::FolderOpener open_folder) {
    // Settings and secret are copied into the callback, because `options` is a local of
    // assemble_backend that is moved away before the application serves anything.
    options.route_bindings.push_back([settings = app.settings, secret = options.session_secret](
                                         core::RouteBindings& bindings) {
        core::bind_signin_routes(
            bindings, settings,
            [settings](const core::User& user, const nlohmann::ordered_json& claims) {
                core::notify_new_account(settings, user, core::auth_registration_origin(claims));
            },
            secret);
    });
    options.route_bindings.push_back(
        [&env, open_folder = std::move(open_folder)](core::RouteBindings& bindings) {
            core::bind_general_pages(bindings, {.env = &env, .open_folder = open_folder});
        });
    // Holds a share of the backups. current_user_view is passed as a function, so the user is
    // looked up for the request at hand.
    options.route_bindings.push_back([backups = app.backups](core::RouteBindings& bindings) {
        core::bind_backup_routes(bindings, {backups, current_user_view});
    });
}

// The pages of the catalogue, the calculate page, the sales documents and their output.
void add_subsystem_route_bindings(core::ApplicationOptions& options) {
    // Modules bind handlers by name and the route table gives the matching order, so the order of
    // these groups does not decide which route answers.
    options.route_bindings.push_back([](core::RouteBindings& bindings) {
        calculation::bind_article_pages(bindings);
        calculation::bind_category_pages(
            bindings, {.ensure_standard_parameters =
                           calculation::ensure_standard_formula_parameters_committed});
        rendering::settings::bind_pdf_settings_pages(bindings);
        rendering::editor::bind_pdf_component_routes(bindings);
    });
    options.route_bindings.push_back(
        [](core::RouteBindings& bindings) { calculation::bind_parameter_pages(bindings); });
    options.route_bindings.push_back([](core::RouteBindings& bindings) {
        sales::bind_customer_routes(bindings);
        sales::bind_preset_routes(bindings);
        sales::bind_search_routes(bindings);
    });
    options.route_bindings.push_back(
        [](core::RouteBindings& bindings) { calculation::bind_history_pages(bindings); });
    options.route_bindings.push_back(
        [](core::RouteBindings& bindings) { calculation::bind_exchange_routes(bindings); });
    options.route_bindings.push_back(
        [](core::RouteBindings& bindings) { rendering::output::bind_output_routes(bindings); });
    options.route_bindings.push_back([](core::RouteBindings& bindings) {
        sales::bind_invoice_routes(bindings);
        sales::bind_work_order_routes(bindings);
        sales::bind_delivery_note_routes(bindings);
    });
    options.route_bindings.push_back([](core::RouteBindings& bindings) {
        // The calculate page gets its customers, quotes and presets through these three functions,
        // which the sales subsystem supplies.
        calculation::bind_calculate_routes(bindings,
                                           {.customer_rows = sales::recent_customer_rows,
                                            .quote = sales::find_owned_quote,
                                            .document_presets = sales::active_document_presets});
    });
}

// What an earlier subsystem reaches of a later one: registered with the quote pages.
void register_later_subsystems() {
    // The setters take no application, so what they store is shared by the process. The functions
    // capture nothing, so assembling a second backend registers equal ones.
    sales::register_document_links();
    sales::set_document_pdf_cache_clear(
        [](std::string_view type, core::RecordId owner_id, core::RecordId document_id) {
            rendering::output::clear_document_pdf_cache(type, owner_id, document_id);
        });
    sales::set_invoice_bill_problem(
        [](const core::Invoice& invoice, const core::PdfSettings& settings) {
            // The bill functions take the settings as a pointer; coming from a reference, it is
            // not null here.
            return rendering::qr_bill::bill_problem(invoice, &settings);
        });
    sales::set_invoice_bill_notice(
        [](const core::Invoice& invoice, const core::PdfSettings& settings) {
            return rendering::qr_bill::bill_notice(invoice, &settings);
        });
    // Settings and text templates are read again for the given user on each call. Both pointers
    // handed on refer to locals, so the returned context must not rely on them after the return.
    sales::set_document_panel_context(
        [](core::DbSession& db, const core::User& user, std::string_view type, core::RecordId id,
           std::string_view label, const nlohmann::ordered_json& items,
           const nlohmann::ordered_json& details) {
            const core::PdfSettings settings = core::pdf_settings_for(db, user);
            const auto templates = rendering::settings::text_template_rows(db, user);
            return rendering::editor::pdf_component_template_context(
                type, id, label, items, details, &settings, &templates);
        });
}

// The font step keeps its thread behind a shared pointer: a std::jthread can only be moved, so
// holding it directly would make the callback impossible to copy, and its const call operator
// could not assign to it.
void add_startup_steps(core::ApplicationOptions& options, BackendApplication& app) {
    options.startup.push_back([backend = &app] {
        core::startup_event(*backend->engine, backend->database,
                            startup_settings(backend->settings), backend->startup_hooks);
    });
    // The first PDF request should find the fonts parsed and Pango warm: a thread of its
    // own, started last, when only the listening socket is left to open, so that it never
    // competes with the start-up work for a core and the first /health is not later for
    // it. The step keeps the thread, so the application joins it when it goes.
    options.startup.push_back([warmup = std::make_shared<std::jthread>()] {
        *warmup = rendering::pdf::start_font_warmup();
    });
}

}  // namespace

std::unique_ptr<BackendApplication> assemble_backend(const core::Environment& env,
                                                     core::FolderOpener open_folder) {
    // Allocated on the heap first, so the address the callbacks capture stays the same when the
    // owning pointer is returned.
    auto backend = std::make_unique<BackendApplication>();
    const bool desktop = core::is_desktop_mode(env);
    // The conditional evaluates one branch only, so desktop_database_url is not called outside
    // desktop mode.
    backend->database = core::read_database_settings(
        env, desktop, desktop ? core::desktop_database_url(env) : std::string());
    backend->engine = core::Engine::create(backend->database);

    backend->settings = core::read_settings(env);
    core::install_business_time_zone(backend->settings);
    // Comes after the engine, which it takes, and before the hooks and route bindings, which copy
    // this pointer and would otherwise hold null.
    backend->backups = std::make_shared<core::LocalBackups>(env, backend->engine);
    // Replaces the whole hooks object, so it must come before add_subsystem_startup_hooks; the
    // other way round, the entries added there would be lost.
    backend->startup_hooks = core_startup_hooks(env, backend->backups);
    add_subsystem_startup_hooks(*backend);

    core::ApplicationOptions options;
    // Must be set before add_core_route_bindings, which copies the secret at once.
    options.session_secret = core::secret_key(core::session_secret_sources(env));
    options.resource_dir = core::resource_dir();
    options.services = core::core_services_factory(backend->engine, core::desktop_user_name(env));
    options.route_rows = ROUTE_TABLE;
    // The returned user is dropped; the call is made for the sign-in check alone.
    options.route_guard = [](core::RequestContext& ctx, const core::Route& route) {
        if (route_needs_user(route.name)) core::current_user(ctx);
    };
    add_core_route_bindings(options, *backend, env, std::move(open_folder));
    add_subsystem_route_bindings(options);
    // The cross-subsystem functions are registered when this callback runs during route binding,
    // not at this point.
    options.route_bindings.push_back([](core::RouteBindings& bindings) {
        sales::bind_quote_routes(bindings);
        register_later_subsystems();
    });
    if (!backend->settings.is_production) {
        // The registrar receives the table itself, whose address the /openapi.json handler keeps.
        options.route_registrars.push_back([](core::RouteTable& routes) {
            add_api_description_routes(routes, std::string(core::SITE_NAME), core::app_version());
        });
    }
    options.template_setup.push_back(add_core_template_functions);
    // Subscribed before a start-up step can create the listener, so the first broadcast already
    // finds its receiver.
    subscribe_caches_to_change_notices();
    add_startup_steps(options, *backend);

    // Everything must be in `options` by now, as the move empties it. `app` is the last member of
    // BackendApplication and is therefore destroyed first, while the engine, backups and hooks its
    // callbacks use still exist.
    backend->app = core::build_application(backend->settings, std::move(options));
    return backend;
}

}  // namespace zelmo
