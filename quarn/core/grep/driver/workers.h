// The per-file workers of content grep, run by the driver through `SearchBlocks` over one batch of
// candidates at a time.
//
// `perform_grep` (plain text, regex, several literals) for each file of its block, candidate position
// g = batch_start + i:
// 1. A slot that stopped skips every later file of the batch, lowering the stop position to it.
// 2. Unless g is 0, before the first file a slot handles and then before every eighth: when the abort flag
//    is set or the batch has a time budget that has run out, the slot stops (step 1 for this file).
// 3. Loads the file (content_loading.h); plain text first looks for the literal in the whole content,
//    several literals look for each of theirs, a regex for the literal pieces its matches need
//    (`GrepRegex::may_match`), and each skips the file without them; then the line searcher runs the
//    mode's matcher and sink. A search error is
//    logged ("Grep (plain text) search failed", "Grep (regex) search failed", "Grep (aho-corasick multi)
//    search failed") and keeps the records found before it. A mapping that shrank while it was read gives
//    no entry.
// `fuzzy_grep_search` (fuzzy mode) checks the abort flag and the budget before every file but position 0
// and scores all lines of a file in one matcher call (see fuzzy_grep.cpp for the line filters).
//
// Both append one `FileEntry` per file with records, in position order. The budget counts from the
// search's start on the injected monotonic clock; a clock that reads earlier than the start counts as no
// time elapsed.
//
// Thread safety: the context and the job are shared read-only by the slots; each slot owns its scratch;
// the stop position is lowered by atomic minimum.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quarn/core/grep/aho_corasick.h"
#include "quarn/core/grep/content_loading.h"
#include "quarn/core/grep/driver/pattern.h"
#include "quarn/core/grep/driver/paging.h"
#include "quarn/core/grep/literal_matcher.h"
#include "quarn/core/grep/regex.h"
#include "quarn/core/grep/sinks.h"
#include "quarn/core/index/constraints.h"
#include "quarn/core/fuzzy/fuzzy.h"
#include "quarn/grep/searcher.h"

namespace quarn_search::grep::driver {

inline constexpr char kGrepTarget[] = "quarn_search::grep::grep";
inline constexpr char kMultiTarget[] = "quarn_search::grep::multi_pattern";

using NowNs = std::uint64_t (*)();
std::uint64_t steady_now_ns();

// What every worker of one batch shares.
struct JobContext {
  std::span<const FileItem* const> batch;
  std::size_t batch_start = 0;
  const std::atomic<bool>* abort = nullptr;
  std::optional<std::uint64_t> budget_ns;  // none: this batch runs without a deadline
  std::uint64_t start_ns = 0;
  NowNs now_ns = &steady_now_ns;
  std::atomic<std::size_t>* stop_position = nullptr;
  std::string_view base_path;
  PathStores stores;
  ContentCacheBudget* cache_budget = nullptr;
  int base_dir_fd = -1;

  // Whether the abort flag or the budget says stop.
  bool should_stop() const;
  void lower_stop(std::size_t g) const;
};

// The matcher and sink set-up of one line-mode call.
struct LineJob {
  enum class Kind : std::uint8_t { PlainText, Regex, Multi };
  Kind kind = Kind::PlainText;
  const LiteralMatcher* literal = nullptr;  // PlainText
  const GrepRegex* regex = nullptr;         // Regex
  bool multi_line = false;                  // Regex: the expression may cross line ends
  const AhoCorasick* automaton = nullptr;   // Multi
  std::span<const LiteralMatcher> literals; // Multi: the same literals, for the whole-file check
  quarn_grep::LineSearcher searcher;
  SinkParams sink;
  std::optional<std::size_t> needle_first_line_len;  // PlainText with a produced line feed
};

// How often a slot asks whether to stop: before the first file it handles and then before every `every`-th
// one (never before position 0); with `sticky`, a slot that stopped skips the rest of what it is given
// without asking again.
struct StopCadence {
  std::size_t every = 1;
  bool sticky = false;
};
struct SlotStop {
  std::size_t handled = 0;
  bool stopped = false;
};

// The per-file loop of every worker: the stop checks at the cadence, the load, `search(file, bytes)` under
// the mapping guard, and one entry per file with records. A file whose mapping shrank while it was read
// gives no entry.
template <class Search>
void search_files(const JobContext& ctx, GrepWorkerState& state, StopCadence cadence, SlotStop& slot,
                  std::size_t begin, std::size_t end, std::vector<FileEntry>& out, Search&& search) {
  for (std::size_t i = begin; i < end; ++i) {
    const std::size_t g = ctx.batch_start + i;
    bool stop = cadence.sticky && slot.stopped;
    if (!stop && g != 0 && slot.handled % cadence.every == 0 && ctx.should_stop()) stop = slot.stopped = true;
    ++slot.handled;
    if (stop) {
      ctx.lower_stop(g);
      continue;
    }
    const FileItem& file = *ctx.batch[i];
    const std::optional<LoadedBytes> loaded =
        load_file_bytes(file, state, ctx.stores.for_item(file), ctx.base_path, *ctx.cache_budget, ctx.base_dir_fd);
    if (!loaded) continue;
    std::vector<GrepMatch> records;
    {
      platform::mapping::MappingReadScope guard = loaded->guard();
      records = search(file, loaded->bytes);
      if (guard.faulted()) continue;
    }
    if (!records.empty()) out.push_back(FileEntry{g, &file, std::move(records)});
  }
}

struct LineScratch {
  GrepWorkerState state;
  SlotStop stop;
};

void perform_grep(const JobContext& ctx, const LineJob& job, LineScratch& scratch, std::size_t begin,
                  std::size_t end, std::vector<FileEntry>& out);

// The set-up of one fuzzy call.
struct FuzzyJob {
  const neo_plinket::Matcher* matcher = nullptr;  // cloned into every slot
  const FuzzyValues* values = nullptr;
  std::uint64_t max_matches_per_file = 0;
  std::uint8_t definition_mode = 0;
};

struct FuzzyScratch {
  GrepWorkerState state;
  neo_plinket::Matcher matcher;
};

void fuzzy_grep_search(const JobContext& ctx, const FuzzyJob& job, FuzzyScratch& scratch, std::size_t begin,
                       std::size_t end, std::vector<FileEntry>& out);

}  // namespace quarn_search::grep::driver
