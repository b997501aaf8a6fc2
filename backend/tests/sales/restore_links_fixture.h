#pragma once

// Both databases behind the pages, with the history entries and link checks of the restore tests.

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

namespace zelmo::sales::testing::restore_links_fixture {

using zelmo::testing::send_all_at_once;

// Every link column of the data model with the table it names.
struct LinkColumn {
    const char* table;
    const char* column;
    const char* target;
};
inline constexpr LinkColumn LINKS[] = {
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

}  // namespace zelmo::sales::testing::restore_links_fixture
