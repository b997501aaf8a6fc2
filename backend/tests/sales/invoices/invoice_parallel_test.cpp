/*
 * Sends bursts of simultaneous requests that change one invoice and checks that the server's
 * answers agree with what it stored. Each test stores an invoice, fires its requests through
 * send_all_at_once, sorts the answers by status code, then reads the invoice back and compares it
 * with them. The amounts are chosen so that the number of accepted requests is known beforehand,
 * whatever order the requests arrive in. A lost update therefore shows up as a wrong count or a
 * missing entry, even if each single answer looked right.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "app/core/values/form_readers.h"
#include "sales/sales_test_support.h"
#include "support/parallel_requests.h"

namespace zelmo::sales::testing {
namespace {

using zelmo::testing::ParallelAnswer;
using zelmo::testing::send_all_at_once;
using zelmo::testing::warm_connections;

// Parallel changes of one invoice, as a busy office sends them: every change answered 303
// is stored, every refused one is not.
class InvoiceParallelWrites : public SalesServerTest {
  protected:
    // The base SetUp may skip the test or fail fatally, and neither ends this function by itself.
    // Without the check, requests would still go out after a setup that did not finish.
    void SetUp() override {
        SalesServerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        warm_connections([this] { get("/invoices"); });
    }
};

// std::count_if returns a signed difference type; the cast lets EXPECT_EQ compare the result with
// plain int literals.
int count_status(const std::vector<ParallelAnswer>& answers, int status) {
    return static_cast<int>(
        std::count_if(answers.begin(), answers.end(),
                      [&](const ParallelAnswer& a) { return a.status == status; }));
}

TEST_P(InvoiceParallelWrites, EveryConfirmedPaymentIsStoredAndTheOpenAmountHolds) {
    // Net 65.75 at 8.1 %: 71.08 open, room for 35 payments of 2.00.
    const core::Invoice invoice = invoice_fixture(65.75);
    const std::string path = "/invoices/" + std::to_string(invoice.id) + "/payments";
    // All 50 payments have the same amount and date, so the index in the note is what tells them
    // apart when the stored list is compared with the answers.
    const auto answers = send_all_at_once(50, [&](int i) {
        return post(path, {{"amount", "2.00"},
                           {"payment_date", "2026-03-02"},
                           {"note", "Zahlung " + std::to_string(i)}});
    });
    std::set<std::string> confirmed;
    // This relies on answers[i] belonging to the call made with i. If answers came in order of
    // arrival, the notes built here would name the wrong payments.
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const ParallelAnswer& answer = answers[i];
        if (answer.status == 303) {
            confirmed.insert("Zahlung " + std::to_string(i));
        } else {
            // 35 payments make 70.00 and leave 1.08 open, so another 2.00 no longer fits. That is
            // the one accepted reason for a refusal; a server error under load fails here.
            EXPECT_EQ(answer.status, 400) << answer.body;
            EXPECT_NE(
                answer.body.find("Der Zahlungsbetrag ist höher als der offene Rechnungsbetrag."),
                std::string::npos)
                << answer.body;
        }
    }
    const core::Invoice stored = *find<core::Invoice>(invoice.id);
    std::set<std::string> stored_notes;
    std::set<std::int64_t> ids;
    double sum = 0;
    for (const Json& payment : stored.details["payments"]) {
        stored_notes.insert(payment["note"].get<std::string>());
        // An id that cannot be read counts as 0. Two such payments fall together in the set and
        // fail the size check just as two equal ids do.
        ids.insert(core::safe_int(payment["id"]).value_or(0));
        sum += payment["amount"].get<double>();
    }
    EXPECT_EQ(stored_notes, confirmed) << "a confirmed payment is missing, or a refused one stored";
    EXPECT_EQ(ids.size(), stored.details["payments"].size()) << "two payments share an id";
    // The half cent absorbs the rounding error of adding doubles; one payment too many would
    // exceed the limit by 0.92 and still be caught.
    EXPECT_LE(sum, 71.08 + 0.005);
    // Each one saw the payments before it: exactly as many fit as the open amount allows.
    EXPECT_EQ(confirmed.size(), 35u);
    EXPECT_EQ(history().size(), confirmed.size()) << "one history entry per stored payment";
    EXPECT_EQ(stored.status, "Teilbezahlt");
}

TEST_P(InvoiceParallelWrites, ManyPaymentsNearTheLimitSettleTheInvoiceToTheCent) {
    // 2,000 stored payments (200 of 4'960'540'089.44, 1,800 of 1.00), then 30 at once of
    // 2.00 where 40.00 is open: 20 fit, and the invoice is paid to the cent. A double sum
    // of these payments is a cent short.
    Json payments = Json::array();
    // 200 times 4'960'540'089.44 is 992'108'017'888.00, and 1,800 more make 992'108'019'688.00.
    // Against the total of 992'108'019'728.00 that leaves exactly 40.00.
    for (int i = 0; i < 2000; ++i)
        payments.push_back({{"id", i + 1},
                            {"date", "2026-03-02"},
                            {"amount", i < 200 ? 4960540089.44 : 1.0},
                            {"note", ""}});
    core::Invoice invoice = invoice_fixture(992108019728.00, std::move(payments));
    // Without VAT the payable amount is the total itself. With tax added, far more than 40.00
    // would be open and all 30 payments would fit.
    invoice.details["tax_mode"] = "not_vat";
    invoice = store(invoice);
    const std::string path = "/invoices/" + std::to_string(invoice.id) + "/payments";
    const auto answers = send_all_at_once(30, [&](int i) {
        return post(path, {{"amount", "2.00"},
                           {"payment_date", "2026-03-05"},
                           {"note", "Zahlung " + std::to_string(i)}});
    });
    // Which 20 payments win is left to chance, only their number is fixed: 20 times 2.00 uses up
    // the 40.00. An open amount that came out a cent short would let in only 19.
    EXPECT_EQ(count_status(answers, 303), 20);
    EXPECT_EQ(count_status(answers, 400), 10);
    const core::Invoice stored = *find<core::Invoice>(invoice.id);
    EXPECT_EQ(stored.details["payments"].size(), 2020u);
    EXPECT_EQ(stored.status, "Bezahlt");
    auto page = get("/invoices/" + std::to_string(invoice.id));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    // One more cent is more than is open.
    auto refused = post(path, {{"amount", "0.01"}, {"payment_date", "2026-03-05"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << refused->body;
}

TEST_P(InvoiceParallelWrites, OneOfManyRemainingInvoicesIsMade) {
    const core::Invoice source = invoice_fixture(
        100.0, Json::array({{{"id", 1}, {"date", "2026-03-02"}, {"amount", 50.0}, {"note", ""}}}));
    const std::string path = "/invoices/" + std::to_string(source.id) + "/remaining-invoice";
    const auto answers = send_all_at_once(20, [&](int) {
        return post(path, {{"due_date", "2999-01-31"}});
    });
    // The first request to get through records the transfer on the source invoice. Each later one
    // has to see that record, otherwise it would make a second invoice for the same rest.
    EXPECT_EQ(count_status(answers, 303), 1);
    for (const ParallelAnswer& answer : answers) {
        if (answer.status == 303) continue;
        EXPECT_EQ(answer.status, 400);
        EXPECT_NE(
            answer.body.find("Der Restbetrag wurde bereits auf eine neue Rechnung übertragen."),
            std::string::npos)
            << answer.body;
    }
    const auto invoices = all<core::Invoice>();
    ASSERT_EQ(invoices.size(), 2u) << "more than one remaining-amount invoice was made";
    // Taking index 1 relies on the source, which was stored first, also being listed first. The
    // comparison with the source's remaining_invoice_id fails if the order is different.
    const core::Invoice& remaining = invoices[1];
    const core::Invoice stored_source = *find<core::Invoice>(source.id);
    EXPECT_EQ(core::safe_int(stored_source.details["remaining_invoice_id"]), remaining.id);
    EXPECT_EQ(stored_source.status, "Restbetrag übertragen");
    EXPECT_EQ(history().size(), 1u);
}

TEST_P(InvoiceParallelWrites, PaymentsBesideStatusAndDueDateChangesAreAllKept) {
    // Different changes of the same invoice at once: each one is written over the others'.
    const core::Invoice invoice = invoice_fixture(1000.0);
    const std::string base = "/invoices/" + std::to_string(invoice.id);
    // The remainder of i by 3 deals out the changes: 0 is a payment, 1 a due date, 2 a status, ten
    // of each. Ten payments of 1.00 are far below the open amount, so no request has a reason to
    // be refused.
    const auto answers = send_all_at_once(30, [&](int i) {
        if (i % 3 == 1) return post(base + "/due-date", {{"due_date", "2999-06-30"}});
        if (i % 3 == 2) return post(base + "/status", {{"status", "Automatisch"}});
        return post(base + "/payments", {{"amount", "1.00"}, {"note", std::to_string(i)}});
    });
    EXPECT_EQ(count_status(answers, 303), 30);
    const core::Invoice stored = *find<core::Invoice>(invoice.id);
    EXPECT_EQ(stored.details["payments"].size(), 10u);
    EXPECT_EQ(stored.details["due_date"], "2999-06-30");
    // The result does not depend on which change comes last: the due date lies far ahead,
    // "Automatisch" leaves the status to the payments, and 10.00 covers only part of the invoice.
    EXPECT_EQ(stored.status, "Teilbezahlt");
}

ZELMO_BOTH_DIALECTS(InvoiceParallelWrites);

}  // namespace
}  // namespace zelmo::sales::testing
