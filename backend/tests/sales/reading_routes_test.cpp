#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "app/assembly/route_positions.h"
#include "app/core/db/query_observer.h"
#include "app/core/values/text/utf8.h"
#include "sales/sales_test_support.h"

// A reading route stores nothing: every GET route of the route table, over an owner with
// records of every kind (an invoice among them whose stored status is out of date), runs
// no statement that writes or locks rows for writing.
namespace zelmo::sales::testing {
namespace {

// The sign-in and sign-out routes end or begin sessions: they are not reading routes.
const std::set<std::string_view> SESSION_ROUTES = {
    "/login",          "/register",     "/auth/login", "/auth/callback",
    "/account/return", "/local-logout", "/logout"};

bool writes(std::string_view sql) {
    std::string head;
    for (char c : core::strip_whitespace(sql)) {
        if (c == ' ' || c == '\n' || c == '\t' || c == '(') {
            if (head.empty()) continue;
            break;
        }
        head += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    static const std::set<std::string> writing = {"INSERT", "UPDATE", "DELETE", "REPLACE",
                                                  "CREATE", "DROP",   "ALTER",  "TRUNCATE"};
    std::string upper(sql);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return writing.contains(head) || upper.find("FOR UPDATE") != std::string::npos;
}

class ReadingRoutes : public SalesServerTest {
  protected:
    void TearDown() override { core::observe_queries(nullptr); }

    std::mutex mutex;
    std::vector<std::string> written;
};

TEST_P(ReadingRoutes, NoGetRouteWrites) {
    // What a first visit makes once (the owner's PDF settings, the standard formula
    // parameters) is made before the walk.
    for (const char* path : {"/dashboard", "/settings", "/settings/pdf", "/calculate"}) {
        auto res = get(path);
        ASSERT_TRUE(res) << path;
    }
    const core::Quote quote = quote_fixture();
    const std::string base = "/quotes/" + std::to_string(quote.id);
    const RecordId order = id_at_end(posted_to(base + "/work-order"));
    const RecordId note = id_at_end(posted_to(base + "/delivery"));
    core::Invoice invoice = invoice_fixture(100.0);
    // Stored "Offen", due long ago: the pages show it overdue, and store nothing.
    invoice.details["due_date"] = "2020-01-31";
    invoice = store(invoice);
    core::Customer customer;
    customer.name = "Muster AG";
    customer = store(customer);
    core::CalculationParameter parameter;
    parameter.name = "Papier";
    parameter = store(parameter);
    core::CalculationProduct product;
    product.name = "Flyer";
    product = store(product);
    const std::map<std::string, std::string> ids = {
        {"{quote_id}", std::to_string(quote.id)},
        {"{order_id}", std::to_string(order)},
        {"{note_id}", std::to_string(note)},
        {"{invoice_id}", std::to_string(invoice.id)},
        {"{customer_id}", std::to_string(customer.id)},
        {"{parameter_id}", std::to_string(parameter.id)},
        {"{product_id}", std::to_string(product.id)},
        {"{filename}", "ZELMO-Backup-2026-01-01-0000.zip"},
        {"{folder_name}", "daten"}};

    const core::QueryObserver observer = [this](std::string_view sql, const core::SqlParams&) {
        if (!writes(sql)) return;
        std::lock_guard lock(mutex);
        written.emplace_back(sql);
    };
    core::observe_queries(&observer);
    int walked = 0;
    for (const auto& row : ROUTE_TABLE) {
        if (row.method != "GET" || SESSION_ROUTES.contains(row.path)) continue;
        std::string path(row.path);
        for (const auto& [name, value] : ids)
            if (auto at = path.find(name); at != std::string::npos)
                path.replace(at, name.size(), value);
        ASSERT_EQ(path.find('{'), std::string::npos) << "no id for " << row.path;
        {
            std::lock_guard lock(mutex);
            written.clear();
        }
        auto res = get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_LT(res->status, 500) << path;
        std::lock_guard lock(mutex);
        for (const auto& sql : written) ADD_FAILURE() << "GET " << path << " wrote: " << sql;
        ++walked;
    }
    core::observe_queries(nullptr);
    EXPECT_GT(walked, 50);
    // The invoice's pages showed the computed status; the stored one stayed.
    EXPECT_NE(get("/invoices")->body.find("Überfällig"), std::string::npos);
    EXPECT_NE(get("/invoices/" + std::to_string(invoice.id))->body.find("Überfällig"),
              std::string::npos);
    EXPECT_EQ(find<core::Invoice>(invoice.id)->status, "Offen");
    // A search finds it by the status it shows.
    EXPECT_NE(get("/invoices?q=%C3%BCberf%C3%A4llig")->body.find(invoice.number),
              std::string::npos);
}

ZELMO_BOTH_DIALECTS(ReadingRoutes);

}  // namespace
}  // namespace zelmo::sales::testing
