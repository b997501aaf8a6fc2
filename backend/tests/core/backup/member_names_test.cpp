// The member-name rule over families of names: whatever a file name in the data folder can
// hold is safe below a managed folder (":" and "\" included); a name that leaves the folder
// or names no single file is unsafe wherever its bad part stands.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/core/backup/member_names.h"

namespace zelmo::core {
namespace {

// Components a file or folder of the documents folder may be called.
const std::vector<std::string> SAFE_COMPONENTS = {"Offerte 10:30.txt",
                                                  "a\\b.txt",
                                                  "\\",
                                                  "..\\..\\x",
                                                  "C:",
                                                  "c:\\x",
                                                  "...",
                                                  "..x",
                                                  "x..",
                                                  ".versteckt",
                                                  " Leer ",
                                                  "%20#?&",
                                                  "Zürich – Offerte.pdf",
                                                  "-n",
                                                  "*",
                                                  "a:b:c",
                                                  "\\\\server"};

// What leaves the folder or names no single file, as one component.
const std::vector<std::string> UNSAFE_COMPONENTS = {"", ".", ".."};

std::string joined(const std::vector<std::string>& components) {
    std::string name;
    for (std::size_t i = 0; i < components.size(); ++i) name += (i ? "/" : "") + components[i];
    return name;
}

TEST(MemberNames, EveryNameBelowAManagedFolderIsSafeWhateverItsCharacters) {
    for (const char* folder : {"documents", "logos", "attachments", "config", "data"}) {
        for (const auto& first : SAFE_COMPONENTS) {
            EXPECT_FALSE(is_unsafe_member_name(joined({folder, first}))) << first;
            for (const auto& second : SAFE_COMPONENTS) {
                const std::string name = joined({folder, first, second});
                EXPECT_FALSE(is_unsafe_member_name(name)) << name;
            }
        }
    }
}

TEST(MemberNames, ANameThatLeavesTheFolderIsUnsafeWhereverItsBadPartStands) {
    for (const auto& bad : UNSAFE_COMPONENTS) {
        for (const auto& safe : SAFE_COMPONENTS) {
            // The bad component first, in the middle and last.
            for (const auto& components :
                 std::vector<std::vector<std::string>>{{bad, "documents", safe},
                                                       {"documents", bad, safe},
                                                       {"documents", safe, bad}}) {
                const std::string name = joined(components);
                EXPECT_TRUE(is_unsafe_member_name(name)) << "\"" << name << "\"";
            }
        }
    }
    // Absolute names and drive letters in front, with either kind of slash after them.
    for (const auto& safe : SAFE_COMPONENTS) {
        EXPECT_TRUE(is_unsafe_member_name("/" + safe)) << safe;
        EXPECT_TRUE(is_unsafe_member_name("/documents/" + safe)) << safe;
        for (const char drive : {'A', 'C', 'Z', 'a', 'c', 'z'}) {
            for (const char* after : {"", "/", "\\"}) {
                const std::string name = std::string(1, drive) + ":" + after + safe;
                EXPECT_TRUE(is_unsafe_member_name(name)) << name;
            }
        }
    }
    EXPECT_FALSE(is_unsafe_member_name("1:x"));  // no drive letter
}

TEST(MemberNames, AFileAndAFolderOfOneNameClash) {
    MemberTree tree;
    EXPECT_TRUE(tree.add("documents/a:b/x"));
    EXPECT_TRUE(tree.add("documents/a\\b"));
    EXPECT_FALSE(tree.add("documents/a:b"));
    EXPECT_FALSE(tree.add("documents/a\\b/y"));
    EXPECT_TRUE(tree.add("documents/a:b/y"));
}

}  // namespace
}  // namespace zelmo::core
