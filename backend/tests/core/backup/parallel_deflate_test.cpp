#include "app/core/backup/parallel_deflate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.h"

using namespace zelmo::core;

namespace {

// Text that shrinks (repeated words) and bytes that do not (random), alternating, so
// pieces of both kinds and dictionaries across their ends are exercised.
std::string mixed_bytes(std::size_t size) {
    std::mt19937 random(7);
    std::string bytes;
    while (bytes.size() < size) {
        if (bytes.size() / 100'000 % 2 == 0)
            bytes += "Offerte " + std::to_string(bytes.size() % 977) + " Zürich; ";
        else
            bytes += static_cast<char>(random());
    }
    bytes.resize(size);
    return bytes;
}

std::string raw_inflate(const std::string& stream) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
    std::string out;
    std::vector<char> buffer(64 * 1024);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer.data());
        z.avail_out = static_cast<uInt>(buffer.size());
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buffer.data(), buffer.size() - z.avail_out);
    }
    EXPECT_EQ(rc, Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u);  // the stream ends where its last piece ends
    inflateEnd(&z);
    return out;
}

struct Deflated {
    std::string stream;
    std::string input_seen;
    DeflateFailure failure = DeflateFailure::none;
    std::uint32_t crc = 0;
};

// The file deflated as a backup reads it, in reads of an odd length.
Deflated deflate_file(const std::filesystem::path& file, std::uint64_t stated_size,
                      unsigned threads) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    Deflated result;
    {
        ParallelDeflate deflate(fd, stated_size, 1, threads,
                                [&](std::string_view piece) { result.input_seen.append(piece); });
        std::vector<char> buffer(70'001);
        while (true) {
            const std::int64_t n = deflate.read(buffer.data(), buffer.size());
            if (n < 0) {
                result.failure = deflate.failure();
                break;
            }
            if (n == 0) {
                result.crc = deflate.crc32();
                break;
            }
            result.stream.append(buffer.data(), static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return result;
}

}  // namespace

TEST(ParallelDeflate, PiecesMakeOneRawDeflateStreamOfTheWholeFile) {
    zelmo::testing::TempDir dir;
    struct Case {
        std::size_t size;
        unsigned threads;
    };
    const std::size_t piece = ParallelDeflate::PIECE;
    for (const Case c : {Case{2 * piece, 4}, Case{2 * piece + 1, 3}, Case{5 * piece + 12'345, 4},
                         Case{3 * piece - 1, 1}, Case{1000, 2}}) {
        SCOPED_TRACE(c.size);
        const std::string bytes = mixed_bytes(c.size);
        const auto file = dir.path() / "member.bin";
        std::ofstream(file, std::ios::binary) << bytes;
        const Deflated deflated = deflate_file(file, bytes.size(), c.threads);
        ASSERT_EQ(deflated.failure, DeflateFailure::none);
        EXPECT_EQ(raw_inflate(deflated.stream), bytes);
        EXPECT_EQ(deflated.input_seen, bytes);
        EXPECT_EQ(deflated.crc, ::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()),
                                        static_cast<uInt>(bytes.size())));
        EXPECT_LT(deflated.stream.size(), bytes.size());
    }
}

TEST(ParallelDeflate, AFileThatChangedLengthIsRefused) {
    zelmo::testing::TempDir dir;
    const std::string bytes = mixed_bytes(3 * ParallelDeflate::PIECE + 10);
    const auto file = dir.path() / "member.bin";
    std::ofstream(file, std::ios::binary) << bytes;
    // Measured longer than it is (it shrank), or shorter (it grew since).
    for (const std::uint64_t stated :
         {std::uint64_t{bytes.size() + 1}, std::uint64_t{bytes.size() - 1},
          std::uint64_t{2 * ParallelDeflate::PIECE}}) {
        SCOPED_TRACE(stated);
        EXPECT_EQ(deflate_file(file, stated, 2).failure, DeflateFailure::changed);
    }
}
