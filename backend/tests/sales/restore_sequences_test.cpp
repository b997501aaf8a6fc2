// Tests of restores in random sequences and at once: every link stays sound, none deadlocks.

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

// Run on both databases by the instantiation in restore_links_test.cpp.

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

}  // namespace
}  // namespace zelmo::sales::testing
