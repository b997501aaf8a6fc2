/*
 * Keeps rendered PDF bytes in memory under a key made of the document's identity and a digest of
 * its stored values, so changed content leads to a new key and not to an old hit. Looking up,
 * rendering and storing are separate steps, and a render starts only when the lookup finds nothing
 * alive. The map and the order list hold the same set of keys, so each removal has to touch both.
 * A separate helper turns free text into an ASCII file name.
 */
#include "app/rendering/cache/pdf_cache.h"

#include "app/core/crypto/digest.h"

namespace zelmo::rendering::cache {

namespace {

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string document_key_prefix(std::string_view type, core::RecordId owner_id,
                                core::RecordId document_id) {
    return std::string(type) + ":" + std::to_string(owner_id) + ":" + std::to_string(document_id) +
           ":";
}

std::string pdf_cache_key(std::string_view type, core::RecordId owner_id,
                          core::RecordId document_id, std::string_view stored_values) {
    std::string material(type);
    material += stored_values;
    return document_key_prefix(type, owner_id, document_id) + core::sha256_hex(material);
}

PdfBytesCache::PdfBytesCache(Clock clock)
    : clock_(clock ? std::move(clock) : Clock(monotonic_seconds)) {}

std::string PdfBytesCache::get_or_render(const std::string& key,
                                         const std::function<std::string()>& render) {
    // Read once and reused for the sweep and the new expiry: a render begun at second 1000 and
    // finished at 1008 gives an entry that ends at 1300, not 1308.
    const double now = clock_();
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        if (it != entries_.end()) {
            if (it->second.expires > now) return it->second.bytes;
            order_.erase(it->second.order);
            entries_.erase(it);
        }
    }
    // Counted before the call, so a render that throws is counted too.
    ++renders_;
    std::string bytes = render();
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.expires <= now) {
            order_.erase(it->second.order);
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    // A parallel render of the same document stored first: the later one wins.
    if (auto it = entries_.find(key); it != entries_.end()) {
        order_.erase(it->second.order);
        entries_.erase(it);
    }
    // At 96 entries one is dropped to make room. The front is the oldest insert, since a hit does
    // not move its key.
    while (entries_.size() >= PDF_CACHE_MAX_ENTRIES && !order_.empty()) {
        entries_.erase(order_.front());
        order_.pop_front();
    }
    order_.push_back(key);
    // std::prev(order_.end()) is the node just pushed. List iterators survive the removal of other
    // nodes, so the entry can later unlink its own node directly.
    entries_.emplace(key, Entry{now + PDF_CACHE_TTL_SECONDS, bytes, std::prev(order_.end())});
    return bytes;
}

void PdfBytesCache::clear_document(std::string_view type, core::RecordId owner_id,
                                   core::RecordId document_id) {
    const std::string prefix = document_key_prefix(type, owner_id, document_id);
    std::lock_guard lock(mutex_);
    for (auto it = order_.begin(); it != order_.end();) {
        // rfind from position 0 can match only at the start of the key. The colon that closes the
        // prefix keeps document 1 from matching document 12.
        if (it->rfind(prefix, 0) == 0) {
            // The map entry goes first because its key is read from the list node erased next.
            entries_.erase(*it);
            it = order_.erase(it);
        } else {
            ++it;
        }
    }
}

std::size_t PdfBytesCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

PdfBytesCache& pdf_bytes_cache() {
    static PdfBytesCache cache;
    return cache;
}

std::string safe_document_filename(std::string_view text) {
    if (text.empty()) text = "zelmo-dokument";
    std::string out;
    bool in_run = false;
    for (char c : text) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
        if (keep) {
            out += c;
            in_run = false;
        } else if (!in_run) {
            out += '-';
            in_run = true;
        }
    }
    // "Müller & Co." arrives here as "M-ller-Co." (the two bytes of "ü" make one run) and leaves
    // the trim as "M-ller-Co".
    const auto first = out.find_first_not_of(".-");
    if (first == std::string::npos) return "zelmo-dokument";
    out = out.substr(first, out.find_last_not_of(".-") - first + 1);
    if (out.size() > 80) out.resize(80);
    return out.empty() ? "zelmo-dokument" : out;
}

}  // namespace zelmo::rendering::cache
