/*
 * Builds private fontconfig configurations with a document font followed by the fallback faces,
 * and wraps each in a Pango font map and context for text layout. load_config parses the files,
 * from_config makes a set on a configuration that may be shared, and from_files does both for a
 * single set. Configurations are reference counted: each set holds its own reference, and the
 * caller of load_config must give back the one it received. The document font has to come first,
 * because from_config takes the family name from the first face.
 */
#include "app/rendering/pdf/font_set.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <unistd.h>

#include <mutex>

#include "app/core/platform/logging.h"

namespace zelmo::rendering::pdf {

const std::vector<std::string>& fallback_font_candidates() {
    static const std::vector<std::string> files{
        "/usr/share/fonts/truetype/noto/NotoSansArabic-Regular.ttf",
        "/usr/share/fonts/truetype/noto/NotoSansArabic-Bold.ttf",
        "/usr/share/fonts/truetype/noto/NotoSansHebrew-Regular.ttf",
        "/usr/share/fonts/truetype/noto/NotoSansHebrew-Bold.ttf",
        "/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf",
    };
    return files;
}

std::vector<std::string> missing_fallback_font_files() {
    std::vector<std::string> missing;
    for (const std::string& file : fallback_font_candidates()) {
        // Tests for read access, so a file that exists but cannot be read counts as missing too.
        if (::access(file.c_str(), R_OK) != 0) missing.push_back(file);
    }
    return missing;
}

namespace {

// The fallback faces parsed once per process; their patterns are copied into every
// set's configuration, which is much cheaper than parsing the files again for the
// set of each custom font.
FcFontSet* fallback_patterns() {
    // Initialised once even when several threads arrive together, so the warnings appear once per
    // process and a font installed later is not picked up. The configuration is never destroyed,
    // since later sets still copy from it.
    static FcConfig* config = [] {
        for (const std::string& file : missing_fallback_font_files()) {
            core::logger("rendering")
                ->warn("Ersatzschrift fehlt: {}; Zeichen dieser Schrift bleiben leer.", file);
        }
        FcConfig* fallback = FcConfigCreate();
        for (const std::string& file : fallback_font_candidates()) {
            if (::access(file.c_str(), R_OK) == 0) {
                FcConfigAppFontAddFile(fallback, reinterpret_cast<const FcChar8*>(file.c_str()));
            }
        }
        return fallback;
    }();
    return config == nullptr ? nullptr : FcConfigGetFonts(config, FcSetApplication);
}

// Expects a configuration that already holds a face of its own, since fontconfig may have no
// application font set before that.
void add_fallbacks(FcConfig* config) {
    FcFontSet* fallback = fallback_patterns();
    FcFontSet* target = FcConfigGetFonts(config, FcSetApplication);
    if (fallback == nullptr || target == nullptr) return;
    for (int i = 0; i < fallback->nfont; ++i) {
        // The target set takes ownership of what is added. Without the duplicate, destroying one
        // configuration would free patterns that the others still need.
        FcFontSetAdd(target, FcPatternDuplicate(fallback->fonts[i]));
    }
}

}  // namespace

// Only the regular file is required; a bold or italic file that fails to load is passed over, and
// the set goes without that face.
void* FontSet::load_config(const std::string& regular, const std::string& bold,
                           const std::string& italic, const std::string& bold_italic) {
    FcConfig* config = FcConfigCreate();
    if (config == nullptr) return nullptr;
    if (!FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(regular.c_str()))) {
        FcConfigDestroy(config);
        return nullptr;
    }
    for (const std::string* file : {&bold, &italic, &bold_italic}) {
        if (!file->empty()) {
            FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(file->c_str()));
        }
    }
    FcFontSet* fonts = FcConfigGetFonts(config, FcSetApplication);
    if (fonts == nullptr || fonts->nfont == 0) {
        FcConfigDestroy(config);
        return nullptr;
    }
    // Added last so that the document font stays at index 0, and after the check above so that
    // fallbacks alone cannot pass for a loaded font.
    add_fallbacks(config);
    return config;
}

// Drops one reference; sets made from the configuration keep it alive through their own.
void FontSet::release_config(void* config) {
    if (config != nullptr) FcConfigDestroy(static_cast<FcConfig*>(config));
}

std::unique_ptr<FontSet> FontSet::from_files(const std::string& regular, const std::string& bold,
                                             const std::string& italic,
                                             const std::string& bold_italic) {
    void* config = load_config(regular, bold, italic, bold_italic);
    if (config == nullptr) return nullptr;
    auto set = from_config(config);
    // The set took its own reference, so it is now the sole owner. If no set was made, this frees
    // the configuration.
    release_config(config);
    return set;
}

std::unique_ptr<FontSet> FontSet::from_config(void* shared_config) {
    auto* config = static_cast<FcConfig*>(shared_config);
    FcConfigReference(config);
    std::unique_ptr<FontSet> set(new FontSet());
    // Stored right after the reference is taken, so that each early return below releases it
    // through the destructor.
    set->config_ = config;
    FcFontSet* fonts = FcConfigGetFonts(config, FcSetApplication);
    if (fonts == nullptr || fonts->nfont == 0) return nullptr;
    FcChar8* family = nullptr;
    if (FcPatternGetString(fonts->fonts[0], FC_FAMILY, 0, &family) == FcResultMatch) {
        set->family_ = reinterpret_cast<const char*>(family);
    }
    for (int i = 0; i < fonts->nfont; ++i) {
        // A face counts as bold only with the document font's family name and a weight of at least
        // bold; semibold is not enough.
        int weight = 0;
        FcChar8* face = nullptr;
        // A bold fallback face does not give the document font a bold face.
        if (FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &face) == FcResultMatch &&
            set->family_ == reinterpret_cast<const char*>(face) &&
            FcPatternGetInteger(fonts->fonts[i], FC_WEIGHT, 0, &weight) == FcResultMatch &&
            weight >= FC_WEIGHT_BOLD) {
            set->has_bold_ = true;
        }
    }
    // The FreeType kind is the one backed by fontconfig, which the cast below relies on. Without
    // the private configuration the map would search the system's fonts.
    PangoFontMap* map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    if (map == nullptr) return nullptr;
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map), config);
    set->font_map_ = map;
    PangoContext* ctx = pango_font_map_create_context(map);
    // Points are the unit of a PDF page; positions stay fractional (no hinting).
    pango_cairo_context_set_resolution(ctx, 72.0);
    cairo_font_options_t* options = cairo_font_options_create();
    // Hinting would round advances and shapes to a pixel grid, and line widths would then not
    // scale exactly with the font size.
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(ctx, options);
    cairo_font_options_destroy(options);
    pango_context_set_round_glyph_positions(ctx, FALSE);
    set->context_ = ctx;
    return set;
}

// Also runs for a half-built set from from_config, so each member may still be null.
FontSet::~FontSet() {
    if (context_ != nullptr) g_object_unref(context_);
    if (font_map_ != nullptr) g_object_unref(font_map_);
    if (config_ != nullptr) FcConfigDestroy(static_cast<FcConfig*>(config_));
}

}  // namespace zelmo::rendering::pdf
