/*
 * Runs MultipartReader over small hand-written bodies and checks what it reports. read_all sends a
 * body through feed, while the two callbacks copy the part headers and their data into a Seen; the
 * last answer of feed and that of complete are kept there as well. The first test wants the same
 * parts at several piece sizes, the second the right pair of answers for broken or cut-off bodies,
 * and the third takes the boundary out of a Content-Type value without a reader.
 */
#include "app/core/web/multipart_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelmo::core {
namespace {

using namespace std::string_literals;

struct Seen {
    std::vector<MultipartReader::Part> parts;
    std::vector<std::string> contents;
    bool fed = true;
    bool complete = false;
};

// Feeds the body in pieces of the given size (0: whole).
Seen read_all(const std::string& boundary, const std::string& body, std::size_t piece) {
    Seen seen;
    MultipartReader reader(
        boundary,
        [&](const MultipartReader::Part& part) {
            seen.parts.push_back(part);
            // Opens an empty entry together with the part, so a part without data still has its
            // content at the same index and the data callback has a back() to append to.
            seen.contents.emplace_back();
            return true;
        },
        [&](std::string_view data) {
            seen.contents.back().append(data);
            return true;
        });
    if (piece == 0) piece = body.size();
    // Stops at the first refused piece. substr cuts the last piece to what is left: 10 bytes in
    // pieces of 3 go in as 3, 3, 3 and 1.
    for (std::size_t at = 0; at < body.size() && seen.fed; at += piece)
        seen.fed = reader.feed(std::string_view(body).substr(at, piece));
    seen.complete = reader.complete();
    return seen;
}

// The s suffix keeps the bytes after the \0, where a plain literal would end the string. The
// "--xy" line starts like the boundary and the PNG bytes hold an empty line, yet both belong to
// the contents.
const std::string FORM =
    "preamble\r\n"
    "--xyz\r\n"
    "Content-Disposition: form-data; name=\"title\"\r\n"
    "\r\n"
    "Offerte\r\n--xy nicht die Grenze\r\n"
    "--xyz\r\n"
    "Content-Disposition: form-data; name=\"logo\"; filename=\"a;b.png\"\r\n"
    "Content-Type: image/png\r\n"
    "\r\n"
    "\x89PNG\r\n\r\n\0\x01"
    "\r\n--xyz\r\n"
    "content-disposition: form-data; name=\"empty\"\r\n"
    "\r\n"
    "\r\n--xyz--\r\n"
    "epilogue"s;

TEST(MultipartReader, FieldsAndFilesWhateverTheSizeOfThePieces) {
    const std::string& body = FORM;
    for (std::size_t piece : {0, 1, 2, 3, 5, 7, 8, 13, 64}) {
        auto seen = read_all("xyz", body, piece);
        ASSERT_TRUE(seen.fed) << piece;
        EXPECT_TRUE(seen.complete) << piece;
        ASSERT_EQ(seen.parts.size(), 3u) << piece;
        EXPECT_EQ(seen.parts[0].name, "title");
        EXPECT_EQ(seen.parts[0].filename, "");
        EXPECT_EQ(seen.parts[0].content_type, "");
        EXPECT_EQ(seen.contents[0], "Offerte\r\n--xy nicht die Grenze") << piece;
        EXPECT_EQ(seen.parts[1].name, "logo");
        EXPECT_EQ(seen.parts[1].filename, "a;b.png");
        EXPECT_EQ(seen.parts[1].content_type, "image/png");
        EXPECT_EQ(seen.contents[1], std::string("\x89PNG\r\n\r\n\0\x01", 10)) << piece;
        EXPECT_EQ(seen.parts[2].name, "empty");
        EXPECT_EQ(seen.contents[2], "");
    }
}

// The two answers are independent: a body that merely stops short is fed without refusal but is
// not complete, while a malformed header makes feed return false.
TEST(MultipartReader, MalformedOrUnfinishedBodies) {
    struct Case {
        const char* name;
        std::string body;
        bool fed;
        bool complete;
    } cases[] = {
        {"no closing boundary", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n",
         true, false},
        {"no boundary at all", "nur Text", true, false},
        {"part without a name", "--b\r\nContent-Disposition: form-data\r\n\r\n1\r\n--b--", false,
         false},
        {"not form-data", "--b\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\n1\r\n--b--",
         false, false},
        {"header line without colon", "--b\r\nKaputt\r\n\r\n1\r\n--b--", false, false},
        {"garbage after boundary", "--bX\r\n", false, false},
        {"endless part headers",
         "--b\r\nContent-Disposition: form-data; name=\"a\"\r\nX: " + std::string(20000, 'x'),
         false, false},
    };
    for (const auto& c : cases) {
        auto seen = read_all("b", c.body, 0);
        EXPECT_EQ(seen.fed, c.fed) << c.name;
        EXPECT_EQ(seen.complete, c.complete) << c.name;
    }
}

TEST(MultipartReader, BoundaryOfContentType) {
    struct Case {
        const char* content_type;
        std::optional<std::string> boundary;
    } cases[] = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"multipart/form-data; charset=utf-8; BOUNDARY=\"a b;c\"", "a b;c"},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MultipartReader::boundary_of(c.content_type), c.boundary) << c.content_type;
}

}  // namespace
}  // namespace zelmo::core
