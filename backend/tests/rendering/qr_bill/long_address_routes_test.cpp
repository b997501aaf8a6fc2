// Every address field at the longest the forms take, in letters of one to four bytes,
// saved through the forms and opened on every page that reads it for the bill: the
// PDF settings, the invoice page and the invoice PDF. None of them may end the server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/core/values/text/utf8.h"
#include "app/core/web/route_table.h"
#include "sales/sales_test_support.h"

namespace zelmo::rendering::qr_bill {
namespace {

using sales::testing::SalesServerTest;

std::string repeated(const std::string& letter, std::size_t times) {
    std::string out;
    out.reserve(letter.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += letter;
    return out;
}

// The text cut to as many characters as a form field takes.
std::string longest(const std::string& text) {
    return std::string(core::utf8_truncate(text, core::LONG_TEXT_MAX_CHARS));
}

struct LongText {
    std::string label;
    std::string text;
};

// The texts each field gets: a postal line, a street, a line without any code and a
// line of commas, each of as many characters as a form field takes.
std::vector<LongText> long_texts() {
    const std::size_t most = core::LONG_TEXT_MAX_CHARS;
    std::vector<LongText> out;
    for (const char* letter : {"a", "\u00E4", "\u20AC", "\U0001F600"}) {
        const std::string l = letter;
        out.push_back({"postal line of " + l, "8001 " + repeated(l, most - 5)});
        out.push_back({"code and town of " + l, "SW1A 1AA " + repeated(l, most - 9)});
        out.push_back({"town first of " + l, repeated(l, most - 9) + " SW1A 1AA"});
        out.push_back({"street of " + l, repeated(l, most - 2) + " 5"});
        out.push_back({"letters of " + l, repeated(l, most)});
        out.push_back({"commas of " + l, repeated(l + ",", most / 2)});
        out.push_back({"postal code of " + l, repeated("8" + l, most / 2)});
        out.push_back({"commas before a long word of " + l,
                       repeated(",", most / 4) + repeated(l, most - most / 4 - 9) + " SW1A 1AA"});
        out.push_back({"numbers of " + l, repeated("5 " + l + " ", most / 4)});
    }
    return out;
}

class LongAddresses : public SalesServerTest {};

TEST_P(LongAddresses, EveryFieldAtItsLongestOpensEveryPageOfTheBill) {
    const core::Quote quote = quote_fixture();
    const std::string quote_path = "/quotes/" + std::to_string(quote.id);
    for (const LongText& t : long_texts()) {
        SCOPED_TRACE(t.label);
        // The creditor: each of its fields long in turn, beside ordinary ones; the
        // one-line postal field last, so the invoice's bill below reads it.
        const std::vector<httplib::Params> creditors = {
            {{"bank_creditor_address", longest("Bahnhofstrasse 1\n" + t.text)}},
            {{"bank_creditor_address", longest(t.text + "\n8001 " + t.text)}},
            {{"bank_creditor_postal_code", t.text}, {"bank_creditor_city", "Zürich"}},
            {{"bank_creditor_postal_code", "8001"}, {"bank_creditor_city", t.text}},
            {{"bank_creditor_name", t.text}},
            {{"bank_creditor_country", t.text}},
            {{"bank_creditor_postal_city", t.text}},
        };
        for (const httplib::Params& fields : creditors) {
            httplib::Params form = {
                {"document_type", "invoice"},        {"bank_iban", "CH44 3199 9123 0008 8901 2"},
                {"bank_creditor_name", "Muster AG"}, {"bank_creditor_address", "Bahnhofstrasse 1"},
                {"bank_creditor_postal_code", ""},   {"bank_creditor_city", ""},
                {"bank_creditor_postal_city", ""},   {"bank_creditor_country", ""}};
            for (const auto& [key, value] : fields) {
                form.erase(key);
                form.emplace(key, value);
            }
            auto saved = post("/settings/pdf", form);
            ASSERT_TRUE(saved) << "the save ended the server";
            // A country field that names no country is refused; anything else is saved.
            EXPECT_EQ(saved->status, fields.begin()->first == "bank_creditor_country" ? 400 : 303)
                << saved->body;
            auto page = get("/settings/pdf?document_type=invoice");
            ASSERT_TRUE(page) << "the settings page ended the server";
            EXPECT_EQ(page->status, 200);
        }
        // The customer: the address long, then the invoice's page and its PDF.
        auto details = post(quote_path + "/details",
                            {{"customer", "Muster AG"}, {"customer_address", t.text}});
        ASSERT_TRUE(details) << "saving the quote ended the server";
        ASSERT_EQ(details->status, 303) << details->body;
        const std::string invoice = posted_to(quote_path + "/invoice");
        ASSERT_TRUE(invoice.starts_with("/invoices/")) << invoice;
        auto page = get(invoice);
        ASSERT_TRUE(page) << "the invoice page ended the server";
        EXPECT_EQ(page->status, 200);
        auto pdf = get(invoice + "/pdf");
        ASSERT_TRUE(pdf) << "the invoice PDF ended the server";
        EXPECT_EQ(pdf->status, 200);
        EXPECT_TRUE(pdf->body.starts_with("%PDF"));
    }
}

INSTANTIATE_TEST_SUITE_P(Dialects, LongAddresses,
                         ::testing::Values(core::Dialect::sqlite, core::Dialect::postgresql),
                         sales::testing::dialect_label);

}  // namespace
}  // namespace zelmo::rendering::qr_bill
