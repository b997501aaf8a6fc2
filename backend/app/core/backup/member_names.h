#pragma once

// The names of an uploaded archive's members, which become file paths below the restore's
// folder. A name is refused when it could lead out of that folder or does not name exactly
// one file or folder there: an absolute name, a drive letter in front ("C:x", "C:/x"), an
// empty, "." or ".." component ("documents//x", "documents/./x"). A folder member, the
// name with one "/" at its end ("documents/"), is what zip tools write for every folder
// they pack; it names that folder and holds nothing to restore. Every other byte is the
// name's own: ":" and "\\" are ordinary characters of a file name on the data folder's file
// system, and a backup of "documents/Offerte 10:30.txt" restores it under that name. Links
// are refused by the checks, which see the member's attributes.

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zelmo::core {

// The "/"-separated components of a member name, empty ones included.
std::vector<std::string_view> name_components(std::string_view name);

// A folder member: a name that ends in "/".
bool is_folder_member_name(std::string_view name);

bool is_unsafe_member_name(std::string_view name);

// Longer than MAX_MEMBER_NAME_LENGTH characters, or a component longer than the file
// system allows (even in a name under the character limit).
bool is_too_long_member_name(std::string_view name);

// The member names seen so far as files and as folders (folder members and the folders
// above every name); a name that is used as both ("documents/x" and "documents/x/y", or
// "documents/x" and "documents/x/") cannot be extracted.
class MemberTree {
  public:
    // Adds a (safe) name, a file or a folder member; false when it clashes with an earlier one.
    bool add(std::string_view name);

  private:
    std::set<std::string, std::less<>> files_;
    std::set<std::string, std::less<>> folders_;
};

}  // namespace zelmo::core
