#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelmo::core {

// A long text (an export file) written piece by piece and handed over as one string. The
// pieces fill blocks of a fixed size, and the string is made once at the end, at its exact
// length, each block given back as soon as it is copied: a string that grows by doubling
// holds its old and its new room at once at every step and ends with up to twice the room
// it needs. A block is as large as the allocator's threshold for a mapping of its own
// (`ALLOCATOR_MMAP_THRESHOLD`): only its written pages are resident, and a block given back
// leaves nothing behind in the allocator.
class TextBlocks {
  public:
    static constexpr std::size_t BLOCK_SIZE = std::size_t{4} << 20;

    explicit TextBlocks(std::size_t block_size = BLOCK_SIZE)
        : block_size_(block_size == 0 ? 1 : block_size) {}

    TextBlocks& operator+=(std::string_view piece) {
        while (!piece.empty()) {
            if (blocks_.empty() || blocks_.back().size() == block_size_) {
                blocks_.emplace_back();
                blocks_.back().reserve(block_size_);
            }
            std::string& block = blocks_.back();
            const std::size_t room = block_size_ - block.size();
            const std::size_t taken = piece.size() < room ? piece.size() : room;
            block.append(piece.data(), taken);
            piece.remove_prefix(taken);
            size_ += taken;
        }
        return *this;
    }
    TextBlocks& operator+=(char c) { return *this += std::string_view(&c, 1); }

    std::size_t size() const { return size_; }

    // The whole text; the blocks are given back one by one while it is put together.
    std::string take() && {
        std::string text;
        text.reserve(size_);
        for (std::string& block : blocks_) {
            text += block;
            std::string().swap(block);
        }
        blocks_.clear();
        size_ = 0;
        return text;
    }

  private:
    std::size_t block_size_;
    std::size_t size_ = 0;
    std::vector<std::string> blocks_;
};

}  // namespace zelmo::core
