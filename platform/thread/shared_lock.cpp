/*
 * Puts a glibc pthread rwlock that prefers writers behind the standard shared mutex method names,
 * keeping the pthread type out of the header.
 */
#include "platform/thread/shared_lock.h"

#include <pthread.h>

namespace platform::thread {

struct WriterPreferringSharedMutex::Lock {
  pthread_rwlock_t rw;
};

WriterPreferringSharedMutex::WriterPreferringSharedMutex() : lock_(std::make_unique<Lock>()) {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // glibc's PTHREAD_RWLOCK_PREFER_WRITER_NP still lets readers pass a waiting writer; this kind
  // does not, but a thread that takes the shared lock twice can deadlock once a writer waits.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_->rw, &attr);
  pthread_rwlockattr_destroy(&attr);
}

WriterPreferringSharedMutex::~WriterPreferringSharedMutex() { pthread_rwlock_destroy(&lock_->rw); }

void WriterPreferringSharedMutex::lock_shared() { pthread_rwlock_rdlock(&lock_->rw); }
bool WriterPreferringSharedMutex::try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_->rw) == 0; }
void WriterPreferringSharedMutex::unlock_shared() { pthread_rwlock_unlock(&lock_->rw); }
void WriterPreferringSharedMutex::lock() { pthread_rwlock_wrlock(&lock_->rw); }
void WriterPreferringSharedMutex::unlock() { pthread_rwlock_unlock(&lock_->rw); }

}  // namespace platform::thread
