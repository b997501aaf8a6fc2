/*
 * Answers the dashboard page from the owner's counts and newest lists. The handler first reads the
 * counts with their stamp, then asks for the lists under that stamp, which may come from the
 * process's memory, and turns both into the template's JSON. The row builders work on a shared,
 * constant list, so they copy what they show and change nothing in it.
 */
#include <nlohmann/json.hpp>

#include "app/core/accounts/current_user.h"
#include "app/core/accounts/request_services.h"
#include "app/core/general/dashboard_kept.h"
#include "app/core/general/general_pages.h"
#include "app/core/general/page_views.h"
#include "app/core/values/formatters.h"
#include "app/core/values/time_text.h"
#include "app/core/web/templates.h"

namespace zelmo::core {

namespace {

using json = nlohmann::ordered_json;

// Starting from json::array() makes an empty list render as [] and not as null, which
// has_parameters in the view relies on to be a plain emptiness test.
json parameter_rows(const std::vector<CalculationParameter>& parameters) {
    json rows = json::array();
    for (const auto& parameter : parameters) {
        rows.push_back({{"id", parameter.id},
                        {"name", parameter.name},
                        {"parameter_type", parameter.parameter_type},
                        {"category", parameter.category},
                        {"unit_label", parameter.unit_label},
                        {"url", "/settings/parameters/" + std::to_string(parameter.id)}});
    }
    return rows;
}

// The shown number, customer, title, status, total and currency are read through QUOTE_COLUMNS;
// another such field needs its column there too. The total is formatted with the quote's own
// currency.
json quote_rows(const std::vector<Quote>& quotes) {
    json rows = json::array();
    for (const auto& quote : quotes) {
        rows.push_back({{"id", quote.id},
                        {"number", quote.number},
                        {"customer", quote.customer},
                        {"title", quote.title},
                        {"status", quote.status},
                        {"total", format_money(quote.total, quote.currency)},
                        {"created_at", created_date_text(quote.created_at)},
                        {"url", "/quotes/" + std::to_string(quote.id)}});
    }
    return rows;
}

Response dashboard(RequestContext& ctx, const GeneralPagesOptions& options) {
    const User& user = current_user(ctx);
    if (ctx.settings.desktop_mode && !desktop_setup_complete(*options.env))
        return Response::redirect("/setup");
    DbSession& db = request_db(ctx);
    // The counts and the lists' stamp first, then the lists (kept while the stamp stands).
    const DashboardState state = dashboard_state(db, user.id);
    // The stamp must be older than the lists. If a change commits between the two reads, newer
    // lists are kept under the old stamp and the next view, finding a new stamp, reads again. The
    // other way round, old lists would be kept under the new stamp and go on being shown.
    const auto lists = dashboard_lists(db, user.id, state.stamp);
    json parameters = parameter_rows(lists->parameters);
    json quotes = quote_rows(lists->quotes);
    const DashboardCounts& counts = state.counts;
    // Members of a braced list are evaluated in order, so has_parameters and has_quotes must stand
    // before the members that move the arrays away.
    json view = {{"page_title", "Übersicht"},
                 {"user", user_view(user)},
                 {"has_parameters", !parameters.empty()},
                 {"parameters", std::move(parameters)},
                 {"has_quotes", !quotes.empty()},
                 {"quotes", std::move(quotes)},
                 {"parameter_count", counts.parameters},
                 {"customer_count", counts.customers},
                 {"quote_count", counts.quotes},
                 {"work_order_count", counts.work_orders},
                 {"invoice_count", counts.invoices}};
    return page_response(ctx, "dashboard.html", view);
}

}  // namespace

void bind_dashboard_routes(RouteBindings& bindings,
                           std::shared_ptr<const GeneralPagesOptions> options) {
    // Its reads are one statement each, the stamp before the lists: no transaction needed.
    bindings.bind("dashboard",
                  {.handler = [options](RequestContext& ctx) { return dashboard(ctx, *options); },
                   .without_transaction = true});
}

}  // namespace zelmo::core
