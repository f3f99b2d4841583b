#include "quarn/mcp/run_main.h"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "platform/process/this_process.h"
#include "platform/thread/thread_name.h"
#include "quarn/core/crash/panic.h"
#include "quarn/mcp/args.h"
#include "quarn/mcp/async_main.h"
#include "quarn/mcp/run_time.h"

namespace quarn_mcp {
namespace {

void print_error(std::string_view text) {
  std::fflush(stdout);
  std::fputs(fmt::format("Error: {}\n", text).c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

// Stops the run time; when a thread did not end in time it is abandoned, and the process must not run
// static destructors under it: the exit status is then given by exit_now.
void stop_run_time(RunTime& rt, int code) {
  if (rt.shutdown(std::chrono::seconds(1))) return;
  std::fflush(stdout);
  std::fflush(stderr);
  platform::process::exit_now(code);
}

void set_up_process() {
  platform::process::open_missing_standard_streams();
  platform::process::ignore_broken_pipe();
  platform::thread::set_current_thread_name("main");
}

int run_main(int argc, char** argv) {
  Args args = parse_args_or_exit(argc, argv);
  auto rt = RunTime::build(args.service ? RunTime::Flavour::MultiThread : RunTime::Flavour::CurrentThread);
  if (!rt) {
    args = Args{};
    print_error(rt.error());
    return 1;
  }
  MainResult result;
  try {
    result = (*rt)->block_on(async_main(std::move(args), **rt));
  } catch (const quarn_search::Panic&) {
    stop_run_time(**rt, 101);
    return 101;  // already reported where it was raised
  } catch (const std::exception& e) {
    quarn_search::crash::report_panic(e.what(), "<unknown>");
    stop_run_time(**rt, 101);
    return 101;
  }
  const int code = result ? 0 : 1;
  if (!result) print_error(result.error());
  stop_run_time(**rt, code);
  return code;
}

}  // namespace quarn_mcp
