/*
 * Keeps two replaceable callbacks for the whole process, one for the problem and one for the
 * notice of an invoice's bill, both guarded by one mutex. The setters swap a callback in, and the
 * query functions run the current one or answer with an empty text when none is set.
 */
#include "app/sales/invoices/bill_check.h"

#include <mutex>

namespace zelmo::sales {
namespace {

std::mutex& check_mutex() {
    static std::mutex mutex;
    return mutex;
}

InvoiceBillProblem& registered_check() {
    static InvoiceBillProblem check;
    return check;
}

InvoiceBillProblem& registered_notice() {
    static InvoiceBillProblem check;
    return check;
}

std::string run(const InvoiceBillProblem& registered, const core::Invoice& invoice,
                const core::PdfSettings& settings) {
    InvoiceBillProblem check;
    {
        std::lock_guard lock(check_mutex());
        // Copied under the lock and called after it is released: the mutex is not recursive, so a
        // check that registered another one would otherwise deadlock, and a slow check would hold
        // up other threads.
        check = registered;
    }
    return check ? check(invoice, settings) : std::string();
}

}  // namespace

void set_invoice_bill_problem(InvoiceBillProblem check) {
    std::lock_guard lock(check_mutex());
    registered_check() = std::move(check);
}

std::string invoice_bill_problem(const core::Invoice& invoice, const core::PdfSettings& settings) {
    return run(registered_check(), invoice, settings);
}

void set_invoice_bill_notice(InvoiceBillProblem check) {
    std::lock_guard lock(check_mutex());
    registered_notice() = std::move(check);
}

std::string invoice_bill_notice(const core::Invoice& invoice, const core::PdfSettings& settings) {
    return run(registered_notice(), invoice, settings);
}

}  // namespace zelmo::sales
