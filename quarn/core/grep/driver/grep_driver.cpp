/*
 * Turns one content query into one result page in three steps: narrow the files with the bigram
 * index, rank what is left, then search it on a thread pool. Every entry point ends in
 * run_line_batches or run_fuzzy_batches, which share a JobContext and an atomic stop position with
 * their workers. Jobs hold plain pointers to matchers living on the entry function's stack, so the
 * run has to finish before that function returns. Counts known before the search travel in a
 * GrepResult that the page's own result replaces at the end, which is why both runners copy them
 * across first.
 */
#include "quarn/core/grep/driver/grep_driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/utf8/utf8.h"
#include "platform/io/unique_fd.h"
#include "quarn/core/bigram/ranked_files.h"
#include "quarn/core/bigram/regex_plan.h"
#include "quarn/core/grep/driver/pattern.h"
#include "quarn/core/grep/open_beneath.h"
#include "quarn/core/log/logger.h"
#include "quarn/core/fuzzy/fuzzy.h"
#include "quarn/core/pool/parallelism.h"
#include "quarn/core/pool/search_blocks.h"
#include "quarn/query-parser/parser.h"

namespace quarn_search::grep::driver {

namespace {

using quarn_query_parser::QuarnQuery;
using parallelism::SearchBlocks;

// The result of a call that searches nothing.
GrepResult empty_result(std::size_t total_files, std::size_t filtered, std::optional<std::string> fallback = {}) {
  GrepResult r;
  r.total_files = total_files;
  r.filtered_file_count = filtered;
  r.regex_fallback_error = std::move(fallback);
  return r;
}

// The base directory, opened for the file loads of one call.
class BaseDir {
 public:
  explicit BaseDir(std::string_view base) : fd_(open_base_dir(base)) {}
  int fd() const { return fd_.get(); }

 private:
  platform::io::UniqueFd fd_;
};

// An empty `bits` becomes a null candidate pointer, meaning the index had nothing to say, which
// differs from a bitset with no bits set. The inputs only point at `bits` and `options`, so both
// must stay alive while the ranking is made.
bigram::RankedFiles rank(const SearchInputs& in, std::span<const Constraint> constraints,
                         const std::optional<bigram::Bitset>& bits, const GrepSearchOptions& options) {
  bigram::RankInputs r;
  r.files = in.files;
  r.file_count = in.files.size();
  r.constraints = constraints;
  r.scope = in.scope;
  r.candidates = bits ? &*bits : nullptr;
  r.covered_count = bigram::covered_count(in.filter, in.overlay, in.files.size());
  r.options = &options;
  r.stores = in.stores;
  r.pool = in.pool;
  return bigram::RankedFiles::make(r);
}

// Fills what stays the same for a whole call. The batch, its start, the budget and the start time
// are left to the runner. The context keeps the address of `stop` and the raw descriptor, so the
// atomic and the BaseDir must outlive every worker that uses it.
JobContext base_context(const SearchInputs& in, std::atomic<std::size_t>& stop, int dir_fd) {
  JobContext ctx;
  ctx.abort = in.abort;
  ctx.now_ns = in.now_ns ? in.now_ns : &steady_now_ns;
  ctx.stop_position = &stop;
  ctx.base_path = in.base_path;
  ctx.stores = in.stores;
  ctx.cache_budget = in.cache_budget;
  ctx.base_dir_fd = dir_fd;
  return ctx;
}

ThreadPool& pool_of(const SearchInputs& in) { return in.pool ? *in.pool : parallelism::search_pool(); }

// Zero milliseconds means no limit and gives nullopt, so a caller never sees a budget of 0 ns.
// Larger values are capped before the multiplication so that it cannot wrap: 250 becomes
// 250,000,000, and a huge value becomes the largest whole number of milliseconds that fits in 64
// bits.
std::optional<std::uint64_t> budget_ns(const GrepSearchOptions& options) {
  if (options.time_budget_ms == 0) return std::nullopt;
  const std::uint64_t cap = std::numeric_limits<std::uint64_t>::max() / 1'000'000;
  return std::min(options.time_budget_ms, cap) * 1'000'000;
}

// One wave of the line modes over candidates [from, to) of `ctx.batch` (positions from `ctx.batch_start`):
// up to one worker per pool thread, each with fresh scratch, takes candidates in order from `fill` until
// the fill hands out no more or its 10 ms slice is over (so a long search leaves room for others between
// waves). Returns the entries of the files with matches, in candidate order.
std::vector<FileEntry> line_wave(ThreadPool& pool, const JobContext& ctx, const LineJob& job, InOrderFill& fill,
                                 std::size_t from, std::size_t to) {
  struct Slot {
    std::vector<FileEntry> entries;
  };
  // The caller's loop guarantees from < to, so the subtraction cannot wrap. No more workers than
  // candidates are started, and at least one slot exists because the calling thread always uses
  // slot 0.
  const std::size_t workers = std::min(pool.thread_count(), to - from);
  std::vector<Slot> slots(std::max<std::size_t>(workers, 1));
  auto work = [&](Slot& slot) {
    LineScratch scratch;
    const std::uint64_t started = steady_now_ns();
    std::vector<FileEntry> out;
    while (const std::optional<std::size_t> g = fill.take()) {
      // The fill counts in candidate positions while perform_grep indexes into the batch, hence
      // the shift by batch_start.
      const std::size_t i = *g - ctx.batch_start;
      try {
        // A range of one candidate keeps the accounting per file, since the fill has to learn each
        // file's match count separately.
        perform_grep(ctx, job, scratch, i, i + 1, out);
      } catch (...) {
        // The others may wait for this file: let them go, then let the wave report the failure.
        fill.close();
        fill.finish(*g, 0);
        throw;
      }
      std::size_t matches = 0;
      if (!out.empty()) {
        matches = out.back().matches.size();
        slot.entries.push_back(std::move(out.back()));
        // The buffer is reused for the next candidate, and a leftover entry would be counted again
        // as that candidate's result.
        out.clear();
      }
      // A file without matches is reported too, with 0. The fill can only move its in-order
      // frontier over finished files, so a skipped report would stall the other workers.
      fill.finish(*g, matches);
      // Once any worker has recorded a stop position, further candidates would be wasted work, so
      // the fill is closed for everyone.
      if (ctx.stop_position->load(std::memory_order_relaxed) != kNoStop) fill.close();
      // The slice is checked after the file is finished, so a worker never leaves a taken
      // candidate unreported and does at least one file however slow it is. The first comparison
      // keeps the unsigned difference from wrapping if the clock reads lower than before.
      const std::uint64_t now = steady_now_ns();
      if (now >= started && now - started >= parallelism::kWorkerSliceNs) break;
    }
  };
  if (workers <= 1) {
    work(slots[0]);
  } else {
    pool.scope([&](ThreadPool::Scope& scope) {
      // The calling thread takes slot 0 itself and only the others are spawned. `slots` has its
      // final size before this point, so the references held by the tasks stay valid, and each
      // task writes only its own slot.
      for (std::size_t k = 1; k < workers; ++k) scope.spawn([&work, &slots, k] { work(slots[k]); });
      work(slots[0]);
    });
  }
  std::vector<FileEntry> entries;
  for (Slot& slot : slots)
    for (FileEntry& e : slot.entries) entries.push_back(std::move(e));
  // Each slot is in order, but the slots interleave: one worker may hold files 0 and 3, another 1
  // and 2. PageBuilder::add cuts the page at the first point where it is full, so it needs
  // ascending positions.
  std::sort(entries.begin(), entries.end(), [](const FileEntry& a, const FileEntry& b) { return a.position < b.position; });
  return entries;
}

// The page of the line modes (plain text, regex, several literals). `result` holds the counts already
// known; the page is added to it.
//
// Without a budget, or with one that always applies, the page is read ahead: waves over the sorted
// candidates take files in order until the page is full (paging.h). A budget that applies only once two
// matches are on the page is decided per batch, so that search runs the batches of `BatchSizer`, each in
// waves of its own.
void run_line_batches(const SearchInputs& in, const GrepSearchOptions& options, bigram::RankedFiles& ranked,
                      const LineJob& job, GrepResult& result) {
  const std::size_t c = ranked.count();
  log::Span span(log::Level::Debug, "perform_grep", {{"prefiltered_count", c}});
  ThreadPool& pool = pool_of(in);
  BatchSizer sizer(BatchSizer::Kind::Lines, pool.thread_count(), in.total_files, c);
  std::atomic<std::size_t> stop{kNoStop};
  BaseDir dir(in.base_path);
  JobContext ctx = base_context(in, stop, dir.fd());
  const std::optional<std::uint64_t> budget = budget_ns(options);
  // True only for a budget that starts to count once two matches are on the page. That condition
  // is evaluated between batches, so the batches must stay limited in size for it to be noticed.
  const bool batches = budget && !options.enforce_time_budget;
  ctx.start_ns = ctx.now_ns();

  PageBuilder page(options.page_size, options.trim_whitespace);
  std::size_t from = 0;
  bool found = false;
  while (from < c && page.match_count() < options.page_size && stop.load() == kNoStop) {
    // The sorted part of the list first; asking past it sorts the rest.
    const std::size_t sorted = ranked.sorted_upto() - ranked.start();
    // Without batches, the first round covers the sorted part and the next one everything else.
    // With 200 of 1000 candidates sorted, `to` is 200 and then, if the page is still short, 1000.
    // Subtracting start() turns an absolute index into a candidate position.
    const std::size_t to = batches ? std::min(c, from + sizer.next(found)) : (from < sorted ? sorted : c);
    // The batch always begins at candidate 0, so positions within it equal candidate positions and
    // batch_start stays 0 even when `from` has moved on.
    ctx.batch = ranked.batch(0, to);
    ctx.batch_start = 0;
    // The conditional covers the whole `||`: the budget is handed to the workers if it is enforced
    // or two matches are already on the page, otherwise they run without one.
    ctx.budget_ns = options.enforce_time_budget || page.match_count() >= 2 ? budget : std::nullopt;
    // Cleared only after the sizer has read it above, so each batch size depends on whether the
    // batch before it found files.
    found = false;
    while (from < to && page.match_count() < options.page_size && stop.load() == kNoStop) {
      // A fresh fill per wave asks only for what the page still lacks: with a page size of 50 and
      // 20 matches present, it wants 30.
      InOrderFill fill(from, to, options.page_size - page.match_count());
      std::vector<FileEntry> entries = line_wave(pool, ctx, job, fill, from, to);
      found = found || !entries.empty();
      page.add(entries, stop.load());
      // Continues after the last candidate handed out, not at `to`, because a wave can end early
      // on its time slice or on the fill's estimate. A new fill hands out its first candidate
      // unless it was closed, so every wave makes progress.
      from = fill.taken_end();
    }
  }
  const std::size_t last_end = from;
  const std::size_t stopped_at = stop.load();
  const std::size_t consumed = line_consumed(last_end, stopped_at, page, c);
  GrepResult& r = page.result();
  r.total_files = result.total_files;
  r.filtered_file_count = result.filtered_file_count;
  // The page's result replaces `result` below, so the regex error has to be moved across or it
  // would be lost.
  r.regex_fallback_error = std::move(result.regex_fallback_error);
  r.files_with_matches = r.files.size();
  r.total_files_searched = consumed;
  // Must be computed before the move below, while the page still owns its result. Files read ahead
  // but left off a full page are not counted as consumed, so the next page starts with them.
  r.next_file_offset = next_offset(options.file_offset, consumed, stopped_at != kNoStop, page.full(), c);
  result = std::move(r);
}

// The slot scratch of one fuzzy call. A batch's slots lease it and give it back when the batch ends, so
// the matcher (whose tables grow with the pattern) is copied once per slot of the call, not once per batch.
class FuzzyScratchShelf {
 public:
  explicit FuzzyScratchShelf(const neo_plinket::Matcher& proto) : proto_(proto) {}

  // Deleter of a lease: it hands the scratch back to the shelf instead of freeing it. Every lease
  // must therefore end before the shelf is destroyed.
  struct Return {
    FuzzyScratchShelf* shelf;
    void operator()(FuzzyScratch* s) const { shelf->put(s); }
  };
  using Lease = std::unique_ptr<FuzzyScratch, Return>;

  Lease take() {
    {
      // The lock covers only the look at the free list. Cloning the matcher happens outside it, so
      // slots that start together do not wait for each other's copy.
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        FuzzyScratch* s = free_.back().release();
        free_.pop_back();
        return Lease(s, Return{this});
      }
    }
    auto scratch = std::make_unique<FuzzyScratch>();
    scratch->matcher = proto_.clone();
    // Ownership passes to the lease only after the clone succeeded; if cloning throws, the
    // unique_ptr still frees the scratch.
    return Lease(scratch.release(), Return{this});
  }

 private:
  void put(FuzzyScratch* s) {
    std::unique_ptr<FuzzyScratch> owned(s);
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(owned));
  }

  // Held by reference, so the prototype must outlive the shelf. It is only cloned from, never
  // searched with here.
  const neo_plinket::Matcher& proto_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<FuzzyScratch>> free_;
};

// Fuzzy grep: batches of `fuzzy_grep_search`, the page assembled at the end.
void run_fuzzy_batches(const SearchInputs& in, const GrepSearchOptions& options, bigram::RankedFiles& ranked,
                       const FuzzyJob& job, GrepResult& result) {
  const std::size_t c = ranked.count();
  ThreadPool& pool = pool_of(in);
  BatchSizer sizer(BatchSizer::Kind::Fuzzy, pool.thread_count(), in.total_files, c);
  std::atomic<std::size_t> stop{kNoStop};
  BaseDir dir(in.base_path);
  JobContext ctx = base_context(in, stop, dir.fd());
  // Unlike in the line modes, the budget applies from the first file, whatever the page already
  // holds.
  ctx.budget_ns = budget_ns(options);
  ctx.start_ns = ctx.now_ns();

  FuzzyScratchShelf shelf(*job.matcher);
  std::vector<FileEntry> all;
  std::size_t from = 0, collected = 0;
  while (from < c) {
    // The argument makes no difference here, as the sizer looks at it for the line modes only.
    const std::size_t to = std::min(c, from + sizer.next(false));
    ctx.batch = ranked.batch(from, to);
    // The batch holds just [from, to), so workers see indices from 0 and need this offset to get
    // back to candidate positions.
    ctx.batch_start = from;
    std::vector<FileEntry> entries;
    SearchBlocks::extend_in(
        pool, ctx.batch.size(), parallelism::kGrepLimits, entries, [&shelf] { return shelf.take(); },
        [&](FuzzyScratchShelf::Lease& scratch, std::size_t b, std::size_t e, std::vector<FileEntry>& out) {
          fuzzy_grep_search(ctx, job, *scratch, b, e, out);
        });
    const std::size_t stop_now = stop.load();
    for (FileEntry& e : entries) {
      // Matches at or past the stop position will not reach the page, so they must not count
      // towards filling it. The entries are kept all the same, and PageBuilder::add drops them
      // later.
      if (e.position < stop_now) collected += e.matches.size();
      all.push_back(std::move(e));
    }
    from = to;
    // Checked between batches only, so a batch may collect far more than one page. The surplus is
    // cut when the page is built, and the next page searches those files again.
    if (collected >= options.page_size || stop_now != kNoStop) break;
  }
  const std::size_t stopped_at = stop.load();
  PageBuilder page(options.page_size, options.trim_whitespace);
  page.add(all, stopped_at);
  const std::size_t consumed = fuzzy_consumed(stopped_at, page, c);
  GrepResult& r = page.result();
  r.total_files = result.total_files;
  r.filtered_file_count = result.filtered_file_count;
  r.files_with_matches = r.files.size();
  r.total_files_searched = consumed;
  r.next_file_offset = next_offset(options.file_offset, consumed, stopped_at != kNoStop, page.full(), c);
  result = std::move(r);
}

// Relies on the order of the enum: Fuzzy and every value after it count as fuzzy, so a new
// non-fuzzy mode has to be placed before Fuzzy.
bool is_fuzzy(GrepMode mode) { return static_cast<std::uint8_t>(mode) >= static_cast<std::uint8_t>(GrepMode::Fuzzy); }

// The fuzzy matcher of a pattern: one needle, typo limit k, the weights of fuzzy grep, line order.
neo_plinket::Matcher fuzzy_matcher(std::string_view pattern, const FuzzyValues& v, bool case_insensitive) {
  neo_plinket::MatcherConfig config;
  config.has_max_typos = 1;
  config.max_typos = v.max_typos;
  // The weights are positional. Only the sixth depends on the case decision, 0 when case is
  // ignored and 4 otherwise, while case_matching stays Smart either way.
  config.weights = neo_plinket::ScoringWeights{12, 6, 5, 1, 0, static_cast<std::uint16_t>(case_insensitive ? 0 : 4),
                                               4, 100, 4};
  config.case_matching = static_cast<std::uint8_t>(neo_plinket::CaseMatching::Smart);
  config.text_mode = static_cast<std::uint8_t>(neo_plinket::TextMode::Auto);
  config.match_mode = static_cast<std::uint8_t>(neo_plinket::MatchMode::Fuzzy);
  config.result_order = 4;
  neo_plinket::Matcher m;
  neo_plinket::Needle needle;
  needle.text = std::string(pattern);
  m.needles.push_back(std::move(needle));
  m.config = config;
  // Built from m.needles because the local needle was moved from, so this has to come after the
  // push.
  m.kind = neo_plinket::MatcherKind::from_needles(m.needles, config);
  return m;
}

GrepResult fuzzy_search(const SearchInputs& in, const QuarnQuery& query, const GrepSearchOptions& options,
                        const std::string& pattern, bool case_insensitive) {
  // Stays empty unless the index can narrow the search, and then every file within the constraints
  // is a candidate.
  std::optional<bigram::Bitset> bits;
  if (in.filter && in.filter->indexed_files() > 0) {
    if (const auto keys = fuzzy_plan_keys(pattern)) {
      const bigram::BigramQuery plan = bigram::BigramQuery::at_least(keys->keys, keys->required);
      // A plan that accepts any file is not evaluated, so `bits` stays empty and the pair filter
      // below can stand on its own.
      if (!plan.is_any()) bits = plan.evaluate(*in.filter);
    }
    if (const auto pairs = fuzzy_kept_line_pairs(pattern)) {
      if (auto counted = bigram::at_least_of(*in.filter, pairs->keys, pairs->required)) {
        if (!bits) {
          bits = std::move(counted);
        } else {
          // A file must pass both filters, so the words are intersected: 1110 and 0111 leave 0110.
          // Words beyond the end of the second bitset count as zero, which drops their files.
          for (std::size_t w = 0; w < bits->size(); ++w) (*bits)[w] &= w < counted->size() ? (*counted)[w] : 0;
        }
      }
    }
    // Applied once, after both index filters are combined. Applied earlier, its changes would be
    // narrowed again by keys taken from the index alone.
    if (bits) bigram::apply_overlay(*bits, in.overlay);
  }
  bigram::RankedFiles ranked = rank(in, query.constraints, bits, options);
  GrepResult result = empty_result(in.total_files, ranked.total());
  if (ranked.count() == 0) return result;
  const FuzzyValues values = fuzzy_values(pattern);
  if (!fuzzy_pattern_fits_lines(values)) {
    // Every candidate would be read and scored to keep nothing: the answer of a full pass, at once.
    result.total_files_searched = ranked.count();
    return result;
  }
  // The job points at this matcher and at `values`, so both must live until run_fuzzy_batches
  // returns.
  const neo_plinket::Matcher matcher = fuzzy_matcher(pattern, values, case_insensitive);
  FuzzyJob job;
  job.matcher = &matcher;
  job.values = &values;
  job.max_matches_per_file = options.max_matches_per_file;
  job.definition_mode = options.definition_mode;
  run_fuzzy_batches(in, options, ranked, job, result);
  return result;
}

// The after-context is a separate argument because a multi-line literal may need a different value
// from the one in the options.
SinkParams sink_params(const GrepSearchOptions& options, std::size_t after) {
  SinkParams p;
  p.max_matches_per_file = options.max_matches_per_file;
  p.before_context = options.before_context;
  p.after_context = after;
  p.definition_mode = options.definition_mode;
  return p;
}

}  // namespace

std::string grep_pattern(const QuarnQuery& query) {
  std::string text = query.grep_text();
  if (!text.empty()) return text;
  const std::string_view t = common::utf8::trim_white_space(query.raw_query);
  // A leading backslash is dropped only if the rest, parsed alone, yields a constraint; otherwise
  // the text is searched as typed. The length check leaves a lone backslash as the pattern instead
  // of an empty string.
  if (t.size() >= 2 && t[0] == '\\' &&
      !quarn_query_parser::parser::parse_query(quarn_query_parser::GrepConfig{}, t.substr(1)).constraints.empty())
    return std::string(t.substr(1));
  return std::string(t);
}

GrepResult grep_search_parsed(const SearchInputs& in, const QuarnQuery& query, const GrepSearchOptions& options) {
  const std::string pattern = grep_pattern(query);
  // Nothing to look for is not an error: the result reports every live file as eligible and none
  // as searched.
  if (pattern.empty()) return empty_result(in.total_files, in.total_files);
  const bool case_insensitive =
      grep_case_insensitive(options.case_override, options.smart_case, pattern);
  // Branches off before newline escapes are converted, so fuzzy search sees a backslash followed
  // by n as those two characters.
  if (is_fuzzy(options.mode)) return fuzzy_search(in, query, options, pattern, case_insensitive);

  const NewlineConversion conv = convert_newline_escapes(pattern);
  // From here on, whether this is set decides the path, not options.mode. A regex that fails to
  // compile leaves it empty and so follows the plain-text path in every later step.
  std::optional<GrepRegex> regex;
  std::optional<std::string> fallback;
  if (options.mode == GrepMode::Regex) {
    auto compiled = GrepRegex::compile(conv.text, case_insensitive);
    if (compiled) {
      regex.emplace(std::move(*compiled));
    } else {
      QLOG_WARN(kGrepTarget, fmt::format("Regex compilation failed for {}. Error {}", log::excerpt(pattern),
                                         log::excerpt(compiled.error())));
      fallback = compiled.error();
    }
  }
  const bool multi_line = conv.first_newline.has_value();

  std::optional<bigram::Bitset> bits;
  if (!regex) {
    const std::string_view literal = conv.text;
    bits = bigram::candidates_for_literals(in.filter, in.overlay, std::span<const std::string_view>(&literal, 1));
  } else if (in.filter && in.filter->indexed_files() > 0) {
    // If no plan can be derived from the regex, `bits` stays empty and the index excludes nothing.
    if (const auto plan = bigram::plan_for_regex(conv.text)) {
      bits = plan->evaluate(*in.filter);
      if (bits) bigram::apply_overlay(*bits, in.overlay);
    }
  }
  bigram::RankedFiles ranked = rank(in, query.constraints, bits, options);
  GrepResult result = empty_result(in.total_files, ranked.total(), std::move(fallback));
  if (ranked.count() == 0) return result;

  LineJob job;
  job.searcher = quarn_grep::LineSearcher({true, multi_line, quarn_grep::LineTerminator{}});
  std::optional<LiteralMatcher> literal;
  if (regex) {
    job.kind = LineJob::Kind::Regex;
    job.regex = &*regex;
    job.multi_line = multi_line;
    job.sink = sink_params(options, options.after_context);
  } else {
    // Kept in an optional outside the branch because the job stores its address and the search
    // runs after the branch has ended.
    literal.emplace(case_insensitive ? LiteralMatcher::folded(conv.text) : LiteralMatcher::exact(conv.text));
    job.kind = LineJob::Kind::PlainText;
    job.literal = &*literal;
    job.needle_first_line_len = conv.first_newline;
    // A literal spanning lines gets enough after-context to show its remaining lines, unless the
    // caller asked for some: with conv.newlines at 1 and no context requested, one following line
    // is included. A requested value is used unchanged, even if it is smaller.
    job.sink = sink_params(options, multi_line && options.after_context == 0 ? conv.newlines : options.after_context);
  }
  run_line_batches(in, options, ranked, job, result);
  return result;
}

GrepResult multi_grep_search(const SearchInputs& in, std::span<const std::string> patterns,
                             std::span<const Constraint> constraints, const GrepSearchOptions& options) {
  // An empty literal would match everywhere (and constrain no candidate): it is dropped.
  std::vector<std::string> literals;
  for (const std::string& p : patterns)
    if (!p.empty()) literals.push_back(p);
  if (literals.empty()) return empty_result(in.total_files, in.total_files);

  // The views point into `literals`, which must not be modified from here on.
  std::vector<std::string_view> views(literals.begin(), literals.end());
  const std::optional<bigram::Bitset> bits = bigram::candidates_for_literals(in.filter, in.overlay, views);
  bigram::RankedFiles ranked = rank(in, constraints, bits, options);
  GrepResult result = empty_result(in.total_files, ranked.total());
  if (ranked.count() == 0) return result;

  // Decided once over all kept literals, so one case rule holds for the whole set and the
  // automaton and the single matchers agree.
  const bool case_insensitive = multi_grep_case_insensitive(options.case_override, options.smart_case, literals);
  const AhoCorasick automaton = AhoCorasick::build(literals, case_insensitive);
  std::vector<LiteralMatcher> one_by_one;
  // Built in the same order as the automaton's literals, so an index means the same literal in
  // both.
  for (const std::string& l : literals)
    one_by_one.push_back(case_insensitive ? LiteralMatcher::folded(l) : LiteralMatcher::exact(l));
  LineJob job;
  job.kind = LineJob::Kind::Multi;
  job.automaton = &automaton;
  job.literals = one_by_one;
  // The second setting is false, where the single-pattern search passes multi_line: these literals
  // get no newline-escape conversion.
  job.searcher = quarn_grep::LineSearcher({true, false, quarn_grep::LineTerminator{}});
  job.sink = sink_params(options, options.after_context);
  run_line_batches(in, options, ranked, job, result);
  return result;
}

}  // namespace quarn_search::grep::driver
