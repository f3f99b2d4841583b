/*
 * Stores a byte stream in fixed blocks that a ring of pointers keeps in order. Bytes enter at
 * front_ + size_ and leave at front_, both counted from the start of the first block, so dividing
 * by the block size gives the block and the remainder the place in it. append_block and
 * release_front move blocks between the queue and its pool.
 */
#include "transport/core/p2p/byte_queue.h"

#include <algorithm>
#include <cstring>

namespace tovanik::transport::p2p {

BlockPool::Block BlockPool::take() {
  if (spare_.empty()) return std::make_unique_for_overwrite<std::uint8_t[]>(kBlockSize);
  Block block = std::move(spare_.back());
  spare_.pop_back();
  return block;
}

void BlockPool::give(Block block) {
  // Beyond keep_ spare blocks, the parameter simply goes out of scope and frees the memory.
  if (spare_.size() < keep_) spare_.push_back(std::move(block));
}

ByteQueue::ByteQueue(ByteQueue&& other) noexcept
    : pool_(other.pool_), ring_(std::move(other.ring_)), head_(other.head_), count_(other.count_), front_(other.front_),
      size_(other.size_) {
  other.ring_.clear();
  // With count_ at 0, the destructor of the moved-from queue returns no blocks to the pool.
  other.head_ = other.count_ = other.front_ = other.size_ = 0;
}

void ByteQueue::append_block() {
  if (count_ == ring_.size()) {
    // Grow the ring of block pointers (the blocks themselves stay where they are).
    std::vector<BlockPool::Block> grown(std::max<std::size_t>(4, ring_.size() * 2));
    // Unrolls the ring so that the first block lands at index 0. On the first growth count_ is 0,
    // so the modulo by an empty ring is not evaluated.
    for (std::size_t i = 0; i < count_; ++i) grown[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_ = std::move(grown);
    head_ = 0;
  }
  ring_[(head_ + count_) % ring_.size()] = pool_->take();
  ++count_;
}

void ByteQueue::release_front() {
  pool_->give(std::move(ring_[head_]));
  head_ = (head_ + 1) % ring_.size();
  --count_;
  front_ = 0;
}

void ByteQueue::push(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // The last block is full when the end offset equals the total capacity: with one block, front_
    // 100 and size_ 16284 add up to 16384, so a new block is needed.
    if (front_ + size_ == count_ * BlockPool::kBlockSize) append_block();
    const std::size_t at = front_ + size_;
    const std::size_t in_block = at % BlockPool::kBlockSize;
    const std::size_t n = std::min(bytes.size(), BlockPool::kBlockSize - in_block);
    std::memcpy(block(at / BlockPool::kBlockSize) + in_block, bytes.data(), n);
    size_ += n;
    bytes = bytes.subspan(n);
  }
}

void ByteQueue::drop(std::size_t n) {
  n = std::min(n, size_);
  while (n > 0) {
    // Works block by block: dropping 20000 of 40000 bytes from front_ 0 takes 16384 and releases
    // that block, then 3616, which leaves front_ at 3616.
    const std::size_t here = std::min(n, BlockPool::kBlockSize - front_);
    front_ += here;
    size_ -= here;
    n -= here;
    if (front_ == BlockPool::kBlockSize) release_front();
  }
  if (size_ == 0 && count_ > 0) {
    // Keep one block for the next bytes; start it from its beginning.
    while (count_ > 1) release_front();
    front_ = 0;
  }
}

std::size_t ByteQueue::pop_into(std::span<std::uint8_t> into) {
  std::size_t done = 0;
  while (done < into.size() && size_ > 0) {
    const std::size_t n = std::min({into.size() - done, size_, BlockPool::kBlockSize - front_});
    std::memcpy(into.data() + done, block(0) + front_, n);
    done += n;
    drop(n);
  }
  return done;
}

void ByteQueue::clear() {
  while (count_ > 0) release_front();
  size_ = 0;
  front_ = 0;
}

std::size_t ByteQueue::view(std::size_t offset, std::span<std::span<const std::uint8_t>> out) const {
  std::size_t pieces = 0;
  std::size_t at = front_ + offset;
  const std::size_t end = front_ + size_;
  while (at < end && pieces < out.size()) {
    const std::size_t in_block = at % BlockPool::kBlockSize;
    // A piece ends at a block boundary: with front_ 16000, size_ 1000 and offset 0 the pieces are
    // 384 and 616 bytes long.
    const std::size_t n = std::min(end - at, BlockPool::kBlockSize - in_block);
    out[pieces++] = std::span<const std::uint8_t>(block(at / BlockPool::kBlockSize) + in_block, n);
    at += n;
  }
  return pieces;
}

}  // namespace tovanik::transport::p2p
