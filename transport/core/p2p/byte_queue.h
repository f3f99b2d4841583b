// ByteQueue: the bytes of one stream direction in a FIFO of fixed blocks, drawn from a BlockPool.
//
// Contract
// - Blocks never move while they hold bytes: QUIC keeps pointers to sent stream bytes until they are
//   acknowledged, so `view` pointers stay valid until those bytes are dropped.
// - An emptied block goes back to the pool, which keeps up to `keep` blocks for reuse and frees the
//   rest; a queue that streams steadily therefore allocates nothing once its high-water mark is reached.
// - The pool must outlive its queues. Not thread-safe (one connection's strand).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tovanik::transport::p2p {

class BlockPool {
 public:
  static constexpr std::size_t kBlockSize = 16384;
  using Block = std::unique_ptr<std::uint8_t[]>;

  explicit BlockPool(std::size_t keep) : keep_(keep) {}
  Block take();
  void give(Block block);

 private:
  std::size_t keep_;
  std::vector<Block> spare_;
};

class ByteQueue {
 public:
  explicit ByteQueue(BlockPool& pool) : pool_(&pool) {}
  ~ByteQueue() { clear(); }
  ByteQueue(ByteQueue&& other) noexcept;
  ByteQueue& operator=(ByteQueue&&) = delete;
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void push(std::span<const std::uint8_t> bytes);
  // Copies up to `into.size()` front bytes into `into` and drops them; how many.
  std::size_t pop_into(std::span<std::uint8_t> into);
  // Drops up to `n` front bytes.
  void drop(std::size_t n);
  void clear();
  // Up to `out.size()` contiguous pieces of the bytes from `offset` (counted from the front) to the end;
  // how many pieces were written.
  std::size_t view(std::size_t offset, std::span<std::span<const std::uint8_t>> out) const;

 private:
  std::uint8_t* block(std::size_t i) const { return ring_[(head_ + i) % ring_.size()].get(); }
  void append_block();
  void release_front();

  BlockPool* pool_;
  std::vector<BlockPool::Block> ring_;  // blocks [head_, head_ + count_) modulo the ring's size
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t front_ = 0;  // offset of the first byte in the first block
  std::size_t size_ = 0;
};

}  // namespace tovanik::transport::p2p
