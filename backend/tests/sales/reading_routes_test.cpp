#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <regex>
#include <set>

#include "app/assembly/route_positions.h"
#include "app/core/db/query_observer.h"
#include "app/core/values/text/utf8.h"
#include "rendering/pdf/pdf_tools.h"
#include "sales/sales_test_support.h"
#include "support/temp_dir.h"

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

    // Every GET route of the route table, as `who`, with the ids filled in; `wrote` hears
    // each writing statement a route ran.
    void walk(const std::map<std::string, std::string>& ids, RecordId who,
              const std::function<void(const std::string&, const std::string&)>& wrote) {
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
            auto res = get(path, who);
            ASSERT_TRUE(res) << path;
            EXPECT_LT(res->status, 500) << path;
            std::lock_guard lock(mutex);
            for (const auto& sql : written) wrote(path, sql);
            ++walked;
        }
        core::observe_queries(nullptr);
        EXPECT_GT(walked, 50);
    }

    // An owner's records of every kind, and the ids the walk fills in.
    struct Records {
        core::Invoice invoice;
        std::map<std::string, std::string> ids;
    };
    Records records() {
        Records made;
        const core::Quote quote = quote_fixture();
        const std::string base = "/quotes/" + std::to_string(quote.id);
        const RecordId order = id_at_end(posted_to(base + "/work-order"));
        const RecordId note = id_at_end(posted_to(base + "/delivery"));
        core::Invoice invoice = invoice_fixture(100.0);
        // Stored "Offen", due long ago: the pages show it overdue, and store nothing.
        invoice.details["due_date"] = "2020-01-31";
        made.invoice = store(invoice);
        core::Customer customer;
        customer.name = "Muster AG";
        customer = store(customer);
        core::CalculationParameter parameter;
        parameter.name = "Papier";
        parameter = store(parameter);
        core::CalculationProduct product;
        product.name = "Flyer";
        product = store(product);
        made.ids = {{"{quote_id}", std::to_string(quote.id)},
                    {"{order_id}", std::to_string(order)},
                    {"{note_id}", std::to_string(note)},
                    {"{invoice_id}", std::to_string(made.invoice.id)},
                    {"{customer_id}", std::to_string(customer.id)},
                    {"{parameter_id}", std::to_string(parameter.id)},
                    {"{product_id}", std::to_string(product.id)},
                    {"{filename}", "ZELMO-Backup-2026-01-01-0000.zip"},
                    {"{folder_name}", "daten"}};
        return made;
    }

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
    const Records made = records();
    const core::Invoice& invoice = made.invoice;
    walk(made.ids, user, [](const std::string& path, const std::string& sql) {
        ADD_FAILURE() << "GET " << path << " wrote: " << sql;
    });
    // The invoice's pages showed the computed status; the stored one stayed.
    EXPECT_NE(get("/invoices")->body.find("Überfällig"), std::string::npos);
    EXPECT_NE(get("/invoices/" + std::to_string(invoice.id))->body.find("Überfällig"),
              std::string::npos);
    EXPECT_EQ(find<core::Invoice>(invoice.id)->status, "Offen");
    // A search finds it by the status it shows.
    EXPECT_NE(get("/invoices?q=%C3%BCberf%C3%A4llig")->body.find(invoice.number),
              std::string::npos);
}

// An owner's first visit of every page stores only what is derived and made on first use
// in a write of its own: the PDF settings, the ready-made formula parameters with their
// category and subcategory, and the search columns of catalogue records stored without
// them (here the fixture's article).
TEST_P(ReadingRoutes, AFirstVisitStoresOnlyWhatIsDerived) {
    const Records made = records();
    static const std::regex made_on_first_use(
        R"(^INSERT INTO ("[^"]+"\.)?zavovez_(pdf_settings|calculation_parameters|)"
        R"(calculation_categories|calculation_subcategories) )");
    static const std::regex search_columns(
        R"(^UPDATE ("[^"]+"\.)?zavovez_(calculation_\w+) SET name_index = :name_index)");
    std::set<std::string> stored;
    walk(made.ids, user, [&](const std::string& path, const std::string& sql) {
        std::smatch match;
        if (std::regex_search(sql, match, made_on_first_use))
            stored.insert(match[2]);
        else if (std::regex_search(sql, match, search_columns))
            stored.insert("keys of " + match[2].str());
        else
            ADD_FAILURE() << "GET " << path << " wrote: " << sql;
    });
    EXPECT_EQ(stored, (std::set<std::string>{"pdf_settings", "calculation_parameters",
                                             "calculation_categories", "calculation_subcategories",
                                             "keys of calculation_products"}));
    std::size_t standards = 0;
    for (const auto& parameter : all<core::CalculationParameter>())
        if (parameter.owner_id == user && parameter.parameter_type == "Rechenhilfe") ++standards;
    EXPECT_EQ(standards, 4u);
}

// The paragraph and table texts of a Word file, read back with python-docx.
std::string word_text(const std::string& bytes) {
    zelmo::testing::TempDir dir("zelmo-word-status");
    const auto file = dir.path() / "invoice.docx";
    std::ofstream(file, std::ios::binary) << bytes;
    const Json doc =
        Json::parse(zelmo::testing::run_tool("/usr/bin/python3 " ZELMO_SOURCE_RESOURCE_DIR
                                             "/tests/rendering/word/read_docx.py '" +
                                             file.string() + "'"),
                    nullptr, false);
    std::string text;
    if (!doc.is_object()) return text;
    for (const auto& p : doc["paragraphs"]) text += p["text"].get<std::string>() + "\n";
    for (const auto& t : doc["tables"])
        for (const auto& row : t)
            for (const auto& cell : row) text += cell.get<std::string>() + "\n";
    return text;
}

// The line of `text` that holds `needle`, or empty.
std::string line_with(const std::string& text, const std::string& needle) {
    const auto at = text.find(needle);
    if (at == std::string::npos) return "";
    const auto before = text.rfind('\n', at);
    const std::size_t begin = before == std::string::npos ? 0 : before + 1;
    const auto end = text.find('\n', at);
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Every place that shows an invoice's status shows the one its payments and due date give,
// whatever is stored, and stores nothing: the page, the PDF, the Word file, the list and
// its CSV export.
TEST_P(ReadingRoutes, EveryOutputShowsTheComputedStatus) {
    ASSERT_TRUE(get("/settings/pdf"));
    struct Case {
        std::string number;
        Json payments;
        std::string due_date;
        std::string stored;
        std::string shown;
    };
    const Json full = Json::array({{{"id", 1}, {"date", "2026-01-05"}, {"amount", 108.10}}});
    const Json half = Json::array({{{"id", 1}, {"date", "2026-01-05"}, {"amount", 50.0}}});
    const std::vector<Case> cases = {
        {"RE-2020-0101", Json::array(), "2020-01-31", "Offen", "Überfällig"},
        {"RE-2020-0102", half, "2020-01-31", "Teilbezahlt", "Überfällig"},
        {"RE-2020-0103", half, "2999-12-31", "Offen", "Teilbezahlt"},
        {"RE-2020-0104", full, "2020-01-31", "Überfällig", "Bezahlt"},
        {"RE-2020-0105", Json::array(), "2999-12-31", "Überfällig", "Offen"},
    };
    std::vector<core::Invoice> invoices;
    for (const Case& c : cases) {
        core::Invoice invoice = invoice_fixture(100.0, c.payments, c.stored, c.number);
        invoice.details["due_date"] = c.due_date;
        invoices.push_back(store(invoice));
    }
    const auto body = [&](const std::string& path) {
        auto res = get(path);
        if (!res || res->status != 200) {
            ADD_FAILURE() << path << " did not answer 200";
            return std::string();
        }
        return res->body;
    };
    const std::string list = body("/invoices");
    const std::string csv = body("/invoices/export.csv");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string base = "/invoices/" + std::to_string(invoices[i].id);
        SCOPED_TRACE(c.number + " stored " + c.stored);
        EXPECT_NE(body(base).find("data-testid=\"invoice-status\">" + c.shown + "<"),
                  std::string::npos);
        EXPECT_NE(zelmo::testing::PdfFile(body(base + "/pdf")).text().find("Status: " + c.shown),
                  std::string::npos);
        const std::string word = word_text(body(base + "/word"));
        EXPECT_NE(word.find("Status: " + c.shown), std::string::npos) << word;
        const std::string row = line_with(csv, c.number);
        EXPECT_NE(row.find("," + c.shown + ","), std::string::npos) << row;
        EXPECT_EQ(row.find("," + c.stored + ","), std::string::npos) << row;
        const auto at = list.find(base + "\"");
        ASSERT_NE(at, std::string::npos);
        const std::string list_row = list.substr(at, list.find("</tr>", at) - at);
        EXPECT_NE(list_row.find(">" + c.shown + "<"), std::string::npos) << list_row;
        EXPECT_EQ(find<core::Invoice>(invoices[i].id)->status, c.stored);
    }
}

ZELMO_BOTH_DIALECTS(ReadingRoutes);

}  // namespace
}  // namespace zelmo::sales::testing
