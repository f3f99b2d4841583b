// Sets up logging with the given log path, then ends in the way named by the second argument, so that
// tests can observe crash output from outside the process.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "quarn/core/crash/panic.h"
#include "quarn/core/log/init.h"
#include "quarn/core/log/logger.h"

namespace {

volatile int* volatile null_pointer = nullptr;

[[gnu::noinline]] int recurse(int depth) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  if (depth == -1) return 0;  // never: keeps the compiler from calling the recursion infinite
  return recurse(depth + 1) + pad[0];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const std::string mode = argv[2];
  const auto path = quarn_search::log::init_tracing(argv[1], "info");
  if (!path) {
    std::fprintf(stderr, "init failed: %s\n", path.error().display().c_str());
    return 65;
  }
  std::printf("%s\n", path->c_str());
  std::fflush(stdout);
  QLOG_INFO("probe", "before crash", {{"mode", mode}});
  quarn_search::log::flush_log(std::chrono::seconds(5));
  if (mode == "segv") return *null_pointer;
  if (mode == "kill-segv") {
    ::kill(::getpid(), SIGSEGV);
    return 0;  // not reached: the action re-raises
  }
  if (mode == "overflow") return recurse(0);
  if (mode == "panic") quarn_search::panic("probe panic");
  if (mode == "thread-throw") {
    std::thread([] { throw std::runtime_error("escaped from a thread"); }).join();
  }
  if (mode == "throw-int") throw 42;
  return 0;
}
