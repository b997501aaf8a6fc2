/*
 * Turns an open file into one raw deflate stream, with the caller's thread reading and worker
 * threads compressing. A call to read() fills a bounded window of pieces, queues each for a
 * worker, waits for the oldest to finish and copies out its bytes, so output keeps file order
 * whichever worker finishes first. The checksum is joined from the pieces' own in that same order.
 * Mutex and condition variables cover only the handover between threads; the first failure ends
 * the stream for good.
 */
#include "app/core/backup/parallel_deflate.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelmo::core {

namespace {

// The window deflate looks back into: the dictionary a piece takes from the one before.
constexpr std::size_t WINDOW = 32 * 1024;

struct Piece {
    std::string input;
    std::string dictionary;  // the end of the piece before
    // Kept apart from the input, which is freed after deflating, because joining the checksums
    // still needs it.
    std::size_t length = 0;  // of the input
    bool last = false;
    // set by the worker
    std::string output;
    std::uint32_t crc = 0;
    bool failed = false;
    bool done = false;
};

// One piece as a part of a raw deflate stream: ended on a byte boundary (a sync flush),
// the last one ending the stream.
void deflate_piece(Piece& piece, int level) {
    z_stream z{};
    // Negative window bits select raw deflate without header or trailer, which lets the pieces'
    // outputs be joined end to end.
    if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        piece.failed = true;
        return;
    }
    bool ok = piece.dictionary.empty() ||
              deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(piece.dictionary.data()),
                                   static_cast<uInt>(piece.dictionary.size())) == Z_OK;
    // Room for the stored blocks of input that does not shrink, and the flush's marker.
    piece.output.resize(deflateBound(&z, static_cast<uLong>(piece.input.size())) + 16);
    z.next_in = reinterpret_cast<Bytef*>(piece.input.data());
    z.avail_in = static_cast<uInt>(piece.input.size());
    z.next_out = reinterpret_cast<Bytef*>(piece.output.data());
    z.avail_out = static_cast<uInt>(piece.output.size());
    if (ok) {
        const int rc = deflate(&z, piece.last ? Z_FINISH : Z_SYNC_FLUSH);
        // A sync flush is complete only if output space is left over; a full buffer could mean
        // that zlib still holds bytes back. The last piece must reach the stream's end instead.
        ok = piece.last ? rc == Z_STREAM_END : (rc == Z_OK && z.avail_in == 0 && z.avail_out > 0);
    }
    piece.output.resize(piece.output.size() - z.avail_out);
    deflateEnd(&z);
    // Covers the piece's own input, not the dictionary, whose bytes were already counted in the
    // piece before.
    piece.crc =
        static_cast<std::uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(piece.input.data()),
                                           static_cast<uInt>(piece.input.size())));
    piece.failed = !ok;
    // Swapping with an empty string releases the memory, where clear() could keep the capacity
    // while the piece waits for its turn.
    std::string().swap(piece.input);
    std::string().swap(piece.dictionary);
}

}  // namespace

// The mutex guards `queue`, `stopping` and each piece's `done`. The other mutable fields belong to
// the thread that calls read(), apart from a queued piece's contents, which are the worker's until
// `done` is set.
struct ParallelDeflate::State {
    int fd;
    std::uint64_t size;
    int level;
    std::function<void(std::string_view)> on_input;
    std::uint64_t position = 0;
    std::string previous_tail;
    std::size_t in_flight_limit;

    std::mutex mutex;
    std::condition_variable work;      // a piece to deflate, or stopping
    std::condition_variable finished;  // a piece done
    std::deque<Piece*> queue;          // waiting for a worker
    bool stopping = false;
    std::vector<std::thread> workers;

    std::deque<std::unique_ptr<Piece>> pieces;  // in file order, read and not yet handed on
    std::string output;                         // of the front piece, being handed on
    std::size_t output_at = 0;
    std::uint32_t crc = 0;
    DeflateFailure failure = DeflateFailure::none;
    int failure_errno = 0;
    bool ended = false;

    void run_worker() {
        std::unique_lock lock(mutex);
        while (true) {
            work.wait(lock, [this] { return stopping || !queue.empty(); });
            // The wait ends with an empty queue only when stopping, so this is the workers' one
            // way out.
            if (queue.empty()) return;
            Piece* piece = queue.front();
            queue.pop_front();
            // Deflating runs unlocked, otherwise the workers would take turns instead of running
            // side by side.
            lock.unlock();
            deflate_piece(*piece, level);
            lock.lock();
            piece->done = true;
            finished.notify_all();
        }
    }

    bool fail(DeflateFailure kind, int error = 0) {
        failure = kind;
        failure_errno = error;
        return false;
    }

    // Reads pieces while fewer than the limit are in memory.
    bool read_ahead() {
        while (pieces.size() < in_flight_limit && position < size) {
            auto piece = std::make_unique<Piece>();
            // A file of 1,200,000 bytes gives pieces of 524,288, 524,288 and 151,424 bytes, the
            // third marked last.
            const auto length =
                static_cast<std::size_t>(std::min<std::uint64_t>(PIECE, size - position));
            piece->input.resize(length);
            std::size_t got = 0;
            while (got < length) {
                const ssize_t n = ::read(fd, piece->input.data() + got, length - got);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return fail(DeflateFailure::read, errno);
                // End of file before `size` bytes means that the file shrank after it was
                // measured.
                if (n == 0) return fail(DeflateFailure::changed);
                got += static_cast<std::size_t>(n);
            }
            piece->length = length;
            position += length;
            if (position == size) {
                // One byte past the end shows a file that grew since it was measured.
                char extra = 0;
                ssize_t n = 0;
                do {
                    n = ::read(fd, &extra, 1);
                } while (n < 0 && errno == EINTR);
                if (n < 0) return fail(DeflateFailure::read, errno);
                if (n != 0) return fail(DeflateFailure::changed);
                piece->last = true;
            }
            // The callback and the copy of the tail must come before the piece is queued, since a
            // worker may deflate it and free its input at once.
            if (on_input) on_input(piece->input);
            // The dictionary is the previous piece's plain input, not its output, so no piece has
            // to wait for another to be deflated.
            piece->dictionary = previous_tail;
            const std::size_t tail = std::min(WINDOW, piece->input.size());
            previous_tail.assign(piece->input, piece->input.size() - tail, tail);
            {
                std::lock_guard lock(mutex);
                // The queue's raw pointer stays valid while `pieces` grows, because each piece has
                // its own heap allocation.
                queue.push_back(piece.get());
            }
            work.notify_one();
            pieces.push_back(std::move(piece));
        }
        return true;
    }

    // Moves the front piece's output into `output` once it is deflated.
    bool next_output() {
        Piece& front = *pieces.front();
        {
            std::unique_lock lock(mutex);
            finished.wait(lock, [&front] { return front.done; });
        }
        // Safe to read without the lock: the worker wrote the results before setting `done` under
        // the mutex.
        if (front.failed) return fail(DeflateFailure::deflate);
        output = std::move(front.output);
        output_at = 0;
        // Combining depends on order and on the second part's length, so it happens here, where
        // pieces leave in file order. The starting 0 is the CRC of no bytes.
        crc = static_cast<std::uint32_t>(
            ::crc32_combine(crc, front.crc, static_cast<z_off_t>(front.length)));
        pieces.pop_front();
        return true;
    }

    // Pieces still queued are dropped, but one being deflated is finished first. The workers must
    // be joined before the state goes, as they hold plain pointers to it and its pieces.
    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
            queue.clear();
        }
        work.notify_all();
        for (auto& worker : workers) worker.join();
        workers.clear();
    }
};

ParallelDeflate::ParallelDeflate(int fd, std::uint64_t size, int level, unsigned threads,
                                 std::function<void(std::string_view)> on_input)
    : state_(std::make_unique<State>()) {
    // Every field is set before the first thread starts, because workers read `level` without the
    // lock.
    state_->fd = fd;
    state_->size = size;
    state_->level = level;
    state_->on_input = std::move(on_input);
    const unsigned workers = std::max(1u, threads);
    // Two more than the workers, so that pieces can be queued or waiting in order while all
    // workers are busy. Four workers allow six pieces, 3 MiB of input.
    state_->in_flight_limit = workers + 2;
    for (unsigned i = 0; i < workers; ++i)
        state_->workers.emplace_back([state = state_.get()] { state->run_worker(); });
}

ParallelDeflate::~ParallelDeflate() { state_->stop(); }

std::int64_t ParallelDeflate::read(char* into, std::size_t length) {
    State& s = *state_;
    // A failure is final: later calls return -1 without touching the file again.
    if (s.failure != DeflateFailure::none) return -1;
    std::size_t written = 0;
    while (written < length) {
        if (s.output_at == s.output.size()) {
            // Returns -1 even if this call has already copied bytes into `into`; the caller must
            // discard them.
            if (!s.read_ahead()) return -1;
            if (s.pieces.empty()) {
                s.ended = true;
                break;
            }
            if (!s.next_output()) return -1;
            // Taking the front piece freed a place in the window; refilling it now keeps the
            // workers busy while the caller uses this output.
            if (!s.read_ahead()) return -1;
            continue;
        }
        const std::size_t count = std::min(length - written, s.output.size() - s.output_at);
        std::copy_n(s.output.data() + s.output_at, count, into + written);
        s.output_at += count;
        written += count;
    }
    return static_cast<std::int64_t>(written);
}

DeflateFailure ParallelDeflate::failure() const { return state_->failure; }
int ParallelDeflate::failure_errno() const { return state_->failure_errno; }
std::uint32_t ParallelDeflate::crc32() const { return state_->crc; }

unsigned backup_deflate_threads() {
    // hardware_concurrency() may return 0 when the count is unknown, which the lower bound turns
    // into one worker.
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

}  // namespace zelmo::core
