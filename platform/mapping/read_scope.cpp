/*
 * Keeps a thread alive through SIGBUS while it reads a marked range. Each scope saves the thread's
 * current range and flag in itself, puts its own into `t_scope`, and restores the saved ones when
 * it ends, so scopes must end in reverse order. The signal arrives on the faulting thread, which
 * is why the handler finds the right range in thread-local state.
 */
#include "platform/mapping/read_scope.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace platform::mapping {

namespace {

struct ThreadScope {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;  // 0: no scope
  volatile sig_atomic_t faulted = 0;
};

thread_local ThreadScope t_scope;
struct sigaction g_previous {};
std::uintptr_t g_page_size = 4096;

void on_sigbus(int sig, siginfo_t* info, void* context) {
  const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
  ThreadScope& scope = t_scope;
  if (scope.end != 0 && addr >= scope.start && addr < scope.end) {
    // Rounds down to the page start: with 4096-byte pages, 0x5123 becomes 0x5000.
    void* page = reinterpret_cast<void*>(addr & ~(g_page_size - 1));
    if (::mmap(page, g_page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      scope.faulted = 1;
      return;  // the faulting read runs again and sees zeros
    }
  }
  // Not ours: behave as if this handler were not there.
  if (g_previous.sa_flags & SA_SIGINFO) {
    if (g_previous.sa_sigaction) {
      g_previous.sa_sigaction(sig, info, context);
      return;
    }
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
    return;
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGBUS, &dfl, nullptr);  // the read faults again and ends the process as it would have
}

void install_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Set before the handler is installed, because the handler uses it.
    g_page_size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction sa {};
    sa.sa_sigaction = on_sigbus;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &g_previous);
  });
}

}  // namespace

MappingReadScope::MappingReadScope(const void* data, std::size_t size) noexcept
    : outer_start_(t_scope.start), outer_end_(t_scope.end), outer_faulted_(t_scope.faulted) {
  install_once();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // `end` is cleared first and set last, so a signal in between sees no scope rather than a mixed
  // range; the fences stop the compiler from reordering these stores.
  t_scope.end = 0;
  t_scope.faulted = 0;
  t_scope.start = reinterpret_cast<std::uintptr_t>(data);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_scope.end = size == 0 ? 0 : t_scope.start + size;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

MappingReadScope::~MappingReadScope() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const bool inner = t_scope.faulted != 0;
  t_scope.end = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_scope.start = outer_start_;
  // Carries an inner fault outwards.
  t_scope.faulted = (outer_faulted_ != 0 || inner) ? 1 : 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_scope.end = outer_end_;
}

bool MappingReadScope::faulted() const noexcept { return t_scope.faulted != 0; }

// The flag can stay set after the outermost scope ends, so `end` is tested too.
bool read_faulted() noexcept { return t_scope.end != 0 && t_scope.faulted != 0; }

}  // namespace platform::mapping
