// Entry point of quarn-mcp.
#include <chrono>
#include <cstdio>

#include "platform/process/this_process.h"
#include "quarn/core/log/init.h"
#include "quarn/core/pool/allocator.h"
#include "quarn/mcp/run_main.h"

// Large OS pages stay off unless the user configured them; this must run before anything else of ours.
__attribute__((constructor(101))) static void tune_allocator_before_main() {
  quarn_search::pool::tune_mimalloc();
}

int main(int argc, char** argv) {
  quarn_mcp::set_up_process();
  const int status = quarn_mcp::run_main(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  quarn_search::log::flush_log(std::chrono::seconds(1));
  // Blocking threads abandoned by the shutdown may still run: end without static destructors.
  platform::process::exit_now(status);
}
