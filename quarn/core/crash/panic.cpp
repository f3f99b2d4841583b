/*
 * Turns internal panics, escaped exceptions and segmentation faults into crash reports. Panics and
 * escaped exceptions share report_panic, which prints just the default message until the hooks are
 * installed and the full report afterwards. Segmentation faults take a separate path that only
 * writes a prebuilt banner, because a signal handler may not allocate or lock.
 */
#include "quarn/core/crash/panic.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "platform/fs/fs.h"
#include "platform/fs/open_file.h"
#include "platform/io/io.h"
#include "platform/signals/signals.h"
#include "platform/thread/alt_signal_stack.h"
#include "platform/thread/thread_name.h"
#include "quarn/core/crash/crash_state.h"

// Where crashes are reported; a distribution sets its own address at build time.
#ifndef QUARN_ISSUE_TRACKER
#define QUARN_ISSUE_TRACKER "the quarn-mcp issue tracker"
#endif

namespace quarn_search {
namespace crash {
namespace {

// The label naming an internal panic in the banner: exactly ten characters.
constexpr std::string_view kPanicLabel = "CODE PANIC";
static_assert(kPanicLabel.size() == 10);

// Prepared before any crash: the SIGSEGV action may neither allocate nor format.
constexpr char kSigsegvBanner[] =
    "\n"
    "=== SIGSEGV: quarn-mcp crash report (QUARN) ===\n"
    "The process hit a segmentation fault (invalid memory access) and is about to die.\n"
    "Please report this crash, with this banner attached, at " QUARN_ISSUE_TRACKER "\n"
    "=== end of SIGSEGV crash report ===\n";

std::atomic<PanicEventSink> event_sink{nullptr};
std::atomic<bool> installed{false};
std::once_flag install_once;

void default_hook(std::string_view message, std::string_view location) {
  std::string name = platform::thread::current_thread_name();
  if (name.empty()) name = "<unnamed>";
  platform::io::write_all(2, fmt::format("thread '{}' panicked at {}:\n{}\n", name, location, message));
}

// Runs inside the SIGSEGV handler: only async-signal-safe calls.
void report_sigsegv() noexcept {
  // The array size counts the terminating NUL, which must not reach the output.
  const std::string_view banner(kSigsegvBanner, sizeof kSigsegvBanner - 1);
  platform::io::write_all(2, banner);
  const int fd = crash_fd();
  if (fd >= 0) platform::io::write_all(fd, banner);
}

// With an active exception the handler rethrows it to learn its type. Panic derives from
// std::exception, so its catch clause must come first or the same panic would be reported twice.
[[noreturn]] void terminate_handler() {
  if (const std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const Panic&) {
      // Already reported where it was raised.
    } catch (const std::exception& ex) {
      report_panic(ex.what(), "<unknown>");
    } catch (...) {
      report_panic(kUnknownPayload, "<unknown>");
    }
  } else {
    report_panic("terminate called without an active exception", "<unknown>");
  }
  // Ends the process at once, without running static destructors or atexit handlers.
  std::_Exit(101);
}

}  // namespace

std::string location_text(const std::source_location& where) {
  return fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
}

std::string panic_banner(std::string_view message, std::string_view location) {
  return fmt::format(
      "\n=== QUARN crash report: {} (the cause may lie outside QUARN) ===\n"
      "Message: {}\nLocation: {}\n"
      "=== end of {} crash report ===\n",
      kPanicLabel, message, location, kPanicLabel);
}

std::string_view sigsegv_banner() { return {kSigsegvBanner, sizeof kSigsegvBanner - 1}; }

void report_panic(std::string_view message, std::string_view location) {
  if (!installed.load()) {
    default_hook(message, location);
    return;
  }
  if (const PanicEventSink sink = event_sink.load()) sink(message, location);
  const std::string banner = panic_banner(message, location);
  platform::io::write_all(2, banner);
  // Opens the log by path for each report instead of using the crash descriptor; if there is no
  // path or the open fails, standard error still has the banner.
  if (const auto path = log_path()) {
    const int fd = platform::fs::open_append(path->c_str());
    if (fd >= 0) {
      platform::io::write_all(fd, banner);
      platform::fs::system().close(fd);
    }
  }
  default_hook(message, location);
}

void install_crash_hooks(PanicEventSink sink) {
  // The installed flag is set last, so a thread that sees it true also finds the sink stored.
  std::call_once(install_once, [sink] {
    event_sink.store(sink);
    std::set_terminate(terminate_handler);
    // A stack overflow leaves no room for a handler on the normal stack, so the SIGSEGV action
    // needs this one.
    platform::thread::install_alt_signal_stack();
    platform::signals::report_segmentation_faults(report_sigsegv);  // a registration error is ignored
    installed.store(true);
  });
}

bool crash_hooks_installed() { return installed.load(); }

}  // namespace crash

void panic(std::string message, std::source_location where) {
  std::string location = crash::location_text(where);
  crash::report_panic(message, location);
  // Both strings are moved only now, after the report has finished reading them.
  throw Panic(std::move(message), std::move(location));
}

}  // namespace quarn_search
