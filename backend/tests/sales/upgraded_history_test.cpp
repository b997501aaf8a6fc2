// A PostgreSQL database that a build before the UTC sessions wrote in its own zone: its
// customers, an invoice with a payment and their history entries (a payment's document entry,
// an area entry of the version store and one that holds its lists itself), all with local
// times. After the upgrade its history restores as before and writes back the moved times:
// every restored record is the one the entry saw, at the moment it was made.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/calculation/history/history_writers.h"
#include "app/core/db/sql_row.h"
#include "app/core/values/time_text.h"
#include "core/db/zone_database.h"
#include "sales/sales_test_support.h"
#include "support/business_zone.h"

namespace zelmo::core {

// Failures show the records' fields and times as the history writes them.
static void PrintTo(const Invoice& invoice, std::ostream* out) {
    *out << calculation::document_history_item(invoice).dump();
}
static void PrintTo(const Customer& customer, std::ostream* out) {
    *out << nlohmann::ordered_json{{"id", customer.id},
                                   {"name", customer.name},
                                   {"address", customer.address},
                                   {"email", customer.email},
                                   {"is_active", customer.is_active},
                                   {"created_at",
                                    time_text(customer.created_at.value_or(DateTime{}),
                                              "%Y-%m-%d %H:%M:%S")}}
                .dump();
}

}  // namespace zelmo::core

namespace zelmo::sales::testing {
namespace {

using namespace std::chrono;
using core::DateTime;

// The stored time the earlier build wrote for a moment: the moment on the zone's clock.
DateTime as_stored_before(DateTime utc) {
    return *core::parse_datetime_text(
        core::time_text(utc, "%Y-%m-%d %H:%M:%S", core::ClockZone::local));
}

// A record as the earlier build stored it: its moved creation time back on the zone's clock.
template <class R>
R before_the_move(R record) {
    if (record.created_at) record.created_at = as_stored_before(*record.created_at);
    return record;
}

class UpgradedHistory : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        auto url = core::testing::postgres_test_url();
        if (!url) ZELMO_POSTGRES_MISSING();
        database_ = std::make_unique<core::testing::ZoneDatabase>(*url, GetParam());
        zone_ = std::make_unique<zelmo::testing::BusinessZone>(GetParam());
        settings_ = {{"ZELMO_MODE", "web"},
                     {"SECRET_KEY", "upgrade test secret"},
                     {"DATA_ENCRYPTION_KEY", "upgrade test data key"},
                     {"PUBLIC_BASE_URL", "https://zavovez.example"},
                     {"ZELMO_TIME_ZONE", GetParam()},
                     {"DATABASE_URL", database_->url()},
                     {"DB_SCHEMA", schema_},
                     {"DB_CREATE_SCHEMA", "1"}};
        start();
    }
    void TearDown() override { server_.reset(); }

    // A start of this build on the database (the upgrade's, the first time after the
    // earlier build).
    void start() {
        server_.reset();
        server_ = std::make_unique<core::testing::BackendServer>(settings_);
    }

    // A transaction of the earlier build: its session kept the database's zone, so the
    // created_at defaults wrote local times.
    template <class F>
    void as_earlier_build(F&& write) {
        DbSession session(server_->backend().engine, core::Intent::write);
        session.execute("SET LOCAL timezone TO DEFAULT");
        write(session);
        session.commit();
    }

    core::User owner() {
        DbSession session = server_->db();
        return *core::find_record<core::User>(session, user_);
    }
    template <class R>
    std::vector<R> all() {
        DbSession session = server_->db();
        return core::find_records<R>(session, "1 = 1 ORDER BY id");
    }
    template <class R>
    R one(RecordId id) {
        DbSession session = server_->db();
        return *core::find_record<R>(session, id);
    }
    std::int64_t versions_kept() {
        DbSession session = server_->db();
        return session
            .query_one(
                "SELECT (SELECT COUNT(*) FROM zavovez_customers_versions) + (SELECT "
                "COUNT(*) FROM zavovez_invoices_versions)")
            ->integer(0)
            .value_or(-1);
    }
    std::string post(const std::string& path, const httplib::Params& form = {}) {
        auto client = server_->same_origin_client();
        auto res =
            client.Post(path, {{"Cookie", server_->session_cookie({{"user_id", user_}})}}, form);
        if (!res) return "<keine Antwort>";
        EXPECT_EQ(res->status, 303) << path << ": " << res->body;
        return res->get_header_value("Location");
    }
    std::string restore(RecordId entry) {
        return post("/settings/history/" + std::to_string(entry) + "/restore");
    }

    // Every record time in the moments the earlier build wrote: moved to UTC, not to another
    // zone's clock.
    template <class R>
    void expect_made_meanwhile(const R& record) {
        ASSERT_TRUE(record.created_at);
        EXPECT_GE(*record.created_at, begun_);
        EXPECT_LE(*record.created_at, ended_);
    }

    std::unique_ptr<core::testing::ZoneDatabase> database_;
    std::unique_ptr<zelmo::testing::BusinessZone> zone_;
    std::string schema_ = core::testing::unique_name("upgraded");
    std::map<std::string, std::string> settings_;
    std::unique_ptr<core::testing::BackendServer> server_;
    RecordId user_ = 0;
    DateTime begun_{};
    DateTime ended_{};
};

TEST_P(UpgradedHistory, TheHistoryOfAnEarlierBuildRestoresWithTheMovedTimes) {
    begun_ = floor<seconds>(system_clock::now()) - 1s;
    std::vector<core::Customer> customers;  // as the entries saw them
    core::Invoice unpaid;
    RecordId listed_entry = 0;   // holds its lists itself
    RecordId payment_entry = 0;  // the invoice before the payment
    RecordId area_entry = 0;     // kept as row versions
    as_earlier_build([&](DbSession& session) {
        core::User user;
        user.username = "anna";
        user.password_hash = "x";
        core::save_record(session, user);
        user_ = user.id;
        for (const char* name : {"Müller AG", "Weber GmbH"}) {
            core::Customer customer;
            customer.owner_id = user.id;
            customer.name = name;
            customer.address = "Bahnhofstrasse 1\n8001 Zürich";
            customer.email = "info@example.ch";
            core::save_record(session, customer);
        }
        customers = core::find_records<core::Customer>(session, "1 = 1 ORDER BY id");

        core::PricingHistory listed =
            calculation::new_history_entry(user, "Vor Kunden-Import", "import");
        listed.snapshot = calculation::pricing_snapshot_payload(session, user, "customers");
        listed.snapshot["history_area"] = "customers";
        core::save_record(session, listed);
        listed_entry = listed.id;

        core::Invoice invoice;
        invoice.owner_id = user.id;
        invoice.customer_id = customers[0].id;
        invoice.number = "RE-2026-0001";
        invoice.customer = "Müller AG";
        invoice.title = "Broschüre";
        invoice.total = 100.0;
        invoice.details = {{"tax_mode", "vat_registered"},
                           {"tax_rate", 8.1},
                           {"due_date", "2999-12-31"},
                           {"payments", Json::array()}};
        core::save_record(session, invoice);
        unpaid = *core::find_record<core::Invoice>(session, invoice.id);
    });
    as_earlier_build([&](DbSession& session) {
        // What recording a payment did: the entry, then the invoice.
        const core::User user = *core::find_record<core::User>(session, user_);
        payment_entry = calculation::create_document_history_snapshot(
                            session, user, "Vor Zahlung erfassen: RE-2026-0001", "invoice",
                            {.invoice = &unpaid})
                            .id;
        core::Invoice paid = unpaid;
        paid.details["payments"] =
            Json::array({{{"id", 1}, {"date", "2026-03-02"}, {"amount", 50.0}, {"note", ""}}});
        paid.status = "Teilbezahlt";
        core::save_record(session, paid);
    });
    as_earlier_build([&](DbSession& session) {
        const core::User user = *core::find_record<core::User>(session, user_);
        area_entry = calculation::create_pricing_history_snapshot(
                         session, user, "Vor Kunde bearbeiten: Müller AG", "customers")
                         .id;
        core::Customer changed = customers[0];
        changed.name = "Müller Druck AG";
        core::save_record(session, changed);
        core::delete_record<core::Customer>(session, customers[1].id);
    });
    {
        auto earlier = database_->earlier_build_session(schema_);
        core::testing::mark_as_before_utc_sessions(*earlier);
    }
    ended_ = floor<seconds>(system_clock::now()) + 1s;
    const std::int64_t versions = versions_kept();
    ASSERT_GT(versions, 0);

    start();  // the upgrade
    // The move changed no record: the history keeps no version of it.
    EXPECT_EQ(versions_kept(), versions);
    for (const auto& entry : all<core::PricingHistory>()) expect_made_meanwhile(entry);
    const core::Invoice moved = one<core::Invoice>(unpaid.id);
    expect_made_meanwhile(moved);
    EXPECT_EQ(as_stored_before(*moved.created_at), *unpaid.created_at);

    // The payment's entry: the invoice as it was before the payment, at its moment.
    restore(payment_entry);
    const core::Invoice restored = one<core::Invoice>(unpaid.id);
    EXPECT_EQ(before_the_move(restored), unpaid);
    EXPECT_EQ(restored.created_at, moved.created_at);

    // The area entry of the versions, then (after another change) the one with its lists:
    // both customers as they were, the deleted one with its own creation time.
    const auto expect_customers_as_entered = [&](const std::string& when) {
        SCOPED_TRACE(when);
        const auto now = all<core::Customer>();
        ASSERT_EQ(now.size(), customers.size());
        for (std::size_t i = 0; i < now.size(); ++i) {
            EXPECT_EQ(before_the_move(now[i]), customers[i]);
            expect_made_meanwhile(now[i]);
        }
    };
    restore(area_entry);
    expect_customers_as_entered("area entry of the versions");
    post("/customers/" + std::to_string(customers[0].id),
         {{"customer", "Neu AG"}, {"customer_address", "Neugasse 1"}});
    ASSERT_EQ(one<core::Customer>(customers[0].id).name, "Neu AG");
    restore(listed_entry);
    expect_customers_as_entered("area entry with its lists");

    // A later start moves nothing again.
    const auto invoices = all<core::Invoice>();
    const auto customers_now = all<core::Customer>();
    const auto history = all<core::PricingHistory>();
    const std::int64_t versions_now = versions_kept();
    start();
    EXPECT_EQ(all<core::Invoice>(), invoices);
    EXPECT_EQ(all<core::Customer>(), customers_now);
    EXPECT_EQ(all<core::PricingHistory>(), history);
    EXPECT_EQ(versions_kept(), versions_now);
}

INSTANTIATE_TEST_SUITE_P(Zones, UpgradedHistory,
                         ::testing::Values("Europe/Zurich", "America/New_York"),
                         [](const auto& info) {
                             return std::string(
                                 info.param == std::string("Europe/Zurich") ? "Zurich" : "NewYork");
                         });

}  // namespace
}  // namespace zelmo::sales::testing
