#include "app/rendering/pdf/header.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/rendering/images/logo.h"

namespace zelmo::rendering::pdf {

namespace {

const Json BUILT_IN_LOGO_BOX = {{"x", 18}, {"y", 13}, {"width", 34}, {"height", 15}};

// Round half to even, as the printed width in pixels is defined.
long round_half_even(double value) { return static_cast<long>(std::nearbyint(value)); }

}  // namespace

namespace {

const Json* layout_of(const Json& options) {
    if (!options.is_object()) return nullptr;
    auto it = options.find("pdf_layout");
    return it != options.end() && it->is_object() ? &*it : nullptr;
}

// The built-in layout's logo box stands for "where logo_position says": at its own
// place it would cover the title.
bool logo_by_block(const Json& options) {
    const Json* layout = layout_of(options);
    if (layout == nullptr || !layout->contains("logo")) return false;
    const Json& logo = (*layout)["logo"];
    return logo.is_object() && logo != BUILT_IN_LOGO_BOX;
}

}  // namespace

double logo_height_limit_mm(const Json& options) {
    if (!logo_by_block(options)) return LOGO_DEFAULT_MAX_HEIGHT_MM;
    const Box box = layout_block(options, "logo", Box{0, 0, 0, 0});
    return box.height > 0 ? box.height : LOGO_DEFAULT_MAX_HEIGHT_MM;
}

std::optional<LogoPlacement> logo_placement(const PdfSettings* settings, const Json& options,
                                            double right_margin_mm) {
    if (settings == nullptr || settings->logo_data.empty()) return std::nullopt;
    const auto pixels = images::logo_pixel_size(settings->logo_data);
    if (!pixels) return std::nullopt;
    auto ratio = [&](double w) {
        return pixels->width == 0 ? w : w * pixels->height / pixels->width;
    };
    LogoPlacement p{};
    const bool by_block = logo_by_block(options);
    // A tall image is drawn no higher than its place allows, in proportion.
    const double limit = logo_height_limit_mm(options);
    auto bounded = [&](double& w, double& h) {
        if (h > limit) {
            w *= limit / h;
            h = limit;
        }
    };
    if (by_block) {
        const Box box = layout_block(options, "logo", Box{18, 13, settings->logo_width_mm, 0});
        double w = std::clamp(box.width, 1.0, 90.0);
        double h = ratio(w);
        bounded(w, h);
        const double t = std::clamp(box.y, 0.0, 296.0);
        if (h > 297 - t) {
            const double f = (297 - t) / h;
            w *= f;
            h *= f;
        }
        p = {std::clamp(box.x, 0.0, 210.0 - w), t, w, h, 0};
    } else {
        double w = settings->logo_width_mm;
        double h = ratio(w);
        bounded(w, h);
        double x = 210.0 - right_margin_mm - w;
        if (settings->logo_position == "top_center") x = (210.0 - w) / 2;
        if (settings->logo_position == "top_left") x = layout_value(options, "content_start_x", 18);
        p = {x, 13, w, h, 0};
    }
    // A logo above the body's start ends high enough to leave the body a page's
    // worth of room below it: the body starts below the logo on every page.
    const double body_y = layout_value(options, "content_start_y", 170);
    if (p.y < body_y && p.y + p.height > LOGO_LOWEST_BOTTOM_MM && p.height > 0) {
        const double f = std::max(0.0, LOGO_LOWEST_BOTTOM_MM - p.y) / p.height;
        p.width *= f;
        p.height *= f;
        if (!by_block && settings->logo_position == "top_center") p.x = (210.0 - p.width) / 2;
        if (!by_block && settings->logo_position != "top_center" &&
            settings->logo_position != "top_left") {
            p.x = 210.0 - right_margin_mm - p.width;
        }
    }
    p.target_pixels = round_half_even(p.width / 25.4 * 300);
    return p;
}

std::string logo_size_notice(const PdfSettings* settings, const Json& options) {
    const auto placement = logo_placement(settings, options, page_margin_right(options));
    if (!placement) return {};
    const double given =
        logo_by_block(options)
            ? std::clamp(
                  layout_block(options, "logo", Box{18, 13, settings->logo_width_mm, 0}).width, 1.0,
                  90.0)
            : settings->logo_width_mm;
    if (placement->width >= given - 0.05) return {};
    char text[200];
    std::snprintf(text, sizeof text,
                  "Das Logo ist für seinen Platz zu hoch und wird verkleinert gedruckt: %.0f × "
                  "%.0f mm statt %.0f mm breit.",
                  placement->width, placement->height, given);
    return text;
}

void draw_logo(cairo_t* cr, double right_margin_mm, const PdfSettings* settings,
               const Json& options) {
    const auto placement = logo_placement(settings, options, right_margin_mm);
    if (!placement || placement->width <= 0 || placement->height <= 0) return;
    auto image = images::logo_image(settings->logo_data, placement->target_pixels);
    if (!image) return;
    draw_image(cr, image, placement->x * MM, placement->y * MM, placement->width * MM,
               placement->height * MM);
}

namespace {

std::string joined_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return text;
}

}  // namespace

namespace {

struct Rect {
    double x, y, w, h;
    double right() const { return x + w; }
    double bottom() const { return y + h; }
};

bool intersects(const Rect& a, const Rect& b) {
    return a.x < b.right() && b.x < a.right() && a.y < b.bottom() && b.y < a.bottom();
}

constexpr double MIN_BLOCK_WIDTH = 35;

struct Pending {
    std::string key;
    Box box;  // held inside the margins
    std::unique_ptr<Paragraph> paragraph;
    double y = 0, x = 0, width = 0, text_height = 0;
};

double measured_mm(Paragraph& paragraph, double width_mm) {
    RenderContext ctx(nullptr);
    return paragraph.wrap(ctx, width_mm * MM) / MM;
}

// Narrows the block to the wider side beside the logo; false when that leaves less
// than a block's smallest width.
bool narrow_beside(Pending& block, const Rect& logo) {
    const double left_room = logo.x - LOGO_GAP_MM - block.box.x;
    const double right_room = block.box.x + block.box.width - (logo.right() + LOGO_GAP_MM);
    if (std::max(left_room, right_room) < MIN_BLOCK_WIDTH) return false;
    if (left_room >= right_room) {
        block.x = block.box.x;
        block.width = left_room;
    } else {
        block.x = logo.right() + LOGO_GAP_MM;
        block.width = right_room;
    }
    return true;
}

}  // namespace

namespace {

// The logo's box on page 1, when it has one of any size.
std::optional<Rect> logo_rect(const std::optional<LogoPlacement>& logo) {
    if (logo && logo->width > 0 && logo->height > 0) {
        return Rect{logo->x, logo->y, logo->width, logo->height};
    }
    return std::nullopt;
}

// A stored block's box, held inside the page's margins and at least a block's width wide.
Box held_box(const Json& options, const char* key, const Box& fallback) {
    const double left = page_margin_left(options);
    const double right = 210.0 - page_margin_right(options);
    const Box stored = layout_block(options, key, fallback);
    Box box;
    box.x = std::max(std::clamp(stored.x, 0.0, 205.0), left);
    box.width = std::min(std::clamp(stored.width, MIN_BLOCK_WIDTH, 200.0), right - box.x);
    if (box.width < MIN_BLOCK_WIDTH) {
        box.width = std::min(MIN_BLOCK_WIDTH, right - left);
        box.x = right - box.width;
    }
    box.y = std::max(std::clamp(stored.y, 0.0, 285.0), PAGE_TOP_MM);
    box.height = std::clamp(stored.height, 8.0, 95.0);
    return box;
}

void add_block(std::vector<Pending>& blocks, const Json& options, const char* key,
               std::string markup, const ParagraphStyle& style, const Box& fallback) {
    ParagraphStyle block_style = style;
    block_style.space_after = 0;
    Pending p;
    p.key = key;
    p.box = held_box(options, key, fallback);
    p.paragraph = std::make_unique<Paragraph>(markup, block_style);
    blocks.push_back(std::move(p));
}

std::string lines_or_dash(const std::vector<std::string>& lines) {
    return lines.empty() ? "-" : paragraph_text(joined_lines(lines));
}

// The blocks the options show, each at its stored box.
std::vector<Pending> header_blocks(const Json& options, const HeaderMap& header,
                                   const Styles& styles) {
    std::vector<Pending> blocks;
    if (option_on(options, "show_title")) {
        add_block(blocks, options, "title", escape_markup(header.title), styles.title, TITLE_BOX);
    }
    if (option_on(options, "show_meta")) {
        add_block(blocks, options, "meta", paragraph_text(joined_lines(header.meta_lines)),
                  styles.body, META_BOX);
    }
    if (option_on(options, "show_provider")) {
        add_block(blocks, options, "provider", lines_or_dash(header.provider_lines), styles.body,
                  PROVIDER_BOX);
    }
    if (option_on(options, "show_customer_details")) {
        add_block(blocks, options, "customer", lines_or_dash(header.customer_lines), styles.body,
                  CUSTOMER_BOX);
    }
    if (option_on(options, "show_subject")) {
        add_block(blocks, options, "subject", "<b>Betreff</b><br/>" + escape_markup(header.subject),
                  styles.body, SUBJECT_BOX);
    }
    return blocks;
}

// The end of the band that starts at order[begin]: the blocks after it whose boxes begin
// above the band's bottom, which grows with each.
std::size_t band_end(const std::vector<Pending>& blocks, const std::vector<std::size_t>& order,
                     std::size_t begin, double& band_bottom) {
    band_bottom = blocks[order[begin]].box.y + blocks[order[begin]].box.height;
    std::size_t end = begin + 1;
    while (end < order.size() && blocks[order[end]].box.y < band_bottom - 1e-9) {
        band_bottom =
            std::max(band_bottom, blocks[order[end]].box.y + blocks[order[end]].box.height);
        ++end;
    }
    return end;
}

// How far the band moves down so that a block that cannot stand beside the logo takes its
// band below it.
double band_logo_offset(std::vector<Pending>& blocks, const std::vector<std::size_t>& order,
                        std::size_t begin, std::size_t end, double shift,
                        const std::optional<Rect>& logo) {
    double band_offset = 0;
    for (std::size_t k = begin; k < end; ++k) {
        Pending& b = blocks[order[k]];
        b.x = b.box.x;
        b.width = b.box.width;
        const Rect claimed{b.x, b.box.y + shift, b.width,
                           std::max(b.box.height, measured_mm(*b.paragraph, b.width))};
        if (logo && intersects(claimed, *logo) && !narrow_beside(b, *logo)) {
            band_offset = std::max(band_offset, logo->bottom() + LOGO_GAP_MM - claimed.y);
        }
    }
    return band_offset;
}

// Places the band's blocks moved down by `shift` and `offset`; returns the lowest bottom of
// the band.
double place_band(std::vector<Pending>& blocks, const std::vector<std::size_t>& order,
                  std::size_t begin, std::size_t end, double shift, double offset, double lowest,
                  const std::optional<Rect>& logo) {
    for (std::size_t k = begin; k < end; ++k) {
        Pending& b = blocks[order[k]];
        b.x = b.box.x;
        b.width = b.box.width;
        b.y = b.box.y + shift + offset;
        // Boxes laid over each other in a stored layout are stacked instead.
        for (std::size_t m = begin; m < k; ++m) {
            const Pending& before = blocks[order[m]];
            if (b.x < before.x + before.width && before.x < b.x + b.width) {
                b.y = std::max(b.y, before.y + std::max(before.box.height, before.text_height));
            }
        }
        b.text_height = measured_mm(*b.paragraph, b.width);
        if (logo &&
            intersects(Rect{b.x, b.y, b.width, std::max(b.box.height, b.text_height)}, *logo)) {
            if (narrow_beside(b, *logo)) {
                b.text_height = measured_mm(*b.paragraph, b.width);
            } else {
                b.y = logo->bottom() + LOGO_GAP_MM;
            }
        }
        lowest = std::max(lowest, b.y + std::max(b.box.height, b.text_height));
    }
    return lowest;
}

// Bands: blocks whose boxes share height stand side by side and move together. Places
// every block and returns how far the bands above the body's start grew.
double place_bands(std::vector<Pending>& blocks, const std::optional<Rect>& logo, double body_y) {
    std::vector<std::size_t> order(blocks.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return blocks[a].box.y < blocks[b].box.y;
    });
    double shift = 0;
    double body_shift = 0;
    std::size_t i = 0;
    while (i < order.size()) {
        const double band_top = blocks[order[i]].box.y;
        double band_bottom = 0;
        const std::size_t end = band_end(blocks, order, i, band_bottom);
        const double band_offset = band_logo_offset(blocks, order, i, end, shift, logo);
        const double new_bottom = place_band(blocks, order, i, end, shift, band_offset,
                                             band_bottom + shift + band_offset, logo);
        const double growth = new_bottom - (band_bottom + shift);
        if (band_top < body_y) body_shift += growth;
        shift += growth;
        i = end;
    }
    return body_shift;
}

// The placed blocks go into the plan; what runs past the foot of page 1 goes on at the
// body's start on the next page.
void cut_at_page_foot(std::vector<Pending>& blocks, HeaderPlan& plan) {
    const double bottom = 297.0 - PAGE_BOTTOM_MM;
    for (Pending& b : blocks) {
        const double room = bottom - b.y;
        if (b.y + b.text_height > bottom + 1e-6) {
            RenderContext ctx(nullptr);
            auto rest = b.paragraph->cut_after(ctx, b.width * MM, std::max(0.0, room) * MM);
            b.text_height = measured_mm(*b.paragraph, b.width);
            if (rest) plan.overflow.push_back(std::move(rest));
            if (b.text_height <= 0) continue;
        }
        plan.blocks.push_back({b.key, b.x, b.y, b.width, b.text_height, std::move(b.paragraph)});
    }
}

}  // namespace

HeaderPlan plan_header(const PdfSettings* settings, const Json& options, const HeaderMap& header,
                       const Styles& styles) {
    HeaderPlan plan;
    plan.logo = logo_placement(settings, options, page_margin_right(options));
    const std::optional<Rect> logo = logo_rect(plan.logo);
    const double body_y = std::max(0.0, layout_value(options, "content_start_y", 170));
    // A logo that begins above the body's start is the page's head: the body starts
    // below it, on page 1 and on every later page that shows it.
    const bool head_logo = logo && logo->y < body_y;
    plan.later_body_start_mm = PAGE_TOP_MM;
    if (head_logo && logo->bottom() > PAGE_TOP_MM) {
        plan.later_body_start_mm = logo->bottom() + LOGO_GAP_MM;
    }
    std::vector<Pending> blocks = header_blocks(options, header, styles);
    plan.body_start_mm = body_y + place_bands(blocks, logo, body_y);
    if (head_logo) plan.body_start_mm = std::max(plan.body_start_mm, logo->bottom() + LOGO_GAP_MM);
    cut_at_page_foot(blocks, plan);
    auto band = [](double top_mm, double bottom_mm) {
        return Band{(top_mm - LOGO_GAP_MM) * MM, (bottom_mm + LOGO_GAP_MM) * MM};
    };
    for (const PlacedBlock& b : plan.blocks) {
        if (b.y + b.height > plan.body_start_mm + 1e-6) {
            plan.first_page_bands.push_back(band(b.y, b.y + b.height));
        }
    }
    // A logo in a side margin leaves the body's width free.
    const bool over_body = logo && logo->x < 210.0 - page_margin_right(options) &&
                           logo->right() > page_margin_left(options);
    if (over_body && logo->bottom() > plan.body_start_mm + 1e-6) {
        plan.first_page_bands.push_back(band(logo->y, logo->bottom()));
    }
    if (over_body && logo->bottom() > plan.later_body_start_mm + 1e-6) {
        plan.later_page_bands.push_back(band(logo->y, logo->bottom()));
    }
    return plan;
}

PageCallback document_callback(const PdfSettings* settings, const Json& options,
                               std::shared_ptr<HeaderPlan> plan) {
    const double right_margin = page_margin_right(options);
    return [settings, options, plan = std::move(plan), right_margin](cairo_t* cr, int page) {
        draw_logo(cr, right_margin, settings, options);
        if (page != 1) return;
        RenderContext ctx(cr);
        for (PlacedBlock& block : plan->blocks) {
            block.paragraph->draw(ctx, block.x * MM, block.y * MM, block.width * MM);
        }
    };
}

}  // namespace zelmo::rendering::pdf
