#pragma once

#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/core/records/record_store.h"
#include "app/core/values/time_text.h"
#include "calculation/history/history_entry_lists.h"
#include "support/backend_server.h"

namespace zelmo::sales::testing {

using json = nlohmann::ordered_json;
using core::RecordId;

inline std::string current_year() {
    // The year of new numbers: today in the business zone the backend installed.
    return std::to_string(static_cast<int>(core::local_today().year()));
}

// A backend with a catalogue of its own: helpers make records straight in the
// database and talk to the routes like the browser does.
class QuoteBackend {
  public:
    explicit QuoteBackend(std::map<std::string, std::string> settings = {{"ZELMO_MODE", "desktop"}})
        : server(std::move(settings)) {}

    // The desktop edition's local user (made by the first request).
    core::User local_user() {
        auto client = server.client();
        client.Get("/quotes");
        auto session = server.db();
        auto users = core::find_records<core::User>(session, "", {});
        EXPECT_FALSE(users.empty());
        return users.front();
    }

    core::User add_user(const std::string& name) {
        auto session = server.db();
        core::User user;
        user.username = name;
        user.password_hash = "x";
        core::save_record(session, user);
        session.commit();
        return user;
    }

    // Priced per unit: flat price at every quantity.
    core::CalculationParameter add_parameter(RecordId owner, const std::string& name,
                                             double unit_price, int decimal_places = 2) {
        auto session = server.db();
        core::CalculationParameter parameter;
        parameter.owner_id = owner;
        parameter.name = name;
        parameter.parameter_type = "Arbeitszeit";
        parameter.category = "Werkstatt";
        parameter.unit_label = "Std.";
        parameter.calculation_mode = "unit_price";
        parameter.decimal_places = decimal_places;
        parameter.color = "#336699";
        parameter.points = {{.x_value = 0, .y_value = unit_price},
                            {.x_value = 1000, .y_value = unit_price}};
        core::save_record(session, parameter);
        session.commit();
        return parameter;
    }

    // Priced by one tier from quantity 1.
    core::CalculationProduct add_article(RecordId owner, const std::string& name,
                                         double unit_price) {
        auto session = server.db();
        core::CalculationProduct article;
        article.owner_id = owner;
        article.name = name;
        article.item_number = "A-" + name;
        article.tier_prices = json::array({{{"min_quantity", 1.0}, {"unit_price", unit_price}}});
        core::save_record(session, article);
        session.commit();
        return article;
    }

    // Priced through one linked parameter, factor 1.
    core::CalculationProduct add_parameter_article(RecordId owner, const std::string& name,
                                                   const core::CalculationParameter& parameter) {
        auto session = server.db();
        core::CalculationProduct article;
        article.owner_id = owner;
        article.name = name;
        article.price_source = "parameters";
        article.parameter_links = {{.owner_id = owner, .parameter_id = parameter.id}};
        core::save_record(session, article);
        session.commit();
        return article;
    }

    core::Quote add_quote(RecordId owner, const std::string& number, json items = json::array(),
                          json details = json::object()) {
        auto session = server.db();
        core::Quote quote;
        quote.owner_id = owner;
        quote.number = number;
        quote.customer = "Kunde " + number;
        quote.items = std::move(items);
        quote.details = std::move(details);
        core::save_record(session, quote);
        session.commit();
        return quote;
    }

    std::optional<core::Quote> quote(RecordId id) {
        auto session = server.db();
        return core::find_record<core::Quote>(session, id);
    }

    std::vector<core::Quote> quotes() {
        auto session = server.db();
        return core::find_records<core::Quote>(session, "1 = 1 ORDER BY id", {});
    }

    std::vector<core::Customer> customers() {
        auto session = server.db();
        return core::find_records<core::Customer>(session, "1 = 1 ORDER BY id", {});
    }

    std::vector<core::PricingHistory> history() {
        auto session = server.db();
        return calculation::testing::with_lists(
            session, core::find_records<core::PricingHistory>(session, "1 = 1 ORDER BY id", {}));
    }

    // POSTs a form; the session cookie of `user_id` in the web edition.
    httplib::Result post(const std::string& path, const httplib::Params& form,
                         std::optional<RecordId> user_id = std::nullopt) {
        auto client = server.same_origin_client();
        // Fifty creations of one owner queue behind each other's numbering lock: on a
        // busy machine the last answer can take longer than the client's usual 5 s.
        client.set_read_timeout(120, 0);
        httplib::Headers headers;
        if (user_id) headers.emplace("Cookie", server.session_cookie({{"user_id", *user_id}}));
        return client.Post(path, headers, form);
    }

    httplib::Result get(const std::string& path, std::optional<RecordId> user_id = std::nullopt) {
        auto client = server.same_origin_client();
        httplib::Headers headers;
        if (user_id) headers.emplace("Cookie", server.session_cookie({{"user_id", *user_id}}));
        return client.Get(path, headers);
    }

    // The id of the quote a creation redirected to; 0 when it did not.
    static RecordId created_id(const httplib::Result& res) {
        if (!res || res->status != 303) return 0;
        const std::string location = res->get_header_value("Location");
        if (!location.starts_with("/quotes/")) return 0;
        return std::stoll(location.substr(8));
    }

    core::testing::BackendServer server;
};

}  // namespace zelmo::sales::testing
