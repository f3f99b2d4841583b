/*
 * Answers three questions for the registry: whether an existing index can serve a request, which
 * of several is best, and whether two creations are the same. Covering is directional, so swapping
 * the arguments can change the answer, while key equality is symmetric and exact. IndexKeyHash may
 * only mix in what operator== compares, or equal keys could land in different buckets and the same
 * index would be built twice.
 */
#include "quarn/mcp/registry/options.h"

#include <algorithm>
#include <functional>

#include "common/path/path.h"

namespace quarn_mcp::registry {

// With a = 30000 and b absent the result is true, with 29999 false; with a absent, b = 5000 is
// covered and 5001 is not.
bool max_cached_files_cover(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  if (a && b) return *a >= *b;
  if (a) return *a >= kAbsentCacheCeiling;
  if (b) return *b <= kAbsentCacheFloor;
  return true;
}

// Absent with 5000 stays absent, absent with 8000 becomes 30000, and absent with 50000 stays
// 50000; two present values give the larger.
std::optional<std::uint64_t> widen_max_cached_files(std::optional<std::uint64_t> m, std::optional<std::uint64_t> e) {
  if (m && e) return std::max(*m, *e);
  if (!m && !e) return std::nullopt;
  const std::uint64_t present = m ? *m : *e;
  if (present <= kAbsentCacheFloor) return std::nullopt;
  return std::max(present, kAbsentCacheCeiling);
}

bool options_cover(const IndexOptions& a, const IndexOptions& b) {
  if (a.follow_symlinks != b.follow_symlinks || a.disable_git != b.disable_git ||
      a.disable_ignore_files != b.disable_ignore_files || a.extra_ignore != b.extra_ignore) {
    return false;
  }
  if ((b.content_indexing && !a.content_indexing) || (b.watch && !a.watch) || (b.warmup && !a.warmup)) return false;
  if (!max_cached_files_cover(a.max_cached_files, b.max_cached_files)) return false;
  return !b.frecency_db || (a.frecency_db && *a.frecency_db == *b.frecency_db);
}

int capability_count(const IndexOptions& o) {
  return static_cast<int>(o.content_indexing) + static_cast<int>(o.watch) + static_cast<int>(o.warmup);
}

// A root /a/b beats /a/b/c whatever the flags; flags count only at equal depth, and a full tie
// returns false so the earlier choice stays.
bool prefer_later(std::string_view later_root, const IndexOptions& later, std::string_view chosen_root,
                  const IndexOptions& chosen) {
  const auto l = common::path::component_count(later_root);
  const auto c = common::path::component_count(chosen_root);
  if (l != c) return l < c;
  return capability_count(later) > capability_count(chosen);
}

bool same_repository(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || common::path::equal(*a, *b);
}

bool operator==(const IndexKey& a, const IndexKey& b) {
  return common::path::equal(a.root, b.root) && same_repository(a.repository, b.repository) && a.options == b.options;
}

namespace {

void mix(std::size_t& h, std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); }

// Hashing component by component keeps the hash in line with the component-wise path comparison;
// the closing value marks where one path ends.
void mix_path(std::size_t& h, std::string_view path) {
  common::path::Components parts(path);
  while (auto c = parts.next()) mix(h, std::hash<std::string_view>{}(c->text));
  mix(h, 0x2f);
}

}  // namespace

std::size_t IndexKeyHash::operator()(const IndexKey& key) const {
  std::size_t h = seed;
  mix_path(h, key.root);
  mix(h, key.repository.has_value());
  if (key.repository) mix_path(h, *key.repository);
  const IndexOptions& o = key.options;
  // Each flag has its own bit, so warmup with watch gives 1 | 4 = 5 and no two combinations
  // collide before mixing.
  mix(h, (o.warmup ? 1u : 0u) | (o.content_indexing ? 2u : 0u) | (o.watch ? 4u : 0u) | (o.follow_symlinks ? 8u : 0u) |
             (o.enable_home_scan ? 16u : 0u) | (o.enable_root_scan ? 32u : 0u) | (o.disable_git ? 64u : 0u) |
             (o.disable_ignore_files ? 128u : 0u));
  // Presence is mixed in before the value, which keeps an absent limit apart from a present one.
  mix(h, o.max_cached_files.has_value());
  if (o.max_cached_files) mix(h, std::hash<std::uint64_t>{}(*o.max_cached_files));
  mix(h, o.frecency_db.has_value());
  if (o.frecency_db) mix(h, std::hash<std::string>{}(*o.frecency_db));
  mix(h, o.extra_ignore.size());
  for (const auto& rule : o.extra_ignore) mix(h, std::hash<std::string>{}(rule));
  return h;
}

}  // namespace quarn_mcp::registry
