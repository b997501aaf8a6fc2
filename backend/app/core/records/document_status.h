#pragma once

#include <array>
#include <optional>
#include <string_view>

// The statuses of the documents, one enum per kind, with the German text that is stored and
// shown. Records keep the stored text (an older or restored row may hold any text); code
// names a status only through these tables. A delivery note has no status.
namespace zelmo::core {

enum class QuoteStatus { draft, work_order_created, delivery_note_created, invoice_created };
enum class InvoiceStatus { draft, open, partly_paid, paid, overdue, rest_transferred, cancelled };
enum class WorkOrderStatus { open };

template <class E>
struct StatusText {
    E status;
    std::string_view text;
};

inline constexpr std::array QUOTE_STATUS_TEXTS = {
    StatusText<QuoteStatus>{QuoteStatus::draft, "Entwurf"},
    StatusText<QuoteStatus>{QuoteStatus::work_order_created, "Zavovez erstellt"},
    StatusText<QuoteStatus>{QuoteStatus::delivery_note_created, "Lieferschein erstellt"},
    StatusText<QuoteStatus>{QuoteStatus::invoice_created, "Rechnung erstellt"},
};

inline constexpr std::array INVOICE_STATUS_TEXTS = {
    StatusText<InvoiceStatus>{InvoiceStatus::draft, "Entwurf"},
    StatusText<InvoiceStatus>{InvoiceStatus::open, "Offen"},
    StatusText<InvoiceStatus>{InvoiceStatus::partly_paid, "Teilbezahlt"},
    StatusText<InvoiceStatus>{InvoiceStatus::paid, "Bezahlt"},
    StatusText<InvoiceStatus>{InvoiceStatus::overdue, "Überfällig"},
    StatusText<InvoiceStatus>{InvoiceStatus::rest_transferred, "Restbetrag übertragen"},
    StatusText<InvoiceStatus>{InvoiceStatus::cancelled, "Storniert"},
};

inline constexpr std::array WORK_ORDER_STATUS_TEXTS = {
    StatusText<WorkOrderStatus>{WorkOrderStatus::open, "Offen"},
};

namespace status_detail {
template <class E, std::size_t N>
constexpr std::string_view text_in(const std::array<StatusText<E>, N>& table, E status) {
    for (const auto& entry : table)
        if (entry.status == status) return entry.text;
    return {};
}
template <class E, std::size_t N>
constexpr std::optional<E> status_in(const std::array<StatusText<E>, N>& table,
                                     std::string_view text) {
    for (const auto& entry : table)
        if (entry.text == text) return entry.status;
    return std::nullopt;
}
}  // namespace status_detail

constexpr std::string_view status_text(QuoteStatus status) {
    return status_detail::text_in(QUOTE_STATUS_TEXTS, status);
}
constexpr std::string_view status_text(InvoiceStatus status) {
    return status_detail::text_in(INVOICE_STATUS_TEXTS, status);
}
constexpr std::string_view status_text(WorkOrderStatus status) {
    return status_detail::text_in(WORK_ORDER_STATUS_TEXTS, status);
}

// The status a stored text names, or no value for a text of no status.
constexpr std::optional<InvoiceStatus> invoice_status(std::string_view text) {
    return status_detail::status_in(INVOICE_STATUS_TEXTS, text);
}

// True when the stored text is the status's text.
template <class E>
constexpr bool has_status(std::string_view stored, E status) {
    return stored == status_text(status);
}

}  // namespace zelmo::core
