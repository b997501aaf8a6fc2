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
#include "sales/restore_links_fixture.h"
#include "sales/sales_test_support.h"
#include "support/parallel_requests.h"

namespace zelmo::sales::testing {
namespace {

using namespace restore_links_fixture;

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

ZELMO_BOTH_DIALECTS(RestoreLinks);

}  // namespace
}  // namespace zelmo::sales::testing
