#pragma once

// A file deflated on worker threads while its stream is read in order: the file is read
// in pieces, each piece deflated on its own (with the piece before as its dictionary, so
// the stream shrinks nearly as one deflated whole would) and ended on a byte boundary, and
// the pieces' outputs one after the other are one raw deflate stream, as any inflater reads
// it. At most a few pieces are in memory at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace zelmo::core {

// What went wrong while a file was deflated.
enum class DeflateFailure {
    none,
    read,     // the file could not be read (errno kept)
    changed,  // the file is shorter or longer than `size`
    deflate,  // zlib refused
};

class ParallelDeflate {
  public:
    // Reads `size` bytes of the open file `fd` (from its current position, which it
    // owns until the end), and hands each piece of input to `on_input` in file order, on
    // the caller's thread, as it is read. `threads` workers deflate at zlib's `level`.
    ParallelDeflate(int fd, std::uint64_t size, int level, unsigned threads,
                    std::function<void(std::string_view)> on_input);
    ~ParallelDeflate();
    ParallelDeflate(const ParallelDeflate&) = delete;
    ParallelDeflate& operator=(const ParallelDeflate&) = delete;

    // The next bytes of the deflated stream, up to `length`; 0 at its end, and -1 on a
    // failure (failure() tells which).
    std::int64_t read(char* into, std::size_t length);

    DeflateFailure failure() const;
    int failure_errno() const;
    // The CRC-32 of the whole input, once read() has returned 0.
    std::uint32_t crc32() const;

    // A piece of input: large enough that a piece's own dictionary costs little, small
    // enough that the pieces in memory stay a few MB.
    static constexpr std::size_t PIECE = 512 * 1024;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The workers for a backup: the machine's cores, at most four, so the restore's safety
// backup beside a held upload stays small.
unsigned backup_deflate_threads();

}  // namespace zelmo::core
