#pragma once

#include <functional>
#include <string_view>

#include "app/core/records/record_base.h"

namespace zelmo::sales {

// Document rendering keeps the rendered PDFs; the assembly registers how to drop a
// document's entries, so that the sales documents need not know the cache.
using DocumentPdfCacheClear =
    std::function<void(std::string_view type, core::RecordId owner_id, core::RecordId document_id)>;
void set_document_pdf_cache_clear(DocumentPdfCacheClear clear);

// Drops every cached PDF of the document; nothing when no cache is registered.
void clear_document_pdf_cache(std::string_view type, core::RecordId owner_id,
                              core::RecordId document_id);

}  // namespace zelmo::sales
