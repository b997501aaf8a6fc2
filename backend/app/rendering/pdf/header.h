#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/rendering/pdf/frame.h"

// The positioned header blocks of page 1 and the logo of every page.
namespace zelmo::rendering::pdf {

struct HeaderMap {
    std::string title;
    std::vector<std::string> meta_lines;
    std::vector<std::string> provider_lines;
    std::vector<std::string> customer_lines;
    std::string subject;
};

inline const Box TITLE_BOX{18, 18, 174, 13};
inline const Box META_BOX{18, 32, 174, 15};
inline const Box PROVIDER_BOX{18, 48, 60, 30};
inline const Box CUSTOMER_BOX{132, 48, 60, 30};
inline const Box SUBJECT_BOX{18, 79, 174, 20};

// Where the logo stands on the page, in millimetres; nothing without a logo.
struct LogoPlacement {
    double x, y, width, height;
    long target_pixels;
};
// A logo is drawn at most this high: its layout block's height, else 30 mm.
inline constexpr double LOGO_DEFAULT_MAX_HEIGHT_MM = 30;
double logo_height_limit_mm(const Json& options);
std::optional<LogoPlacement> logo_placement(const PdfSettings* settings, const Json& options,
                                            double right_margin_mm);
// "Das Logo wird verkleinert gedruckt: ..." when the logo is drawn smaller than the
// width it was given (too tall for its place); empty otherwise.
std::string logo_size_notice(const PdfSettings* settings, const Json& options);
void draw_logo(cairo_t* cr, double right_margin_mm, const PdfSettings* settings,
               const Json& options);

inline constexpr double PAGE_TOP_MM = 18;
inline constexpr double PAGE_BOTTOM_MM = 18;
// Room kept between the logo and any text.
inline constexpr double LOGO_GAP_MM = 3;
// A logo at the page's head ends here at the latest (shrunk in proportion), so that
// the body below it keeps 80 mm of every page.
inline constexpr double LOGO_LOWEST_BOTTOM_MM = 297 - PAGE_BOTTOM_MM - 80;

// A text block of page 1 where it finally stands (millimetres).
struct PlacedBlock {
    std::string key;
    double x, y, width, height;  // height: what the text needs, at least the box's
    std::unique_ptr<Paragraph> paragraph;
};

// Page 1's header laid out before the body: each block in its box, held inside the
// page margins; a block whose text needs more room grows downwards and moves the
// blocks below it (those side by side together) and the body start by as much;
// blocks keep clear of the logo. Text that page 1 cannot hold continues at the
// start of the body on the next page. A block or logo placed lower than the body's
// start is a band the body flows around (it goes on below it, or on the next page).
struct HeaderPlan {
    std::optional<LogoPlacement> logo;
    std::vector<PlacedBlock> blocks;
    double body_start_mm = 0;        // page 1
    double later_body_start_mm = 0;  // every later page that shows the logo
    std::vector<std::unique_ptr<Paragraph>> overflow;
    // Blocks placed below the body's start stand where the body runs: the body keeps
    // LOGO_GAP_MM clear of them, above and below, on the pages they stand on (page 1's
    // blocks and logo; the logo of every later page that shows it). Points.
    std::vector<Band> first_page_bands{}, later_page_bands{};
};
HeaderPlan plan_header(const PdfSettings* settings, const Json& options, const HeaderMap& header,
                       const Styles& styles);

// The page callback: the logo on every page it runs for, the header blocks on page 1.
PageCallback document_callback(const PdfSettings* settings, const Json& options,
                               std::shared_ptr<HeaderPlan> plan);

}  // namespace zelmo::rendering::pdf
