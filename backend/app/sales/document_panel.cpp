/*
 * Holds one panel maker for the whole process and merges its values into a page's view, with a
 * mutex guarding each access to the maker.
 */
#include "app/sales/document_panel.h"

#include <mutex>

namespace zelmo::sales {
namespace {

std::mutex& panel_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Empty until a maker is set; callers must hold panel_mutex while they use the reference.
DocumentPanelContext& panel_maker() {
    static DocumentPanelContext make;
    return make;
}

}  // namespace

void set_document_panel_context(DocumentPanelContext make) {
    std::lock_guard lock(panel_mutex());
    panel_maker() = std::move(make);
}

void add_document_panel(nlohmann::ordered_json& view, core::DbSession& session,
                        const core::User& user, std::string_view type, core::RecordId id,
                        std::string_view label, const nlohmann::ordered_json& items,
                        const nlohmann::ordered_json& details) {
    DocumentPanelContext make;
    {
        std::lock_guard lock(panel_mutex());
        // Copied so that the lock is released before the maker runs and slow panels do not block
        // other requests.
        make = panel_maker();
    }
    view["has_pdf_panel"] = static_cast<bool>(make);
    if (!make) return;
    const nlohmann::ordered_json panel = make(
        session, user, type, id, label, items.is_array() ? items : nlohmann::ordered_json::array(),
        details.is_object() ? details : nlohmann::ordered_json::object());
    // A panel value replaces a view member of the same name.
    for (const auto& [key, value] : panel.items()) view[key] = value;
}

}  // namespace zelmo::sales
