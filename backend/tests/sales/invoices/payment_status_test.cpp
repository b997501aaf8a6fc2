/*
 * Tests how an invoice's payment status, open amounts and due date follow from its net, its stored
 * status and its details. invoice_payment_summary takes the day to judge by as an argument, and
 * the tests pass fixed days, so overdue results do not change with the clock.
 * sync_invoice_payment_status writes the resulting status back into the invoice. Further tests
 * cover reading ISO dates, due dates counted in the business zone, and sums of thousands of
 * payments that must be exact to the cent.
 */
#include "app/sales/invoices/payment_status.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include <nlohmann/json.hpp>

#include "app/core/values/time_text.h"
#include "support/business_zone.h"

namespace zelmo::sales {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono;

constexpr year_month_day TODAY{year{2026}, month{3}, day{15}};

// The total is the net, so 100 means 108.10 payable under default settings. The creation day
// matters where the details hold no readable due date: 1 March plus 30 days is 31 March, which
// lies after TODAY.
core::Invoice invoice_of(double net, std::string status, Json details) {
    core::Invoice invoice;
    invoice.total = net;
    invoice.status = std::move(status);
    invoice.details = std::move(details);
    invoice.created_at = sys_days{year{2026} / 3 / 1};
    return invoice;
}

Json paid(double amount) {
    return Json::array({{{"id", 1}, {"date", "2026-03-02"}, {"amount", amount}}});
}

// The cases pin which rule wins when several match. A rest of 58.10 that is fully transferred is
// not overdue despite its January due date, but an invoice with 50 paid and due yesterday is
// overdue rather than part paid. The due date itself is still in time. Amounts are judged in
// cents: 108.096 settles 108.10, and 0.004 is no payment at all.
TEST(PaymentStatus, StatusRulesInTheirOrder) {
    struct Case {
        const char* name;
        double net;
        // The status before the calculation. A cancelled invoice keeps it, and so does a draft
        // while something is owed and nothing is paid; "Offen" and "Überfällig" are decided afresh
        // from the payments and the due date.
        std::string stored;
        Json details;
        std::string status;
    };
    // Net 100.00 is 108.10 payable.
    const Case cases[] = {
        {"cancelled stays, even when paid",
         100,
         "Storniert",
         {{"payments", paid(108.10)}, {"due_date", "2026-03-31"}},
         "Storniert"},
        {"rest transferred",
         100,
         "Teilbezahlt",
         {{"payments", paid(50)},
          {"remaining_transferred_amount", 58.10},
          {"due_date", "2026-01-01"}},
         "Restbetrag übertragen"},
        {"transferred less than open: by the payments",
         100,
         "Offen",
         {{"payments", paid(50)}, {"remaining_transferred_amount", 20}, {"due_date", "2026-03-31"}},
         "Teilbezahlt"},
        {"paid in full", 100, "Entwurf", {{"payments", paid(108.10)}}, "Bezahlt"},
        {"paid within half a cent", 100, "Offen", {{"payments", paid(108.096)}}, "Bezahlt"},
        {"payable 0 is paid without payments", 0, "Entwurf", Json::object(), "Bezahlt"},
        {"part paid and due",
         100,
         "Offen",
         {{"payments", paid(50)}, {"due_date", "2026-03-14"}},
         "Überfällig"},
        {"part paid, due today is not overdue",
         100,
         "Entwurf",
         {{"payments", paid(50)}, {"due_date", "2026-03-15"}},
         "Teilbezahlt"},
        {"draft past its due date stays draft",
         100,
         "Entwurf",
         {{"due_date", "2026-01-01"}},
         "Entwurf"},
        {"open and due", 100, "Offen", {{"due_date", "2026-03-14T23:59:00"}}, "Überfällig"},
        {"open", 100, "Überfällig", {{"due_date", "2026-03-16"}}, "Offen"},
        // Created 1 March: due 31 March.
        {"month 13 falls back to created + 30",
         100,
         "Offen",
         {{"due_date", "2026-13-01"}},
         "Offen"},
        {"ignored payments",
         100,
         "Offen",
         {{"payments", Json::array({{{"amount", 0}},
                                    {{"amount", -5}},
                                    {{"amount", "abc"}},
                                    "kein Eintrag",
                                    {{"amount", 0.004}}})},
          {"due_date", "2026-03-31"}},
         "Offen"},
    };
    const core::PdfSettings settings;
    for (const Case& c : cases) {
        const PaymentSummary summary =
            invoice_payment_summary(invoice_of(c.net, c.stored, c.details), settings, TODAY);
        EXPECT_EQ(summary.status, c.status) << c.name;
    }
}

TEST(PaymentStatus, SummaryAmountsAndPayments) {
    // Two of the five entries drop out, the unreadable "10,5" and the negative one. The rest is
    // 20.00 (from 20.004) + 7.25 + 0.75 = 28.00, which leaves 80.10 of 108.10 open, less than the
    // 99 stored as transferred.
    Json details = {{"due_date", "2026-04-30"},
                    {"remaining_transferred_amount", "99"},
                    {"payments", Json::array({
                                     {{"id", 1}, {"date", "2026-03-02"}, {"amount", "10,5"}},
                                     {{"date", "2026-03-05"}, {"amount", 20.004}, {"note", "Bar"}},
                                     {{"id", 0}, {"date", "2026-03-02"}, {"amount", "7.25"}},
                                     {{"id", 9}, {"amount", -1}},
                                     {{"id", "8"}, {"date", "2026-03-05"}, {"amount", 0.75}},
                                 })}};
    const PaymentSummary summary =
        invoice_payment_summary(invoice_of(100, "Offen", details), core::PdfSettings{}, TODAY);
    EXPECT_DOUBLE_EQ(summary.payable, 108.10);
    // "10,5" does not read as a number in a stored list: it is not counted.
    EXPECT_DOUBLE_EQ(summary.paid, 28.0);
    EXPECT_DOUBLE_EQ(summary.outstanding_before_transfer, 80.10);
    EXPECT_DOUBLE_EQ(summary.transferred, 80.10);  // at most what is open
    EXPECT_DOUBLE_EQ(summary.outstanding, 0);
    EXPECT_EQ(summary.status, "Restbetrag übertragen");
    const Json json = summary.to_json();
    EXPECT_EQ(json["due_date"], "2026-04-30");
    EXPECT_EQ(json["due_date_label"], "30.04.2026");
    // Positions stand in for missing ids; newest date first, then the higher id.
    ASSERT_EQ(json["payments"].size(), 3u);
    EXPECT_EQ(json["payments"][0],
              Json({{"id", 8}, {"date", "2026-03-05"}, {"amount", 0.75}, {"note", ""}}));
    // The id is the place in the stored list, counted from 1 and including the entry that was
    // dropped; an id of 0 counts as missing, so the third entry gets 3.
    EXPECT_EQ(json["payments"][1],
              Json({{"id", 2}, {"date", "2026-03-05"}, {"amount", 20.0}, {"note", "Bar"}}));
    EXPECT_EQ(json["payments"][2],
              Json({{"id", 3}, {"date", "2026-03-02"}, {"amount", 7.25}, {"note", ""}}));
    // ordered_json keeps keys in the order of insertion, so comparing the list pins the order of
    // the output as well as its names.
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "payable", "paid", "transferred",
                                              "outstanding_before_transfer", "outstanding",
                                              "due_date", "due_date_label", "payments"}));
}

// No day is passed here, and both expected results hold on whatever day the test runs: a cancelled
// invoice stays cancelled, and a fully paid one is paid even after its due date.
TEST(PaymentStatus, SyncChangesOnlyTheStatus) {
    core::Invoice invoice = invoice_of(100, "Storniert", {{"payments", paid(108.10)}});
    const core::Invoice before = invoice;
    EXPECT_EQ(sync_invoice_payment_status(invoice, core::PdfSettings{}).status, "Storniert");
    // Compares the whole invoice, so a sync that finds the status already right must leave every
    // compared field alone.
    EXPECT_EQ(invoice, before);
    invoice.status = "Entwurf";
    EXPECT_EQ(sync_invoice_payment_status(invoice, core::PdfSettings{}).status, "Bezahlt");
    EXPECT_EQ(invoice.status, "Bezahlt");
    EXPECT_EQ(invoice.details, before.details);
}

TEST(PaymentStatus, IsoDates) {
    EXPECT_EQ(iso_date_of("2026-02-28T10:00:00+02:00"),
              year_month_day(year{2026}, month{2}, day{28}));
    // This has the right shape but is no day of the calendar, so checking the digits alone would
    // let it through.
    EXPECT_FALSE(iso_date_of("2026-02-30"));
    EXPECT_FALSE(iso_date_of("28.02.2026"));
    EXPECT_FALSE(iso_date_of(""));
    EXPECT_EQ(iso_date(year_month_day(year{2026}, month{1}, day{5})), "2026-01-05");
}

// Without a stored due date an invoice is due 30 days after the local day it was made: one
// made late in the evening in UTC is already the next day in Zürich, and counts from there.
TEST(PaymentStatus, TheDueDateCountsFromTheLocalDayOfMaking) {
    // Has to stand before the first summary: the due date and core::local_date below both depend
    // on the business zone.
    const zelmo::testing::BusinessZone zurich("Europe/Zurich");
    struct Case {
        sys_seconds made;  // UTC
        year_month_day due;
    };
    // Zürich is one hour ahead of UTC in winter and two in summer, so the local day changes at
    // 23:00 or 22:00 UTC. 28 February 2027 at 23:30 UTC is 1 March there, and 30 days later is 31
    // March; at 22:59 it is still 28 February, which gives 30 March. In the leap year 2028 the
    // same evening falls on 29 February.
    for (const Case& c : {
             Case{sys_days{year{2027} / 2 / 28} + 23h + 30min, year{2027} / 3 / 31},
             Case{sys_days{year{2027} / 2 / 28} + 22h + 59min, year{2027} / 3 / 30},
             Case{sys_days{year{2028} / 2 / 28} + 23h + 30min, year{2028} / 3 / 30},  // leap
             Case{sys_days{year{2026} / 12 / 31} + 23h + 30min, year{2027} / 1 / 31},
             Case{sys_days{year{2027} / 7 / 15} + 22h + 30min, year{2027} / 8 / 15},
             Case{sys_days{year{2027} / 7 / 15} + 21h + 59min, year{2027} / 8 / 14},
             Case{sys_days{year{2027} / 3 / 1} + 0h + 30min, year{2027} / 3 / 31},
         }) {
        core::Invoice invoice = invoice_of(100, "Offen", Json::object());
        invoice.created_at = c.made;
        const auto summary = invoice_payment_summary(invoice, core::PdfSettings{}, TODAY);
        EXPECT_EQ(summary.due_date, c.due)
            << core::iso_day_text(year_month_day{floor<days>(c.made)});
        // The dates in the table were worked out independently of the helpers; this line also ties
        // the summary to them, so the two cannot drift apart.
        EXPECT_EQ(summary.due_date, core::days_after(core::local_date(c.made), 30));
    }
    // Made 28 February 23:30 UTC, the first of March in Zürich: still open on 30 March there.
    core::Invoice invoice = invoice_of(100, "Offen", Json::object());
    invoice.created_at = sys_days{year{2027} / 2 / 28} + 23h + 30min;
    // The due date is 31 March, and that day still counts as in time; the next one is overdue.
    EXPECT_EQ(invoice_payment_summary(invoice, core::PdfSettings{}, year{2027} / 3 / 31).status,
              "Offen");
    EXPECT_EQ(invoice_payment_summary(invoice, core::PdfSettings{}, year{2027} / 4 / 1).status,
              "Überfällig");
}

// Thousands of payments near the limit of an amount sum to the cent: the paid sum, the open
// amount and the status are those of the exact sums of whole cents.
TEST(PaymentStatus, ManyPaymentsSumToTheCent) {
    // Equal payments that settle the invoice exactly.
    for (const auto& [count, cents] :
         {std::pair{200, std::int64_t{496054008944}}, std::pair{500, std::int64_t{197480918169}}}) {
        Json payments = Json::array();
        for (int i = 0; i < count; ++i)
            payments.push_back({{"id", i + 1}, {"date", "2026-03-02"}, {"amount", cents / 100.0}});
        // The product is formed in whole cents and stays below 2^53, so it converts to double
        // exactly and the single division gives the nearest double to the true amount.
        const double net = static_cast<double>(cents * count) / 100.0;
        const PaymentSummary summary = invoice_payment_summary(
            invoice_of(net, "Offen", {{"tax_mode", "not_vat"}, {"payments", payments}}),
            core::PdfSettings{}, TODAY);
        // Compared without tolerance. Near 10^12 neighbouring doubles are about 0.0001 apart, so
        // adding hundreds of amounts as doubles could drift by more than half a cent; summing
        // whole cents does not.
        EXPECT_EQ(summary.paid, net);
        EXPECT_EQ(summary.outstanding, 0.0);
        EXPECT_EQ(summary.status, "Bezahlt");
    }
    // The fixed seed gives the same sets on every run, and taking remainders instead of using a
    // library distribution keeps them the same across standard libraries.
    std::mt19937_64 random(6000);
    for (int set = 0; set < 20; ++set) {
        const int count = 1000 + static_cast<int>(random() % 5001);
        const std::int64_t net = 100'000'000'000'000 - static_cast<std::int64_t>(random() % 1000);
        // With each payment at most net / count, all of them together cannot exceed the net, so no
        // set is overpaid. It also leaves a positive rest for the final payment of the last set.
        const std::int64_t limit = net / count;
        Json payments = Json::array();
        // The expected sum, kept in integers beside the amounts handed over as doubles. Inside
        // this loop the name hides the helper paid().
        std::int64_t paid = 0;
        for (int i = 0; i < count; ++i) {
            // The last set pays the invoice exactly.
            const std::int64_t cents = set == 19 && i == count - 1
                                           ? net - paid
                                           : 1 + static_cast<std::int64_t>(random() % limit);
            paid += cents;
            payments.push_back({{"id", i + 1}, {"date", "2026-03-02"}, {"amount", cents / 100.0}});
        }
        SCOPED_TRACE(std::to_string(count) + " payments");
        const PaymentSummary summary = invoice_payment_summary(
            invoice_of(
                net / 100.0, "Offen",
                {{"tax_mode", "not_vat"}, {"due_date", "2026-04-30"}, {"payments", payments}}),
            core::PdfSettings{}, TODAY);
        // not_vat makes the payable equal to the net, and no transfer is stored, so the open
        // amount is the same before and after it.
        EXPECT_EQ(summary.payable, net / 100.0);
        EXPECT_EQ(summary.paid, paid / 100.0);
        EXPECT_EQ(summary.outstanding_before_transfer, (net - paid) / 100.0);
        EXPECT_EQ(summary.outstanding, (net - paid) / 100.0);
        // The due date of 30 April lies after TODAY, so a set that is not fully paid counts as
        // part paid and not as overdue.
        EXPECT_EQ(summary.status, paid == net ? "Bezahlt" : "Teilbezahlt");
    }
}

}  // namespace
}  // namespace zelmo::sales
