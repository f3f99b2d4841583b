// ByteQueue: bytes in order across block boundaries, views from an offset that stay put while bytes are
// added, and blocks going back to the pool.
#include "transport/core/p2p/byte_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using tovanik::transport::p2p::BlockPool;
using tovanik::transport::p2p::ByteQueue;

constexpr std::size_t kBlock = BlockPool::kBlockSize;

std::vector<std::uint8_t> counting_bytes(std::size_t n, std::size_t from) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((from + i) * 7 % 251);
  return out;
}

std::vector<std::uint8_t> viewed(const ByteQueue& q, std::size_t offset) {
  std::span<const std::uint8_t> pieces[64];
  const std::size_t n = q.view(offset, pieces);
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), pieces[i].begin(), pieces[i].end());
  return out;
}

TEST(ByteQueue, PushesAndPopsInOrderAcrossBlocks) {
  // Push and pop sizes that straddle block boundaries and wrap the ring many times.
  struct Case {
    std::size_t push;
    std::size_t pop;
  };
  for (const Case k : {Case{1, 1}, Case{1200, 8192}, Case{8192, 1200}, Case{kBlock, kBlock}, Case{kBlock + 1, 3 * kBlock},
                       Case{3 * kBlock + 5, kBlock - 1}}) {
    SCOPED_TRACE(testing::Message() << "push " << k.push << " pop " << k.pop);
    BlockPool pool(4);
    ByteQueue q(pool);
    std::size_t pushed = 0;
    std::size_t popped = 0;
    std::vector<std::uint8_t> into(k.pop);
    while (popped < 40 * kBlock) {
      while (q.size() < 4 * kBlock) {
        q.push(counting_bytes(k.push, pushed));
        pushed += k.push;
      }
      const std::size_t n = q.pop_into(into);
      ASSERT_EQ(n, std::min(k.pop, pushed - popped));
      ASSERT_EQ(std::vector<std::uint8_t>(into.begin(), into.begin() + static_cast<std::ptrdiff_t>(n)),
                counting_bytes(n, popped));
      popped += n;
      ASSERT_EQ(q.size(), pushed - popped);
    }
  }
}

TEST(ByteQueue, ViewsFromAnOffsetStayPutWhileBytesAreAdded) {
  BlockPool pool(0);
  ByteQueue q(pool);
  q.push(counting_bytes(kBlock + 100, 0));
  q.drop(50);
  EXPECT_EQ(viewed(q, 0), counting_bytes(kBlock + 50, 50));
  EXPECT_EQ(viewed(q, kBlock), counting_bytes(50, kBlock + 50));
  EXPECT_TRUE(viewed(q, kBlock + 50).empty());
  std::span<const std::uint8_t> before[4];
  ASSERT_EQ(q.view(0, before), 2u);
  // Many more blocks (the ring of block pointers grows): the bytes already viewed do not move.
  q.push(counting_bytes(20 * kBlock, kBlock + 100));
  std::span<const std::uint8_t> after[4];
  ASSERT_EQ(q.view(0, after), 4u);
  EXPECT_EQ(after[0].data(), before[0].data());
  EXPECT_EQ(after[1].data(), before[1].data());
  EXPECT_EQ(viewed(q, 0), counting_bytes(21 * kBlock + 50, 50));
}

TEST(ByteQueue, DropClearAndReuse) {
  BlockPool pool(8);
  {
    ByteQueue q(pool);
    q.push(counting_bytes(3 * kBlock, 0));
    q.drop(3 * kBlock + 10);  // more than held: drops what there is
    EXPECT_TRUE(q.empty());
    q.push(counting_bytes(10, 0));
    EXPECT_EQ(viewed(q, 0), counting_bytes(10, 0));
    ByteQueue moved(std::move(q));
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(viewed(moved, 0), counting_bytes(10, 0));
    moved.clear();
    EXPECT_TRUE(moved.empty());
  }
  // The blocks went back to the pool; a new queue takes them again.
  ByteQueue again(pool);
  again.push(counting_bytes(2 * kBlock, 0));
  EXPECT_EQ(viewed(again, 0), counting_bytes(2 * kBlock, 0));
}

}  // namespace
