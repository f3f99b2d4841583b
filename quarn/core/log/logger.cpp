/*
 * Turns events into text lines and hands them to one sink chosen for the whole process. A macro
 * first compares the level with g_min_enabled, then emit loads the current Dispatch, asks its
 * filter, prefixes the spans open on the calling thread and passes the formatted line to its sink.
 * publish keeps the pointer and the minimum in step. Spans live in a per-thread stack and so need
 * no lock.
 */
#include "quarn/core/log/logger.h"

#include <time.h>

#include <fmt/format.h>

#include "quarn/core/error/debug_text.h"
#include "common/utf8/utf8.h"

namespace quarn_search::log {

namespace detail {
// 255 lies above every Level value (0 to 4), so maybe_enabled rejects all events until publish
// lowers it.
std::atomic<int> g_min_enabled{255};
}  // namespace detail

namespace {

// Filter and sink are swapped together behind one pointer, so a reader never pairs the filter of
// one set-up with the sink of another.
struct Dispatch {
  EnvFilter filter;
  std::shared_ptr<LineSink> sink;
};

// Never freed: a thread may still be reading a dispatch while another installs a replacement.
std::atomic<const Dispatch*> g_dispatch{nullptr};
// Kept apart from g_dispatch because a CaptureForTest also publishes, and that must not use up the
// single installation.
std::atomic<bool> g_installed{false};

thread_local std::vector<std::string> tl_spans;

// The release store pairs with the acquire loads in enabled and emit, so a thread that sees the
// pointer also sees the finished filter. The minimum may be relaxed because it is only a
// pre-check. With Info as the most verbose level it becomes 2: Debug (1) stops there, Warn (3)
// goes on to the filter.
void publish(const Dispatch* d) {
  g_dispatch.store(d, std::memory_order_release);
  const auto most = d ? d->filter.max_verbosity() : std::nullopt;
  detail::g_min_enabled.store(most ? static_cast<int>(*most) : 255, std::memory_order_relaxed);
}

// Outermost span first; an empty result makes format_line leave out the prefix.
std::string joined_spans() {
  std::string out;
  for (const auto& s : tl_spans) {
    if (!out.empty()) out += ':';
    out += s;
  }
  return out;
}

// Appends "name=value" pairs separated by blanks, with a blank before the first when `leading_blank`.
void append_fields(std::string& out, Fields fields, bool leading_blank) {
  bool first = true;
  for (const Field& f : fields) {
    if (!first || leading_blank) out += ' ';
    first = false;
    out.append(f.name);
    out += '=';
    out += f.value;
  }
}

}  // namespace

std::string Field::render_text(std::string_view s) { return debug_quote(common::utf8::to_lossy(s)); }
std::string Field::render_path(const std::filesystem::path& p) { return debug_quote(common::utf8::to_lossy(p.native())); }

// The size reported is that of the whole text: 250 ASCII bytes give the first 200 and "… (250
// bytes)".
std::string excerpt(std::string_view text) {
  if (text.size() <= kExcerptBytes) return std::string(text);
  return fmt::format("{}\u2026 ({} bytes)", common::utf8::cut(text, kExcerptBytes), text.size());
}

std::string render_duration(std::chrono::nanoseconds d) {
  const long long ns = d.count();
  const auto scaled = [](long long v, long long unit, const char* suffix) {
    // The remainder is zero-padded to the digits of the unit: 1050 ns gives "1.050" and then
    // "1.05µs", where an unpadded 50 would read as 1.5.
    std::string s = fmt::format("{}.{:0{}}", v / unit, v % unit, unit == 1000 ? 3 : unit == 1000000 ? 6 : 9);
    while (s.back() == '0') s.pop_back();
    // The zero-stripping stops at the point, so zeros of the whole part survive: "10.000" becomes
    // "10." and then "10".
    if (s.back() == '.') s.pop_back();
    return s + suffix;
  };
  // Negative values stay in nanoseconds, since division and remainder would both carry the minus
  // sign.
  if (ns < 0) return fmt::format("{}ns", ns);
  if (ns >= 1000000000) return scaled(ns, 1000000000, "s");
  if (ns >= 1000000) return scaled(ns, 1000000, "ms");
  if (ns >= 1000) return scaled(ns, 1000, "\xC2\xB5s");
  return fmt::format("{}ns", ns);
}

bool install_subscriber(EnvFilter filter, std::shared_ptr<LineSink> sink) {
  // The atomic exchange lets exactly one of several concurrent callers through; the others' filter
  // and sink are dropped.
  if (g_installed.exchange(true)) return false;
  publish(new Dispatch{std::move(filter), std::move(sink)});
  return true;
}

bool enabled(Level level, std::string_view target) {
  const Dispatch* d = g_dispatch.load(std::memory_order_acquire);
  return d != nullptr && d->filter.enabled(level, target);
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view spans,
                        std::string_view target, std::string_view message, Fields fields) {
  const auto since = when.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count();
  const time_t t = static_cast<time_t>(secs.count());
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets. 1.25 s after the epoch prints
  // as 1970-01-01T00:00:01.250000Z.
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} ", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros, level_label(level));
  if (!spans.empty()) {
    out.append(spans);
    out += ": ";
  }
  out.append(target);
  out += ": ";
  out.append(message);
  append_fields(out, fields, true);
  out += '\n';
  return out;
}

// Checks the filter itself, so direct calls are filtered too. Formatting has to happen on this
// thread, because joined_spans reads the caller's own stack.
void emit(Level level, std::string_view target, std::string_view message, Fields fields) {
  const Dispatch* d = g_dispatch.load(std::memory_order_acquire);
  if (d == nullptr || !d->filter.enabled(level, target)) return;
  d->sink->write_line(format_line(std::chrono::system_clock::now(), level, joined_spans(), target, message, fields));
}

// The span name serves as the filter target. Fields are rendered on entry, so {{"n", 3}} on
// "quarn.trace" is stored as quarn.trace{n=3} and later changes to the values do not show.
Span::Span(Level level, std::string_view name, Fields fields) {
  if (!detail::maybe_enabled(level) || !enabled(level, name)) return;
  std::string text(name);
  if (fields.size() != 0) {
    text += '{';
    append_fields(text, fields, false);
    text += '}';
  }
  tl_spans.push_back(std::move(text));
  entered_ = true;
}

// Pops the newest entry without checking whose it is, so spans must end in reverse order on the
// thread that opened them. A span filtered out on entry pops nothing.
Span::~Span() {
  if (entered_ && !tl_spans.empty()) tl_spans.pop_back();
}

struct CaptureForTest::State : LineSink {
  mutable std::mutex mu;
  std::vector<std::string> lines;
  void write_line(std::string line) override {
    std::lock_guard<std::mutex> g(mu);
    lines.push_back(std::move(line));
  }
};

// Nested captures must end in reverse order, since each restores the dispatch it found. The
// Dispatch shares ownership of the State, which therefore outlives this object for late writers.
CaptureForTest::CaptureForTest(Level threshold) : state_(std::make_shared<State>()) {
  previous_ = g_dispatch.load();
  own_ = new Dispatch{EnvFilter::from_level(threshold), state_};
  publish(static_cast<const Dispatch*>(own_));
}

CaptureForTest::~CaptureForTest() {
  publish(static_cast<const Dispatch*>(previous_));
  // A background thread of an earlier step may still be emitting through this capture, even while the process
  // exits: it is kept reachable and never freed, not even by static destruction, rather than deleted under that
  // thread.
  static std::mutex retired_mu;
  static auto* const retired = new std::vector<const Dispatch*>();
  std::lock_guard<std::mutex> g(retired_mu);
  retired->push_back(static_cast<const Dispatch*>(own_));
}

std::vector<std::string> CaptureForTest::lines() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->lines;
}

}  // namespace quarn_search::log
