// History restores through the pages, on both databases: links of restored records to
// records that are gone since the entry are cleared as their deletion rules clear them,
// every button the history page shows restores, and restoring a restore's reverse entry
// gives back exactly the state before.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <set>

#include "app/calculation/history/history_areas.h"
#include "app/calculation/history/history_writers.h"
#include "app/core/values/time_text.h"
#include "calculation/history/parallel_parameter_changes.h"
#include "sales/sales_test_support.h"
#include "support/parallel_requests.h"

namespace zelmo::sales::testing {
namespace {

using zelmo::testing::send_all_at_once;

// Every link column of the data model with the table it names.
struct LinkColumn {
    const char* table;
    const char* column;
    const char* target;
};
constexpr LinkColumn LINKS[] = {
    {"zavovez_quotes", "customer_id", "zavovez_customers"},
    {"zavovez_delivery_notes", "quote_id", "zavovez_quotes"},
    {"zavovez_invoices", "quote_id", "zavovez_quotes"},
    {"zavovez_invoices", "delivery_note_id", "zavovez_delivery_notes"},
    {"zavovez_invoices", "customer_id", "zavovez_customers"},
    {"zavovez_work_orders", "quote_id", "zavovez_quotes"},
    {"zavovez_work_orders", "customer_id", "zavovez_customers"},
    {"zavovez_pdf_settings", "quote_template_id", "zavovez_text_templates"},
    {"zavovez_calculation_product_parameters", "parameter_id", "zavovez_calculation_parameters"},
    {"zavovez_calculation_product_parameters", "product_id", "zavovez_calculation_products"},
};

class RestoreLinks : public SalesServerTest {
  protected:
    core::User owner() {
        DbSession session = server->db();
        return *core::find_record<core::User>(session, user);
    }

    // Every link names a record of the same owner; SQLite's own check agrees.
    void expect_links_sound(const std::string& when) {
        DbSession session = server->db();
        for (const auto& link : LINKS) {
            const auto row = session.query_one(
                "SELECT COUNT(*) FROM " + session.engine().table(link.table) + " c WHERE c." +
                link.column + " IS NOT NULL AND NOT EXISTS (SELECT 1 FROM " +
                session.engine().table(link.target) + " t WHERE t.id = c." + link.column +
                " AND t.owner_id = c.owner_id)");
            EXPECT_EQ(row->integer(0).value_or(-1), 0)
                << when << ": " << link.table << "." << link.column;
        }
        if (GetParam() == Dialect::sqlite) {
            EXPECT_TRUE(session.query("PRAGMA foreign_key_check").empty()) << when;
        }
    }

    // The owner's whole state as the history holds it (every list, every field).
    Json state() {
        DbSession session = server->db();
        Json all = calculation::pricing_snapshot_payload(session, owner(), "all");
        all.erase("created_at");
        return all;
    }

    std::vector<core::PricingHistory> entries() {
        DbSession session = server->db();
        return core::find_records<core::PricingHistory>(session, "owner_id = :o ORDER BY id",
                                                        {{"o", user}});
    }
    RecordId newest_entry() {
        const auto all = entries();
        return all.empty() ? 0 : all.back().id;
    }

    httplib::Result restore(RecordId entry, const std::string& area = "") {
        return post("/settings/history/" + std::to_string(entry) + "/restore" +
                    (area.empty() ? "" : "/" + area));
    }
    void expect_restored(RecordId entry, const std::string& area = "") {
        auto res = restore(entry, area);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 303) << "entry " << entry << " " << area << ": " << res->body;
    }

    RecordId created(const std::string& path, const httplib::Params& form = {}) {
        return id_at_end(posted_to(path, form));
    }
    RecordId new_quote(const std::string& customer) {
        return created("/quotes", {{"customer", customer}, {"title", "Broschüre"}});
    }

    template <class R>
    std::optional<R> reload(RecordId id) {
        return find<R>(id);
    }

    // A new, empty database with the two users, so that a seed runs alone as it runs after
    // others (and its number reruns it).
    void start_afresh() {
        server.reset();
        if (GetParam() == Dialect::sqlite)
            for (const char* suffix : {"", "-wal", "-shm"})
                std::filesystem::remove(dir_.path() / (std::string("sales.db") + suffix));
        SetUp();
    }

    // An entry as an older version wrote it on an SQLite file that kept no links: a copy of
    // every list, without an area, whose links name a record its own lists no longer hold
    // (the record was deleted and the link stayed).
    RecordId write_older_entry(const std::function<std::size_t(std::size_t)>& pick) {
        const core::User me = owner();
        DbSession session = server->db();
        Json snapshot = calculation::pricing_snapshot_payload(session, me, "all");
        // Every linked record as (list, id), one of which goes.
        std::vector<std::pair<std::string, RecordId>> linked;
        auto links_of = [&](const char* list, const char* column, const char* target) {
            for (const auto& row : snapshot[list])
                if (row[column].is_number_integer())
                    linked.emplace_back(target, row[column].get<RecordId>());
        };
        links_of("quotes", "customer_id", "customers");
        links_of("delivery_notes", "quote_id", "quotes");
        links_of("invoices", "quote_id", "quotes");
        links_of("invoices", "delivery_note_id", "delivery_notes");
        links_of("invoices", "customer_id", "customers");
        links_of("work_orders", "quote_id", "quotes");
        links_of("work_orders", "customer_id", "customers");
        links_of("pdf_settings", "quote_template_id", "text_templates");
        for (const auto& product : snapshot["products"])
            for (const auto& link : product["parameter_links"])
                linked.emplace_back("parameters", link["parameter_id"].get<RecordId>());
        if (!linked.empty()) {
            const auto& [list, id] = linked[pick(linked.size())];
            Json& rows = snapshot[list];
            for (auto it = rows.begin(); it != rows.end(); ++it)
                if ((*it)["id"] == id) {
                    rows.erase(it);
                    break;
                }
        }
        core::PricingHistory entry;
        entry.owner_id = user;
        entry.label = "Älterer Stand";
        entry.source = "manual";
        entry.snapshot = std::move(snapshot);
        core::save_record(session, entry);
        session.commit();
        return entry.id;
    }
};

// The five ways to an entry whose links point at records deleted since; each restore
// answers 303 and leaves the link empty, and a record made later does not take it over.
TEST_P(RestoreLinks, EntriesWhoseLinkedRecordsAreGoneRestoreWithTheLinksCleared) {
    struct Case {
        const char* name;
        // Builds the state and returns the entry to restore and a check of the result.
        std::function<std::pair<RecordId, std::function<void()>>()> run;
    };
    const std::vector<Case> cases = {
        {"invoice of a deleted quote",
         [&] {
             const RecordId quote = new_quote("Muster AG");
             const RecordId invoice = created("/quotes/" + std::to_string(quote) + "/invoice");
             posted_to("/invoices/" + std::to_string(invoice) + "/status",
                       {{"status", "Storniert"}});
             const RecordId entry = newest_entry();
             posted_to("/quotes/" + std::to_string(quote) + "/delete");
             return std::pair{entry, std::function<void()>([=, this] {
                                  EXPECT_EQ(reload<core::Invoice>(invoice)->quote_id, std::nullopt);
                              })};
         }},
        {"work order of a deleted quote",
         [&] {
             const RecordId quote = new_quote("Muster AG");
             const RecordId order = created("/quotes/" + std::to_string(quote) + "/work-order");
             posted_to("/work-orders/" + std::to_string(order), {{"status", "In Arbeit"}});
             const RecordId entry = newest_entry();
             posted_to("/quotes/" + std::to_string(quote) + "/delete");
             return std::pair{entry, std::function<void()>([=, this] {
                                  EXPECT_EQ(reload<core::WorkOrder>(order)->quote_id, std::nullopt);
                              })};
         }},
        {"invoice of a deleted delivery note",
         [&] {
             const RecordId quote = new_quote("Muster AG");
             const RecordId note = created("/quotes/" + std::to_string(quote) + "/delivery");
             const RecordId invoice =
                 created("/delivery-notes/" + std::to_string(note) + "/invoice");
             posted_to("/invoices/" + std::to_string(invoice) + "/status",
                       {{"status", "Storniert"}});
             const RecordId entry = newest_entry();
             posted_to("/delivery-notes/" + std::to_string(note) + "/delete");
             return std::pair{entry, std::function<void()>([=, this] {
                                  EXPECT_EQ(reload<core::Invoice>(invoice)->delivery_note_id,
                                            std::nullopt);
                              })};
         }},
        {"quote of a customer restored away",
         [&] {
             const RecordId before_customer = [&] {
                 posted_to("/customers", {{"customer", "Neu AG"}});
                 return newest_entry();
             }();
             const RecordId quote = new_quote("Neu AG");
             EXPECT_TRUE(reload<core::Quote>(quote)->customer_id.has_value());
             posted_to("/quotes/" + std::to_string(quote) + "/item-quantities",
                       {{"item_quantity_0", "2"}});
             const RecordId entry = newest_entry();
             expect_restored(before_customer, "customers");
             return std::pair{entry, std::function<void()>([=, this] {
                                  EXPECT_EQ(reload<core::Quote>(quote)->customer_id, std::nullopt);
                              })};
         }},
        {"PDF settings naming a template restored away",
         [&] {
             posted_to("/settings/pdf/templates", {{"name", "Kopf"}, {"body", "Guten Tag"}});
             const RecordId before_template = newest_entry();
             const RecordId template_id = all<core::TextTemplate>().back().id;
             const httplib::Params settings{{"document_type", "quote"},
                                            {"quote_template_id", std::to_string(template_id)}};
             posted_to("/settings/pdf", settings);
             posted_to("/settings/pdf", settings);
             const RecordId entry = newest_entry();
             expect_restored(before_template, "text_templates");
             return std::pair{entry, std::function<void()>([=, this] {
                                  EXPECT_EQ(all<core::PdfSettings>().front().quote_template_id,
                                            std::nullopt);
                              })};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [entry, check] = c.run();
        if (HasFatalFailure()) return;
        ASSERT_NE(entry, 0);
        auto res = restore(entry);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 303) << res->body;
        EXPECT_NE(res->get_header_value("Location").find("cleared_links="), std::string::npos)
            << res->get_header_value("Location");
        check();
        expect_links_sound(c.name);
        // A record made afterwards gets an id never given before; nothing points at it.
        new_quote("Später AG");
        expect_links_sound(std::string(c.name) + ", later quote");
        auto page = get(res->get_header_value("Location"));
        ASSERT_TRUE(page);
        EXPECT_NE(page->body.find("Geleerte Verknüpfungen"), std::string::npos);
    }
}

// Moves a record to another id, as an SQLite file of an earlier version gave a deleted row's
// id out again (the highest freed one, to any owner); ids are never given out again now.
void move_to_id(DbSession& session, const char* table, RecordId from, RecordId to) {
    session.execute("UPDATE " + session.engine().table(table) + " SET id = :to WHERE id = :from",
                    {{"to", to}, {"from", from}});
    session.commit();
}

// A deleted document's entry whose id or number a newer document holds since: the restore
// is refused and the newer document stays as it is. A newer document of the same owner takes
// the deleted one's number (the numbering gives out the freed number), never its id; the id
// is moved to it here, as an older SQLite file gave it out again, to the same owner or another.
TEST_P(RestoreLinks, ADeletedDocumentNeverComesBackOverANewerOne) {
    struct Case {
        const char* name;
        const char* table;
        // Makes a document and returns its page.
        std::function<std::string()> create;
        const char* delete_path;  // after its page
        bool other_owner;
    };
    const std::vector<Case> cases = {
        {"quote, same owner", "zavovez_quotes",
         [&] {
             return posted_to("/quotes", {{"customer", "Muster AG"}});
         },
         "/delete", false},
        {"delivery note, same owner", "zavovez_delivery_notes",
         [&] {
             return posted_to("/quotes/" + std::to_string(new_quote("Muster AG")) + "/delivery");
         },
         "/delete", false},
        {"work order, same owner", "zavovez_work_orders",
         [&] {
             return posted_to("/quotes/" + std::to_string(new_quote("Muster AG")) + "/work-order");
         },
         "/delete", false},
        {"quote, another owner", "zavovez_quotes",
         [&] {
             return posted_to("/quotes", {{"customer", "Muster AG"}});
         },
         "/delete", true},
    };
    auto row_of = [&](const char* table, RecordId id) {
        DbSession session = server->db();
        auto row = session.query_one("SELECT owner_id, number, created_at FROM " +
                                         session.engine().table(table) + " WHERE id = :id",
                                     {{"id", id}});
        if (!row) return std::string("<keine Zeile>");
        return std::to_string(row->integer(0).value_or(0)) + " " + row->text(1).value_or("") + " " +
               core::time_text(*row->datetime(2), "%Y-%m-%d %H:%M:%S", core::ClockZone::utc);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string page = c.create();
        const RecordId deleted = id_at_end(page);
        {
            // Made yesterday, so that the newer document differs by its creation time.
            DbSession session = server->db();
            session.execute(
                "UPDATE " + session.engine().table(c.table) + " SET created_at = :t WHERE id = :id",
                {{"t", std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() -
                                                                std::chrono::hours(24))},
                 {"id", deleted}});
            session.commit();
        }
        posted_to(page + c.delete_path);
        const RecordId entry = newest_entry();
        const std::string newer_page =
            c.other_owner ? [&] {
                auto res = post("/quotes", {{"customer", "Bruno GmbH"}}, other);
                EXPECT_TRUE(res && res->status == 303);
                return res ? res->get_header_value("Location") : std::string();
            }()
                          : c.create();
        const RecordId made = id_at_end(newer_page);
        EXPECT_NE(made, deleted) << "a freed id is never given out again";
        {
            DbSession session = server->db();
            move_to_id(session, c.table, made, deleted);
        }
        const std::string newer_row = row_of(c.table, deleted);
        const Json was = state();
        auto res = restore(entry);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << res->body;
        EXPECT_NE(res->body.find("dieser Stand kann nicht zurückgeholt werden"), std::string::npos)
            << res->body;
        EXPECT_EQ(state(), was);
        EXPECT_EQ(row_of(c.table, deleted), newer_row);
        expect_links_sound(c.name);
    }
}

// Labels that hold another area's words file nothing elsewhere: every restore button the
// page shows works.
TEST_P(RestoreLinks, EveryRestoreButtonOfThePageRestores) {
    for (const char* name : {"Katalog Kunde", "Artikel Meier", "Kunden AG"}) {
        posted_to("/customers", {{"customer", name}});
        posted_to("/settings/parameters", {{"name", name}, {"first_x", "1"}, {"first_y", "2"}});
        posted_to("/settings/products", {{"name", name}});
    }
    auto page = get("/settings/history");
    ASSERT_TRUE(page);
    const std::regex action("action=\"(/settings/history/[0-9]+/restore(/[a-z_]+)?)\"");
    std::vector<std::string> buttons;
    for (auto it = std::sregex_iterator(page->body.begin(), page->body.end(), action);
         it != std::sregex_iterator(); ++it)
        buttons.push_back((*it)[1]);
    ASSERT_GE(buttons.size(), 18u);
    std::set<std::string> areas;
    for (const auto& button : buttons) {
        auto res = post(button);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 303) << button << ": " << res->body;
        if (auto at = button.rfind("/restore/"); at != std::string::npos)
            areas.insert(button.substr(at + 9));
    }
    // The customers' entries offer customers, never the catalogue or the articles.
    EXPECT_TRUE(areas.contains("customers"));
    EXPECT_TRUE(areas.contains("products"));
    EXPECT_FALSE(areas.contains("catalog"));
    expect_links_sound("after every button");
}

// Restoring the parameters of an entry from before they existed drops the articles'
// links with them; the reverse entry gives both back.
TEST_P(RestoreLinks, UndoOfAParameterRestoreGivesBackTheArticleLinks) {
    posted_to("/settings/parameters", {{"name", "Alt"}, {"first_x", "1"}, {"first_y", "1"}});
    posted_to("/settings/parameters/delete-all");
    const RecordId before = newest_entry();  // the parameters before Leim existed
    posted_to("/settings/parameters", {{"name", "Leim"}, {"first_x", "1"}, {"first_y", "2"}});
    const RecordId parameter = all<core::CalculationParameter>().back().id;
    const RecordId article = created("/settings/products", {{"name", "Mappe"}});
    posted_to("/settings/products/" + std::to_string(article) + "/parameters",
              {{"parameter_id", std::to_string(parameter)}, {"quantity_factor", "2"}});
    ASSERT_EQ(reload<core::CalculationProduct>(article)->parameter_links.size(), 1u);
    const Json was = state();
    expect_restored(before, "parameters");
    EXPECT_TRUE(reload<core::CalculationProduct>(article)->parameter_links.empty());
    expect_links_sound("after the restore");
    expect_restored(newest_entry());
    EXPECT_EQ(state(), was);
}

// A model of a small office: random creations, changes and deletions of quotes, delivery
// notes, work orders, invoices, customers, text templates and parameters, another owner at
// work beside it, entries of an older version whose links name records their lists lack,
// restores of random entries (whole, or by an area the page offers), and undo of random
// restores. After every step nothing answered 5xx, every link names a record of its owner
// (SQLite's own check agrees), and an undo gives back the state before its restore.
TEST_P(RestoreLinks, RandomChangesRestoresAndUndosKeepEveryLinkSound) {
    const char* seed_text = std::getenv("ZELMO_RESTORE_MODEL_SEED");
    const std::vector<std::uint32_t> seeds =
        seed_text ? std::vector<std::uint32_t>{static_cast<std::uint32_t>(std::stoul(seed_text))}
                  : std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8};
    int clearing_restores = 0;
    for (const std::uint32_t seed : seeds) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with ZELMO_RESTORE_MODEL_SEED)");
        if (seed != seeds.front()) start_afresh();
        // The PDF settings are made on first use in a transaction of their own, which no undo
        // takes back; an office has them from its first quote on.
        ASSERT_EQ(get("/settings/pdf")->status, 200);
        std::mt19937 random(seed);
        auto pick = [&](std::size_t n) {
            return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
        };
        auto any = [&](auto records) -> std::optional<RecordId> {
            std::erase_if(records, [&](const auto& r) { return r.owner_id != user; });
            if (records.empty()) return std::nullopt;
            return records[pick(records.size())].id;
        };
        const char* names[] = {"Muster AG", "Katalog Kunde", "Artikel Meier", "Kunden AG"};
        auto answered = [&](const httplib::Result& res, const std::string& what) {
            ASSERT_TRUE(res) << what;
            ASSERT_LT(res->status, 500) << what << ": " << res->body;
        };
        int undos = 0;
        std::vector<RecordId> older;
        for (int step = 0; step < 40 && !HasFatalFailure(); ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            const std::size_t action = pick(26);
            const std::string name = names[pick(4)];
            std::string what = "action " + std::to_string(action);
            auto id_text = [](RecordId id) { return std::to_string(id); };
            if (action == 0) {
                answered(post("/quotes", {{"customer", name}}), what);
            } else if (action == 1) {
                if (auto q = any(all<core::Quote>()))
                    answered(post("/quotes/" + id_text(*q) + "/invoice"), what);
            } else if (action == 2) {
                if (auto q = any(all<core::Quote>()))
                    answered(post("/quotes/" + id_text(*q) + "/delivery"), what);
            } else if (action == 3) {
                if (auto n = any(all<core::DeliveryNote>()))
                    answered(post("/delivery-notes/" + id_text(*n) + "/invoice"), what);
            } else if (action == 4) {
                if (auto q = any(all<core::Quote>()))
                    answered(post("/quotes/" + id_text(*q) + "/delete"), what);
            } else if (action == 5) {
                if (auto n = any(all<core::DeliveryNote>()))
                    answered(post("/delivery-notes/" + id_text(*n) + "/delete"), what);
            } else if (action == 6) {
                answered(post("/customers", {{"customer", name + " " + std::to_string(step)}}),
                         what);
            } else if (action == 7) {
                if (auto c = any(all<core::Customer>()))
                    answered(post("/customers/" + id_text(*c),
                                  {{"customer", name}, {"email", "info@muster.ch"}}),
                             what);
            } else if (action == 8) {
                answered(post("/settings/pdf/templates", {{"name", name}, {"body", "Text"}}), what);
            } else if (action == 9) {
                if (auto t = any(all<core::TextTemplate>()))
                    answered(post("/settings/pdf/templates/" + id_text(*t) + "/delete"), what);
            } else if (action == 10) {
                const auto t = any(all<core::TextTemplate>());
                answered(post("/settings/pdf", {{"document_type", "quote"},
                                                {"quote_template_id", id_text(t.value_or(0))}}),
                         what);
            } else if (action == 11) {
                if (pick(2) == 0) {
                    answered(post("/settings/parameters",
                                  {{"name", name}, {"first_x", "1"}, {"first_y", "3"}}),
                             what);
                } else if (auto p = any(all<core::CalculationParameter>())) {
                    answered(post("/settings/parameters/" + id_text(*p) + "/delete"), what);
                }
            } else if (action == 12) {
                if (auto c = any(all<core::Customer>()))
                    answered(post("/customers/" + id_text(*c) + "/delete"), what);
            } else if (action == 13) {
                if (auto q = any(all<core::Quote>()))
                    answered(post("/quotes/" + id_text(*q) + "/item-quantities",
                                  {{"item_quantity_0", std::to_string(1 + pick(5))}}),
                             what);
            } else if (action == 14) {
                const char* statuses[] = {"Offen", "Bezahlt", "Storniert"};
                if (auto i = any(all<core::Invoice>()))
                    answered(post("/invoices/" + id_text(*i) + "/status",
                                  {{"status", statuses[pick(3)]}}),
                             what);
            } else if (action == 15) {
                if (pick(2) == 0) {
                    if (auto q = any(all<core::Quote>()))
                        answered(post("/quotes/" + id_text(*q) + "/work-order"), what);
                } else if (auto w = any(all<core::WorkOrder>())) {
                    answered(post("/work-orders/" + id_text(*w) + "/delete"), what);
                }
            } else if (action == 16) {
                // The other owner's changes between the owner's.
                what = "other owner, " + what;
                std::vector<RecordId> theirs;
                for (const auto& q : all<core::Quote>())
                    if (q.owner_id == other) theirs.push_back(q.id);
                if (pick(3) == 0 && !theirs.empty())
                    answered(post("/quotes/" + id_text(theirs.back()) + "/delete", {}, other),
                             what);
                else if (pick(2) == 0)
                    answered(post("/customers", {{"customer", name}}, other), what);
                else
                    answered(post("/quotes", {{"customer", name}}, other), what);
            } else if (action == 17) {
                older.push_back(write_older_entry(pick));
            } else if (action == 18) {
                // The owner's newest quote goes and the other owner makes one right after
                // (an older SQLite file gave it the freed id).
                what = "newest quote to the other owner, " + what;
                std::vector<RecordId> mine;
                for (const auto& q : all<core::Quote>())
                    if (q.owner_id == user) mine.push_back(q.id);
                if (!mine.empty())
                    answered(post("/quotes/" + id_text(mine.back()) + "/delete"), what);
                answered(post("/quotes", {{"customer", name}}, other), what);
            } else {
                // A restore of a random entry, whole or by an area its row offers.
                const auto list = entries();
                if (list.empty()) continue;
                const RecordId entry = !older.empty() && pick(2) == 0 ? older[pick(older.size())]
                                                                      : list[pick(list.size())].id;
                auto page = get("/settings/history");
                answered(page, "history page");
                std::vector<std::string> buttons;
                const std::regex action_re("action=\"/settings/history/" + std::to_string(entry) +
                                           "/restore(/[a-z_]+)?\"");
                for (auto it =
                         std::sregex_iterator(page->body.begin(), page->body.end(), action_re);
                     it != std::sregex_iterator(); ++it)
                    buttons.push_back((*it)[1]);
                const std::string area = buttons.empty() ? "" : buttons[pick(buttons.size())];
                const Json before = state();
                const RecordId newest = newest_entry();
                what = "restore " + std::to_string(entry) + area;
                const auto restored =
                    post("/settings/history/" + std::to_string(entry) + "/restore" + area);
                answered(restored, what);
                if (HasFatalFailure()) break;
                if (restored->get_header_value("Location").find("cleared_links=") !=
                    std::string::npos)
                    ++clearing_restores;
                expect_links_sound(what);
                const RecordId reverse = newest_entry();
                if (reverse != newest && pick(2) == 0) {
                    answered(post("/settings/history/" + std::to_string(reverse) + "/restore"),
                             "undo of " + what);
                    if (HasFatalFailure()) break;
                    EXPECT_EQ(state(), before) << "undo of " << what;
                    ++undos;
                }
            }
            if (HasFatalFailure()) break;
            expect_links_sound(what);
        }
        EXPECT_GT(undos, 0);
        if (HasFailure()) return;
    }
    // The seeds reach restores that must clear links to records that are gone.
    if (!seed_text) {
        EXPECT_GT(clearing_restores, 0);
    }
}

// Six restores of one entry at once: each waits for the one before, none answers 5xx,
// and the state is the entry's.
TEST_P(RestoreLinks, ParallelRestoresOfOneEntryAllSucceed) {
    for (int i = 0; i < 4; ++i)
        posted_to("/settings/parameters",
                  {{"name", "Papier " + std::to_string(i)}, {"first_x", "1"}, {"first_y", "2"}});
    const RecordId article = created("/settings/products", {{"name", "Block"}});
    posted_to("/settings/products/" + std::to_string(article) + "/parameters",
              {{"parameter_id", std::to_string(all<core::CalculationParameter>().front().id)}});
    new_quote("Muster AG");
    posted_to("/settings/parameters/delete-all");
    const RecordId entry = newest_entry();  // every list before the parameters went
    posted_to("/settings/parameters", {{"name", "Karton"}, {"first_x", "1"}, {"first_y", "5"}});
    zelmo::testing::warm_connections([this] { get("/settings/history"); }, 8);
    for (const std::string area : {"/parameters", ""}) {
        const auto answers = send_all_at_once(6, [&](int) {
            return post("/settings/history/" + std::to_string(entry) + "/restore" + area);
        });
        for (const auto& answer : answers) EXPECT_EQ(answer.status, 303) << area << answer.body;
        expect_links_sound("parallel restores " + area);
    }
}

// Another owner's new record at the id of the owner's deleted newest one (moved there, as an
// older SQLite file gave the id out again): a restore that would write the owner's record
// under that id is refused, whole and by area, and the other owner's record stays as it is.
TEST_P(RestoreLinks, ARestoreNeverWritesOverAnotherOwnersRecord) {
    const RecordId quote = new_quote("Muster AG");
    const RecordId second = new_quote("Zweite AG");
    const RecordId entry = newest_entry();  // the quotes before the second one
    posted_to("/quotes/" + std::to_string(second) + "/delete");
    posted_to("/quotes/" + std::to_string(quote) + "/delete");
    auto made = post("/quotes", {{"customer", "Bruno GmbH"}}, other);
    ASSERT_TRUE(made);
    ASSERT_EQ(made->status, 303);
    const RecordId theirs = quote;
    {
        DbSession session = server->db();
        move_to_id(session, "zavovez_quotes", id_at_end(made->get_header_value("Location")),
                   theirs);
    }
    const auto kept = reload<core::Quote>(theirs);
    ASSERT_TRUE(kept);
    for (const std::string area : {"", "quotes"}) {
        SCOPED_TRACE("area " + area);
        const Json was = state();
        auto res = restore(entry, area);
        ASSERT_TRUE(res);
        EXPECT_EQ(reload<core::Quote>(theirs), kept);
        EXPECT_EQ(res->status, 400) << res->body;
        EXPECT_NE(res->body.find("gehört inzwischen einem anderen Benutzer"), std::string::npos)
            << res->body;
        EXPECT_EQ(state(), was);
        expect_links_sound("area " + area);
    }
}

// A quote deleted and its number given out again to a newer one: an area restore of the
// quotes brings the old quote back, and the newer quote's work order does not take it for
// its own (same number, other id and creation time): the link is cleared and counted.
TEST_P(RestoreLinks, AQuotesAreaRestoreNeverHangsADocumentOnAQuoteThatTookTheNumber) {
    const RecordId erste = new_quote("Erste");
    const std::string number = reload<core::Quote>(erste)->number;
    const RecordId zweite = new_quote("Zweite");
    const RecordId entry = newest_entry();  // written before "Zweite": holds "Erste"
    posted_to("/quotes/" + std::to_string(zweite) + "/delete");
    posted_to("/quotes/" + std::to_string(erste) + "/delete");
    const RecordId dritte = new_quote("Dritte");
    ASSERT_EQ(reload<core::Quote>(dritte)->number, number);
    const RecordId order = created("/quotes/" + std::to_string(dritte) + "/work-order");
    ASSERT_EQ(reload<core::WorkOrder>(order)->quote_id, dritte);

    auto res = restore(entry, "quotes");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 303) << res->body;
    EXPECT_NE(res->get_header_value("Location").find("cleared_links=1"), std::string::npos)
        << res->get_header_value("Location");
    ASSERT_TRUE(reload<core::Quote>(erste));
    EXPECT_FALSE(reload<core::Quote>(dritte));
    EXPECT_EQ(reload<core::WorkOrder>(order)->quote_id, std::nullopt);
    auto page = get("/quotes/" + std::to_string(erste));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body.find(reload<core::WorkOrder>(order)->number), std::string::npos)
        << "no work order links it";
    expect_links_sound("quotes area");
}

// A parameter's link to another parameter has no foreign key: each restore that brings the
// parameter back checks it. "Lack" links "Karton"; restored by its own entry after an area
// restore removed both, or with a whole copy of the state that no longer holds "Karton",
// "Lack" comes back without the link, and the page counts it.
TEST_P(RestoreLinks, ARestoredParameterKeepsNoLinkToAParameterThatIsGone) {
    for (const std::string way : {"scope", "whole"}) {
        SCOPED_TRACE(way);
        start_afresh();
        posted_to("/settings/parameters", {{"name", "Basis"}, {"first_x", "1"}, {"first_y", "2"}});
        posted_to("/settings/parameters/delete-all");
        const RecordId before_karton = newest_entry();  // the parameters area: only "Basis"
        const RecordId karton = created("/settings/parameters", {{"name", "Karton"}});
        const RecordId lack = created("/settings/parameters", {{"name", "Lack"}});
        posted_to("/settings/parameters/" + std::to_string(lack),
                  {{"name", "Lack"}, {"linked_parameter_id", std::to_string(karton)}});
        ASSERT_EQ(reload<core::CalculationParameter>(lack)->linked_parameter_id, karton);
        posted_to("/settings/parameters/" + std::to_string(lack) + "/points",
                  {{"x_value", "3"}, {"y_value", "4"}});
        RecordId entry = newest_entry();  // "Lack" with its link
        if (way == "scope") {
            expect_restored(before_karton, "parameters");
            ASSERT_FALSE(reload<core::CalculationParameter>(karton));
            ASSERT_FALSE(reload<core::CalculationParameter>(lack));
        } else {
            entry = write_older_entry([&](std::size_t) { return 0; });
            DbSession session = server->db();
            auto stored = core::find_record<core::PricingHistory>(session, entry);
            Json& rows = stored->snapshot["parameters"];
            rows.erase(std::remove_if(rows.begin(), rows.end(),
                                      [&](const Json& row) { return row["id"] == karton; }),
                       rows.end());
            core::save_record(session, *stored);
            session.commit();
        }
        auto res = restore(entry);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 303) << res->body;
        EXPECT_NE(res->get_header_value("Location").find("cleared_links="), std::string::npos)
            << res->get_header_value("Location");
        const auto restored = reload<core::CalculationParameter>(lack);
        ASSERT_TRUE(restored);
        EXPECT_EQ(restored->linked_parameter_id, std::nullopt);
        EXPECT_FALSE(reload<core::CalculationParameter>(karton));
    }
}

// Restores of a parameter's newest entry beside renames and point additions of it, all at
// once: each waits for the others instead of deadlocking (every answer 303), and the state
// after is the one of an order in which they could have run one after the other.
TEST_P(RestoreLinks, RestoresBesideEditsOfTheirParameterWaitInsteadOfDeadlocking) {
    const RecordId parameter =
        created("/settings/parameters", {{"name", "Papier"}, {"first_x", "1"}, {"first_y", "1"}});
    for (int x = 2; x <= 11; ++x)
        posted_to("/settings/parameters/" + std::to_string(parameter) + "/points",
                  {{"x_value", std::to_string(x)}, {"y_value", std::to_string(x)}});
    zelmo::testing::warm_connections([this] { get("/settings/history"); });
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const RecordId entry = newest_entry();
        const auto changes = zelmo::testing::parameter_round(round, 5, 5, 15);
        const auto answers = send_all_at_once(static_cast<int>(changes.size()), [&](int i) {
            return post(changes[i].path(parameter, entry), changes[i].form());
        });
        for (const auto& answer : answers) EXPECT_EQ(answer.status, 303) << answer.body;
        std::vector<zelmo::testing::ParameterState> states;
        zelmo::testing::ParameterState restored;
        for (const auto& written : entries()) {
            if (written.id < entry) continue;
            const auto state = zelmo::testing::parameter_state(written.snapshot["parameters"][0]);
            if (written.id == entry)
                restored = state;
            else
                states.push_back(state);
        }
        states.push_back(
            zelmo::testing::parameter_state(*reload<core::CalculationParameter>(parameter)));
        EXPECT_EQ(zelmo::testing::serial_order_problem(restored, states, changes), "");
    }
}

ZELMO_BOTH_DIALECTS(RestoreLinks);

}  // namespace
}  // namespace zelmo::sales::testing
