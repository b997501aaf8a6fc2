/*
 * Turns the stored document options and PDF settings into the values a PDF is drawn with: lengths,
 * colours, markup, fonts and styles. The option readers answer a missing or unreadable value with
 * a fallback, and the geometry functions build on them, clamping each length so that the ones
 * derived from it stay on the page. Fonts pass through two caches, parsed configurations shared by
 * the process under a mutex and font sets kept per thread, while a custom font belongs to the one
 * DocumentFont that loaded it. A render registers its font first, builds the styles from it, and
 * keeps that font alive as long as the styles are used.
 */
#include "app/rendering/pdf/frame.h"

#include <fontconfig/fontconfig.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "app/core/general/json_lookup.h"
#include "app/core/platform/logging.h"
#include "app/core/records/document_options.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/formatters.h"
#include "app/core/values/text/char_classes.h"
#include "app/core/values/text/html_escape.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/text/value_text.h"

namespace zelmo::rendering::pdf {

Json document_options(const PdfSettings* settings, std::string_view document_type) {
    return core::document_options_for_type(
        settings != nullptr ? core::merged_document_options(settings->document_options)
                            : core::default_document_options(),
        document_type);
}

bool option_on(const Json& options, std::string_view key) {
    // Options that are no object, a missing key and a null all count as on, so a switch has to be
    // turned off explicitly.
    if (!options.is_object()) return true;
    auto it = options.find(std::string(key));
    if (it == options.end() || it->is_null()) return true;
    return core::safe_bool(*it, true);
}

std::string option_text(const Json& options, std::string_view key) {
    return core::member_text(options, key);
}

// ---- geometry

namespace {

// The pointer leads into the options themselves, so it is good only while they live unchanged. A
// pdf_layout that is no object is treated as missing.
const Json* layout_map(const Json& options) {
    if (!options.is_object()) return nullptr;
    auto it = options.find("pdf_layout");
    if (it == options.end() || !it->is_object()) return nullptr;
    return &*it;
}

// The value as text with "," read as "."; no value for what does not read.
std::optional<double> comma_number(const Json& value) {
    if (value.is_number()) return value.get<double>();
    if (!value.is_string()) return std::nullopt;
    std::string text = value.get<std::string>();
    // "12,5" becomes "12.5" before parsing. Real JSON numbers returned above and do not pass
    // through text.
    std::replace(text.begin(), text.end(), ',', '.');
    return core::parse_number(text);
}

}  // namespace

// The result is not held to any range; the geometry functions below clamp it for their own use.
double layout_value(const Json& options, std::string_view key, double fallback) {
    const Json* layout = layout_map(options);
    if (layout == nullptr) return fallback;
    auto it = layout->find(std::string(key));
    if (it == layout->end()) return fallback;
    return comma_number(*it).value_or(fallback);
}

Box layout_block(const Json& options, std::string_view key, const Box& fallback) {
    Box box = fallback;
    const Json* layout = layout_map(options);
    if (layout == nullptr) return box;
    auto it = layout->find(std::string(key));
    if (it == layout->end() || !it->is_object()) return box;
    // Each field falls back on its own: a block with only "x" keeps the fallback's y, width and
    // height. A number stored as a string, such as "20", is ignored here, although layout_value
    // would try to read it.
    auto field = [&](const char* name, double& target) {
        auto f = it->find(name);
        if (f != it->end() && f->is_number()) target = f->get<double>();
    };
    field("x", box.x);
    field("y", box.y);
    field("width", box.width);
    field("height", box.height);
    return box;
}

double page_margin_left(const Json& options) {
    // page_margin_x serves both sides and a side's own key overrides it. The clamp comes last, so
    // it also covers the inherited value: page_margin_x 60 with no page_margin_left gives 45.
    const double m = layout_value(options, "page_margin_x", 18);
    return std::clamp(layout_value(options, "page_margin_left", m), 8.0, 45.0);
}

double page_margin_right(const Json& options) {
    const double m = layout_value(options, "page_margin_x", 18);
    return std::clamp(layout_value(options, "page_margin_right", m), 8.0, 45.0);
}

// Starts at the left margin unless the layout says otherwise, and never left of it. The upper
// bound leaves 20 mm before the right margin. std::clamp needs its bounds in order, and they are:
// even with both margins at their largest, 45, the range is 45 to 145.
double content_start_x(const Json& options) {
    const double l = page_margin_left(options);
    const double r = page_margin_right(options);
    return std::clamp(layout_value(options, "content_start_x", l), l, 210.0 - r - 20.0);
}

// Measured from the left margin, and never negative because content_start_x is not less than that
// margin.
double content_indent(const Json& options) {
    return (content_start_x(options) - page_margin_left(options)) * MM;
}

double content_width_mm(const Json& options) {
    const double l = page_margin_left(options);
    const double r = page_margin_right(options);
    // With both margins at 18 a start at 18 leaves 174 mm, and a start at 30 leaves 162 mm.
    const double x = content_start_x(options);
    // Content start is at most 20 mm short of the right margin, so this stays positive
    // and nothing runs past the right margin.
    return std::min(210.0 - r - x, 210.0 - l - r);
}

std::vector<double> scaled_column_widths(const std::vector<double>& nominal, double total_mm) {
    double sum = 0;
    for (double w : nominal) sum += w;
    // Widths that add up to zero would divide by zero; with total_mm as the divisor they stay
    // zero, for a total that is not zero itself.
    const double divisor = sum == 0 ? total_mm : sum;
    std::vector<double> out;
    // Nominal widths 10 and 30 over 174 mm become 43.5 and 130.5 mm, then points. Only their
    // proportion counts, so they need not add up to any particular sum.
    for (double w : nominal) out.push_back(w * total_mm / divisor * MM);
    return out;
}

namespace {

std::optional<double> summary_field(const Json& options, const char* name) {
    const Json* layout = layout_map(options);
    if (layout == nullptr) return std::nullopt;
    auto block = layout->find("summary");
    if (block == layout->end() || !block->is_object()) return std::nullopt;
    auto it = block->find(name);
    if (it == block->end()) return std::nullopt;
    // Strings with a decimal comma are tried here too, which layout_block would not do for the
    // same block.
    return comma_number(*it);
}

}  // namespace

double summary_width_mm(const Json& options) {
    // A missing or unreadable width gives 87 mm; stored ones are held between 60 and 180 mm.
    return std::clamp(summary_field(options, "width").value_or(87.0), 60.0, 180.0);
}

double summary_extra_indent(const Json& options) {
    const double l = page_margin_left(options);
    const double r = page_margin_right(options);
    const double x = content_start_x(options);
    // The summary has the same bounds as the content start but is clamped by itself, so it may
    // begin left of the content. With a left margin of 18, content at 30 and a summary x of 18,
    // the result is -12 mm in points.
    const double block_x = std::clamp(summary_field(options, "x").value_or(x), l, 210.0 - r - 20.0);
    return (block_x - x) * MM;
}

Color pdf_hex_color(const Json& options, std::string_view key, std::string_view fallback) {
    // The fallback is parsed as well, so a caller's malformed fallback ends as a
    // default-constructed Color instead of an error.
    const Color default_color = parse_hex_color(fallback).value_or(Color{});
    if (!options.is_object()) return default_color;
    auto it = options.find(std::string(key));
    if (it == options.end()) return default_color;
    std::string text = core::value_text(*it);
    if (text.empty()) return default_color;
    // Spaces around a stored colour are dropped before parsing. Text that still does not parse
    // gives the default, just as an empty option does.
    text = std::string(core::strip_whitespace(text));
    return parse_hex_color(text).value_or(default_color);
}

// ---- text

std::string money(double amount, std::string_view currency) {
    return core::format_money(amount, currency);
}

std::string escape_markup(std::string_view text) { return core::html_escape(text, "&#39;"); }

namespace {

// The length of a line boundary at i, 0 when there is none (as Python's splitlines).
std::size_t line_break_at(std::string_view text, std::size_t i) {
    // Plain char may be signed, and then a byte such as 0xc2 would be negative and match none of
    // the comparisons below.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // "\r\n" counts as one break of two bytes; taken separately it would add an empty line.
    if (c == '\r') return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    if (c == '\n' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e) return 1;
    // The two-byte UTF-8 form of U+0085, next line.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
        return 2;
    }
    // The three-byte UTF-8 forms of U+2028 and U+2029, line and paragraph separator. The length
    // checks keep a sequence cut off at the end of the text from being read past.
    if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
        return 3;
    }
    return 0;
}

}  // namespace

std::string paragraph_text(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t n = line_break_at(text, i);
        if (n == 0) {
            ++i;
            continue;
        }
        // Empty lines between breaks are kept: "a\n\nb" becomes "a<br/><br/>b".
        lines.push_back(text.substr(start, i - start));
        i += n;
        start = i;
    }
    // Only text after the last break makes another line, so "a\nb\n" gives two lines and no <br/>
    // at the end.
    if (start < text.size()) lines.push_back(text.substr(start));
    std::string out;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        if (k > 0) out += "<br/>";
        // Escaping happens line by line, before joining, so that the <br/> added here is not
        // escaped itself.
        out += escape_markup(lines[k]);
    }
    return out;
}

std::vector<std::string> address_lines(std::initializer_list<std::string_view> values) {
    std::vector<std::string> out;
    for (std::string_view value : values) {
        std::string text;
        for (char c : value) {
            // A carriage return is removed wherever it stands, so "a\r\nb" splits like "a\nb",
            // while a lone one joins its neighbours: "a\rb" becomes "ab".
            if (c != '\r') text += c;
        }
        std::size_t start = 0;
        // The last line sets start to size + 1, which ends the loop. An empty value goes round
        // once and its empty line is dropped.
        while (start <= text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string_view line =
                core::strip_whitespace(std::string_view(text).substr(start, end - start));
            // The line points into the local text, so it is stored as a string of its own.
            if (!line.empty()) out.emplace_back(line);
            start = end + 1;
        }
    }
    return out;
}

namespace {

// The size of a [size=N] tag at i: the tag's length and N, or nothing.
std::optional<std::pair<std::size_t, double>> size_tag_at(std::string_view text, std::size_t i) {
    // Takes one or two digits and at most one decimal. "[size=7,5]" gives length 10 and 7.5;
    // "[size=120]" and "[size=7,55]" are no tags, because "]" does not follow where it must.
    if (text.substr(i, 6) != "[size=") return std::nullopt;
    std::size_t j = i + 6;
    std::string number;
    auto is_digit = [&](std::size_t k) { return k < text.size() && core::is_ascii_digit(text[k]); };
    while (is_digit(j) && number.size() < 2) number += text[j++];
    if (number.empty()) return std::nullopt;
    if (j + 1 < text.size() && (text[j] == '.' || text[j] == ',') && is_digit(j + 1)) {
        number += '.';
        number += text[j + 1];
        j += 2;
    }
    if (j >= text.size() || text[j] != ']') return std::nullopt;
    return std::make_pair(j + 1 - i, std::stod(number));
}

std::string size_text(double size) {
    // User sizes are held between 6 and 32, then written with one decimal and without a trailing
    // ".0": 12 gives "12", 7.5 gives "7.5" and 99 gives "32".
    size = std::clamp(size, 6.0, 32.0);
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%.1f", size);
    std::string text = buffer;
    if (text.size() > 2 && text.substr(text.size() - 2) == ".0") text.resize(text.size() - 2);
    return text;
}

// Pairs each opening tag with the nearest closing tag after it, left to right;
// the content is not searched again.
template <typename OpenAt>
std::string replace_pairs(std::string_view text, OpenAt open_at, std::string_view close_tag,
                          std::string_view close_markup) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '[') {
            if (auto open = open_at(text, i)) {
                const std::size_t content_start = i + open->first;
                const std::size_t close = text.find(close_tag, content_start);
                if (close != std::string_view::npos) {
                    out += open->second;
                    // The content is copied as it stands, so in "[b]x[b]y[/b]" the second "[b]"
                    // stays visible as text.
                    out += text.substr(content_start, close - content_start);
                    out += close_markup;
                    i = close + close_tag.size();
                    continue;
                }
            }
        }
        // An opening tag without a closing one lands here too: its "[" is copied and the search
        // goes on with the next character.
        out += text[i++];
    }
    return out;
}

// The returned function keeps views, not copies, so tag and markup must outlive it; the string
// literals passed below do.
auto fixed_open(std::string_view tag, std::string_view markup) {
    return [tag, markup](std::string_view text,
                         std::size_t i) -> std::optional<std::pair<std::size_t, std::string>> {
        if (text.substr(i, tag.size()) != tag) return std::nullopt;
        return std::make_pair(tag.size(), std::string(markup));
    };
}

}  // namespace

std::string rich_paragraph_text(std::string_view text) {
    // Escaping must come first: a "<" typed by the user is then harmless text, and the tags added
    // below are not escaped.
    std::string out = escape_markup(text);
    out = replace_pairs(
        out,
        [](std::string_view t,
           std::size_t i) -> std::optional<std::pair<std::size_t, std::string>> {
            auto tag = size_tag_at(t, i);
            if (!tag) return std::nullopt;
            return std::make_pair(tag->first, "<font size=\"" + size_text(tag->second) + "\">");
        },
        "[/size]", "</font>");
    // Each pass runs over the whole result of the one before, so different tags may be nested:
    // "[size=14][b]x[/b][/size]" gets both its font and its bold markup.
    out = replace_pairs(out, fixed_open("[b]", "<b>"), "[/b]", "</b>");
    out = replace_pairs(out, fixed_open("[i]", "<i>"), "[/i]", "</i>");
    std::string result;
    for (char c : out) {
        // Breaks are replaced after the pairs, which may therefore span several lines. Only the
        // line feed counts here, not the other breaks paragraph_text knows.
        if (c == '\n') {
            result += "<br/>";
        } else {
            result += c;
        }
    }
    return result;
}

// ---- fonts

namespace {

bool file_exists(const std::string& path) {
    // Readability is tested, not mere existence, so a font file this process may not open counts
    // as missing.
    return !path.empty() && ::access(path.c_str(), R_OK) == 0;
}

std::string first_existing(std::initializer_list<const char*> paths) {
    // The order of the paths is the order of preference; an empty result means that none can be
    // read.
    for (const char* p : paths) {
        if (file_exists(p)) return p;
    }
    return {};
}

struct StandardFiles {
    // An empty path stands for a face that was not found. Only a missing regular face makes
    // shared_config give up on the whole set.
    std::string regular, bold, italic, bold_italic;
};

// The metric-compatible URW faces of the PDF standard fonts; one more standard set is
// one more row.
struct UrwFace {
    // name is the key callers ask with, stem begins the file names, and family is what fontconfig
    // is asked for.
    std::string_view name, stem, family;
};
constexpr UrwFace URW_FACES[] = {
    {"Helvetica", "NimbusSans", "Nimbus Sans"},
    {"Times-Roman", "NimbusRoman", "Nimbus Roman"},
    {"Courier", "NimbusMonoPS", "Nimbus Mono PS"},
};

const UrwFace* urw_face(std::string_view name) {
    for (const UrwFace& face : URW_FACES) {
        if (face.name == name) return &face;
    }
    return nullptr;
}

StandardFiles standard_files(std::string_view name) {
    const std::string dir = "/usr/share/fonts/opentype/urw-base35/";
    const UrwFace* face = urw_face(name);
    const std::string stem = face != nullptr ? std::string(face->stem) : std::string();
    // The narrow face has no row in the URW table, so it must be handled before the empty stem
    // returns.
    if (name == "ArialNarrow") {
        return {
            first_existing(
                {"/usr/share/fonts/truetype/liberation/LiberationSansNarrow-Regular.ttf",
                 "/usr/share/fonts/truetype/liberation2/LiberationSansNarrow-Regular.ttf"}),
            first_existing({"/usr/share/fonts/truetype/liberation/LiberationSansNarrow-Bold.ttf",
                            "/usr/share/fonts/truetype/liberation2/LiberationSansNarrow-Bold.ttf"}),
            first_existing(
                {"/usr/share/fonts/truetype/liberation/LiberationSansNarrow-Italic.ttf",
                 "/usr/share/fonts/truetype/liberation2/LiberationSansNarrow-Italic.ttf"}),
            first_existing(
                {"/usr/share/fonts/truetype/liberation/LiberationSansNarrow-BoldItalic.ttf",
                 "/usr/share/fonts/truetype/liberation2/LiberationSansNarrow-BoldItalic.ttf"})};
    }
    if (stem.empty()) return {};
    auto file = [&](const char* style) {
        const std::string path = dir + stem + "-" + style + ".otf";
        return file_exists(path) ? path : std::string();
    };
    StandardFiles files{file("Regular"), file("Bold"), file("Italic"), file("BoldItalic")};
    // Elsewhere the shared configuration may know the face; it is only read.
    if (files.regular.empty()) {
        // face cannot be null here, since an empty stem has already returned.
        const std::string family(face->family);
        // Only regular and bold are looked up this way; the italic paths keep what the folder
        // gave, possibly nothing.
        for (auto [style, target] : {std::pair{"Regular", &files.regular}, {"Bold", &files.bold}}) {
            FcPattern* pattern = FcPatternCreate();
            FcPatternAddString(pattern, FC_FAMILY,
                               reinterpret_cast<const FcChar8*>(family.c_str()));
            FcPatternAddString(pattern, FC_STYLE, reinterpret_cast<const FcChar8*>(style));
            // FcFontMatch expects a pattern that has gone through both substitutions. The null
            // configuration means fontconfig's current one.
            FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
            FcDefaultSubstitute(pattern);
            FcResult result;
            // This finds the closest font installed, which need not belong to the family asked
            // for.
            FcPattern* match = FcFontMatch(nullptr, pattern, &result);
            FcChar8* path = nullptr;
            if (match != nullptr && FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch) {
                *target = reinterpret_cast<const char*>(path);
            }
            // The path belongs to the match, so it had to be copied into the target string before
            // this.
            if (match != nullptr) FcPatternDestroy(match);
            FcPatternDestroy(pattern);
        }
    }
    return files;
}

// The font files of a standard name are parsed once per process; nullptr when they
// are missing. The configurations live as long as the process.
void* shared_config(std::string_view name) {
    static std::mutex mutex;
    static std::map<std::string, void*, std::less<>> configs;
    // Held during the parsing too, so that two threads asking for the same name do not both parse
    // it.
    std::lock_guard lock(mutex);
    auto it = configs.find(name);
    if (it != configs.end()) return it->second;
    const StandardFiles files = standard_files(name);
    void* config = files.regular.empty() ? nullptr
                                         : FontSet::load_config(files.regular, files.bold,
                                                                files.italic, files.bold_italic);
    // A null result is stored as well: files missing at the first request are not looked for again
    // while the process runs.
    configs.emplace(std::string(name), config);
    return config;
}

// One set per standard name and thread: Pango objects are not shared across threads.
const FontSet* cached_font_set(std::string_view name) {
    // The sets end with their thread, so a returned pointer must not be handed to another thread
    // or kept past this one.
    thread_local std::map<std::string, std::unique_ptr<FontSet>, std::less<>> sets;
    auto it = sets.find(name);
    if (it != sets.end()) return it->second.get();
    void* config = shared_config(name);
    std::unique_ptr<FontSet> set = config == nullptr ? nullptr : FontSet::from_config(config);
    // Taken before the move below, which empties the local pointer but leaves the set at its
    // address.
    const FontSet* result = set.get();
    // A failed set is not stored, so the next call on this thread tries again.
    if (set) sets.emplace(std::string(name), std::move(set));
    return result;
}

}  // namespace

const FontSet* standard_font_set(std::string_view name) {
    // Other names are turned away before the caches, which would otherwise gain an entry for each
    // unknown name.
    if (name != "ArialNarrow" && urw_face(name) == nullptr) return nullptr;
    return cached_font_set(name);
}

std::string register_arial_narrow() {
    // The check loads the narrow set for this thread. "Helvetica" is returned without being tried,
    // so the caller still has to see whether it loads.
    return standard_font_set("ArialNarrow") != nullptr ? "ArialNarrow" : "Helvetica";
}

std::string bold_font(std::string_view name) {
    if (name == "ArialNarrow") return "ArialNarrow-Bold";
    if (name == "Helvetica") return "Helvetica-Bold";
    // The bold name replaces "Roman" instead of extending it.
    if (name == "Times-Roman") return "Times-Bold";
    if (name == "Courier") return "Courier-Bold";
    // Names without a known bold partner, custom fonts among them, come back unchanged.
    return std::string(name);
}

DocumentFont::~DocumentFont() {
    // The font set is released before the file it was loaded from is removed. A moved-from font
    // holds no path, so only the last owner removes the file, and the error code keeps a failed
    // removal from throwing out of the destructor.
    custom_.reset();
    if (custom_file_) {
        std::error_code ignored;
        std::filesystem::remove(*custom_file_, ignored);
    }
}

namespace {

bool ends_with_otf(std::string_view name) {
    if (name.size() < 4) return false;
    // Compared in lower case, so "FONT.OTF" counts too.
    return core::ascii_lower(name.substr(name.size() - 4)) == ".otf";
}

// A new file with a unique name in the temporary folder, created exclusively.
std::optional<std::filesystem::path> write_temporary_font(const std::string& bytes, bool otf) {
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) return std::nullopt;
    std::string pattern = (dir / "zelmo-font-XXXXXX").string() + (otf ? ".otf" : ".ttf");
    // mkstemps replaces the XXXXXX in place, so pattern then holds the real name. The 4 is the
    // length of the ending, which is the same for ".otf" and ".ttf".
    const int fd = ::mkstemps(pattern.data(), 4);
    if (fd < 0) return std::nullopt;
    std::size_t written = 0;
    // write may take only part of the bytes, so it goes on from where it stopped; an error or no
    // progress ends the loop.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // An incomplete file is removed here, because the caller gets no path to clean up with.
    if (written != bytes.size()) {
        std::filesystem::remove(pattern, ec);
        return std::nullopt;
    }
    return std::filesystem::path(pattern);
}

}  // namespace

DocumentFont register_font(const PdfSettings* settings, const Json& options) {
    DocumentFont font;
    // The document's option comes before the settings' font, and the narrow face stands last.
    std::string key = option_text(options, "font_family");
    if (key.empty() && settings != nullptr) key = settings->font_family;
    if (key.empty()) key = "ArialNarrow";
    // Sets name and font set together so that they do not disagree after the fallback to
    // Helvetica. If that is missing as well it throws, so a font returned from here has a set and
    // fonts() can dereference it.
    auto standard = [&](std::string name) {
        font.name_ = name;
        font.fonts_ = standard_font_set(name);
        if (font.fonts_ == nullptr && name != "Helvetica") {
            font.name_ = "Helvetica";
            font.fonts_ = standard_font_set("Helvetica");
        }
        if (font.fonts_ == nullptr) throw std::runtime_error("Keine Schrift für das PDF gefunden.");
    };
    if (key == "Helvetica" || key == "Times-Roman" || key == "Courier") {
        standard(key);
        return font;
    }
    if (key == "custom" && settings != nullptr && !settings->custom_font_data.empty()) {
        auto path = write_temporary_font(settings->custom_font_data,
                                         ends_with_otf(settings->custom_font_filename));
        if (path) {
            // Only a regular face is given, since the settings carry a single custom file.
            auto set = FontSet::from_files(path->string(), "", "", "");
            if (set) {
                font.name_ = "ZelmoCustomFont" + std::to_string(settings->id);
                font.custom_ = std::move(set);
                // The set lives on the heap, so this pointer stays valid when the DocumentFont is
                // moved and custom_ changes hands.
                font.fonts_ = font.custom_.get();
                // From here on the destructor removes the file; a set that did not load leaves
                // that to the removal below.
                font.custom_file_ = *path;
                return font;
            }
            std::error_code ignored;
            std::filesystem::remove(*path, ignored);
        }
        // Reached both when the file could not be written and when it is no usable font; the
        // render goes on with a standard face.
        core::logger("rendering")
            ->warn("Eigener Font \"{}\" konnte nicht geladen werden; ArialNarrow wird verwendet.",
                   settings->custom_font_filename);
    }
    // "ArialNarrow" itself, unknown keys and failed custom fonts all end here.
    standard(register_arial_narrow());
    return font;
}

// ---- styles

namespace {

double size_option(const PdfSettings* settings, const Json& options, const char* key,
                   double settings_value, double fallback) {
    if (options.is_object()) {
        auto it = options.find(key);
        if (it != options.end()) {
            const double v = core::safe_number(*it, 0.0);
            // Zero means not set, in the options as in the settings: an option of 0 or one that
            // does not read leaves the choice to the settings, then to the fallback.
            if (v != 0) return v;
        }
    }
    if (settings != nullptr && settings_value != 0) return settings_value;
    return fallback;
}

}  // namespace

Styles styles(const PdfSettings* settings, const DocumentFont& font, const Json& options) {
    const double body =
        size_option(settings, options, "body_size", settings ? settings->body_size : 0, 11);
    const double title =
        size_option(settings, options, "title_size", settings ? settings->title_size : 0, 22);
    const double heading =
        size_option(settings, options, "heading_size", settings ? settings->heading_size : 0, 15);
    // Dereferenced without a check because the literal is a valid colour; a changed one must stay
    // "#" and six hex digits.
    const Color ink = *parse_hex_color("#15201d");
    // The styles get the address of the font's set, so a custom font must outlive them and
    // whatever is drawn with them.
    const FontSet* fonts = &font.fonts();
    Styles s;
    s.title = {"ZelmoTitle", fonts, true, title, title + 4, ink, Align::left, 6};
    s.heading = {"ZelmoHeading", fonts, true, heading, heading + 3, ink, Align::left, 4};
    // The value after the size follows it by a fixed step: body 11 gives 15, and the default title
    // 22 gives 26.
    s.body = {"ZelmoBody", fonts, false, body, body + 4, ink, Align::left, 0};
    s.italic = {"ZelmoItalic", fonts, false, body, body + 4, *parse_hex_color("#60716b"),
                Align::left,   0};
    return s;
}

double table_font_size(const PdfSettings* settings, const Json& options) {
    return size_option(settings, options, "table_size", settings ? settings->table_size : 0, 11);
}

void apply_table_style(Table& table, const Json& options, double size,
                       const TableStyleChoice& choice) {
    const Color text = pdf_hex_color(options, "table_text_color", "#15201d");
    const Color header_bg = pdf_hex_color(options, "table_header_bg", "#f7f8f3");
    const Color grid = pdf_hex_color(options, "table_grid_color", "#d7ded8");
    // Colour, weight, size, alignment and vertical padding of the cells are overwritten, so a
    // caller's own changes to these have to come after this call.
    auto& rows = table.rows();
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
            CellStyle& s = rows[r][c].style;
            s.color = text;
            s.bold = false;
            s.size = size;
            // With numeric_start_col 2 the columns 0 and 1 are left-aligned and those from 2 on
            // right-aligned, in the header row too.
            s.align = static_cast<int>(c) >= choice.numeric_start_col ? Align::right : Align::left;
            s.pad_bottom = 0;
            s.pad_top = 0;
            if (choice.has_header && r == 0) {
                // Only the header row gets a background; in other rows an existing one stays.
                s.background = header_bg;
                s.bold = true;
            }
            // Comes after the alignment above so that it wins for column 0, even when the numeric
            // columns start there.
            if (choice.center_first_col && c == 0) s.align = Align::center;
        }
    }
    // The grid is drawn unless the option turns it off; a grid the table already has is not
    // removed here.
    if (option_on(options, "show_table_grid_pdf")) table.set_grid(0.4, grid);
}

}  // namespace zelmo::rendering::pdf
