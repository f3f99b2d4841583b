// A reader-writer lock that lets a waiting writer in before new readers: a steady stream of readers cannot
// starve the writer (the system's default lock lets them).
//
// Contract
// - `lock_shared`/`try_lock_shared`/`unlock_shared` for readers, `lock`/`unlock` for the writer; not
//   recursive. `try_lock_shared` fails while a writer holds the lock or waits for it.
// - Meets the SharedMutex requirements, so std::shared_lock and std::unique_lock work with it.
// Thread safety: any thread; the lock must outlive every holder.
#pragma once

#include <memory>

namespace platform::thread {

class WriterPreferringSharedMutex {
 public:
  WriterPreferringSharedMutex();
  ~WriterPreferringSharedMutex();
  WriterPreferringSharedMutex(const WriterPreferringSharedMutex&) = delete;
  WriterPreferringSharedMutex& operator=(const WriterPreferringSharedMutex&) = delete;

  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();
  void lock();
  void unlock();

 private:
  struct Lock;
  std::unique_ptr<Lock> lock_;
};

}  // namespace platform::thread
