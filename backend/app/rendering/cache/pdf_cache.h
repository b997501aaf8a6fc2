#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/core/records/record_base.h"

// Rendered PDFs for a short time, keyed by everything stored that the rendering
// reads. The lock guards only the map operations, never a render.
namespace zelmo::rendering::cache {

inline constexpr double PDF_CACHE_TTL_SECONDS = 300;
inline constexpr std::size_t PDF_CACHE_MAX_ENTRIES = 96;

// "type:owner:id:" — every key of that document begins with it.
std::string document_key_prefix(std::string_view type, core::RecordId owner_id,
                                core::RecordId document_id);
// The prefix and the SHA-256 (lower-case hex) over the type and the stored values.
std::string pdf_cache_key(std::string_view type, core::RecordId owner_id,
                          core::RecordId document_id, std::string_view stored_values);

class PdfBytesCache {
  public:
    using Clock = std::function<double()>;  // seconds, monotonic
    explicit PdfBytesCache(Clock clock = {});

    // The entry's bytes while it lives, else the render's, stored with an expiry
    // counted from before the render. A render that throws stores nothing.
    std::string get_or_render(const std::string& key, const std::function<std::string()>& render);
    // Drops every entry of the document.
    void clear_document(std::string_view type, core::RecordId owner_id, core::RecordId document_id);
    std::size_t size() const;
    // How many renders this cache has run (hits run none).
    std::size_t renders() const { return renders_.load(); }

  private:
    struct Entry {
        double expires;
        std::string bytes;
        std::list<std::string>::iterator order;
    };
    Clock clock_;
    std::atomic<std::size_t> renders_{0};
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::list<std::string> order_;  // oldest first
};

// The process's cache of the output routes.
PdfBytesCache& pdf_bytes_cache();

// A file name without extension: runs of other characters than ASCII letters,
// digits, "_", "." and "-" become one "-", no "." or "-" at the ends, at most 80
// characters, "zelmo-dokument" when nothing is left.
std::string safe_document_filename(std::string_view text);

}  // namespace zelmo::rendering::cache
