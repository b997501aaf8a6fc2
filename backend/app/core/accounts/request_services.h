#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/core/db/engine.h"
#include "app/core/records/users.h"
#include "app/core/web/request_context.h"

namespace zelmo::core {

// What the core gives every handler beside the request: one database session for
// the whole request and the request's user. The session is opened on first use and
// closed when the request ends; only the handler commits, so an unfinished change is
// rolled back.
class CoreServices : public RequestServices {
  public:
    // `without_transaction`: the request's reading session runs without a transaction
    // (Route::without_transaction).
    CoreServices(std::shared_ptr<Engine> engine, std::string local_user_name,
                 Intent intent = Intent::read, bool without_transaction = false)
        : engine_(std::move(engine)),
          local_user_name_(std::move(local_user_name)),
          intent_(intent),
          without_transaction_(without_transaction && intent == Intent::read) {}

    DbSession& db();
    // For short transactions of their own, beside the request's.
    Engine& engine() const { return *engine_; }
    // The desktop edition's local user name (ZELMO_DESKTOP_USER, settled at start).
    const std::string& local_user_name() const { return local_user_name_; }
    // Ends the request's session now (rolled back unless committed), so the request
    // holds the database no longer; a later db() opens a new one.
    void close_db() { db_.reset(); }
    // Ends the request's session as close_db() does, and makes the next db() one of this
    // intent: a sign-in reads under a reading transaction, checks the password with none
    // open, and writes only then, briefly.
    void use_intent(Intent intent) {
        db_.reset();
        intent_ = intent;
        if (intent != Intent::read) without_transaction_ = false;
    }

    // The user that current_user settled for this request (it runs once per request).
    std::optional<User> user;

  private:
    std::shared_ptr<Engine> engine_;
    std::string local_user_name_;
    Intent intent_;
    bool without_transaction_;
    std::optional<DbSession> db_;
};

// Requests with PUT, POST, PATCH or DELETE change data: their session is a writing one.
Intent request_intent(std::string_view method);

// The services of the current request (the frame makes them on first use).
CoreServices& core_services(RequestContext& ctx);
inline DbSession& request_db(RequestContext& ctx) { return core_services(ctx).db(); }

RequestServicesFactory core_services_factory(std::shared_ptr<Engine> engine,
                                             std::string local_user_name = "desktop");

}  // namespace zelmo::core
