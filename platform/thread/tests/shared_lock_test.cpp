#include "platform/thread/shared_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace {

using platform::thread::WriterPreferringSharedMutex;

TEST(WriterPreferringSharedMutex, AWaitingWriterKeepsNewReadersOut) {
  WriterPreferringSharedMutex m;
  m.lock_shared();
  ASSERT_TRUE(m.try_lock_shared());  // readers share while no writer waits
  m.unlock_shared();

  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    std::unique_lock l(m);
    wrote = true;
  });
  // Once the writer waits, a new reader is refused although only readers hold the lock.
  for (;;) {
    if (!m.try_lock_shared()) break;
    m.unlock_shared();
    std::this_thread::yield();
  }
  EXPECT_FALSE(wrote);
  m.unlock_shared();
  writer.join();
  EXPECT_TRUE(wrote);
  std::shared_lock reader(m);  // free again
  EXPECT_TRUE(reader.owns_lock());
}

}  // namespace
