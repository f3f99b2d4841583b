// The batch and page arithmetic of content grep: how many candidates each batch covers, which searched
// files make it onto the page, and where the next page resumes. Positions are candidate positions counted
// from the page's start (the options' `file_offset`).
//
// Batches: the first covers min(C, 4P) candidates (P = search-pool threads). Small-batch mode holds when
// the scope has files and more than twice as many as the candidates (the prefilter removed over half).
// - Line modes (plain text, regex, several literals): the largest batch is 32P in small-batch mode and
//   max(1024P, 8192) otherwise; after a batch the next is 4P again in small-batch mode when that batch
//   found a file with matches, else twice the last, capped at the largest.
// - Fuzzy: every batch is 4P in small-batch mode; otherwise each doubles, capped at max(1024P, 8192).
//
// Read-ahead (line modes without a budget that waits for matches): the workers of a wave take candidates
// one at a time in candidate order instead of in fixed batches, and stop taking once the files finished in
// order fill the page, so every thread stays busy until the page is known to be full (`InOrderFill`).
//
// Page: entries (one per file with matches) in candidate order; an entry at or past the stop position is
// dropped (a file not finished before a stop, or searched past it by another worker); after each file a
// page holding at least `page_size` matches is full and the rest is dropped.
//
// Consumed positions (`total_files_searched`) and the next offset: see `line_consumed` and
// `fuzzy_consumed`. `next_file_offset` = file_offset + consumed when the search stopped early (a stop or a
// full page) and consumed < C, else 0.
//
// Pure values; one per call, on the driver's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "quarn/core/grep/types.h"

namespace quarn_search::grep::driver {

inline constexpr std::size_t kNoStop = std::numeric_limits<std::size_t>::max();

// The matches of one searched file.
struct FileEntry {
  std::size_t position = 0;  // candidate position
  const FileItem* file = nullptr;
  std::vector<GrepMatch> matches;
};

class BatchSizer {
 public:
  enum class Kind { Lines, Fuzzy };
  BatchSizer(Kind kind, std::size_t pool_threads, std::size_t total_files, std::size_t candidates);

  bool small_batches() const { return small_; }
  std::size_t largest() const { return largest_; }
  // The size of the next batch; `last_found_files`: the previous batch produced a file with matches.
  std::size_t next(bool last_found_files);

 private:
  Kind kind_;
  std::size_t p_;
  bool small_;
  std::size_t largest_;
  std::size_t last_ = 0;
};

// Which candidates the workers of one wave take, and when they stop taking. Candidates [from, to) are
// handed out in order, one per `take`; `finish` records how many matches a searched candidate gave. Once
// the candidates finished in order (every one before them finished too) hold `wanted` matches, counted
// after each file with matches as the page counts them, the fill is full and `take` hands out nothing
// more; `close` does the same for a stop. The counts of files finished ahead of the first unfinished one
// sit in a ring of `kWindow` slots: a candidate `kWindow` or more past it is not handed out (the wave ends
// and the next resumes at `taken_end`), so the ring never wraps onto a slot still in use. Nor is one past
// what the page looks likely to need: once `kEstimateAfter` files have finished with some matches, the
// candidates handed out stop at 5/4 of `wanted` x finished / matched past `from` plus `kEstimateAfter`,
// so a file that is slow to finish does not let the other workers read far past the page. A worker held
// back waits for the next file to finish; when none is being searched, `take` hands out nothing.
//
// Thread safety: `take`, `finish` and `close` may be called from any thread at once.
class InOrderFill {
 public:
  static constexpr std::size_t kWindow = 4096;
  static constexpr std::size_t kEstimateAfter = 32;
  InOrderFill(std::size_t from, std::size_t to, std::size_t wanted);

  std::optional<std::size_t> take();
  void finish(std::size_t g, std::size_t matches);
  void close();
  bool full() const { return full_.load(std::memory_order_acquire); }
  // The first candidate not handed out.
  std::size_t taken_end() const { return next_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::size_t> next_;
  std::size_t to_;
  std::size_t wanted_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> full_{false};
  std::size_t from_;
  std::atomic<std::size_t> first_unfinished_;
  std::atomic<std::size_t> limit_;  // the estimate's end of what the page needs
  std::mutex mutex_;
  std::condition_variable finished_cv_;
  std::size_t frontier_;           // guarded by mutex_
  std::size_t in_order_ = 0;       // guarded by mutex_
  std::size_t finished_ = 0;       // guarded by mutex_
  std::size_t matched_ = 0;        // guarded by mutex_
  std::vector<std::int64_t> ring_; // guarded by mutex_; -1: not finished
};

// The page being assembled.
class PageBuilder {
 public:
  PageBuilder(std::size_t page_size, bool trim_whitespace) : page_size_(page_size), trim_(trim_whitespace) {}

  // Adds entries in candidate order, each below `stop` (others are dropped); after the page filled nothing
  // more is taken.
  void add(std::vector<FileEntry>& entries, std::size_t stop);
  bool full() const { return full_; }
  // The position of the file that filled the page, or of the last file taken.
  std::size_t last_position() const { return last_position_; }
  std::size_t match_count() const { return result_.matches.size(); }
  std::size_t file_count() const { return result_.files.size(); }
  GrepResult& result() { return result_; }

 private:
  std::size_t page_size_;
  bool trim_;
  bool full_ = false;
  std::size_t last_position_ = 0;
  GrepResult result_;
};

// Line modes: the end of the last batch run lowered to `stop`; when the page filled, the filling file's
// position + 1; when nothing stopped and no file matched, C.
std::size_t line_consumed(std::size_t last_batch_end, std::size_t stop, const PageBuilder& page, std::size_t c);
// Fuzzy: after a stop min(C, stop), or the position after the last file taken when the page also filled;
// without a stop C when no file matched, else the position after the last file taken.
std::size_t fuzzy_consumed(std::size_t stop, const PageBuilder& page, std::size_t c);
// The next page's `file_offset`, or 0.
std::size_t next_offset(std::size_t file_offset, std::size_t consumed, bool stopped, bool page_full, std::size_t c);

}  // namespace quarn_search::grep::driver
