/*
 * Exercises the store of rendered PDF bytes together with its key builder and the cleaning of
 * document file names. The tests hand get_or_render a callback that counts or returns marked text,
 * so a hit shows as an unchanged counter or as the old bytes. Two tests pass in a clock they move
 * by hand, which makes expiry testable without waiting; the others use the default clock.
 */
#include "app/rendering/cache/pdf_cache.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace zelmo::rendering::cache {
namespace {

struct FakeClock {
    double now = 1000;
};

TEST(PdfCache, EntriesLiveThreeHundredSecondsFromTheRender) {
    FakeClock clock;
    PdfBytesCache cache([&] { return clock.now; });
    int renders = 0;
    auto render = [&] { return "pdf" + std::to_string(++renders); };
    const std::string key = pdf_cache_key("invoice", 1, 5, "stored");
    EXPECT_EQ(cache.get_or_render(key, render), "pdf1");
    clock.now += 299;
    EXPECT_EQ(cache.get_or_render(key, render), "pdf1");  // a hit does not extend the life
    // The entry was stored at 1000. At 1299 it is still served; at 1300, exactly 300 after the
    // render, it already counts as expired.
    clock.now += 1;
    EXPECT_EQ(cache.get_or_render(key, render), "pdf2");
    EXPECT_EQ(renders, 2);
    // Another stored value is another key.
    EXPECT_EQ(cache.get_or_render(pdf_cache_key("invoice", 1, 5, "stored!"), render), "pdf3");
}

TEST(PdfCache, AtMost96EntriesExpiredOnesFirst) {
    FakeClock clock;
    PdfBytesCache cache([&] { return clock.now; });
    auto key = [](int i) { return pdf_cache_key("quote", 1, i, ""); };
    cache.get_or_render(key(0), [] { return "old"; });
    clock.now += 301;  // key 0 has expired
    for (int i = 1; i <= 96; ++i) cache.get_or_render(key(i), [] { return "x"; });
    EXPECT_EQ(cache.size(), 96u);
    int renders = 0;
    cache.get_or_render(key(1), [&] { return std::to_string(++renders); });
    EXPECT_EQ(renders, 0);  // the expired entry went, not the oldest live one
    // Key 1 was read a moment ago and is still the one to go: a hit does not move an entry back in
    // the queue.
    cache.get_or_render(key(97), [] { return "x"; });
    EXPECT_EQ(cache.size(), 96u);
    cache.get_or_render(key(1), [&] { return std::to_string(++renders); });
    EXPECT_EQ(renders, 1);  // the oldest inserted made room for the 97th
}

TEST(PdfCache, FailedRenderStoresNothingAndRenderRunsUnlocked) {
    PdfBytesCache cache;
    const std::string key = pdf_cache_key("quote", 1, 2, "");
    EXPECT_THROW(cache.get_or_render(key, []() -> std::string { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_EQ(cache.size(), 0u);
    // The lock is not re-entrant: a render that uses the cache would hang if
    // the lock were held while rendering.
    const std::string bytes = cache.get_or_render(key, [&] {
        cache.clear_document("quote", 1, 2);
        return std::to_string(cache.size());
    });
    EXPECT_EQ(bytes, "0");
}

TEST(PdfCache, ClearDropsOnlyThatDocument) {
    PdfBytesCache cache;
    // The ids 12 and 11 begin with the digit of the cleared document's 1, so a match on a prefix
    // without its closing colon would drop too much. Two of the five keys go, three stay.
    const std::string keys[] = {
        pdf_cache_key("quote", 1, 1, "a"), pdf_cache_key("quote", 1, 1, "b"),
        pdf_cache_key("quote", 1, 12, "a"), pdf_cache_key("invoice", 1, 1, "a"),
        pdf_cache_key("quote", 11, 1, "a")};
    for (const auto& k : keys) cache.get_or_render(k, [] { return "x"; });
    cache.clear_document("quote", 1, 1);
    EXPECT_EQ(cache.size(), 3u);
    int renders = 0;
    for (const auto& k : keys) cache.get_or_render(k, [&] { return std::to_string(++renders); });
    EXPECT_EQ(renders, 2);
}

TEST(PdfCache, KeyShape) {
    const std::string key = pdf_cache_key("work_order", 3, 44, "values");
    EXPECT_EQ(key.rfind("work_order:3:44:", 0), 0u);
    EXPECT_EQ(key.size(), std::string("work_order:3:44:").size() + 64);
}

TEST(SafeDocumentFilename, Cases) {
    // A run of other characters becomes one hyphen, the ends lose dots and hyphens, and the result
    // is cut at 80. The two bytes of ü therefore give a single hyphen, and a text with nothing
    // left gets the fallback name.
    const std::pair<std::string, std::string> cases[] = {
        {"RE-2026-0042", "RE-2026-0042"},
        {"", "zelmo-dokument"},
        {"...---", "zelmo-dokument"},
        {"\"; filename=x\r\nSet-Cookie: a", "filename-x-Set-Cookie-a"},
        {"Offerte Müller/2026", "Offerte-M-ller-2026"},
        {"-.a b.-", "a-b"},
        {std::string(100, 'a'), std::string(80, 'a')},
    };
    for (const auto& [text, name] : cases) EXPECT_EQ(safe_document_filename(text), name) << text;
}

}  // namespace
}  // namespace zelmo::rendering::cache
