#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/core/platform/settings.h"
#include "app/core/web/request.h"
#include "app/core/web/session.h"

namespace zelmo::core {

class TemplateEngine;
class RequestContext;

// Per-request services that the frame does not know: the database session and the
// current user. The database layer derives from it (adding e.g. db() and current_user())
// and registers a factory at assembly; it is created on first use and destroyed when
// the request ends, so an uncommitted transaction is rolled back then.
class RequestServices {
  public:
    virtual ~RequestServices() = default;
};
using RequestServicesFactory = std::function<std::unique_ptr<RequestServices>(RequestContext&)>;

// The declared path, query and form parameters after validation, by name.
class ParamValues {
  public:
    using Value = std::variant<std::monostate, std::string, std::int64_t, double, bool,
                               std::vector<std::string>, const UploadedFile*>;

    void set(std::string name, Value value) { values_[std::move(name)] = std::move(value); }
    bool has_value(std::string_view name) const;

    // Each throws std::logic_error for a name the route did not declare with that type.
    const std::string& text(std::string_view name) const;
    std::optional<std::int64_t> integer(std::string_view name) const;
    std::optional<double> number(std::string_view name) const;
    std::optional<bool> flag(std::string_view name) const;
    const std::vector<std::string>& list(std::string_view name) const;
    const UploadedFile* upload(std::string_view name) const;  // null: no upload

  private:
    const Value& find(std::string_view name) const;
    std::map<std::string, Value, std::less<>> values_;
};

// What a handler receives.
class RequestContext {
  public:
    RequestContext(const Request& request, ParamValues params, Session& session,
                   const Settings& settings, const TemplateEngine& templates,
                   const RequestServicesFactory* services_factory, bool read_only = false,
                   std::unique_ptr<RequestServices> services = nullptr,
                   bool without_transaction = false)
        : request(request),
          params(std::move(params)),
          session(session),
          settings(settings),
          templates(templates),
          read_only(read_only || without_transaction),
          without_transaction(without_transaction),
          services_factory_(services_factory),
          services_(std::move(services)) {}

    const Request& request;
    const ParamValues params;
    Session& session;
    const Settings& settings;
    const TemplateEngine& templates;
    // The route stores nothing (Route::read_only), whatever the method says.
    const bool read_only;
    // Its reads need no transaction (Route::without_transaction).
    const bool without_transaction;

    // The per-request services, made on first use; throws std::logic_error when
    // no factory was registered.
    RequestServices& services();
    bool has_services() const { return services_ != nullptr; }
    // Hands the services on to the context that follows in the same request.
    std::unique_ptr<RequestServices> take_services() { return std::move(services_); }

  private:
    const RequestServicesFactory* services_factory_;
    std::unique_ptr<RequestServices> services_;
};

}  // namespace zelmo::core
