// The member-name rule over families of names: whatever a file name in the data folder can
// hold is safe below a managed folder (":" and "\" included), as a file and as a folder member
// ("documents/2026/"); a name that leaves the folder or names no single file or folder is unsafe
// wherever its bad part stands.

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
            // The bad component first, in the middle and last (an empty one last is a
            // folder member's "/", below; two of them are not).
            for (const auto& components : std::vector<std::vector<std::string>>{
                     {bad, "documents", safe},
                     {"documents", bad, safe},
                     bad.empty() ? std::vector<std::string>{"documents", safe, bad, bad}
                                 : std::vector<std::string>{"documents", safe, bad}}) {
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

// What zip tools write for each folder they pack: the folder's name and one "/".
TEST(MemberNames, AFolderMemberIsSafeWhereItsNameWithoutTheSlashIs) {
    for (const char* folder : {"documents", "logos", "attachments", "config", "data"}) {
        EXPECT_TRUE(is_folder_member_name(std::string(folder) + "/"));
        EXPECT_FALSE(is_unsafe_member_name(std::string(folder) + "/")) << folder;
        for (const auto& safe : SAFE_COMPONENTS) {
            const std::string name = joined({folder, safe}) + "/";
            EXPECT_FALSE(is_unsafe_member_name(name)) << name;
        }
    }
    for (const auto& bad : UNSAFE_COMPONENTS) {
        for (const auto& components : std::vector<std::vector<std::string>>{
                 {bad}, {bad, "documents"}, {"documents", bad}, {"documents", bad, "x"}}) {
            const std::string name = joined(components) + "/";
            EXPECT_TRUE(is_unsafe_member_name(name)) << "\"" << name << "\"";
        }
    }
    for (const char* name : {"/", "//", "/documents/", "C:/", "C:\\x/", "c:/", "documents//"})
        EXPECT_TRUE(is_unsafe_member_name(name)) << name;
    EXPECT_FALSE(is_folder_member_name("documents/x"));
}

TEST(MemberNames, AFileAndAFolderOfOneNameClash) {
    MemberTree tree;
    EXPECT_TRUE(tree.add("documents/a:b/x"));
    EXPECT_TRUE(tree.add("documents/a\\b"));
    EXPECT_FALSE(tree.add("documents/a:b"));
    EXPECT_FALSE(tree.add("documents/a\\b/y"));
    EXPECT_TRUE(tree.add("documents/a:b/y"));

    // Folder members: beside the files below them, in either order, and twice.
    MemberTree folders;
    EXPECT_TRUE(folders.add("documents/"));
    EXPECT_TRUE(folders.add("documents/2026/a.pdf"));
    EXPECT_TRUE(folders.add("documents/2026/"));
    EXPECT_TRUE(folders.add("documents/"));
    EXPECT_TRUE(folders.add("config/"));
    EXPECT_FALSE(folders.add("config"));                 // a file where the folder member is
    EXPECT_FALSE(folders.add("documents/2026"));         // a file where a file's folder is
    EXPECT_FALSE(folders.add("documents/2026/a.pdf/"));  // a folder member where a file is
    EXPECT_TRUE(folders.add("documents/2026/a.pdf"));    // the same file again
}

}  // namespace
}  // namespace zelmo::core
