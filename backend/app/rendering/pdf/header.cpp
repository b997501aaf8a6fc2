#include "app/rendering/pdf/header.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "app/rendering/images/logo.h"

namespace zelmo::rendering::pdf {

void draw_text_block(cairo_t* cr, std::string_view markup, const ParagraphStyle& style,
                     const Box& box) {
    const double width = std::clamp(box.width, 35.0, 200.0) * MM;
    const double height = std::clamp(box.height, 8.0, 95.0) * MM;
    const double left = std::clamp(box.x, 0.0, 205.0) * MM;
    const double top = std::clamp(box.y, 0.0, 285.0) * MM;
    ParagraphStyle block_style = style;
    block_style.space_after = 0;
    Paragraph paragraph(markup, block_style);
    const double h = paragraph_height(cr, paragraph, width);
    draw_paragraph(cr, paragraph, left, h <= height ? top : top + height - h, width);
}

namespace {

// Round half to even, as the printed width in pixels is defined.
long round_half_even(double value) { return static_cast<long>(std::nearbyint(value)); }

}  // namespace

std::optional<LogoPlacement> logo_placement(const PdfSettings* settings, const Json& options,
                                            double right_margin_mm) {
    if (settings == nullptr || settings->logo_data.empty()) return std::nullopt;
    const auto pixels = images::logo_pixel_size(settings->logo_data);
    if (!pixels) return std::nullopt;
    auto ratio = [&](double w) {
        return pixels->width == 0 ? w : w * pixels->height / pixels->width;
    };
    LogoPlacement p{};
    const Json* layout = nullptr;
    if (options.is_object()) {
        auto it = options.find("pdf_layout");
        if (it != options.end() && it->is_object()) layout = &*it;
    }
    if (layout != nullptr && layout->contains("logo") && (*layout)["logo"].is_object()) {
        const Box box = layout_block(options, "logo", Box{18, 13, settings->logo_width_mm, 0});
        double w = std::clamp(box.width, 1.0, 90.0);
        double h = ratio(w);
        const double t = std::clamp(box.y, 0.0, 296.0);
        if (h > 297 - t) {
            const double f = (297 - t) / h;
            w *= f;
            h *= f;
        }
        p = {std::clamp(box.x, 0.0, 210.0 - w), t, w, h, 0};
    } else {
        const double w = settings->logo_width_mm;
        const double h = ratio(w);
        double x = 210.0 - right_margin_mm - w;
        if (settings->logo_position == "top_center") x = (210.0 - w) / 2;
        if (settings->logo_position == "top_left") x = layout_value(options, "content_start_x", 18);
        p = {x, 13, w, h, 0};
    }
    p.target_pixels = round_half_even(p.width / 25.4 * 300);
    return p;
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

PageCallback document_callback(const PdfSettings* settings, const Json& options, HeaderMap header,
                               const Styles& styles) {
    const double right_margin = page_margin_right(options);
    return [settings, options, header = std::move(header), styles, right_margin](cairo_t* cr,
                                                                                 int page) {
        draw_logo(cr, right_margin, settings, options);
        if (page != 1) return;
        if (option_on(options, "show_title")) {
            draw_text_block(cr, escape_markup(header.title), styles.title,
                            layout_block(options, "title", TITLE_BOX));
        }
        if (option_on(options, "show_meta")) {
            draw_text_block(cr, paragraph_text(joined_lines(header.meta_lines)), styles.body,
                            layout_block(options, "meta", META_BOX));
        }
        if (option_on(options, "show_provider")) {
            const std::string text = header.provider_lines.empty()
                                         ? "-"
                                         : paragraph_text(joined_lines(header.provider_lines));
            draw_text_block(cr, text, styles.body, layout_block(options, "provider", PROVIDER_BOX));
        }
        if (option_on(options, "show_customer_details")) {
            const std::string text = header.customer_lines.empty()
                                         ? "-"
                                         : paragraph_text(joined_lines(header.customer_lines));
            draw_text_block(cr, text, styles.body, layout_block(options, "customer", CUSTOMER_BOX));
        }
        if (option_on(options, "show_subject")) {
            draw_text_block(cr, "<b>Betreff</b><br/>" + escape_markup(header.subject), styles.body,
                            layout_block(options, "subject", SUBJECT_BOX));
        }
    };
}

}  // namespace zelmo::rendering::pdf
