/*
 * Loads the standard fonts and renders a sample quote on a background thread, at most once per
 * process. The returned thread joins when destroyed, so the caller has to keep it.
 */
#include "app/rendering/pdf/font_warmup.h"

#include <atomic>
#include <exception>

#include "app/core/platform/logging.h"
#include "app/core/records/document_records.h"
#include "app/rendering/pdf/documents.h"
#include "app/rendering/pdf/frame.h"

namespace zelmo::rendering::pdf {

std::jthread start_font_warmup() {
    static std::atomic<bool> started{false};
    // The exchange lets exactly one caller through; others get an empty thread.
    if (started.exchange(true)) return {};
    return std::jthread([] {
        // An exception leaving the thread would end the process.
        try {
            for (const char* name : {"ArialNarrow", "Helvetica", "Times-Roman", "Courier"})
                (void)standard_font_set(name);
            core::Quote sample;
            sample.number = "OF-2000-0001";
            sample.items = {{{"name", "Muster"}, {"quantity", 1}, {"unit_price", 1.0}}};
            (void)quote_pdf(sample, nullptr);
        } catch (const std::exception& error) {
            core::logger("rendering")->warn("Schriften nicht vorgewärmt: {}", error.what());
        }
    });
}

}  // namespace zelmo::rendering::pdf
