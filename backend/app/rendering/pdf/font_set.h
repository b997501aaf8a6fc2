#pragma once

#include <memory>
#include <string>
#include <vector>

typedef struct _PangoContext PangoContext;

namespace zelmo::rendering::pdf {

// The faces every set holds after its document font, so that Pango falls back per
// character for the scripts a customer may write: Noto Sans Arabic and Hebrew
// (fonts-noto-core) and the monochrome emoji of Symbola (fonts-symbola).
const std::vector<std::string>& fallback_font_candidates();
// The fallback files that are not there; a warning names them when the first set
// is made.
std::vector<std::string> missing_fallback_font_files();

// A set of font files in a private fontconfig configuration with its Pango font
// map and context, the fallback faces behind the document font. Sets are kept per thread and
// reused; a set made from a custom font file lives for one render.
class FontSet {
  public:
    // The regular, bold and italic files; bold and italic may be empty.
    static std::unique_ptr<FontSet> from_files(const std::string& regular, const std::string& bold,
                                               const std::string& italic,
                                               const std::string& bold_italic);
    // A fontconfig configuration of only these files, parsed once and shared by the
    // sets of several threads; nullptr when the regular file does not load.
    static void* load_config(const std::string& regular, const std::string& bold,
                             const std::string& italic, const std::string& bold_italic);
    static void release_config(void* config);
    // A set of its own (font map and context) on a shared configuration.
    static std::unique_ptr<FontSet> from_config(void* config);
    ~FontSet();
    FontSet(const FontSet&) = delete;
    FontSet& operator=(const FontSet&) = delete;

    PangoContext* context() const { return context_; }
    const std::string& family() const { return family_; }
    bool has_bold() const { return has_bold_; }

  private:
    FontSet() = default;
    void* config_ = nullptr;  // FcConfig
    void* font_map_ = nullptr;
    PangoContext* context_ = nullptr;
    std::string family_;
    bool has_bold_ = false;
};

}  // namespace zelmo::rendering::pdf
