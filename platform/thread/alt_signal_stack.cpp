/*
 * Maps a stack for the calling thread, registers it with sigaltstack and leaves a thread-local
 * owner to undo both at thread exit.
 */
#include "platform/thread/alt_signal_stack.h"

#include <signal.h>
#include <sys/mman.h>

#include <cstddef>

namespace platform::thread {
namespace {

constexpr std::size_t kStackBytes = 64 * 1024;

struct AltStack {
  void* base = nullptr;
  ~AltStack() {
    if (base == nullptr) return;
    // Disabled before the unmap, or a signal could be delivered onto unmapped memory.
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(base, kStackBytes);
  }
};

thread_local AltStack tl_stack;

}  // namespace

bool install_alt_signal_stack() {
  if (tl_stack.base != nullptr) return true;
  void* mem = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return false;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = kStackBytes;
  ss.ss_flags = 0;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ::munmap(mem, kStackBytes);
    return false;
  }
  // Set only after sigaltstack succeeded, so a failed attempt can be retried.
  tl_stack.base = mem;
  return true;
}

}  // namespace platform::thread
