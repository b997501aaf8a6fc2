#include "core/url_policy.h"

#include <gtest/gtest.h>

namespace zelmo::shell {
namespace {

struct NewWindowCase {
    const char* url;
    NewWindowAction action;
};

class NewWindowDecision : public ::testing::TestWithParam<NewWindowCase> {};

TEST_P(NewWindowDecision, FollowsTheTable) {
    EXPECT_EQ(decide_new_window(GetParam().url), GetParam().action) << GetParam().url;
}

constexpr auto LOAD = NewWindowAction::LoadInMainWindow;
constexpr auto OPEN = NewWindowAction::OpenWithDefaultHandler;
constexpr auto DROP = NewWindowAction::Drop;

INSTANTIATE_TEST_SUITE_P(
    Table, NewWindowDecision,
    ::testing::Values(
        NewWindowCase{"http://127.0.0.1:5000/quotes/3/pdf", LOAD},
        NewWindowCase{"http://127.0.0.1:5000/quotes/3/pdf/download", OPEN},
        NewWindowCase{"http://127.0.0.1:5000/invoices/9/word", OPEN},
        NewWindowCase{"http://127.0.0.1:5000/invoices/9/word///", OPEN},
        NewWindowCase{"http://127.0.0.1:5000/quotes/3/pdf/download?inline=0#top", OPEN},
        NewWindowCase{"http://127.0.0.1:5000/invoices/9/Word", LOAD},
        NewWindowCase{"http://127.0.0.1:5000/quotes/3/pdf/downloads", LOAD},
        NewWindowCase{"http://127.0.0.1:5000/keyword", LOAD},
        NewWindowCase{"http://localhost:9999/dashboard", LOAD},
        NewWindowCase{"http://LOCALHOST/dashboard", LOAD},
        NewWindowCase{"http://user@127.0.0.1:5000/x", LOAD},
        NewWindowCase{"http://127.0.0.1", LOAD}, NewWindowCase{"http://[::1]:5000/dashboard", OPEN},
        NewWindowCase{"http://127.0.0.2/dashboard", OPEN},
        NewWindowCase{"https://example.com/", OPEN}, NewWindowCase{"HTTPS://example.com/", OPEN},
        NewWindowCase{"mailto:info@example.com", OPEN}, NewWindowCase{"file:///etc/passwd", DROP},
        NewWindowCase{"file://localhost/etc/passwd", DROP}, NewWindowCase{"tel:+41441234567", DROP},
        NewWindowCase{"javascript:alert(1)", DROP}, NewWindowCase{"about:blank", DROP},
        NewWindowCase{"not a url", DROP}),
    [](const auto& info) { return "case_" + std::to_string(info.index); });

TEST(DownloadDecision, GetOverTheWebGoesToTheDefaultHandler) {
    EXPECT_EQ(decide_download("GET", "http://127.0.0.1:5000/customers/export.csv"),
              DownloadAction::OpenWithDefaultHandler);
    EXPECT_EQ(decide_download("POST", "http://127.0.0.1:5000/backups"),
              DownloadAction::SaveToDownloads);
    EXPECT_EQ(decide_download("GET", "blob:http://127.0.0.1:5000/1234"),
              DownloadAction::SaveToDownloads);
}

}  // namespace
}  // namespace zelmo::shell
