#include <gtest/gtest.h>

#include "sales/sales_test_support.h"

// The lists of work orders, delivery notes and invoices show a page of 100, newest first,
// like the quote and customer lists: without a search only that page is read, with one the
// matches are paged.
namespace zelmo::sales::testing {
namespace {

class DocumentLists : public SalesServerTest {
  protected:
    // `count` documents of each kind for the user, numbered 1.. in creation order, and one
    // of the other owner.
    void fill(int count) {
        DbSession session = server->db();
        auto number = [](const char* prefix, int n) {
            return std::string(prefix) + "-2026-" + std::string(4 - std::to_string(n).size(), '0') +
                   std::to_string(n);
        };
        for (int n = 1; n <= count; ++n) {
            core::WorkOrder order;
            order.owner_id = user;
            order.number = number("AUF", n);
            order.customer = n % 2 ? "Muster AG" : "Beispiel GmbH";
            order.status = "Offen";
            core::save_record(session, order);
            core::DeliveryNote note;
            note.owner_id = user;
            note.number = number("LS", n);
            note.customer = order.customer;
            core::save_record(session, note);
            core::Invoice invoice;
            invoice.owner_id = user;
            invoice.number = number("RE", n);
            invoice.customer = order.customer;
            invoice.status = "Offen";
            invoice.total = 10;
            invoice.details = {{"due_date", "2999-12-31"}, {"payments", Json::array()}};
            core::save_record(session, invoice);
        }
        core::WorkOrder foreign;
        foreign.owner_id = other;
        foreign.number = "AUF-2026-9999";
        core::save_record(session, foreign);
        session.commit();
    }
    std::string page(const std::string& path) {
        auto res = get(path);
        if (!res) return "<keine Antwort>";
        EXPECT_EQ(res->status, 200) << path;
        return res->body;
    }
    static int occurrences(const std::string& body, const std::string& text) {
        int n = 0;
        for (auto at = body.find(text); at != std::string::npos; at = body.find(text, at + 1)) ++n;
        return n;
    }
};

TEST_P(DocumentLists, ListsArePagedNewestFirstAndSearchesPageTheirMatches) {
    fill(103);
    struct Kind {
        std::string path, prefix;
    };
    for (const Kind& kind :
         {Kind{"/work-orders", "AUF"}, Kind{"/delivery-notes", "LS"}, Kind{"/invoices", "RE"}}) {
        const std::string first = page(kind.path);
        // Newest first: 103 down to 4 on the first page, the rest on the second.
        EXPECT_EQ(occurrences(first, kind.prefix + "-2026-"), 100) << kind.path;
        EXPECT_NE(first.find(kind.prefix + "-2026-0103"), std::string::npos) << kind.path;
        EXPECT_LT(first.find(kind.prefix + "-2026-0103"), first.find(kind.prefix + "-2026-0004"));
        EXPECT_EQ(first.find(kind.prefix + "-2026-0003"), std::string::npos) << kind.path;
        EXPECT_EQ(first.find("AUF-2026-9999"), std::string::npos) << kind.path;
        EXPECT_NE(first.find(kind.path + "?page=2"), std::string::npos) << kind.path;
        const std::string second = page(kind.path + "?page=2");
        EXPECT_EQ(occurrences(second, kind.prefix + "-2026-"), 3) << kind.path;
        EXPECT_NE(second.find(kind.prefix + "-2026-0001"), std::string::npos) << kind.path;
        // Out of range is the last page, never refused.
        EXPECT_EQ(occurrences(page(kind.path + "?page=99"), kind.prefix + "-2026-"), 3);
        // A search pages its matches: 52 of "Muster AG", one page, no paging bar.
        const std::string found = page(kind.path + "?q=Muster");
        EXPECT_EQ(occurrences(found, kind.prefix + "-2026-"), 52) << kind.path;
        EXPECT_EQ(found.find("?q=Muster&amp;page=2"), std::string::npos) << kind.path;
        EXPECT_EQ(found.find("Beispiel GmbH"), std::string::npos) << kind.path;
    }
}

TEST_P(DocumentLists, AShortListShowsNoPagingBar) {
    fill(3);
    for (const char* path : {"/work-orders", "/delivery-notes", "/invoices"}) {
        const std::string body = page(path);
        EXPECT_EQ(body.find("page=2"), std::string::npos) << path;
        EXPECT_EQ(occurrences(body, "-2026-000"), 3) << path;
    }
}

ZELMO_BOTH_DIALECTS(DocumentLists);

}  // namespace
}  // namespace zelmo::sales::testing
