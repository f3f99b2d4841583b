// The structured logger: events with a level, a target (the module path, e.g. "quarn_search::scan"), a
// message and named fields, written as one text line each by the process-wide subscriber.
//
// Usage
//   QLOG_WARN("quarn_search::index", "Rescan scheduled", {{"reason", reasons.display()}, {"files", n}});
//   QLOG_INFO("quarn_mcp::service", fmt::format("Listening on {}", path));
//   log::Span trace(log::Level::Info, "quarn.trace", {{"trace_id", id}, {"label", label}});
//
// Contract
// - The macros evaluate their message and fields only when the event is enabled: before a subscriber is
//   installed nothing is, afterwards the subscriber's filter decides. The disabled path is one relaxed
//   atomic load and a compare.
// - Field values: integers and floats in decimal, bool as true/false, texts and paths quoted (paths with
//   invalid UTF-8 replaced), `quarn_search::Error` as its debug text, durations like "12.5ms",
//   `log::Unquoted{text}` as is.
// - A line: "<UTC time> <LEVEL> <spans>: <target>: <message> <name>=<value> ...". Spans entered on the
//   calling thread prefix it as "name{field=value ...}" joined by ":".
// - `emit` formats on the calling thread and hands the line to the subscriber, which never blocks on file
//   I/O (see writer.h: a full queue drops the line).
// - `install_subscriber` installs the process-wide subscriber once; later calls return false.
// - `excerpt(text)` is how a log line quotes a text that a client chose (tool arguments, queries, paths,
//   error answers that repeat them, protocol lines): whole when it has at most `kExcerptBytes` bytes,
//   else its first bytes (never ending inside a character) and "… (N bytes)" with its full length. A
//   client thus cannot make one log line, or the log, grow with the size of what it sends.
// - `CaptureForTest` redirects every enabled event to an in-memory list while it lives (tests only; not
//   safe against events emitted concurrently with its construction or destruction).
// Thread-safety: every function and macro may be called from any thread after set-up.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quarn/core/error/error.h"
#include "quarn/core/log/env_filter.h"
#include "quarn/core/log/level.h"

namespace quarn_search::log {

struct Unquoted {
  std::string text;
};

std::string render_duration(std::chrono::nanoseconds d);

inline constexpr std::size_t kExcerptBytes = 200;
std::string excerpt(std::string_view text);

struct Field {
  std::string_view name;
  std::string value;

  template <class T>
  Field(std::string_view n, const T& v) : name(n), value(render(v)) {}

 private:
  static std::string render_text(std::string_view s);
  static std::string render_path(const std::filesystem::path& p);
  static std::string render(const Error& e) { return e.debug(); }
  static std::string render(const Unquoted& u) { return u.text; }
  static std::string render(const std::filesystem::path& p) { return render_path(p); }
  static std::string render(bool b) { return b ? "true" : "false"; }
  static std::string render(const char* s) { return render_text(s ? s : ""); }
  static std::string render(std::string_view s) { return render_text(s); }
  static std::string render(const std::string& s) { return render_text(s); }
  template <class Rep, class Period>
  static std::string render(const std::chrono::duration<Rep, Period>& d) {
    return render_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
  }
  template <class T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
  static std::string render(T v) {
    if constexpr (std::is_same_v<T, char>) {
      return render_text(std::string_view(&v, 1));
    } else {
      return std::to_string(v);
    }
  }
  template <std::size_t N>
  static std::string render(const char (&s)[N]) {
    return render_text(std::string_view(s));
  }
};

using Fields = std::initializer_list<Field>;

// One destination for formatted lines.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void write_line(std::string line) = 0;
};

bool install_subscriber(EnvFilter filter, std::shared_ptr<LineSink> sink);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, Fields fields = {});

// Formats one line without emitting it (the time is given, so the result is reproducible).
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view spans,
                        std::string_view target, std::string_view message, Fields fields);

class Span {
 public:
  Span(Level level, std::string_view name, Fields fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  bool entered_ = false;
};

class CaptureForTest {
 public:
  explicit CaptureForTest(Level threshold = Level::Trace);
  ~CaptureForTest();
  std::vector<std::string> lines() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  const void* previous_;
  const void* own_;
};

namespace detail {
extern std::atomic<int> g_min_enabled;  // most verbose enabled level; 255 when nothing is enabled
inline bool maybe_enabled(Level level) {
  return static_cast<int>(level) >= g_min_enabled.load(std::memory_order_relaxed);
}
}  // namespace detail

}  // namespace quarn_search::log

#define QLOG_EVENT_(level_, target_, message_, ...)                                             \
  do {                                                                                          \
    if (::quarn_search::log::detail::maybe_enabled(level_) &&                                   \
        ::quarn_search::log::enabled(level_, target_)) {                                        \
      ::quarn_search::log::emit(level_, target_, message_ __VA_OPT__(, ) __VA_ARGS__);          \
    }                                                                                           \
  } while (0)

#define QLOG_TRACE(target, message, ...) \
  QLOG_EVENT_(::quarn_search::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QLOG_DEBUG(target, message, ...) \
  QLOG_EVENT_(::quarn_search::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QLOG_INFO(target, message, ...) \
  QLOG_EVENT_(::quarn_search::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QLOG_WARN(target, message, ...) \
  QLOG_EVENT_(::quarn_search::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QLOG_ERROR(target, message, ...) \
  QLOG_EVENT_(::quarn_search::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
