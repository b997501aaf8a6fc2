// Every statement the list pages run on an owner's records is planned with the list
// indexes: no full scan of the table and no sort of the owner's rows (SQLite's temporary
// B-tree, PostgreSQL's Sort node). The statements are the ones the pages really run,
// recorded at the engine while the assembled backend serves them.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/core/db/named_values.h"
#include "app/core/db/query_observer.h"
#include "app/core/records/models.h"
#include "app/core/records/record_store.h"
#include "support/backend_server.h"

namespace zelmo::core::testing {
namespace {

struct Recorded {
    std::string sql;
    NamedValues values;
};

// A recorded statement's values (in the order the dialect bound them) under their
// placeholders' names again, to run the statement once more.
Recorded recorded_statement(std::string_view sql, const SqlParams& params, Dialect dialect) {
    Recorded out{std::string(sql), {}};
    std::set<std::string> named;
    std::size_t next = 0;
    for (const PlaceholderSpan& span : placeholder_spans(sql)) {
        std::string name(span.name(sql));
        const bool first = named.insert(name).second;
        if (first) out.values.add(name, params.at(next));
        if (first || dialect == Dialect::postgresql) ++next;
    }
    return out;
}

class ListIndexes : public ::testing::TestWithParam<Dialect> {
  protected:
    void SetUp() override {
        std::map<std::string, std::string> settings = {
            {"ZELMO_MODE", "web"},
            {"SECRET_KEY", "list index test secret"},
            {"DATA_ENCRYPTION_KEY", "list index test data key"}};
        if (GetParam() == Dialect::sqlite) {
            settings["DATABASE_URL"] = "sqlite:///" + (dir_.path() / "lists.db").string();
        } else {
            auto url = postgres_test_url();
            if (!url) {
                ZELMO_POSTGRES_MISSING();
                return;
            }
            settings["DATABASE_URL"] = *url;
            settings["DB_SCHEMA"] = unique_name("list_indexes");
            settings["DB_CREATE_SCHEMA"] = "1";
        }
        server = std::make_unique<BackendServer>(settings);
    }

    void TearDown() override { observe_queries(nullptr); }

    template <class R>
    R save(R record) {
        DbSession session = server->db();
        save_record(session, record);
        session.commit();
        return record;
    }

    User add_user(const std::string& name) {
        User user;
        user.username = name;
        user.password_hash = "x";
        return save(user);
    }

    // The plan's lines that show a full scan or a sort of the rows read.
    std::vector<std::string> faults_of(const Recorded& statement) {
        std::vector<std::string> faults;
        DbSession session = server->db();
        if (GetParam() == Dialect::sqlite) {
            for (const auto& row :
                 session.query("EXPLAIN QUERY PLAN " + statement.sql, statement.values)) {
                const std::string detail = row.text(3).value_or("");
                // A SELECT without FROM (a sum of counted subqueries) scans one constant row.
                const bool table_scan =
                    detail.starts_with("SCAN ") && detail != "SCAN CONSTANT ROW";
                if (table_scan || detail.find("TEMP B-TREE") != std::string::npos)
                    faults.push_back(detail);
            }
        } else {
            // Small tables would be read whole and sorted anyway; forbidding both shows
            // whether an index can serve the statement at all.
            session.execute("SET LOCAL enable_seqscan = off");
            session.execute("SET LOCAL enable_sort = off");
            bool index_condition = false;
            for (const auto& row : session.query("EXPLAIN " + statement.sql, statement.values)) {
                const std::string line = row.text(0).value_or("");
                if (line.find("Index Cond") != std::string::npos) index_condition = true;
                if (line.find("Seq Scan") != std::string::npos ||
                    line.find("Sort  (") != std::string::npos ||
                    line.find("Sort (") != std::string::npos)
                    faults.push_back(line);
            }
            if (!index_condition) faults.push_back("no index condition");
        }
        return faults;
    }

    // The columns a statement compares with a bound value: `col = :v` and `col IN (:a, ...)`.
    static std::set<std::string> equality_columns(const std::string& sql) {
        static const std::regex pattern(R"(([A-Za-z_][A-Za-z0-9_.]*)\s*(?:=\s*:|IN\s*\(\s*:))");
        std::set<std::string> columns;
        for (auto it = std::sregex_iterator(sql.begin(), sql.end(), pattern);
             it != std::sregex_iterator(); ++it) {
            std::string column = (*it)[1].str();
            if (auto dot = column.rfind('.'); dot != std::string::npos) column.erase(0, dot + 1);
            columns.insert(column);
        }
        return columns;
    }

    // The equality columns of the statement that no index seek of its plan names. A seek
    // of the primary key reads one row per id, whatever else the statement compares.
    std::vector<std::string> unsought_columns(const Recorded& statement) {
        std::set<std::string> sought;
        bool by_primary_key = false;
        std::string plan;
        DbSession session = server->db();
        if (GetParam() == Dialect::sqlite) {
            static const std::regex constraint(R"(([a-z_]+)(?:=|>|<|>=|<=)\?)");
            for (const auto& row :
                 session.query("EXPLAIN QUERY PLAN " + statement.sql, statement.values)) {
                const std::string detail = row.text(3).value_or("");
                plan += detail + "; ";
                if (!detail.starts_with("SEARCH ")) continue;
                if (detail.find("INTEGER PRIMARY KEY") != std::string::npos) by_primary_key = true;
                for (auto it = std::sregex_iterator(detail.begin(), detail.end(), constraint);
                     it != std::sregex_iterator(); ++it)
                    sought.insert((*it)[1].str());
            }
        } else {
            // PostgreSQL picks among the indexes by the statistics, which a few rows do not
            // give; the indexes are the same on both databases, so here it must only find one.
            session.execute("SET LOCAL enable_seqscan = off");
            for (const auto& row : session.query("EXPLAIN " + statement.sql, statement.values)) {
                const std::string line = row.text(0).value_or("");
                plan += line + "; ";
                if (line.find("Seq Scan") != std::string::npos) return {"plan: " + plan};
            }
            return {};
        }
        if (sought.contains("id") || sought.contains("rowid")) by_primary_key = true;
        std::vector<std::string> missing;
        for (const auto& column : equality_columns(statement.sql))
            if (!sought.contains(column) && !by_primary_key) missing.push_back(column);
        if (!missing.empty()) missing.push_back("plan: " + plan);
        return missing;
    }

    TempDir dir_;
    std::unique_ptr<BackendServer> server;
};

// The pages a request of a busy user runs most: every statement they read with seeks an
// index on all the columns it compares, so none reads more of the owner's rows than it uses.
TEST_P(ListIndexes, EveryStatementOfTheBusyPagesSeeksAllItsEqualityColumns) {
    if (!server) return;
    const User user = add_user("seiten");
    std::vector<RecordId> parameters;
    for (int i = 0; i < 3; ++i) {
        CalculationParameter parameter;
        parameter.owner_id = user.id;
        parameter.name = "Papier " + std::to_string(i);
        parameter.parameter_type = "Material";
        parameter.category = "Druck";
        parameter.points = {CurvePoint{.x_value = 1, .y_value = 2},
                            CurvePoint{.x_value = 10, .y_value = 15}};
        parameters.push_back(save(parameter).id);
    }
    Customer customer;
    customer.owner_id = user.id;
    customer.name = "Muster AG";
    customer = save(customer);
    Quote quote;
    quote.owner_id = user.id;
    quote.customer_id = customer.id;
    quote.customer = "Muster AG";
    quote.number = "OFF-2026-0001";
    save(quote);

    const std::string cookie = server->session_cookie({{"user_id", user.id}});
    nlohmann::json preview = nlohmann::json::object();
    for (RecordId id : parameters) preview["quantity_" + std::to_string(id)] = "5";
    auto visit = [&] {
        auto client = server->same_origin_client();
        for (const std::string page :
             {"/settings", "/calculate", "/quotes", "/customers", "/dashboard"}) {
            auto answer = client.Get(page, {{"Cookie", cookie}});
            ASSERT_TRUE(answer) << page;
            EXPECT_EQ(answer->status, 200) << page;
        }
        auto answer = client.Post("/calculate/preview", {{"Cookie", cookie}}, preview.dump(),
                                  "application/json");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200) << answer->body;
    };
    visit();  // the first visit stores the standard parameters; their check runs again below

    std::mutex mutex;
    std::vector<Recorded> recorded;
    const QueryObserver observer = [&](std::string_view sql, const SqlParams& params) {
        if (!sql.starts_with("SELECT") && !sql.starts_with("WITH")) return;
        std::lock_guard lock(mutex);
        recorded.push_back(recorded_statement(sql, params, GetParam()));
    };
    observe_queries(&observer);
    visit();
    observe_queries(nullptr);

    std::set<std::string> seen;
    bool standard_check = false;
    for (const auto& statement : recorded) {
        if (!seen.insert(statement.sql).second) continue;
        if (statement.sql.find("name_index IN") != std::string::npos) standard_check = true;
        const auto missing = unsought_columns(statement);
        EXPECT_TRUE(missing.empty())
            << statement.sql << "\n  not sought: " << ::testing::PrintToString(missing);
    }
    EXPECT_TRUE(standard_check) << "the standard parameters' check was not recorded";
    EXPECT_GE(seen.size(), 15u);
}

TEST_P(ListIndexes, ListPagesReadOwnersRecordsThroughAnIndex) {
    if (!server) return;
    const User user = add_user("listen");

    Customer customer;
    customer.owner_id = user.id;
    customer.name = "Muster AG";
    customer = save(customer);
    Quote quote;
    quote.owner_id = user.id;
    quote.customer_id = customer.id;
    quote.customer = "Muster AG";
    quote.number = "OF-2026-0001";
    quote = save(quote);
    Invoice invoice;
    invoice.owner_id = user.id;
    invoice.customer_id = customer.id;
    invoice.number = "RE-2026-0001";
    save(invoice);
    WorkOrder order;
    order.owner_id = user.id;
    order.customer_id = customer.id;
    order.number = "AU-2026-0001";
    save(order);
    DeliveryNote note;
    note.owner_id = user.id;
    note.customer = "Muster AG";
    note.number = "LI-2026-0001";
    save(note);

    std::mutex mutex;
    std::vector<Recorded> recorded;
    const QueryObserver observer = [&](std::string_view sql, const SqlParams& params) {
        if (!sql.starts_with("SELECT") || sql.find("owner_id = :") == std::string_view::npos)
            return;
        std::lock_guard lock(mutex);
        recorded.push_back(recorded_statement(sql, params, GetParam()));
    };
    observe_queries(&observer);
    const std::string cookie = server->session_cookie({{"user_id", user.id}});
    const std::vector<std::string> pages = {
        "/dashboard",
        "/quotes",
        "/quotes?page=1",
        "/invoices",
        "/work-orders",
        "/delivery-notes",
        "/customers",
        "/customers/" + std::to_string(customer.id),
        "/document-presets",
        "/products",
        "/products?q=papier",
        "/categories",
        "/descriptions",
        "/settings",
        "/settings/subparameters",
        "/settings/history",
        "/settings/pdf",
        "/calculate",
        "/search?q=muster",
    };
    for (const auto& page : pages) {
        auto answer = server->same_origin_client().Get(page, {{"Cookie", cookie}});
        ASSERT_TRUE(answer) << page;
        EXPECT_EQ(answer->status, 200) << page;
    }
    observe_queries(nullptr);

    std::set<std::string> seen;
    std::size_t lists = 0;
    for (const auto& statement : recorded) {
        if (!seen.insert(statement.sql).second) continue;
        if (statement.sql.find("ORDER BY") != std::string::npos) ++lists;
        const auto faults = faults_of(statement);
        EXPECT_TRUE(faults.empty()) << statement.sql << "\n  " << faults.front();
    }
    // The pages above read their lists in order: a recorder that saw none proves nothing.
    EXPECT_GE(lists, 10u);
}

// A new quote looks up its customer by the name key and its number among the largest
// numbers of its prefix: both plans seek an index, so neither reads the owner's list.
TEST_P(ListIndexes, QuoteCreationSeeksTheNameKeyAndTheLargestNumbers) {
    if (!server) return;
    const User user = add_user("kunden");
    {
        // Enough rows, and their statistics, that a planner would rather scan the owner's
        // list than seek a key that no index holds.
        DbSession session = server->db();
        for (int i = 0; i < 300; ++i) {
            Customer customer;
            customer.owner_id = user.id;
            customer.name = "Kunde " + std::to_string(i);
            save_record(session, customer);
            Quote quote;
            quote.owner_id = user.id;
            quote.number = "OFF-2025-" + std::to_string(1000 + i);
            save_record(session, quote);
        }
        session.commit();
        if (GetParam() == Dialect::postgresql) {
            DbSession analyze = server->db();
            analyze.execute("ANALYZE " + analyze.engine().table("zavovez_customers"));
            analyze.execute("ANALYZE " + analyze.engine().table("zavovez_quotes"));
            analyze.commit();
        }
    }
    std::mutex mutex;
    std::vector<Recorded> recorded;
    const QueryObserver observer = [&](std::string_view sql, const SqlParams& params) {
        if (!sql.starts_with("SELECT") || (sql.find("name_key = :") == std::string_view::npos &&
                                           sql.find("name_key IN (") == std::string_view::npos &&
                                           sql.find("SUBSTR(number") == std::string_view::npos))
            return;
        std::lock_guard lock(mutex);
        recorded.push_back(recorded_statement(sql, params, GetParam()));
    };
    observe_queries(&observer);
    const std::string cookie = server->session_cookie({{"user_id", user.id}});
    auto answer = server->same_origin_client().Post("/quotes", {{"Cookie", cookie}},
                                                    httplib::Params{{"customer", "Kunde 1"}});
    observe_queries(nullptr);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 303);
    ASSERT_EQ(recorded.size(), 2u);
    for (const auto& statement : recorded) {
        if (statement.sql.find("SUBSTR(number") != std::string::npos) {
            EXPECT_EQ(faults_of(statement), std::vector<std::string>{}) << statement.sql;
            continue;
        }
        DbSession session = server->db();
        std::string plan;
        bool seeks_key = false;
        if (GetParam() == Dialect::sqlite) {
            for (const auto& row :
                 session.query("EXPLAIN QUERY PLAN " + statement.sql, statement.values)) {
                const std::string detail = row.text(3).value_or("");
                plan += detail + "\n";
                if (detail.find("name_key=?") != std::string::npos) seeks_key = true;
            }
        } else {
            session.execute("SET LOCAL enable_seqscan = off");
            for (const auto& row : session.query("EXPLAIN " + statement.sql, statement.values)) {
                const std::string line = row.text(0).value_or("");
                plan += line + "\n";
                if (line.find("Index Cond") != std::string::npos &&
                    line.find("name_key") != std::string::npos)
                    seeks_key = true;
            }
        }
        EXPECT_TRUE(seeks_key) << statement.sql << "\n" << plan;
        EXPECT_EQ(plan.find("SCAN "), std::string::npos) << plan;
        EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << plan;
    }
}

// Every statement over a batch of ids (`id IN (...)`) looks its rows up by the primary key,
// never through the owner's index, which would walk all the owner's rows per batch: the
// customer export, the search's customer and document rows and its catch-up.
TEST_P(ListIndexes, StatementsOverBatchesOfIdsSeekThePrimaryKey) {
    if (!server) return;
    const User user = add_user("stapel");
    for (int i = 0; i < 3; ++i) {
        Customer customer;
        customer.owner_id = user.id;
        customer.name = "Muster " + std::to_string(i);
        save(customer);
        Quote quote;
        quote.owner_id = user.id;
        quote.customer = "Muster AG";
        quote.number = "OF-2026-000" + std::to_string(i);
        save(quote);
        WorkOrder order;
        order.owner_id = user.id;
        order.customer = "Muster AG";
        order.number = "AU-2026-000" + std::to_string(i);
        save(order);
        DeliveryNote note;
        note.owner_id = user.id;
        note.customer = "Muster AG";
        note.number = "LI-2026-000" + std::to_string(i);
        save(note);
    }
    std::mutex mutex;
    std::vector<Recorded> recorded;
    const QueryObserver observer = [&](std::string_view sql, const SqlParams& params) {
        if (!sql.starts_with("SELECT") || sql.find("id IN (:") == std::string_view::npos) return;
        std::lock_guard lock(mutex);
        recorded.push_back(recorded_statement(sql, params, GetParam()));
    };
    observe_queries(&observer);
    const std::string cookie = server->session_cookie({{"user_id", user.id}});
    for (const std::string page :
         {"/search?q=muster", "/customers/export", "/customers/export.csv",
          "/search?q=muster&page=1", "/work-orders?q=muster", "/delivery-notes?q=muster"}) {
        auto answer = server->same_origin_client().Get(page, {{"Cookie", cookie}});
        ASSERT_TRUE(answer) << page;
        EXPECT_EQ(answer->status, 200) << page;
    }
    {
        // A customer changed after the search's keys were read: the catch-up reads it by id.
        Customer changed = [&] {
            DbSession session = server->db();
            return find_records<Customer>(session, "owner_id = :o", {{"o", user.id}}).front();
        }();
        changed.name = "Muster Neu";
        save(changed);
        auto answer = server->same_origin_client().Get("/search?q=neu", {{"Cookie", cookie}});
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
    }
    observe_queries(nullptr);

    std::set<std::string> seen;
    for (const auto& statement : recorded) {
        if (!seen.insert(statement.sql).second) continue;
        DbSession session = server->db();
        std::string plan;
        bool by_key = false;
        if (GetParam() == Dialect::sqlite) {
            for (const auto& row :
                 session.query("EXPLAIN QUERY PLAN " + statement.sql, statement.values)) {
                const std::string detail = row.text(3).value_or("");
                plan += detail + "; ";
                if (detail.find("USING INTEGER PRIMARY KEY") != std::string::npos) by_key = true;
            }
            EXPECT_EQ(plan.find("SCAN "), std::string::npos) << statement.sql << "\n" << plan;
            EXPECT_EQ(plan.find("owner"), std::string::npos) << statement.sql << "\n" << plan;
        } else {
            session.execute("SET LOCAL enable_seqscan = off");
            for (const auto& row : session.query("EXPLAIN " + statement.sql, statement.values)) {
                const std::string line = row.text(0).value_or("");
                plan += line + "; ";
                if (line.find("Index Cond: (id = ") != std::string::npos) by_key = true;
            }
        }
        EXPECT_TRUE(by_key) << statement.sql << "\n" << plan;
    }
    // The export's batches, the search's customer and document rows, and its catch-up.
    EXPECT_GE(seen.size(), 5u) << ::testing::PrintToString(seen);
}

// A quote's page finds its work order by the link: the plan seeks the owner and the quote
// in one index, so the page never walks the owner's work orders. A database of the previous
// release (without that index) gets it at the next start.
TEST_P(ListIndexes, AQuotePageSeeksItsWorkOrderByTheLink) {
    if (!server) return;
    const User user = add_user("auftraege");
    const User other = add_user("fremd");
    struct Pair {
        Quote quote;
        std::optional<WorkOrder> order;
    };
    std::vector<Pair> pairs;
    {
        // Enough rows, and their statistics, that a planner would rather walk the owner's
        // work orders than seek a link that no index holds. Every third quote has none;
        // the other owner's work order names the first quote, which stays the owner's own.
        DbSession session = server->db();
        for (int i = 0; i < 300; ++i) {
            Quote quote;
            quote.owner_id = user.id;
            quote.number = "OF-2026-" + std::to_string(1000 + i);
            save_record(session, quote);
            Pair pair{quote, std::nullopt};
            if (i % 3 != 2) {
                WorkOrder order;
                order.owner_id = user.id;
                order.quote_id = quote.id;
                order.number = "AU-2026-" + std::to_string(1000 + i);
                save_record(session, order);
                pair.order = order;
            }
            pairs.push_back(std::move(pair));
        }
        WorkOrder foreign;
        foreign.owner_id = other.id;
        foreign.quote_id = pairs.front().quote.id;
        foreign.number = "AU-2026-9999";
        save_record(session, foreign);
        session.execute("DROP INDEX IF EXISTS " +
                        session.engine().table("ix_list_work_orders_owner_quote"));
        session.commit();
    }
    server->backend().app->run_startup();
    if (GetParam() == Dialect::postgresql) {
        DbSession analyze = server->db();
        analyze.execute("ANALYZE " + analyze.engine().table("zavovez_work_orders"));
        analyze.commit();
    }

    std::mutex mutex;
    std::vector<Recorded> recorded;
    const QueryObserver observer = [&](std::string_view sql, const SqlParams& params) {
        if (!sql.starts_with("SELECT") || sql.find("zavovez_work_orders") == std::string_view::npos)
            return;
        std::lock_guard lock(mutex);
        recorded.push_back(recorded_statement(sql, params, GetParam()));
    };
    const std::string cookie = server->session_cookie({{"user_id", user.id}});
    observe_queries(&observer);
    for (const std::size_t at :
         {std::size_t{0}, std::size_t{2}, std::size_t{150}, pairs.size() - 1}) {
        const Pair& pair = pairs[at];
        auto answer = server->same_origin_client().Get("/quotes/" + std::to_string(pair.quote.id),
                                                       {{"Cookie", cookie}});
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 200);
        // The page leads to the quote's own work order, or offers to make one.
        const std::string make =
            "action=\"/quotes/" + std::to_string(pair.quote.id) + "/work-order\"";
        if (pair.order) {
            EXPECT_NE(
                answer->body.find("href=\"/work-orders/" + std::to_string(pair.order->id) + "\""),
                std::string::npos)
                << pair.quote.number;
            EXPECT_NE(answer->body.find("Zavovez " + pair.order->number + " öffnen"),
                      std::string::npos);
            EXPECT_EQ(answer->body.find(make), std::string::npos) << pair.quote.number;
        } else {
            EXPECT_NE(answer->body.find(make), std::string::npos) << pair.quote.number;
        }
        EXPECT_EQ(answer->body.find("AU-2026-9999"), std::string::npos);
    }
    observe_queries(nullptr);

    std::set<std::string> seen;
    for (const auto& statement : recorded) {
        if (!seen.insert(statement.sql).second) continue;
        DbSession session = server->db();
        std::string plan;
        bool seeks_link = false;
        if (GetParam() == Dialect::sqlite) {
            for (const auto& row :
                 session.query("EXPLAIN QUERY PLAN " + statement.sql, statement.values)) {
                const std::string detail = row.text(3).value_or("");
                plan += detail + "\n";
                if (detail.starts_with("SEARCH ") &&
                    detail.find("owner_id=?") != std::string::npos &&
                    detail.find("quote_id=?") != std::string::npos)
                    seeks_link = true;
            }
            EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
        } else {
            session.execute("SET LOCAL enable_seqscan = off");
            for (const auto& row : session.query("EXPLAIN " + statement.sql, statement.values)) {
                const std::string line = row.text(0).value_or("");
                plan += line + "\n";
                if (line.find("Index Cond") != std::string::npos &&
                    line.find("owner_id") != std::string::npos &&
                    line.find("quote_id") != std::string::npos)
                    seeks_link = true;
            }
            EXPECT_EQ(plan.find("Sort"), std::string::npos) << plan;
        }
        EXPECT_TRUE(seeks_link) << statement.sql << "\n" << plan;
        EXPECT_EQ(plan.find("SCAN "), std::string::npos) << plan;
        EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << plan;
    }
    EXPECT_EQ(seen.size(), 1u) << ::testing::PrintToString(seen);
}

INSTANTIATE_TEST_SUITE_P(Dialects, ListIndexes,
                         ::testing::Values(Dialect::sqlite, Dialect::postgresql),
                         [](const auto& info) {
                             return info.param == Dialect::sqlite ? "SQLite" : "PostgreSQL";
                         });

}  // namespace
}  // namespace zelmo::core::testing
