// Writers on SQLite wait for each other: parallel setup saves on the assembled
// desktop backend all succeed, and each stored state is one request's whole change.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/core/records/models.h"
#include "app/core/records/record_store.h"
#include "support/backend_server.h"

namespace zelmo::core::testing {
namespace {

using json = nlohmann::ordered_json;

// Each request writes its own number n into all its fields, so the one row left at the end tells
// which request it came from and whether another one's fields got into it. Which of the 200 comes
// last is left open.
TEST(ParallelSaves, TwoHundredSetupSavesAllSucceedAndNoneIsMixed) {
    BackendServer server;
    constexpr int THREADS = 20;
    constexpr int PER_THREAD = 10;
    std::atomic<int> redirected{0};
    // One slot per thread, sized before the threads start, so each writes its own string without a
    // lock; they are read only after the join.
    std::vector<std::string> failures(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            auto client = server.same_origin_client();
            // Saves wait for each other, so a request may be answered long after it was sent.
            client.set_read_timeout(60, 0);
            for (int i = 0; i < PER_THREAD; ++i) {
                // Different for every request, from 0 to 199: thread 3 in its fifth round sends
                // 34.
                const int n = t * PER_THREAD + i;
                httplib::MultipartFormDataItems items = {
                    {"company_name", "Firma " + std::to_string(n), "", ""},
                    {"tax_rate", std::to_string(n % 100), "", ""},
                    {"city", "Ort " + std::to_string(n), "", ""},
                    {"country", "Land " + std::to_string(n), "", ""},
                };
                auto res = client.Post("/setup", items);
                // Anything but a 303 counts as a failure, a missing answer included, and only the
                // thread's first one is kept.
                if (res && res->status == 303)
                    ++redirected;
                else if (failures[t].empty())
                    failures[t] = res ? std::to_string(res->status) + " " + res->body
                                      : std::string("keine Antwort");
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& failure : failures) EXPECT_EQ(failure, "");
    EXPECT_EQ(redirected.load(), THREADS * PER_THREAD);

    // One user, one settings row, and its fields all from the same request.
    DbSession session = server.db();
    EXPECT_EQ(find_records<User>(session).size(), 1u);
    auto settings = find_records<PdfSettings>(session);
    ASSERT_EQ(settings.size(), 1u);
    const json& options = settings.front().document_options;
    // The empty default lets a missing name fail at the next check instead of throwing here.
    const std::string name = options.value("provider_name", "");
    ASSERT_TRUE(name.starts_with("Firma ")) << name;
    // "Firma " is six characters long, so "Firma 137" gives 137, and the row must then hold the
    // tax rate 37 and the address "Ort 137", "Land 137".
    const int n = std::stoi(name.substr(6));
    EXPECT_EQ(options["tax_rate"], static_cast<double>(n % 100));
    // The tax rate repeats after 100 requests, so 37 and 137 share it; the address tells them
    // apart.
    EXPECT_EQ(options["provider_address"],
              "Ort " + std::to_string(n) + "\nLand " + std::to_string(n));
    session.close();

    // The last save is the one that stays.
    auto client = server.same_origin_client();
    ASSERT_EQ(
        client
            .Post("/setup", httplib::MultipartFormDataItems{{"company_name", "Letzte AG", "", ""}})
            ->status,
        303);
    // Opened after the save was answered, so it reads the state that save left.
    DbSession after = server.db();
    EXPECT_EQ(find_records<PdfSettings>(after).front().document_options["provider_name"],
              "Letzte AG");
}

}  // namespace
}  // namespace zelmo::core::testing
