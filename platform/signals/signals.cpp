#include "platform/signals/signals.h"

#include <signal.h>

#include <atomic>

namespace platform::signals {
namespace {

std::atomic<FaultReport> g_report{nullptr};

void on_sigsegv(int, siginfo_t*, void*) {
  if (const FaultReport report = g_report.load()) report();
  ::signal(SIGSEGV, SIG_DFL);
  // A fault would re-run the faulting instruction and die on return; a SIGSEGV sent with kill would not,
  // so raise it again: it stays pending while this handler runs and ends the process on return.
  ::raise(SIGSEGV);
}

}  // namespace

bool report_segmentation_faults(FaultReport report) noexcept {
  g_report.store(report);
  struct sigaction sa {};
  sa.sa_sigaction = on_sigsegv;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  return ::sigaction(SIGSEGV, &sa, nullptr) == 0;
}

}  // namespace platform::signals
