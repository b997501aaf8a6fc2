#include "app/rendering/images/logo.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/core/records/document_options.h"
#include "app/rendering/pdf/header.h"
#include "rendering/pdf/pdf_tools.h"

namespace zelmo::rendering::images {
namespace {

using Json = nlohmann::ordered_json;

bool is_png(const std::string& b) { return b.rfind("\x89PNG", 0) == 0; }
bool is_jpeg(const std::string& b) { return b.rfind("\xff\xd8\xff", 0) == 0; }

TEST(LogoShrinking, ToThePrintedWidthAtThreeHundredDpi) {
    const std::string with_alpha = zelmo::testing::test_png(1000, 500, true);
    const std::string opaque = zelmo::testing::test_png(1000, 500, false);
    const std::string small = zelmo::testing::test_png(400, 200, true);

    const std::string png = optimized_logo_bytes(with_alpha, 402);
    EXPECT_TRUE(is_png(png));
    auto size = logo_pixel_size(png);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 402);
    EXPECT_EQ(size->height, 201);

    const std::string jpeg = optimized_logo_bytes(opaque, 402);
    EXPECT_TRUE(is_jpeg(jpeg));
    size = logo_pixel_size(jpeg);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 402);
    EXPECT_EQ(size->height, 201);

    // Within 15 % of the target: as stored; a target below 200 px counts as 200.
    EXPECT_TRUE(optimized_logo_bytes(small, 402) == small);
    EXPECT_TRUE(optimized_logo_bytes(zelmo::testing::test_png(462, 100, true), 402) ==
                zelmo::testing::test_png(462, 100, true));
    EXPECT_EQ(logo_pixel_size(optimized_logo_bytes(small, 59))->width, 200);
    EXPECT_TRUE(optimized_logo_bytes(zelmo::testing::test_png(229, 100, true), 59) ==
                zelmo::testing::test_png(229, 100, true));
    EXPECT_EQ(logo_pixel_size(optimized_logo_bytes(zelmo::testing::test_png(1600, 200, true), 5000))
                  ->width,
              1200);
    EXPECT_EQ(optimized_logo_bytes("kein Bild", 402), "kein Bild");
}

TEST(LogoLimits, FortyMegapixelsAtMost) {
    EXPECT_TRUE(within_pixel_limit({8000, 5000}));
    EXPECT_FALSE(within_pixel_limit({8000, 5001}));
    EXPECT_FALSE(within_pixel_limit({65535, 65535}));
    EXPECT_TRUE(within_pixel_limit({1, 1}));
}

TEST(LogoCache, KeepsTheLastTwentyFourPairs) {
    clear_logo_cache();
    const std::string logo = zelmo::testing::test_png(300, 100, false);
    for (long target = 200; target < 224; ++target) ASSERT_TRUE(logo_image(logo, target));
    EXPECT_EQ(logo_cache_size(), 24u);
    // A hit makes the pair the most recent; the 25th pair drops the least recent.
    ASSERT_TRUE(logo_image(logo, 200));
    ASSERT_TRUE(logo_image(logo, 224));
    EXPECT_EQ(logo_cache_size(), 24u);
    EXPECT_TRUE(logo_cache_contains(logo, 200));
    EXPECT_FALSE(logo_cache_contains(logo, 201));
    EXPECT_TRUE(logo_cache_contains(logo, 224));
    // Other bytes are another pair.
    ASSERT_TRUE(logo_image(zelmo::testing::test_png(301, 100, false), 224));
    EXPECT_FALSE(logo_cache_contains(logo, 202));
    EXPECT_FALSE(logo_image("kein Bild", 300));
    EXPECT_EQ(logo_cache_size(), 24u);
    clear_logo_cache();
}

TEST(LogoPlacement, BlockClampsAndPositions) {
    core::PdfSettings settings;
    settings.logo_data = zelmo::testing::test_png(1000, 500, true);  // 2 : 1
    settings.logo_width_mm = 34;
    const Json defaults = core::default_document_options();
    auto with_logo = [&](Json logo) {
        Json options = defaults;
        options["pdf_layout"]["logo"] = std::move(logo);
        return options;
    };
    struct Case {
        const char* name;
        Json options;
        double x, y, w, h;
        long target;
    } cases[] = {
        {"built-in layout: where logo_position says", defaults, 158, 13, 34, 17, 402},
        {"width 0", with_logo({{"x", 18}, {"y", 13}, {"width", 0}}), 18, 13, 1, 0.5, 12},
        {"width 120", with_logo({{"x", 18}, {"y", 13}, {"width", 120}}), 18, 13, 90, 45, 1063},
        {"near the bottom", with_logo({{"x", 18}, {"y", 290}, {"width", 40}}), 18, 290, 14, 7, 165},
        {"far right", with_logo({{"x", 200}, {"y", 13}, {"width", 34}}), 176, 13, 34, 17, 402},
        {"words fall back", with_logo({{"x", "links"}, {"y", nullptr}}), 18, 13, 34, 17, 402},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = pdf::logo_placement(&settings, c.options, 18);
        ASSERT_TRUE(p);
        EXPECT_NEAR(p->x, c.x, 1e-9);
        EXPECT_NEAR(p->y, c.y, 1e-9);
        EXPECT_NEAR(p->width, c.w, 1e-9);
        EXPECT_NEAR(p->height, c.h, 1e-9);
        EXPECT_EQ(p->target_pixels, c.target);
    }
    // Without a logo block the stored position decides, at 13 mm from the top.
    Json no_block = defaults;
    no_block["pdf_layout"].erase("logo");
    no_block["pdf_layout"]["content_start_x"] = 25;
    struct Position {
        const char* position;
        double x;
    } positions[] = {{"top_center", 88}, {"top_left", 25}, {"top_right", 158}, {"irgendwo", 158}};
    for (const auto& c : positions) {
        SCOPED_TRACE(c.position);
        settings.logo_position = c.position;
        const auto p = pdf::logo_placement(&settings, no_block, 18);
        ASSERT_TRUE(p);
        EXPECT_NEAR(p->x, c.x, 1e-9);
        EXPECT_NEAR(p->y, 13, 1e-9);
    }
    settings.logo_data.clear();
    EXPECT_FALSE(pdf::logo_placement(&settings, defaults, 18));
    EXPECT_FALSE(pdf::logo_placement(nullptr, defaults, 18));
}

}  // namespace
}  // namespace zelmo::rendering::images
