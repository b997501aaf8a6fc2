/*
 * Checks the way of a logo into the PDF: its bytes are reduced to the pixel width the print needs,
 * prepared images are kept in a small cache, and the placement fits the logo into the page.
 * Placement works in millimetres on a page of 210 by 297 and also returns the pixel width for 300
 * dpi, rounded to the nearest: 34 / 25.4 * 300 = 401.6 gives 402. The shrinking test uses that 402
 * as a target too.
 */
#include "app/rendering/images/logo.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "app/core/records/document_options.h"
#include "app/rendering/pdf/header.h"
#include "rendering/pdf/pdf_tools.h"

namespace zelmo::rendering::images {
namespace {

using Json = nlohmann::ordered_json;

// The hex escape ends before P, which is no hex digit. rfind from position 0 compares only the
// start of the bytes.
bool is_png(const std::string& b) { return b.rfind("\x89PNG", 0) == 0; }
bool is_jpeg(const std::string& b) { return b.rfind("\xff\xd8\xff", 0) == 0; }

TEST(LogoShrinking, ToThePrintedWidthAtThreeHundredDpi) {
    const std::string with_alpha = zelmo::testing::test_png(1000, 500, true);
    const std::string opaque = zelmo::testing::test_png(1000, 500, false);
    const std::string small = zelmo::testing::test_png(400, 200, true);

    // Transparency has to survive, so an image with an alpha channel stays PNG, while the opaque
    // one becomes JPEG. The height follows the width: 500 * 402 / 1000 = 201.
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
    // 402 * 1.15 = 462.3, so 462 pixels still pass unchanged.
    EXPECT_TRUE(optimized_logo_bytes(zelmo::testing::test_png(462, 100, true), 402) ==
                zelmo::testing::test_png(462, 100, true));
    // The target 59 is raised to 200. With 15 % on top the limit is 230: 400 is shrunk to 200, 229
    // stays as it is.
    EXPECT_EQ(logo_pixel_size(optimized_logo_bytes(small, 59))->width, 200);
    EXPECT_TRUE(optimized_logo_bytes(zelmo::testing::test_png(229, 100, true), 59) ==
                zelmo::testing::test_png(229, 100, true));
    // At the other end the target is capped at 1200, so 1600 pixels are shrunk even for 5000.
    EXPECT_EQ(logo_pixel_size(optimized_logo_bytes(zelmo::testing::test_png(1600, 200, true), 5000))
                  ->width,
              1200);
    EXPECT_EQ(optimized_logo_bytes("kein Bild", 402), "kein Bild");
}

TEST(LogoLimits, FortyMegapixelsAtMost) {
    EXPECT_TRUE(within_pixel_limit({8000, 5000}));
    EXPECT_FALSE(within_pixel_limit({8000, 5001}));
    // 65535 * 65535 is 4294836225, more than a signed 32-bit integer holds. Wrapped around it
    // would be negative and slip under the limit.
    EXPECT_FALSE(within_pixel_limit({65535, 65535}));
    EXPECT_TRUE(within_pixel_limit({1, 1}));
}

TEST(LogoCache, KeepsTheLastTwentyFourPairs) {
    // The cache outlives a single test, so it is emptied before the count and again at the end.
    clear_logo_cache();
    const std::string logo = zelmo::testing::test_png(300, 100, false);
    // The targets 200 to 223 are 24 pairs and fill the cache exactly.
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
    // Expected place in millimetres and pixel width. The default x is 210 - 18 - 34 = 158. At y
    // 290 only 7 mm are left above the lower edge, so the 2 : 1 logo shrinks to 14 by 7, and x 200
    // moves back to 210 - 34 = 176.
    struct Case {
        const char* name;
        Json options;
        double x, y, w, h;
        long target;
    } cases[] = {
        {"built-in layout: where logo_position says", defaults, 158, 13, 34, 17, 402},
        {"width 0", with_logo({{"x", 18}, {"y", 13}, {"width", 0}}), 18, 13, 1, 0.5, 12},
        // 90 mm wide would be 45 mm high: a block without a height allows 30 mm.
        {"width 120", with_logo({{"x", 18}, {"y", 13}, {"width", 120}}), 18, 13, 60, 30, 709},
        {"width 120, 40 mm high", with_logo({{"x", 18}, {"y", 13}, {"width", 120}, {"height", 40}}),
         18, 13, 80, 40, 945},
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
    // top_center is (210 - 34) / 2 = 88 and top_left takes content_start_x. top_right keeps to the
    // 18 passed in, and an unknown word is treated like top_right.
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
    EXPECT_EQ(pdf::logo_size_notice(&settings, defaults), "");
    EXPECT_FALSE(pdf::logo_placement(nullptr, defaults, 18));
}

// A tall image stays within its place at every position, in its proportions, and
// the settings page is told when it is drawn smaller than it was given.
TEST(LogoPlacement, ATallLogoIsBoundedInHeightEverywhere) {
    core::PdfSettings settings;
    // At 34 mm width this image would be 204 mm high. Held to 30 mm it is 5 mm wide.
    settings.logo_data = zelmo::testing::test_png(200, 1200, true);  // 1 : 6
    settings.logo_width_mm = 34;
    const Json defaults = core::default_document_options();
    struct Case {
        const char* name;
        std::optional<Json> block;  // none: no block, the position decides
        const char* position;
        double limit;
    };
    // limit is the height expected: 27 from the block's own height, 297 - 280 = 17 near the lower
    // edge, and 30 in the other cases.
    const Case cases[] = {
        {"built-in box, top right", defaults["pdf_layout"]["logo"], "top_right", 30},
        {"no block, top left", std::nullopt, "top_left", 30},
        {"no block, top centre", std::nullopt, "top_center", 30},
        {"no block, top right", std::nullopt, "top_right", 30},
        {"block 27 mm high", Json{{"x", 20}, {"y", 12}, {"width", 40}, {"height", 27}}, "", 27},
        {"block without height", Json{{"x", 150}, {"y", 200}, {"width", 40}}, "", 30},
        {"block low on the page", Json{{"x", 150}, {"y", 280}, {"width", 40}, {"height", 60}}, "",
         17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json options = defaults;
        if (c.block) {
            options["pdf_layout"]["logo"] = *c.block;
        } else {
            options["pdf_layout"].erase("logo");
        }
        settings.logo_position = c.position;
        const auto p = pdf::logo_placement(&settings, options, 18);
        ASSERT_TRUE(p);
        EXPECT_LE(p->height, c.limit + 1e-9);
        // The bound above would also pass for a logo drawn far too small; this line asks for the
        // full height allowed.
        EXPECT_NEAR(p->height, std::min(c.limit, 297 - p->y), 1e-9);
        EXPECT_NEAR(p->height / p->width, 6.0, 1e-9);
        EXPECT_GE(p->x, 0);
        EXPECT_LE(p->x + p->width, 210);
        EXPECT_NE(pdf::logo_size_notice(&settings, options).find("verkleinert"), std::string::npos);
    }
    // A logo that fits its place is drawn as given, without a notice.
    settings.logo_data = zelmo::testing::test_png(900, 240, true);
    // 34 * 240 / 900 is about 9.1 mm, well below 30.
    EXPECT_EQ(pdf::logo_size_notice(&settings, defaults), "");
}

}  // namespace
}  // namespace zelmo::rendering::images
