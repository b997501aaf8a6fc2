#include "app/assembly/backend_application.h"

#include <nlohmann/json.hpp>

#include "app/core/form_readers.h"
#include "app/core/formatters.h"
#include "app/core/security/passwords.h"

namespace zelmo {

namespace {

core::SessionSecretSources session_secret_sources(const core::Environment& env) {
    core::SessionSecretSources sources;
    sources.secret_key = env.get("SECRET_KEY");
    sources.desktop = core::is_desktop_mode(env);
    sources.desktop_key_text = [&env] { return core::desktop_secret_key(env); };
    sources.env = env.get("ENV");
    sources.development_secret = env.get(core::DEV_SECRET_KEY_SETTING);
    return sources;
}

void add_core_template_functions(core::TemplateEngine& templates) {
    templates.add_function("format_money", [](std::string_view text) {
        return core::format_money(core::safe_number(text));
    });
    templates.add_function("display_text", [](std::string_view text) {
        return core::display_text(nlohmann::ordered_json(std::string(text)));
    });
}

}  // namespace

std::unique_ptr<BackendApplication> assemble_backend(const core::Environment& env) {
    auto backend = std::make_unique<BackendApplication>();
    backend->settings = core::read_settings(env);

    core::ApplicationOptions options;
    options.session_secret = core::secret_key(session_secret_sources(env));
    options.resource_dir = core::resource_dir();
    options.template_setup.push_back(add_core_template_functions);

    backend->app = core::build_application(backend->settings, std::move(options));
    return backend;
}

}  // namespace zelmo
