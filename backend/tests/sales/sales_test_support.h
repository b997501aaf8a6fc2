/*
 * Runs each test against a backend server started for it, on a database of its own, with two users
 * already stored. Tests reach that server in two ways: over HTTP with a session cookie, or through
 * database sessions that read and write records directly. SetUp fills server, user and other, and
 * the request and record helpers depend on them. Records written through a helper are committed
 * before it returns, so a following request can see them. A suite derives from the fixture, writes
 * TEST_P cases and is instantiated through the macro at the end.
 */
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/core/records/models.h"
#include "app/core/records/record_store.h"
#include "app/core/values/time_text.h"
#include "calculation/history/history_entry_lists.h"
#include "support/backend_server.h"

namespace zelmo::sales::testing {

using Json = nlohmann::ordered_json;
using core::DbSession;
using core::Dialect;
using core::RecordId;

// GoogleTest puts this text into the test name, where it must be unique and free of blanks and
// punctuation. Every value other than sqlite is labelled PostgreSQL, so a third dialect would need
// a branch here.
inline std::string dialect_label(const ::testing::TestParamInfo<Dialect>& info) {
    return info.param == Dialect::sqlite ? "SQLite" : "PostgreSQL";
}

inline std::string this_year() {
    // The year of new numbers: today in the business zone the backend installed.
    return std::to_string(static_cast<int>(core::local_today().year()));
}

// The web edition on SQLite or on a fresh PostgreSQL schema, with two users: requests go
// out as the first unless they name the other one.
class SalesServerTest : public ::testing::TestWithParam<Dialect> {
  protected:
    void SetUp() override {
        std::map<std::string, std::string> settings = {
            {"ZELMO_MODE", "web"},
            {"SECRET_KEY", "sales test secret"},
            {"DATA_ENCRYPTION_KEY", "sales test data key"},
            {"PUBLIC_BASE_URL", "https://zavovez.example"}};
        if (GetParam() == Dialect::sqlite) {
            settings["DATABASE_URL"] = "sqlite:///" + (dir_.path() / "sales.db").string();
        } else {
            // The URL is dereferenced right after the check, so the macro has to leave SetUp when
            // there is none; server then stays null.
            auto url = core::testing::postgres_test_url();
            if (!url) ZELMO_POSTGRES_MISSING();
            settings["DATABASE_URL"] = *url;
            settings["DB_SCHEMA"] = core::testing::unique_name("sales");
            settings["DB_CREATE_SCHEMA"] = "1";
        }
        // The server has to exist before the users, because add_user opens its session on it.
        server = std::make_unique<core::testing::BackendServer>(settings);
        user = add_user("anna");
        other = add_user("bruno");
    }

    // The hash is a mere filler: requests identify a user by the cookie from as(), so no password
    // is checked on the way. The id is read after save_record, which fills it in.
    RecordId add_user(const std::string& name) {
        DbSession session = server->db();
        core::User record;
        record.username = name;
        record.password_hash = "x";
        core::save_record(session, record);
        session.commit();
        return record.id;
    }

    httplib::Headers as(RecordId id) const {
        return {{"Cookie", server->session_cookie({{"user_id", id}})}};
    }
    // A default argument cannot name a member, so an absent who stands for user. The result is
    // empty when no answer arrived; test it before reading the status.
    httplib::Result post(const std::string& path, const httplib::Params& form = {},
                         std::optional<RecordId> who = std::nullopt) {
        auto client = server->same_origin_client();
        return client.Post(path, as(who.value_or(user)), form);
    }
    httplib::Result get(const std::string& path, std::optional<RecordId> who = std::nullopt) {
        auto client = server->same_origin_client();
        return client.Get(path, as(who.value_or(user)));
    }
    // The redirect target of a successful post.
    std::string posted_to(const std::string& path, const httplib::Params& form = {}) {
        // A wrong status is recorded without stopping the test, so the caller still gets the
        // Location header, which is empty if the answer had none.
        auto res = post(path, form);
        if (!res) return "<keine Antwort>";
        EXPECT_EQ(res->status, 303) << path << ": " << res->body;
        return res->get_header_value("Location");
    }
    // "/quotes/17" gives 17, and so does "/quotes/17?saved=1", as stoll stops at the first
    // character that is no digit. Without a slash, npos + 1 is 0 and the whole text is parsed;
    // text that starts with no number throws.
    static RecordId id_at_end(const std::string& location) {
        return std::stoll(location.substr(location.rfind('/') + 1));
    }

    template <class R>
    std::optional<R> find(RecordId id) {
        DbSession session = server->db();
        return core::find_record<R>(session, id);
    }
    // Returns the rows of both owners, so tests about one owner filter by owner_id. The ORDER BY
    // rides along in the condition text and makes back() the record with the highest id.
    template <class R>
    std::vector<R> all() {
        DbSession session = server->db();
        return core::find_records<R>(session, "1 = 1 ORDER BY id");
    }
    // An owner_id of 0 means not set and becomes user; set it beforehand to store for the other
    // owner. Use the returned copy, since the caller's record does not receive the new id.
    template <class R>
    R store(R record) {
        if (record.owner_id == 0) record.owner_id = user;
        DbSession session = server->db();
        core::save_record(session, record);
        session.commit();
        return record;
    }
    std::vector<std::string> history_labels() {
        std::vector<std::string> labels;
        for (const auto& entry : all<core::PricingHistory>()) labels.push_back(entry.label);
        return labels;
    }
    std::vector<core::PricingHistory> history() {
        DbSession session = server->db();
        return calculation::testing::with_lists(session, all<core::PricingHistory>());
    }

    // A quote of net 100.00 at 8.1 % with one article row.
    core::Quote quote_fixture(std::string number = "OFF-2026-0001") {
        core::Quote quote;
        quote.owner_id = user;
        quote.number = std::move(number);
        quote.customer = "Muster AG";
        quote.title = "Broschüre";
        quote.quantity = 500;
        quote.currency = "CHF";
        // The amounts have to agree: 500 pieces at 0.2 make the line total of 100.0, which is
        // repeated in total and in calculation_subtotal. Change them together.
        quote.items = Json::array({{{"item_kind", "article"},
                                    {"name", "Broschüre A4"},
                                    {"quantity", 500},
                                    {"unit_price", 0.2},
                                    {"line_total", 100.0}}});
        quote.total = 100.0;
        quote.status = "Entwurf";
        quote.details = {{"subject", "Broschüre 2026"},
                         {"customer_email", "info@muster.ch"},
                         {"tax_mode", "vat_registered"},
                         {"tax_rate", 8.1},
                         {"calculation_subtotal", 100.0}};
        return store(quote);
    }

    // An invoice of the given net total, open, due in the future, with these payments.
    core::Invoice invoice_fixture(double net, Json payments = Json::array(),
                                  std::string status = "Offen",
                                  std::string number = "RE-2020-0001") {
        core::Invoice invoice;
        invoice.owner_id = user;
        invoice.number = std::move(number);
        invoice.customer = "Muster AG";
        invoice.title = "Broschüre";
        invoice.status = std::move(status);
        invoice.total = net;
        // The far due date keeps the invoice from falling overdue as the real clock moves on.
        invoice.details = {{"subject", "Broschüre 2026"},
                           {"tax_mode", "vat_registered"},
                           {"tax_rate", 8.1},
                           {"due_date", "2999-12-31"},
                           {"payments", std::move(payments)}};
        return store(invoice);
    }

    // Members are destroyed in reverse order, so the server goes before the directory that holds
    // its SQLite file. Keep dir_ declared first.
    core::testing::TempDir dir_;
    std::unique_ptr<core::testing::BackendServer> server;
    RecordId user = 0;
    RecordId other = 0;
};

// The names are fully qualified so that a suite in any namespace can use the macro. A test then
// appears as Dialects/Suite.Name/SQLite, which is the form a test filter needs.
#define ZELMO_BOTH_DIALECTS(suite)                                                             \
    INSTANTIATE_TEST_SUITE_P(                                                                  \
        Dialects, suite,                                                                       \
        ::testing::Values(::zelmo::core::Dialect::sqlite, ::zelmo::core::Dialect::postgresql), \
        ::zelmo::sales::testing::dialect_label)

}  // namespace zelmo::sales::testing
