/*
 * Decides how many candidates are searched at a time, when reading ahead may stop, which matches
 * form the page and where the next page resumes. The sizer and the page builder are plain
 * sequential state for the coordinating thread, while InOrderFill is shared by the workers of one
 * wave. Each worker alternates take and finish on it, and every position taken must be finished
 * exactly once, or the others can wait forever. Positions are candidate positions throughout, and
 * only next_offset adds the caller's file offset.
 */
#include "quarn/core/grep/driver/paging.h"

#include <algorithm>

namespace quarn_search::grep::driver {

BatchSizer::BatchSizer(Kind kind, std::size_t pool_threads, std::size_t total_files, std::size_t candidates)
    : kind_(kind), p_(std::max<std::size_t>(pool_threads, 1)) {
  // Set when fewer than half of the files are candidates: 10000 files and 3000 candidates qualify,
  // since 10000 > 6000. A total of 0 never does.
  small_ = total_files != 0 && total_files > 2 * candidates;
  const std::size_t large = std::max<std::size_t>(1024 * p_, 8192);
  largest_ = kind_ == Kind::Lines && small_ ? 32 * p_ : large;
}

// With 8 threads the sizes run 32, 64, 128 and so on, up to 256 for a small line search and 8192
// otherwise. A small fuzzy search stays at 32, and a small line search falls back to 32 after a
// batch that found files.
std::size_t BatchSizer::next(bool last_found_files) {
  if (last_ == 0) {
    last_ = 4 * p_;
  } else if (kind_ == Kind::Fuzzy && small_) {
    last_ = 4 * p_;
  } else if (kind_ == Kind::Lines && small_ && last_found_files) {
    last_ = 4 * p_;
  } else {
    last_ = std::min(2 * last_, largest_);
  }
  return last_;
}

InOrderFill::InOrderFill(std::size_t from, std::size_t to, std::size_t wanted)
    : next_(from),
      to_(to),
      wanted_(wanted),
      from_(from),
      first_unfinished_(from),
      limit_(to),
      frontier_(from),
      ring_(kWindow, -1) {}

std::optional<std::size_t> InOrderFill::take() {
  for (;;) {
    if (closed_.load(std::memory_order_relaxed) || full_.load(std::memory_order_relaxed)) return std::nullopt;
    std::size_t g = next_.load(std::memory_order_relaxed);
    if (g >= to_) return std::nullopt;
    // The window keeps positions in flight less than kWindow apart, so no two of them share a ring
    // cell.
    if (g < limit_.load(std::memory_order_relaxed) && g < first_unfinished_.load(std::memory_order_acquire) + kWindow) {
      // A failed exchange, whether lost to another worker or spurious, just starts the loop again
      // with a fresh position.
      if (next_.compare_exchange_weak(g, g + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) return g;
      continue;
    }
    // Held back: wait for a file to finish (which moves the window and the estimate), or give up when
    // none is being searched.
    std::unique_lock lock(mutex_);
    // A file may have finished since the look above: look again under the lock the finishes take.
    g = next_.load(std::memory_order_relaxed);
    if (g >= to_) return std::nullopt;
    if (g < limit_.load(std::memory_order_relaxed) && g < first_unfinished_.load(std::memory_order_relaxed) + kWindow)
      continue;
    // Every position handed out so far has been finished: from 100 with 40 finished and the next
    // at 140, nothing is running that could lift the limit. Waiting here would never end.
    if (g == from_ + finished_) return std::nullopt;  // held back, and no file in flight to change that
    const std::size_t seen = finished_;
    // A full page needs no condition of its own, because it is set inside finish, which also
    // changes finished_; the loop then sees it at the top.
    finished_cv_.wait(lock, [&] { return finished_ != seen || closed_.load(std::memory_order_relaxed); });
  }
}

void InOrderFill::finish(std::size_t g, std::size_t matches) {
  std::lock_guard lock(mutex_);
  ring_[g % kWindow] = static_cast<std::int64_t>(matches);
  ++finished_;
  matched_ += matches;
  if (finished_ >= kEstimateAfter && matched_ > 0) {
    // Projects the files needed from the match rate so far, plus a quarter: 50 wanted, with 20
    // matches in 40 files, gives 50 * 40 / 20 * 1.25 = 125. Floating point avoids overflow in the
    // product, and the result is compared with to_ before being converted back.
    const long double need = static_cast<long double>(wanted_) * static_cast<long double>(finished_) /
                             static_cast<long double>(matched_) * 1.25L;
    const long double end = static_cast<long double>(from_) + need + kEstimateAfter;
    limit_.store(end >= static_cast<long double>(to_) ? to_ : static_cast<std::size_t>(end), std::memory_order_relaxed);
  }
  // Advances over the unbroken run of finished files. If 5 and 7 are done but 6 is not, the
  // frontier waits at 6 and then jumps to 8. Resetting a cell frees it for the position kWindow
  // further on.
  while (ring_[frontier_ % kWindow] >= 0) {
    const std::size_t m = static_cast<std::size_t>(ring_[frontier_ % kWindow]);
    ring_[frontier_ % kWindow] = -1;
    ++frontier_;
    if (m == 0) continue;
    in_order_ += m;
    // Only matches without a gap before them count, so an unfinished earlier file cannot still
    // change which files belong on the page.
    if (in_order_ >= wanted_) {
      full_.store(true, std::memory_order_release);
      break;
    }
  }
  first_unfinished_.store(frontier_, std::memory_order_release);
  finished_cv_.notify_all();
}

void InOrderFill::close() {
  closed_.store(true, std::memory_order_relaxed);
  // Taking the lock after setting the flag closes a gap: a worker that has just seen the flag
  // unset is already waiting by the time the notification goes out.
  std::lock_guard lock(mutex_);
  finished_cv_.notify_all();
}

void PageBuilder::add(std::vector<FileEntry>& entries, std::size_t stop) {
  for (FileEntry& e : entries) {
    // Files are added whole, so a page can exceed its size: 48 matches plus a file with 5 gives 53
    // for a size of 50. Entries must arrive in ascending position, across calls as well.
    if (full_) return;
    if (e.position >= stop) continue;
    const std::size_t index = result_.files.size();
    result_.files.push_back(e.file);
    for (GrepMatch& m : e.matches) {
      m.index = index;
      if (trim_) m.trim_leading_whitespace();
      result_.matches.push_back(std::move(m));
    }
    last_position_ = e.position;
    if (result_.matches.size() >= page_size_) full_ = true;
  }
}

// A full page ending at position 41 consumes 42. A stop at 30 with files taken up to 45 consumes
// 30, so the file at the stop position is searched next time.
std::size_t line_consumed(std::size_t last_batch_end, std::size_t stop, const PageBuilder& page, std::size_t c) {
  if (page.full()) return page.last_position() + 1;
  if (stop == kNoStop && page.file_count() == 0) return c;
  return std::min(last_batch_end, stop);
}

// Without a stop, counts up to the last file on the page even if the page is not full, or all
// candidates if nothing matched.
std::size_t fuzzy_consumed(std::size_t stop, const PageBuilder& page, std::size_t c) {
  if (stop != kNoStop) return page.full() ? page.last_position() + 1 : std::min(c, stop);
  if (page.file_count() == 0) return c;
  return page.last_position() + 1;
}

// Zero means there is no further page. An offset of 100 with 42 of 500 candidates consumed and a
// full page gives 142; a search that simply ran out of candidates gives 0.
std::size_t next_offset(std::size_t file_offset, std::size_t consumed, bool stopped, bool page_full, std::size_t c) {
  return (stopped || page_full) && consumed < c ? file_offset + consumed : 0;
}

}  // namespace quarn_search::grep::driver
