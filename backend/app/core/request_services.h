#pragma once

#include <memory>
#include <optional>

#include "app/core/db/engine.h"
#include "app/core/web/request_context.h"

namespace zelmo::core {

// What the core gives every handler beside the request: one database session for
// the whole request. It is opened on first use and closed when the request ends;
// only the handler commits, so an unfinished change is rolled back.
class CoreServices : public RequestServices {
public:
    explicit CoreServices(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

    DbSession& db();
    // Ends the request's session now (rolled back unless committed), so the request
    // holds the database no longer; a later db() opens a new one.
    void close_db() { db_.reset(); }

private:
    std::shared_ptr<Engine> engine_;
    std::optional<DbSession> db_;
};

// The services of the current request (the frame makes them on first use).
CoreServices& core_services(RequestContext& ctx);
inline DbSession& request_db(RequestContext& ctx) { return core_services(ctx).db(); }

RequestServicesFactory core_services_factory(std::shared_ptr<Engine> engine);

}  // namespace zelmo::core
