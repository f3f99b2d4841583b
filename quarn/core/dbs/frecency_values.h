// The frecency values that index items carry, so that scorers never touch the store: a file's access
// frecency (from its access history) and modification frecency (how recently a git-dirty file changed),
// and a directory's largest access frecency of the files directly in it.
//
// Contract
// - `access_frecency_from_score`: x when x <= 10, else 10 + sqrt(x - 10); rounded half away from zero.
// - `modification_frecency`: 0 unless the git status has one of the dirty bits (mask 0x983); else the
//   mode's breakpoint table interpolated linearly in integers (a time in the future counts as age 0).
// - `update_frecency_scores` writes both values of one file; the access score of the file's absolute path
//   under the base path is added to the one under the optional second base path.
// - `apply_frecency_chunk` updates every file of the range on `pool` (one read transaction per leaf
//   range), then raises the parent directory's value by an atomic maximum when the file's access frecency
//   is 1 or more. Without a tracker (a store that did not open) access values are 0 and modification
//   values are still computed.
// Thread-safety: `apply_frecency_chunk` writes each file from one thread only; directory values change
// only by atomic maximum.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quarn/core/dbs/frecency.h"
#include "quarn/core/index/items.h"
#include "quarn/core/pool/thread_pool.h"

namespace quarn_search::dbs {

inline constexpr std::uint32_t kGitDirtyMask = 0x983;  // INDEX_NEW | INDEX_MODIFIED | WT_NEW | WT_MODIFIED | WT_RENAMED

std::int16_t access_frecency_from_score(double score);
std::int16_t modification_frecency(std::optional<std::uint32_t> git_status, std::uint64_t modified,
                                   std::uint64_t now, PickerMode mode);

// Files in the overflow store (items added after the last scan) read their path from `overflow`.
struct PathStores {
  PathStoreView main;
  PathStoreView overflow;
  PathStoreView of(const FileItem& file) const { return file.in_overflow_store() ? overflow : main; }
};

void update_frecency_scores(FileItem& file, const FrecencyReader& reader, const PathStores& stores,
                            std::string_view base_path, std::optional<std::string_view> second_base_path,
                            PickerMode mode);

void apply_frecency_chunk(std::span<FileItem> files, const FrecencyTracker* tracker, const PathStores& stores,
                          std::string_view base_path, std::optional<std::string_view> second_base_path,
                          PickerMode mode, std::span<DirItem> dirs, ThreadPool& pool);

}  // namespace quarn_search::dbs
