/*
 * Turns the candidate bits into a ranked list of files to search. `make` collects the positions,
 * drops files by flags, size and constraints, and sorts only the front of the list that the first
 * page is likely to need. `batch` hands out slices and sorts the remainder when a slice reaches
 * past that front, so it changes the object and concurrent calls need a lock. `rank_candidates`
 * wraps `make` with a second attempt that ignores file path constraints.
 */
#include "quarn/core/bigram/ranked_files.h"

#include <algorithm>
#include <bit>
#include <optional>

#include "quarn/core/pool/parallelism.h"
#include "quarn/core/pool/search_blocks.h"

namespace quarn_search::bigram {

namespace {
// The file tests cost a path rebuild when a constraint reads the path: from 2048 candidates on, blocks of
// them run on the pool.
constexpr parallelism::BlockLimits kKeepLimits{0, 2048, 4096};
}  // namespace

// Different files never compare equal, because the address breaks the last tie. A partial sort
// followed by a later one therefore gives the same order as one full sort, and pages do not shift.
bool RankedFiles::before(const FileItem* a, const FileItem* b) const {
  if (!by_modified_) {
    const std::int32_t fa = std::int32_t{a->access_frecency} + std::int32_t{a->modification_frecency};
    const std::int32_t fb = std::int32_t{b->access_frecency} + std::int32_t{b->modification_frecency};
    if (fa != fb) return fa > fb;
  }
  if (a->modified != b->modified) return a->modified > b->modified;
  return a < b;  // position order: the entries of one list
}

// Expects the entries before `from` to be sorted already and to rank ahead of all that follow;
// otherwise the two parts would not join into one order.
void RankedFiles::sort_range(std::size_t from) {
  std::sort(files_.begin() + static_cast<std::ptrdiff_t>(from), files_.end(),
            [this](const FileItem* a, const FileItem* b) { return before(a, b); });
  sorted_upto_ = files_.size();
}

RankedFiles RankedFiles::make(const RankInputs& in) {
  RankedFiles r;
  // The list stores pointers into `in.files`, so those entries must outlive the result.
  r.base_ = in.files.data();
  const GrepSearchOptions& opt = *in.options;
  r.by_modified_ = opt.exclude_frecency;
  const std::size_t n_files = std::min(in.file_count, in.files.size());
  const std::size_t covered = std::min(in.covered_count, n_files);

  std::size_t bit_count = 0;
  if (in.candidates)
    for (std::uint64_t w : *in.candidates) bit_count += static_cast<std::size_t>(std::popcount(w));
  std::optional<ConstraintPlan> plan;
  if (!in.constraints.empty() || in.scope) {
    // With 1000 files, 499 candidate bits count as few and 500 do not.
    const bool few = in.candidates && bit_count < n_files / 2;
    plan = ConstraintPlan::filter_file_indices(in.constraints, in.scope, in.files.first(n_files), in.stores, few,
                                               in.pool);
  }
  // The positions to consider, in increasing order: the candidate bits below the covered count, every
  // position at or above it, within the list or the scope's ranges.
  std::vector<std::uint32_t> positions;
  auto walk = [&](std::size_t begin, std::size_t end) {
    end = std::min(end, n_files);
    if (begin >= end) return;
    std::size_t pos = begin;
    if (in.candidates && pos < covered) {
      const std::vector<std::uint64_t>& bits = *in.candidates;
      const std::size_t stop = std::min(end, covered);
      std::size_t w = pos / 64;
      while (w * 64 < stop) {
        // A bitset shorter than the covered range reads as zeros, so positions it does not reach
        // are not candidates.
        std::uint64_t word = w < bits.size() ? bits[w] : 0;
        // Only the first word needs its low bits cut: starting at 70, bits 0 to 5 of word 1 (files
        // 64 to 69) are cleared.
        if (w == pos / 64) word &= ~std::uint64_t{0} << (pos % 64);
        while (word) {
          const std::size_t p = w * 64 + static_cast<std::size_t>(std::countr_zero(word));
          // Bits come out lowest first, so everything left in this word is past `stop` too.
          if (p >= stop) break;
          positions.push_back(static_cast<std::uint32_t>(p));
          // Clears the lowest set bit, the one just handled.
          word &= word - 1;
        }
        ++w;
      }
      // From here to `end` the positions lie at or above the covered count and are added without a
      // bit.
      pos = stop;
    }
    for (; pos < end; ++pos) positions.push_back(static_cast<std::uint32_t>(pos));
  };
  if (!in.scope) {
    walk(0, n_files);
  } else {
    const ScopeBase& s = *in.scope->base;
    walk(s.file_start, s.file_end);
    walk(s.second_start, s.second_end);
    walk(std::min(in.scope->tail_start, n_files), n_files);
  }

  // The file tests, split over the pool when there are many (a constraint may rebuild every path).
  auto keep = [&](ConstraintsBuffers& buf, std::size_t i) -> std::optional<const FileItem*> {
    const std::size_t pos = positions[i];
    const FileItem& f = in.files[pos];
    // Read once, so the tests below judge the same value even if the flags change meanwhile.
    const std::uint8_t flags = f.load_flags();
    if (flags & (file_flags::kDeleted | file_flags::kBinary)) return std::nullopt;
    if (f.size == 0 || f.size > opt.max_file_size) return std::nullopt;
    if (opt.definition_mode == 2 && (flags >> file_flags::kLanguageShift) == 0) return std::nullopt;
    // Comes last because it is the costliest test; the cheap ones above spare it many files.
    if (plan && !plan->matches_file_item(f, pos, in.stores, buf)) return std::nullopt;
    return &f;
  };
  ThreadPool& pool = in.pool ? *in.pool : parallelism::search_pool();
  r.files_.reserve(positions.size());
  parallelism::SearchBlocks::extend_filter_map(pool, positions.size(), kKeepLimits, r.files_,
                                               [] { return ConstraintsBuffers::make(); }, keep);

  const std::size_t n = r.files_.size();
  const std::size_t o = opt.file_offset;
  r.start_ = std::min(n, o);
  if (o >= n) {
    // Nothing is left to serve, so the list is marked as sorted and `batch` never sorts it.
    r.sorted_upto_ = n;
  } else if (n > o + std::max(kFirstSortedWindow, opt.page_size) && opt.page_size <= kSortedWindow) {
    // An offset of 10 and a page of 50, if that exceeds `kFirstSortedWindow`, give a window of 60.
    const std::size_t window = o + std::max(kFirstSortedWindow, opt.page_size);
    auto less = [&r](const FileItem* a, const FileItem* b) { return r.before(a, b); };
    // Moves the best `window` files to the front in linear time. The sort below then orders only
    // those, and the rest already ranks behind them, as `sort_range` requires.
    std::nth_element(r.files_.begin(), r.files_.begin() + static_cast<std::ptrdiff_t>(window), r.files_.end(), less);
    std::sort(r.files_.begin(), r.files_.begin() + static_cast<std::ptrdiff_t>(window), less);
    r.sorted_upto_ = window;
  } else {
    // Short lists and very large pages are sorted whole at once.
    r.sort_range(0);
  }
  return r;
}

std::span<const FileItem* const> RankedFiles::batch(std::size_t from, std::size_t to) {
  to = std::min(to, count());
  from = std::min(from, to);
  // Sorts the entire remainder in one go, so this happens at most once per list. Slices handed out
  // earlier lie before `sorted_upto_` and are not disturbed.
  if (sorted_upto_ < start_ + to) sort_range(sorted_upto_);
  return std::span<const FileItem* const>(files_).subspan(start_ + from, to - from);
}

RankedFiles rank_candidates(const RankInputs& in) {
  RankedFiles first = RankedFiles::make(in);
  // Definition mode 2 keeps its empty result and is not broadened.
  if (first.count() > 0 || in.options->definition_mode == 2) return first;
  auto is_file_path = [](const Constraint& c) { return std::holds_alternative<Constraint::FilePath>(c.value); };
  if (std::none_of(in.constraints.begin(), in.constraints.end(), is_file_path)) return first;
  std::vector<Constraint> others;
  for (const Constraint& c : in.constraints)
    if (!is_file_path(c)) others.push_back(c);
  RankInputs again = in;
  again.constraints = others;
  RankedFiles second = RankedFiles::make(again);
  // Set even when the second attempt finds nothing either; it records that the path constraints
  // were ignored.
  second.broadened_ = true;
  return second;
}

}  // namespace quarn_search::bigram
