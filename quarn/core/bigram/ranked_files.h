// RankedFiles: the ordered list of files one content search reads, page by page.
//
// How a grep driver uses it
//   auto lock = overlay ? overlay->read_lock() : ...;            // held for the whole search
//   std::optional<Bitset> bits = candidates_for_literals(filter, overlay, {literal});   // or a regex plan:
//   //   if (auto q = plan_for_regex(text)) { bits = q->evaluate(*filter); if (bits) apply_overlay(*bits, overlay); }
//   RankedFiles ranked = RankedFiles::make({files, files.size(), constraints, scope, bits ? &*bits : nullptr,
//                                           covered_count(filter, overlay, files.size()), options, stores});
//   // ranked.total() is the candidate count (filtered_file_count); positions 0..count() are this page's
//   // candidates, starting at options.file_offset:
//   for (from = 0; from < ranked.count(); from = to) { to = ...; for (const FileItem* f : ranked.batch(from, to)) ... }
//   // the position of a file in the index is `f - files.data()` (`ranked.position(f)`).
//
// Contents: the files at positions below `covered_count` whose bit is set in the candidate bitset (all of
// them without a bitset) and every file at or above it (added after the content index was built), walked
// over the whole list or the scope's ranges, kept when not deleted, not binary, of 1 to `max_file_size`
// bytes, with a language kind when `definition_mode` is 2, and accepted by the constraints and scope.
//
// Order: (access + modification frecency) descending, then `modified` descending, or `modified` descending
// alone with `exclude_frecency`; equal keys by position. The order is total, so an unstable selection
// followed by a sort gives the same list as a full stable sort. When the page size is at most 8192 and the
// list holds more than file_offset + W files, W the larger of 1024 and the page size, only the first
// file_offset + W entries are selected and sorted at first (a page rarely reads more files than that);
// `batch` sorts the rest when a range reaches past them.
//
// Thread safety: one `RankedFiles` belongs to one search's driver thread (`batch` may sort); the files are
// read under the index's read lock, whose holder must outlive the list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quarn/core/grep/types.h"
#include "quarn/core/index/constraints.h"
#include "quarn/core/index/items.h"
#include "quarn/core/index/scope.h"

namespace quarn_search::bigram {

inline constexpr std::size_t kSortedWindow = 8192;
inline constexpr std::size_t kFirstSortedWindow = 1024;

struct RankInputs {
  std::span<const FileItem> files;  // the picker's file list
  std::size_t file_count = 0;       // how many of them to consider
  std::span<const Constraint> constraints;
  const ResolvedScope* scope = nullptr;
  const std::vector<std::uint64_t>* candidates = nullptr;  // none: every covered file is a candidate
  std::size_t covered_count = 0;   // see `covered_count` in bigram_query.h
  const GrepSearchOptions* options = nullptr;
  PathStores stores;
  ThreadPool* pool = nullptr;  // for a batch glob match of the constraints and the file tests of a long
                               // list, in blocks (search pool when null)
};

class RankedFiles {
 public:
  static RankedFiles make(const RankInputs& in);

  // Candidates in total (the driver's `filtered_file_count`).
  std::size_t total() const { return files_.size(); }
  // Where this page starts: min(total, file_offset).
  std::size_t start() const { return start_; }
  // Candidates from `start()` on.
  std::size_t count() const { return files_.size() - start_; }
  std::size_t sorted_upto() const { return sorted_upto_; }
  // Entries start()+from .. start()+to (to <= count()), in final order.
  std::span<const FileItem* const> batch(std::size_t from, std::size_t to);
  std::size_t position(const FileItem* f) const { return static_cast<std::size_t>(f - base_); }
  // Whether the list was made again without the file-path constraints (`rank_candidates`).
  bool broadened() const { return broadened_; }

 private:
  friend RankedFiles rank_candidates(const RankInputs& in);
  bool before(const FileItem* a, const FileItem* b) const;
  void sort_range(std::size_t from);

  std::vector<const FileItem*> files_;
  const FileItem* base_ = nullptr;
  bool by_modified_ = false;
  std::size_t sorted_upto_ = 0;
  std::size_t start_ = 0;
  bool broadened_ = false;
};

// `RankedFiles::make`; when that leaves no candidate from `file_offset` on, `definition_mode` is not 2 and
// the constraints hold a file-path constraint, the list made again without the file-path constraints
// (marked `broadened`, so the caller can say that the search left the asked path).
RankedFiles rank_candidates(const RankInputs& in);

}  // namespace quarn_search::bigram
