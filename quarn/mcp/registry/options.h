// How the registry compares index options: which index serves which request, how the options of indexes
// merged into a new one widen, which of several qualifying indexes is preferred, and the identity of an
// index while it is being created.
//
// Rules
// - An absent `max_cached_files` means "sized from the scanned file count", which lands between 5,000 and
//   30,000 files: it is served by an explicit value of at least 30,000 and serves an explicit value of at
//   most 5,000.
// - `options_cover(a, b)`: an index built with `a` serves a request for `b`: `follow_symlinks`,
//   `disable_git`, `disable_ignore_files` and `extra_ignore` equal; each of `content_indexing`, `watch`,
//   `warmup` set in `a` or clear in `b`; `max_cached_files` as above; `frecency_db` absent in `b` or equal
//   byte for byte. `enable_home_scan` / `enable_root_scan` take no part.
// - `widen_max_cached_files(m, e)`: the smallest value that serves both m and e.
// - `prefer_later`: walking qualifying indexes in list order, a later one replaces the chosen one when its
//   root has fewer components, or as many and more of `content_indexing`, `watch`, `warmup` set; the first
//   wins a full tie.
// - `IndexKey` equality compares roots and repositories component-wise and the options exactly; its hash
//   agrees with that equality.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarn/service/control.h"

namespace quarn_mcp::registry {

using quarn_service::IndexOptions;

inline constexpr std::uint64_t kAbsentCacheFloor = 5000;
inline constexpr std::uint64_t kAbsentCacheCeiling = 30000;

bool max_cached_files_cover(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b);
std::optional<std::uint64_t> widen_max_cached_files(std::optional<std::uint64_t> m, std::optional<std::uint64_t> e);
bool options_cover(const IndexOptions& a, const IndexOptions& b);

// Number of the three capability flags set.
int capability_count(const IndexOptions& o);
bool prefer_later(std::string_view later_root, const IndexOptions& later, std::string_view chosen_root,
                  const IndexOptions& chosen);

// Optional paths equal component-wise (both absent, or both present and equal).
bool same_repository(const std::optional<std::string>& a, const std::optional<std::string>& b);

struct IndexKey {
  IndexOptions options;
  std::string root;
  std::optional<std::string> repository;
};

bool operator==(const IndexKey& a, const IndexKey& b);

struct IndexKeyHash {
  std::size_t seed = 0;
  std::size_t operator()(const IndexKey& key) const;
};

}  // namespace quarn_mcp::registry
