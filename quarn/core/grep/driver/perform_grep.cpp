/*
 * Runs the line modes over a range of candidates and holds the stop checks of a job.
 * `perform_grep` hands `search_files` a callback; for each file's bytes, `search_file` tries a
 * cheap test first, then pairs the mode's matcher with its sink and lets `run_search` drive them.
 */
#include <algorithm>
#include <chrono>

#include "quarn/core/grep/driver/workers.h"
#include "quarn/core/log/logger.h"

namespace quarn_search::grep::driver {

std::uint64_t steady_now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The abort flag counts even without a budget, and the clock is read only when there is one. A
// `now_ns` reading before `start_ns` counts as 0 elapsed, since the unsigned difference would wrap
// and look like a spent budget.
bool JobContext::should_stop() const {
  if (abort && abort->load(std::memory_order_relaxed)) return true;
  if (!budget_ns) return false;
  const std::uint64_t now = now_ns();
  const std::uint64_t elapsed = now >= start_ns ? now - start_ns : 0;
  return elapsed > *budget_ns;
}

// An atomic minimum: a failed exchange reloads `cur`, and the loop ends once `g` is no longer
// lower. From 40, calls with 25 and 12 end at 12 in either order.
void JobContext::lower_stop(std::size_t g) const {
  std::size_t cur = stop_position->load(std::memory_order_relaxed);
  while (g < cur && !stop_position->compare_exchange_weak(cur, g, std::memory_order_relaxed)) {
  }
}

namespace {

template <class Matcher, class Sink>
void run_search(const LineJob& job, const Matcher& matcher, std::string_view bytes, Sink& sink,
                const char* target, const char* message) {
  // An error is only logged; `search_file` still returns what the sink holds.
  auto r = quarn_grep::search_bytes(job.searcher, matcher, bytes, sink);
  if (!r) QLOG_ERROR(target, message, {{"error", r.error().message}});
}

// The records of one loaded file, in line order.
std::vector<GrepMatch> search_file(const LineJob& job, const FileItem& file, std::string_view bytes) {
  switch (job.kind) {
    case LineJob::Kind::PlainText: {
      if (!job.literal->find(bytes)) return {};
      PlainTextSink sink(file, job.sink, *job.literal, job.needle_first_line_len);
      run_search(job, *job.literal, bytes, sink, kGrepTarget, "Grep (plain text) search failed");
      return sink.take_matches();
    }
    case LineJob::Kind::Regex: {
      if (!job.regex->may_match(bytes)) return {};
      RegexSink sink(file, job.sink, *job.regex);
      run_search(job, RegexLineMatcher(*job.regex, job.multi_line), bytes, sink, kGrepTarget,
                 "Grep (regex) search failed");
      return sink.take_matches();
    }
    case LineJob::Kind::Multi: {
      // One vector scan per literal finds the files without any far sooner than the automaton would.
      if (!job.literals.empty() && std::none_of(job.literals.begin(), job.literals.end(),
                                                [&](const LiteralMatcher& l) { return l.find(bytes).has_value(); }))
        return {};
      AhoCorasickSink sink(file, job.sink, *job.automaton);
      run_search(job, AhoCorasickLineMatcher(*job.automaton), bytes, sink, kMultiTarget,
                 "Grep (aho-corasick multi) search failed");
      return sink.take_matches();
    }
  }
  return {};
}

}  // namespace

// The callback only turns one file's bytes into matches, so changes to how a mode matches belong
// in `search_file`.
void perform_grep(const JobContext& ctx, const LineJob& job, LineScratch& scratch, std::size_t begin,
                  std::size_t end, std::vector<FileEntry>& out) {
  search_files(ctx, scratch.state, StopCadence{8, true}, scratch.stop, begin, end, out,
               [&](const FileItem& file, std::string_view bytes) { return search_file(job, file, bytes); });
}

}  // namespace quarn_search::grep::driver
