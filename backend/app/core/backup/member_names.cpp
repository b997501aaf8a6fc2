/*
 * Decides which archive member names may become paths below a folder, working on the text alone
 * and never touching the file system. Two checks split a name at its slashes and judge the
 * components, while MemberTree remembers accepted names and refuses one that would need the same
 * path as both file and folder. It does not repeat the safety check, so names should pass that
 * first.
 */
#include "app/core/backup/member_names.h"

#include "app/core/backup/backup_archive.h"
#include "app/core/values/text/utf8.h"

namespace zelmo::core {

// The views point into the caller's buffer. "a//b" gives "a", "", "b", and an empty name gives one
// empty component, so the result is never empty.
std::vector<std::string_view> name_components(std::string_view name) {
    std::vector<std::string_view> components;
    std::size_t start = 0;
    while (true) {
        const auto end = name.find('/', start);
        components.push_back(name.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return components;
        start = end + 1;
    }
}

namespace {

// "C:" in front: a drive on the systems that have them, never a name of this program's.
bool starts_with_drive_letter(std::string_view name) {
    return name.size() >= 2 && name[1] == ':' &&
           ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

}  // namespace

bool is_folder_member_name(std::string_view name) { return name.ends_with('/'); }

bool is_unsafe_member_name(std::string_view name) {
    if (starts_with_drive_letter(name)) return true;
    // A folder member's "/" at the end closes its last component; "/" alone stays absolute.
    if (is_folder_member_name(name) && name.size() > 1) name.remove_suffix(1);
    // An absolute "/etc" is caught here by its empty first component; "documents//" still has an
    // empty last one after losing one slash.
    for (std::string_view component : name_components(name)) {
        if (component.empty() || component == "." || component == "..") return true;
    }
    return false;
}

bool is_too_long_member_name(std::string_view name) {
    // The total is counted in characters, each component below in bytes.
    if (utf8_length(name) > MAX_MEMBER_NAME_LENGTH) return true;
    for (std::string_view component : name_components(name)) {
        if (component.size() > MAX_NAME_COMPONENT_BYTES) return true;
    }
    return false;
}

bool MemberTree::add(std::string_view name) {
    const bool folder = is_folder_member_name(name);
    if (folder) name.remove_suffix(1);
    // Folders are stored without their slash, so "documents/" and the parent of "documents/x"
    // share one key.
    if (folder ? files_.contains(name) : folders_.contains(name)) return false;
    std::vector<std::string_view> parents;
    for (auto slash = name.find('/'); slash != std::string_view::npos;
         slash = name.find('/', slash + 1)) {
        parents.push_back(name.substr(0, slash));
    }
    // Nothing is inserted until every check has passed, so a refused name leaves both sets
    // unchanged. A repeated file name is no clash and returns true.
    for (std::string_view parent : parents) {
        if (files_.contains(parent)) return false;
    }
    if (folder)
        folders_.emplace(name);
    else
        files_.emplace(name);
    folders_.insert(parents.begin(), parents.end());
    return true;
}

}  // namespace zelmo::core
