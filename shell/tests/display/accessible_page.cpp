/*
 * Reads the page shown in the shell by walking the AT-SPI accessibility tree down from the
 * desktop. A first walk finds the window and then its web document; reading a page adds a second
 * walk that turns the nodes below the document into plain elements. Each element keeps a counted
 * reference to its node, so its place and text can be asked for again without a new walk.
 */
#include "display/accessible_page.h"

#include <atspi/atspi.h>

#include <memory>

namespace zelmo::shell::testing {
namespace {

constexpr int TEXT_LIMIT = 400;
constexpr int DEPTH_LIMIT = 60;

struct ObjectUnref {
    void operator()(void* object) const {
        if (object) g_object_unref(object);
    }
};
template <typename T>
using Ref = std::unique_ptr<T, ObjectUnref>;

// Takes ownership of the string and frees it after copying; null gives an empty result, and g_free
// accepts null.
std::string take_string(gchar* text) {
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

std::string attribute(AtspiAccessible* accessible, const char* key) {
    GHashTable* attributes = atspi_accessible_get_attributes(accessible, nullptr);
    if (!attributes) return "";
    const auto* value = static_cast<const char*>(g_hash_table_lookup(attributes, key));
    // The value belongs to the table, so it is copied before the table is released.
    std::string result = value ? value : "";
    g_hash_table_unref(attributes);
    return result;
}

// Writes the coordinates only when the node reports extents; otherwise the element keeps the ones
// it had.
void place(AtspiAccessible* accessible, PageElement& element) {
    if (Ref<AtspiComponent> component{atspi_accessible_get_component_iface(accessible)}) {
        if (AtspiRect* rect =
                atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, nullptr)) {
            element.x = rect->x;
            element.y = rect->y;
            element.width = rect->width;
            element.height = rect->height;
            g_free(rect);
        }
    }
}

PageElement describe(AtspiAccessible* accessible) {
    PageElement element;
    // A reference of the element's own, since the one held by the walk is dropped as soon as the
    // walk moves on.
    element.handle.reset(g_object_ref(accessible), g_object_unref);
    element.role = take_string(atspi_accessible_get_role_name(accessible, nullptr));
    element.name = take_string(atspi_accessible_get_name(accessible, nullptr));
    element.tag = attribute(accessible, "tag");
    element.id = attribute(accessible, "id");
    place(accessible, element);
    if (Ref<AtspiText> text{atspi_accessible_get_text_iface(accessible)}) {
        const int count = atspi_text_get_character_count(text.get(), nullptr);
        // The end offset is exclusive: 12 characters are read as 0 to 12, and 1000 are cut to 0 to
        // 400.
        element.text = take_string(
            atspi_text_get_text(text.get(), 0, count < TEXT_LIMIT ? count : TEXT_LIMIT, nullptr));
    }
    return element;
}

// Visits a node before its children. A visitor that returns false prunes only that node's subtree;
// the siblings are still visited. The depth is tested after the visit, so nodes at depth 61 are
// seen but their children are not.
template <typename Visit>
void walk(AtspiAccessible* accessible, int depth, const Visit& visit) {
    if (!visit(accessible) || depth > DEPTH_LIMIT) return;
    const int count = atspi_accessible_get_child_count(accessible, nullptr);
    for (int i = 0; i < count; ++i) {
        Ref<AtspiAccessible> child{atspi_accessible_get_child_at_index(accessible, i, nullptr)};
        if (child) walk(child.get(), depth + 1, visit);
    }
}

struct Shown {
    Ref<AtspiAccessible> window, document;
};

// The shell's window and the document in it, if it shows one.
std::optional<Shown> find_document() {
    Ref<AtspiAccessible> desktop{atspi_get_desktop(0)};
    if (!desktop) return std::nullopt;
    Shown shown;
    walk(desktop.get(), 0, [&](AtspiAccessible* accessible) {
        // Returning false does not end the whole walk, so once the document is found each
        // remaining visit is cut short here.
        if (shown.document) return false;
        const auto role = atspi_accessible_get_role(accessible, nullptr);
        if (role == ATSPI_ROLE_FRAME && !shown.window &&
            take_string(atspi_accessible_get_name(accessible, nullptr)) == "ZELMO Zavovez") {
            shown.window.reset(static_cast<AtspiAccessible*>(g_object_ref(accessible)));
        } else if (role == ATSPI_ROLE_DOCUMENT_WEB && shown.window) {
            shown.document.reset(static_cast<AtspiAccessible*>(g_object_ref(accessible)));
            return false;
        }
        return true;
    });
    // A window without a document counts as nothing found, so callers can use both members without
    // a check.
    if (!shown.document) return std::nullopt;
    return shown;
}

std::string document_address(AtspiAccessible* document) {
    Ref<AtspiDocument> info{atspi_accessible_get_document_iface(document)};
    if (!info) return "";
    char uri[] = "URI";  // the call takes a mutable string
    return take_string(atspi_document_get_document_attribute_value(info.get(), uri, nullptr));
}

}  // namespace

AccessiblePage::AccessiblePage() { atspi_init(); }

std::optional<std::string> AccessiblePage::address() const {
    const auto shown = find_document();
    if (!shown) return std::nullopt;
    return document_address(shown->document.get());
}

std::optional<AccessiblePage::Snapshot> AccessiblePage::read() const {
    const auto shown = find_document();
    if (!shown) return std::nullopt;
    const auto& window = shown->window;
    const auto& document = shown->document;

    Snapshot snapshot;
    snapshot.window = describe(window.get());
    snapshot.title = take_string(atspi_accessible_get_name(document.get(), nullptr));
    snapshot.address = document_address(document.get());
    walk(document.get(), 0, [&](AtspiAccessible* accessible) {
        // The walk starts at the document itself, which is left out because the snapshot holds its
        // title and address separately.
        if (accessible != document.get()) snapshot.elements.push_back(describe(accessible));
        return true;
    });
    return snapshot;
}

PageElement AccessiblePage::moved(const PageElement& element) {
    PageElement now = element;
    // Starts from a copy, so an element without a handle comes back with its old place.
    if (element.handle) place(static_cast<AtspiAccessible*>(element.handle.get()), now);
    return now;
}

std::string AccessiblePage::text_now(const PageElement& element) {
    if (!element.handle) return "";
    // Describes the node afresh, so the same limit of 400 characters applies as in a snapshot.
    return describe(static_cast<AtspiAccessible*>(element.handle.get())).text;
}

std::optional<PageElement> find_element(const AccessiblePage::Snapshot& page,
                                        const std::function<bool(const PageElement&)>& match) {
    for (const auto& element : page.elements) {
        if (match(element)) return element;
    }
    return std::nullopt;
}

}  // namespace zelmo::shell::testing
