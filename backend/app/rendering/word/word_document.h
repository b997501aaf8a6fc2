#pragma once

#include <optional>
#include <string>
#include <utility>

#include "app/core/records/document_records.h"
#include "app/core/records/settings_records.h"
#include "app/rendering/pdf/frame.h"

// The editable Word document of the four document types: the same options, texts,
// positions and summary values as the PDF, laid out as one flowing document. Word
// measures nothing itself, so the texts are measured as the PDF sets them: a section's
// text is kept on one page only where it fits one, a longer one flows after its heading
// with its last two lines as a paragraph of their own; the closing is kept with the end
// of the block before it only where the two fit a page.
namespace zelmo::rendering::word {

using Json = pdf::Json;

struct WordDocumentInput {
    WordDocumentInput() = default;
    WordDocumentInput(std::string label, std::string number_, std::string title_,
                      std::string customer_)
        : document_label(std::move(label)),
          number(std::move(number_)),
          title(std::move(title_)),
          customer(std::move(customer_)) {}

    std::string document_label;  // title heading
    std::string number;
    std::string title;  // last fallback of the subject
    std::string customer;
    Json details = Json::object();  // null counts as an empty map
    Json items = Json::array();     // null counts as an empty list
    std::optional<double> total;    // none: no summary
    std::string currency = "CHF";
    bool show_prices = true;
    const core::PdfSettings* settings = nullptr;  // none: built-in options and sizes
    std::string document_type = "quote";
    std::optional<core::DateTime> created_at;  // none: today
    std::string status_label;
};

// The bytes of the .docx package.
std::string editable_word_document(const WordDocumentInput& input);

// What the Word routes pass for each stored record.
WordDocumentInput quote_word_input(const core::Quote& quote, const core::PdfSettings* settings);
WordDocumentInput invoice_word_input(const core::Invoice& invoice,
                                     const core::PdfSettings* settings);
WordDocumentInput work_order_word_input(const core::WorkOrder& order,
                                        const core::PdfSettings* settings);
WordDocumentInput delivery_note_word_input(const core::DeliveryNote& note,
                                           const core::PdfSettings* settings);

}  // namespace zelmo::rendering::word
