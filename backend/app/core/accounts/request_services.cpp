/*
 * Opens a request's database session on the first db() call, with an intent derived from the HTTP
 * method unless the context is read-only.
 */
#include "app/core/accounts/request_services.h"

#include <stdexcept>

namespace zelmo::core {

DbSession& CoreServices::db() {
    if (!db_) {
        // Runs again after close_db() or use_intent() has emptied db_, with the intent set by
        // then.
        db_.emplace(get_db(*engine_, intent_));
        if (without_transaction_) db_->read_without_transaction();
    }
    return *db_;
}

Intent request_intent(std::string_view method) {
    return changes_data(method) ? Intent::write : Intent::read;
}

CoreServices& core_services(RequestContext& ctx) {
    auto* services = dynamic_cast<CoreServices*>(&ctx.services());
    if (services == nullptr) throw std::logic_error("request services are not the core's");
    return *services;
}

RequestServicesFactory core_services_factory(std::shared_ptr<Engine> engine,
                                             std::string local_user_name) {
    // Captured by value, because the factory outlives this call and shares ownership of the
    // engine.
    return [engine, local_user_name](RequestContext& ctx) -> std::unique_ptr<RequestServices> {
        return std::make_unique<CoreServices>(
            engine, local_user_name,
            ctx.read_only ? Intent::read : request_intent(ctx.request.method),
            ctx.without_transaction);
    };
}

}  // namespace zelmo::core
