// Reads the version block, the icon group and the manifest back from the program file.
#include <windows.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "tests/check.h"

namespace {

// An empty vector stands for every failure, which the test turns into a stop before it queries the
// block.
std::vector<char> version_block() {
    std::array<wchar_t, MAX_PATH> self{};
    ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(self.data(), &ignored);
    std::vector<char> block(size);
    if (size == 0 || !::GetFileVersionInfoW(self.data(), 0, size, block.data())) block.clear();
    return block;
}

// The path holds language 0000 and code page 04b0, which is 4 * 256 + 176 = 1200, the pair the
// test checks under Translation. value points into block, so the text is copied out.
std::string version_string(std::vector<char>& block, const wchar_t* name) {
    const std::wstring path = std::wstring(L"\\StringFileInfo\\000004b0\\") + name;
    wchar_t* value = nullptr;
    UINT length = 0;
    if (!::VerQueryValueW(block.data(), path.c_str(), reinterpret_cast<void**>(&value), &length) ||
        value == nullptr) {
        return "<missing>";
    }
    std::string narrow;
    // Stops at the terminator, which length may include; the cast to char keeps plain ASCII values
    // intact.
    for (UINT i = 0; i < length && value[i] != 0; ++i)
        narrow.push_back(static_cast<char>(value[i]));
    return narrow;
}

// A missing resource gives an empty string. The locked data belongs to the loaded module, so it is
// copied and never freed.
std::string resource_bytes(const wchar_t* type, int id) {
    HRSRC found = ::FindResourceW(nullptr, MAKEINTRESOURCEW(id), type);
    if (found == nullptr) return {};
    HGLOBAL loaded = ::LoadResource(nullptr, found);
    const char* data = static_cast<const char*>(::LockResource(loaded));
    return data == nullptr ? std::string() : std::string(data, ::SizeofResource(nullptr, found));
}

#pragma pack(push, 2)
// Two-byte packing makes the entry 4 + 2 + 2 + 4 + 2 = 14 bytes, as stored in the resource;
// default packing would pad it to 16.
struct GroupIconEntry {
    BYTE width, height, colours, reserved;
    WORD planes, bits;
    DWORD bytes;
    WORD id;
};
#pragma pack(pop)

}  // namespace

TEST_CASE("version block: 1.0.13.0, a Windows NT application, the five strings") {
    auto block = version_block();
    REQUIRE(!block.empty());
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    REQUIRE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    // MAKELONG takes the low word first: (0, 1) is major 1, minor 0, and (0, 13) below is build
    // 13, revision 0.
    CHECK_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(MAKELONG(0, 1)));
    CHECK_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(MAKELONG(0, 13)));
    CHECK_EQ(fixed->dwProductVersionMS, static_cast<DWORD>(MAKELONG(0, 1)));
    CHECK_EQ(fixed->dwProductVersionLS, static_cast<DWORD>(MAKELONG(0, 13)));
    CHECK_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
    CHECK_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    const std::vector<std::pair<const wchar_t*, std::string>> strings{
        {L"CompanyName", "zelmo"},
        {L"FileDescription", "ZELMO Zavovez"},
        {L"FileVersion", "1.0.13"},
        {L"ProductName", "ZELMO Zavovez"},
        {L"ProductVersion", "1.0.13"}};
    for (const auto& [name, value] : strings) CHECK_EQ(version_string(block, name), value);
    CHECK_EQ(version_string(block, L"LegalCopyright"), std::string("<missing>"));

    WORD* translation = nullptr;
    REQUIRE(::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                             reinterpret_cast<void**>(&translation), &length));
    // Four bytes are exactly one pair of language and code page; a second translation would make
    // it eight.
    REQUIRE(length == 4);
    CHECK_EQ(translation[0], 0);
    CHECK_EQ(translation[1], 1200);
}

TEST_CASE("icon group 32512: seven PNG pictures, 16 to 256 pixels, in order") {
    const std::string group = resource_bytes(MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */, 32512);
    // The group starts with three WORDs, and the number of pictures is the third, at offset 4.
    REQUIRE(group.size() >= 6);
    WORD count = 0;
    std::memcpy(&count, group.data() + 4, sizeof count);
    REQUIRE(count == 7);
    // Seven entries need 6 + 7 * 14 = 104 bytes, which also keeps the copies below inside the
    // buffer.
    REQUIRE(group.size() == 6 + 7 * sizeof(GroupIconEntry));
    const std::array<int, 7> sizes{16, 24, 32, 48, 64, 128, 256};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        GroupIconEntry entry{};
        // Copied out because an entry inside the byte buffer need not be aligned for its type.
        std::memcpy(&entry, group.data() + 6 + i * sizeof entry, sizeof entry);
        // A byte cannot hold 256, so the format stores that size as 0.
        CHECK_EQ(entry.width == 0 ? 256 : entry.width, sizes[i]);
        CHECK_EQ(entry.height == 0 ? 256 : entry.height, sizes[i]);
        CHECK_EQ(entry.bits, 32);
        const std::string image = resource_bytes(MAKEINTRESOURCEW(3) /* RT_ICON */, entry.id);
        // Compares the eight-byte PNG signature; a missing picture is an empty string and fails
        // here too.
        CHECK(image.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0);
        // Colour type 6 in the PNG header: RGBA.
        CHECK(image.size() > 25 && image[25] == 6);
    }
}

TEST_CASE("manifest: only the Common Controls 6 dependency") {
    const std::string manifest = resource_bytes(MAKEINTRESOURCEW(24) /* RT_MANIFEST */, 1);
    REQUIRE(!manifest.empty());
    // The parts are searched as exact text, so a change of quotes or spacing in the manifest fails
    // the test as well.
    for (const char* part : {"name=\"Microsoft.Windows.Common-Controls\"", "version=\"6.0.0.0\"",
                             "publicKeyToken=\"6595b64144ccf1df\"", "type=\"win32\"",
                             "processorArchitecture=\"*\"", "language=\"*\""}) {
        CHECK(manifest.find(part) != std::string::npos);
    }
    // None of these settings may appear in the manifest, not even in a comment, since the whole
    // text is searched.
    for (const char* absent :
         {"requestedExecutionLevel", "dpiAware", "supportedOS", "activeCodePage"}) {
        CHECK(manifest.find(absent) == std::string::npos);
    }
}

int main(int argc, char** argv) {
    // A single argument selects cases by a part of their name; any other number of arguments runs
    // them all.
    return zelmo::shell::win32::check::run_all(argc == 2 ? argv[1] : nullptr);
}
