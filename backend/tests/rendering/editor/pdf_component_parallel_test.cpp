/*
 * Sends saves of the PDF panel and payments for one invoice at the same moment and checks that no
 * write is lost. Both kinds change the details of the same record, so an unguarded read, change
 * and write back would drop what the other stored in between. Each save puts its own number into
 * two fields, which lets the test see whether they came from one request.
 */
#include <gtest/gtest.h>

#include <set>

#include "sales/sales_test_support.h"
#include "support/parallel_requests.h"

namespace zelmo::rendering::editor {
namespace {

using sales::testing::Json;
using zelmo::testing::send_all_at_once;
using zelmo::testing::warm_connections;

class PdfEditorParallelWrites : public sales::testing::SalesServerTest {};

// The editor writes its panel over the document's stored details: fifty saves of one
// invoice beside payments of it must keep every payment and one whole panel.
TEST_P(PdfEditorParallelWrites, EditorSavesKeepEveryPaymentStoredMeanwhile) {
    const core::Invoice invoice = invoice_fixture(1000.0);
    const std::string id = std::to_string(invoice.id);
    warm_connections([this] { get("/invoices"); });
    constexpr int SAVES = 50;
    constexpr int PAYMENTS = 25;
    const auto answers = send_all_at_once(SAVES + PAYMENTS, [&](int i) {
        // i runs from 0 to 74, and 2, 5 and so on up to 74 make 25 payments. The constants must
        // keep this ratio of two to one.
        if (i % 3 == 2)
            return post("/invoices/" + id + "/payments",
                        {{"amount", "1.00"}, {"note", "Zahlung " + std::to_string(i)}});
        return post("/documents/invoice/" + id + "/pdf-components",
                    {{"pdf_intro_text", "Einleitung " + std::to_string(i)},
                     {"pdf_description_index", "0"},
                     {"pdf_description_0", "Text " + std::to_string(i)}});
    });
    std::set<std::string> intros;
    for (int i = 0; i < SAVES + PAYMENTS; ++i) {
        EXPECT_EQ(answers[i].status, 303) << answers[i].body;
        if (i % 3 != 2) intros.insert("Einleitung " + std::to_string(i));
    }
    const core::Invoice stored = *find<core::Invoice>(invoice.id);
    EXPECT_EQ(stored.details["payments"].size(), static_cast<std::size_t>(PAYMENTS))
        << "payments answered 303 were written over by an editor save";
    // Any save may be the last, so each sent intro is accepted; its number then names the
    // description that must stand beside it.
    const std::string intro = stored.details.value("pdf_intro_text", "");
    EXPECT_TRUE(intros.contains(intro)) << intro;
    // One save's panel whole, never two halves.
    EXPECT_EQ(stored.details["pdf_description_overrides"]["0"],
              "Text " + intro.substr(std::string("Einleitung ").size()));
    // Each request, save or payment, leaves one history entry.
    EXPECT_EQ(history().size(), static_cast<std::size_t>(SAVES + PAYMENTS));
}

ZELMO_BOTH_DIALECTS(PdfEditorParallelWrites);

}  // namespace
}  // namespace zelmo::rendering::editor
