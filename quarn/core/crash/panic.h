// Fatal internal errors ("panics") and the crash hooks that report them.
//
// Contract
// - `quarn_search::panic(message)` reports an unrecoverable internal error with its source location: it
//   runs the current panic hook, then throws `Panic`. Thread loops that can rebuild their state catch
//   `Panic` (it was already reported) and log; where nothing catches it the process ends through
//   std::terminate with exit status 101.
// - Before `install_crash_hooks` the hook is the default one: "thread '<name>' panicked at <loc>:\n<msg>"
//   on standard error. After it, the hook first emits the panic event through the sink given at install,
//   then writes the panic banner to standard error and appends it to the run's log file (crash_state.h),
//   then runs the default hook.
// - `install_crash_hooks` runs once per process (later calls do nothing): it installs the panic hook, an
//   std::terminate handler (an exception that escapes a thread is reported like a panic: its what() text,
//   or "Unknown panic payload" for a non-standard exception), gives the calling thread an alternate signal
//   stack and registers the SIGSEGV action (SA_ONSTACK). The SIGSEGV action writes a constant banner to
//   descriptor 2 and to the crash descriptor with one write each, restores the default action and
//   re-raises, so the process always dies by SIGSEGV, also when the signal was sent with kill.
// Thread-safety: `panic` may be called from any thread at once; banners may interleave.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace quarn_search {

class Panic : public std::exception {
 public:
  Panic(std::string message, std::string location) : message_(std::move(message)), location_(std::move(location)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  const std::string& location() const { return location_; }

 private:
  std::string message_;
  std::string location_;
};

[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

namespace crash {

// Receives the panic event (message text, location text); the logger checks its own level filter.
using PanicEventSink = void (*)(std::string_view message, std::string_view location);

void install_crash_hooks(PanicEventSink sink);
bool crash_hooks_installed();

// Runs the current panic hook without throwing (used by `panic` and the terminate handler).
void report_panic(std::string_view message, std::string_view location);

std::string location_text(const std::source_location& where);
std::string panic_banner(std::string_view message, std::string_view location);
std::string_view sigsegv_banner();

inline constexpr std::string_view kUnknownPayload = "Unknown panic payload";

}  // namespace crash
}  // namespace quarn_search
