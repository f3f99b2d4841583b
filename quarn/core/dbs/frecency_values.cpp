/*
 * Turns access scores and modification times into the small integers that index items carry.
 * apply_frecency_chunk splits the files into leaves on the pool; each leaf takes one reader and
 * passes it to update_frecency_scores for its files. The parent directory is raised after that
 * call because the step reads the access value just written.
 */
#include "quarn/core/dbs/frecency_values.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace quarn_search::dbs {
namespace {

struct Breakpoint {
  std::int64_t age;
  std::int64_t value;
};
constexpr std::array<Breakpoint, 5> kEditorPoints = {{{120, 16}, {900, 8}, {3600, 4}, {86400, 2}, {604800, 1}}};
constexpr std::array<Breakpoint, 5> kAiPoints = {{{30, 16}, {300, 8}, {900, 4}, {3600, 2}, {14400, 1}}};

std::int16_t clamp16(double v) {
  // Clamping comes before the cast because converting a double outside the int16 range is
  // undefined behaviour.
  return static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
}

}  // namespace

std::int16_t access_frecency_from_score(double score) {
  // A score of 35 becomes 10 + sqrt(25) = 15; both branches give 10 at the boundary, so the curve
  // has no jump.
  const double compressed = score <= 10.0 ? score : 10.0 + std::sqrt(score - 10.0);
  return clamp16(std::round(compressed));  // std::round rounds halves away from zero
}

std::int16_t modification_frecency(std::optional<std::uint32_t> git_status, std::uint64_t modified,
                                   std::uint64_t now, PickerMode mode) {
  if (!git_status || (*git_status & kGitDirtyMask) == 0) return 0;
  const auto& points = mode == PickerMode::Editor ? kEditorPoints : kAiPoints;
  const std::uint64_t age_u = modified > now ? 0 : now - modified;
  if (age_u <= static_cast<std::uint64_t>(points.front().age)) return static_cast<std::int16_t>(points.front().value);
  // Past the last point the value falls from 1 straight to 0. Ages that remain fit int64 and lie
  // within some segment of the loop.
  if (age_u > static_cast<std::uint64_t>(points.back().age)) return 0;
  const auto age = static_cast<std::int64_t>(age_u);
  for (std::size_t i = 1; i < points.size(); ++i) {
    const Breakpoint prev = points[i - 1];
    const Breakpoint next = points[i];
    if (age > next.age) continue;
    if (age == next.age) return static_cast<std::int16_t>(next.value);
    // The drop is truncated, so fractions favour the higher value: in editor mode an age of 500
    // gives 16 - (380 * 8) / 780 = 16 - 3 = 13.
    return static_cast<std::int16_t>(prev.value -
                                     ((age - prev.age) * (prev.value - next.value)) / (next.age - prev.age));
  }
  return 0;
}

void update_frecency_scores(FileItem& file, const FrecencyReader& reader, const PathStores& stores,
                            std::string_view base_path, std::optional<std::string_view> second_base_path,
                            PickerMode mode) {
  std::array<char, kMaxPathBytes> buffer;
  const PathStoreView store = stores.of(file);
  double score = FrecencyTracker::access_score(reader, file.write_absolute_path(store, base_path, buffer), mode);
  if (second_base_path) {
    score += FrecencyTracker::access_score(reader, file.write_absolute_path(store, *second_base_path, buffer), mode);
  }
  // The sum is compressed, not each part: 10 and 25 give 35 and so 15.
  file.access_frecency = access_frecency_from_score(score);
  file.modification_frecency = modification_frecency(file.git_status, file.modified, reader.now(), mode);
}

void apply_frecency_chunk(std::span<FileItem> files, const FrecencyTracker* tracker, const PathStores& stores,
                          std::string_view base_path, std::optional<std::string_view> second_base_path,
                          PickerMode mode, std::span<DirItem> dirs, ThreadPool& pool) {
  if (files.empty()) return;
  // At least 1, since the grain below divides by it. With 8 threads, 10000 files give leaves of
  // 313, while 5000 would give 157 and so get the floor of 256.
  const std::size_t threads = std::max<std::size_t>(1, pool.thread_count());
  // A few leaves per thread balance uneven histories; each leaf pays one read transaction.
  const std::size_t grain = std::max<std::size_t>(256, (files.size() + 4 * threads - 1) / (4 * threads));
  pool.parallel_for(files.size(), grain, [&](std::size_t begin, std::size_t end) {
    const FrecencyReader reader = tracker ? tracker->reader() : FrecencyReader::without_store(system_seconds());
    for (std::size_t i = begin; i < end; ++i) {
      FileItem& file = files[i];
      update_frecency_scores(file, reader, stores, base_path, second_base_path, mode);
      // A parent index outside dirs is skipped, so an empty span updates the files alone.
      if (file.access_frecency >= 1 && file.parent_dir < dirs.size()) {
        dirs[file.parent_dir].raise_max_access_frecency(file.access_frecency);
      }
    }
  });
}

}  // namespace quarn_search::dbs
