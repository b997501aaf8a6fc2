/*
 * Lets a test look inside a rendered PDF and set up its surroundings. The PDF bytes go to a file
 * in a temporary folder, each query runs one poppler tool on that file through the shell, and the
 * text that comes back is returned raw or parsed into page counts and word positions. No output is
 * kept between queries, so every call starts the tool again. Beside that stand a guard that
 * redirects TMPDIR and a generator for sample images.
 */
#pragma once

#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

// Reads rendered PDFs back with poppler's command-line tools.
namespace zelmo::testing {

// An inch is 72 points or 25.4 mm, so one millimetre is about 2.835 points. Poppler reports
// points; dividing by this gives millimetres.
inline constexpr double PT_PER_MM = 72.0 / 25.4;

// The tool's standard output; the test fails when the tool does not run.
inline std::string run_tool(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    // Both failure paths record the failure without stopping the test, so callers go on with
    // whatever text was read, possibly none.
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return out;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // The shell starts even if the tool is missing, so a missing tool shows up here as a status
    // other than 0 and not as a null pipe.
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << command << " failed (poppler-utils installed?)";
    return out;
}

// Pages count from 1, in the order of the page tags that words() passes.
struct Word {
    double x_min, y_min, x_max, y_max;  // millimetres from the top-left corner
    std::string text;
    int page;
};

// A PDF written to a temporary file for the tools.
class PdfFile {
  public:
    explicit PdfFile(const std::string& bytes) : dir_("zelmo-pdf-test") {
        path_ = (dir_.path() / "document.pdf").string();
        // The stream is a temporary that ends with this statement, which flushes and closes the
        // file before a tool opens it.
        std::ofstream(path_, std::ios::binary) << bytes;
    }
    const std::string& path() const { return path_; }
    std::string text() const { return run_tool("pdftotext -layout " + path_ + " -"); }
    std::string page_text(int page) const {
        const std::string p = std::to_string(page);
        return run_tool("pdftotext -layout -f " + p + " -l " + p + " " + path_ + " -");
    }
    std::string fonts() const { return run_tool("pdffonts " + path_); }
    std::string info() const { return run_tool("pdfinfo " + path_); }
    int pages() const {
        std::istringstream in(info());
        std::string line;
        while (std::getline(in, line)) {
            // Only a line that begins with the key counts. stoi skips the padding, so "Pages:   3"
            // gives 3.
            if (line.rfind("Pages:", 0) == 0) return std::stoi(line.substr(6));
        }
        return 0;
    }
    std::vector<Word> words() const {
        const std::string html = run_tool("pdftotext -bbox " + path_ + " -");
        std::vector<Word> words;
        int page = 0;
        std::size_t at = 0;
        // Reads one attribute of the tag at from: xMin="56.69" yields 56.69 / 2.835, about 20 mm.
        auto attr = [&](std::size_t from, const char* name) {
            const std::string key = std::string(name) + "=\"";
            const std::size_t p = html.find(key, from) + key.size();
            return std::stod(html.substr(p, html.find('"', p) - p)) / PT_PER_MM;
        };
        while (true) {
            const std::size_t next_page = html.find("<page ", at);
            const std::size_t next_word = html.find("<word ", at);
            if (next_word == std::string::npos) break;
            // A page tag ahead of the next word raises the page number. Pages without words are
            // counted too, so later words keep their true page.
            if (next_page != std::string::npos && next_page < next_word) {
                ++page;
                // One step past the tag's start is enough to keep the next search from finding the
                // same tag again.
                at = next_page + 1;
                continue;
            }
            const std::size_t open_end = html.find('>', next_word);
            const std::size_t close = html.find("</word>", open_end);
            words.push_back({attr(next_word, "xMin"), attr(next_word, "yMin"),
                             attr(next_word, "xMax"), attr(next_word, "yMax"),
                             unescape(html.substr(open_end + 1, close - open_end - 1)), page});
            at = close;
        }
        return words;
    }
    // The first word with this text, on the page when given.
    std::optional<Word> word(const std::string& text, int page = 0) const {
        // Each call runs the tool and parses all words anew; a test that needs many words is
        // quicker with one words() list. The text must match a whole word, without blanks.
        for (const Word& w : words()) {
            if (w.text == text && (page == 0 || w.page == page)) return w;
        }
        return std::nullopt;
    }

  private:
    // The ampersand comes last, so that "&amp;lt;" ends as the literal "&lt;" and not as "<".
    static std::string unescape(std::string s) {
        for (auto [from, to] : {std::pair{"&lt;", "<"},
                                {"&gt;", ">"},
                                {"&quot;", "\""},
                                {"&apos;", "'"},
                                {"&amp;", "&"}}) {
            std::string::size_type p = 0;
            while ((p = s.find(from, p)) != std::string::npos) {
                s.replace(p, std::string(from).size(), to);
                // Skips what was just inserted; otherwise "&amp;amp;" would collapse to "&"
                // instead of "&amp;".
                p += std::string(to).size();
            }
        }
        return s;
    }
    TempDir dir_;
    std::string path_;
};

// Points TMPDIR at a fresh folder for the life of the object, so that a test sees
// only its own temporary files, whatever runs beside it.
class PrivateTempFolder {
  public:
    PrivateTempFolder() : dir_("zelmo-tmp") {
        const char* old = std::getenv("TMPDIR");
        // Copied because setenv may invalidate the pointer from getenv. The optional tells an
        // unset variable from an empty one.
        if (old != nullptr) old_ = old;
        ::setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    ~PrivateTempFolder() {
        if (old_) {
            ::setenv("TMPDIR", old_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    // Counts direct children only; a folder counts as one, whatever it holds.
    std::size_t entries() const {
        return static_cast<std::size_t>(
            std::distance(std::filesystem::directory_iterator(dir_.path()), {}));
    }

  private:
    TempDir dir_;
    std::optional<std::string> old_;
};

// A PNG of the given size drawn with cairo: a green disc on white or on transparency.
inline std::string test_png(int width, int height, bool transparent) {
    cairo_surface_t* surface = cairo_image_surface_create(
        transparent ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(surface);
    // A new image surface is zeroed: transparent with alpha, black without. The opaque variant
    // therefore needs white painted first.
    if (!transparent) {
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
    }
    cairo_set_source_rgb(cr, 0.1, 0.45, 0.3);
    // At 200 x 100 the disc has its centre at (50, 50) and radius 40, and the dark bar below spans
    // x 100 to 190 and y 30 to 70.
    cairo_arc(cr, width * 0.25, height * 0.5, height * 0.4, 0, 6.2832);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.08, 0.13, 0.11);
    cairo_rectangle(cr, width * 0.5, height * 0.3, width * 0.45, height * 0.4);
    cairo_fill(cr);
    cairo_destroy(cr);
    std::string png;
    // Cairo hands over the PNG in pieces; the callback appends each to the string passed as
    // closure.
    cairo_surface_write_to_png_stream(
        surface,
        [](void* closure, const unsigned char* data, unsigned int length) {
            static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
            return CAIRO_STATUS_SUCCESS;
        },
        &png);
    cairo_surface_destroy(surface);
    return png;
}

}  // namespace zelmo::testing
