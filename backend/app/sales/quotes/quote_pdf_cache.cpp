/*
 * Holds one process-wide callback, swapped under a mutex and called outside it through a shared
 * copy, so that a running call keeps its callback alive while another is registered.
 */
#include "app/sales/quotes/quote_pdf_cache.h"

#include <memory>
#include <mutex>

namespace zelmo::sales {

namespace {

std::mutex& hook_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const DocumentPdfCacheClear>& hook() {
    static std::shared_ptr<const DocumentPdfCacheClear> clear;
    return clear;
}

}  // namespace

void set_document_pdf_cache_clear(DocumentPdfCacheClear clear) {
    // An empty function is stored as null, so registering one turns the clearing off; calling an
    // empty std::function would throw.
    auto next = clear ? std::make_shared<const DocumentPdfCacheClear>(std::move(clear)) : nullptr;
    std::lock_guard lock(hook_mutex());
    hook() = std::move(next);
}

void clear_document_pdf_cache(std::string_view type, core::RecordId owner_id,
                              core::RecordId document_id) {
    std::shared_ptr<const DocumentPdfCacheClear> clear;
    {
        std::lock_guard lock(hook_mutex());
        clear = hook();
    }
    if (clear) (*clear)(type, owner_id, document_id);
}

}  // namespace zelmo::sales
