/*
 * Answers two questions after a walk: whether an ignore file has changed since, and whether a
 * single path is ignored. During the walk IgnoreSources collects a hash per ignore file under a
 * lock; finish() then reads the files again and stamps each with the walk's time window, which
 * ignore_file_changed later compares with the file on disk. is_path_ignored uses the compiled
 * rules of the closest walk when there are some, then the repository, then the heavy-directory
 * list.
 */
#include "quarn/core/walk/ignore_rules.h"

#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "common/path/path.h"
#include "common/utf8/utf8.h"
#include "platform/fs/fs.h"
#include "quarn/core/git/git_dirs.h"
#include "quarn/core/walk/file_access.h"

namespace quarn_search {

namespace fs = std::filesystem;

namespace ignore {

bool subtree_keeps_ignored_dirs(const fs::path& rel_dir) {
  std::vector<std::string> comps;
  for (const auto& part : rel_dir) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    // Such a path does not plainly lead downwards from the upper root, so the cautious answer is
    // given.
    if (s == ".." || s == "/") return false;
    comps.push_back(s);
  }
  // Both roots are the same directory, so nothing can differ.
  if (comps.empty()) return true;
  for (std::string_view entry : HEAVY_DIRECTORIES) {
    std::vector<std::string_view> segs;
    // Splits the entry at its slashes: "go/pkg/mod" becomes three segments, "venv" one.
    for (size_t start = 0;;) {
      size_t slash = entry.find('/', start);
      segs.push_back(entry.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    // The whole entry as a run of consecutive components.
    for (size_t i = 0; i + segs.size() <= comps.size(); ++i) {
      // For "src/node_modules/x" the upper index treats everything below as heavy, while an index
      // rooted at x no longer sees that component.
      if (std::equal(segs.begin(), segs.end(), comps.begin() + static_cast<long>(i))) return false;
    }
    // The path ends with the first j segments of a longer entry.
    for (size_t j = 1; j < segs.size() && j <= comps.size(); ++j) {
      // Take "x/target" and the entry "target/debug": from above, the child reads "x/target/debug"
      // and matches, but from inside it is just "debug". The full length is left to the loop
      // before, hence j < segs.size().
      if (std::equal(segs.begin(), segs.begin() + static_cast<long>(j), comps.end() - static_cast<long>(j))) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace ignore

namespace walk::rules {

WallTime WallTime::now() {
  // The system clock is the realtime clock: whole seconds since the epoch and the nanoseconds past them.
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Floor instead of truncation keeps the remainder between 0 and 999,999,999 ns even for a clock
  // before the epoch, so it fits the unsigned field.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  return {static_cast<int64_t>(secs.count()),
          static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count())};
}

uint64_t content_hash(std::string_view bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

void IgnoreSources::read_ignore_file(fs::path path) {
  // Reading and hashing happen before the lock is taken, so walker workers wait for each other
  // only during the append.
  auto data = fs_util::read_file(path, file_system_);
  if (!data) return;
  uint64_t h = content_hash(*data);
  std::lock_guard lock(mu_);
  files_.emplace_back(std::move(path), h);
}

void IgnoreSources::record(fs::path path, std::string_view bytes) {
  uint64_t h = content_hash(bytes);
  std::lock_guard lock(mu_);
  files_.emplace_back(std::move(path), h);
}

void IgnoreSources::load_ignore_files(const fs::path& dir) {
  for (const auto& name : names_) read_ignore_file(dir / name);
}

std::vector<IgnoreSource> IgnoreSources::finish() {
  std::vector<std::pair<fs::path, uint64_t>> files;
  {
    std::lock_guard lock(mu_);
    // Takes the list and leaves it empty, so a second finish() would return only files recorded in
    // between.
    files.swap(files_);
  }
  // Taken before the files are read again, so a write during those reads falls at or after the end
  // of the window.
  WallTime finished = WallTime::now();
  // Being stable, the sort keeps recording order among equal paths, and unique then keeps the
  // first hash recorded for each path.
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first.compare(b.first) < 0; });
  files.erase(std::unique(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first.compare(b.first) == 0; }),
              files.end());
  std::vector<IgnoreSource> out;
  out.reserve(files.size());
  for (auto& [path, hash] : files) {
    auto again = fs_util::read_file(path, file_system_);
    // A file that has vanished or holds other bytes by now is marked unstable, which makes
    // ignore_file_changed report it as changed from then on.
    bool stable = again && content_hash(*again) == hash;
    out.push_back({std::move(path), IgnoreSourceState{stable, hash, walk_started_, finished}});
  }
  return out;
}

bool ignore_file_changed(const std::optional<IgnoreSourceState>& state, const fs::path& path,
                         platform::fs::FileSystem* files) {
  if (!state) return true;
  auto data = fs_util::read_file(path, files);
  if (!data) return true;
  // Different bytes settle the matter without a stat call. Equal bytes do not: the file may have
  // changed and changed back while the walk ran, which the time window below checks.
  if (!state->stable || content_hash(*data) != state->hash) return true;
  platform::fs::FileStat st;
  if (platform::fs::or_system(files).stat(platform::fs::kWorkingDirectory, path.c_str(), true, platform::fs::stat_field::kMtime, st) != 0) {
    return true;
  }
  // Seconds as 64-bit values times 10^9 overflow 64 bits beyond about 9.2 * 10^9 seconds; 128 bits
  // hold the full range.
  const __int128 ns = 1'000'000'000;
  const __int128 mtime = static_cast<__int128>(st.mtime.sec) * ns + st.mtime.nsec;
  const __int128 started = static_cast<__int128>(state->walk_started.seconds) * ns + state->walk_started.nanos;
  const __int128 finished = static_cast<__int128>(state->walk_finished.seconds) * ns + state->walk_finished.nanos;
  const __int128 slack = 2 * ns;
  // With a walk from 100 s to 110 s, a modification time of 97 s (99 < 100) or 113 s (112 < 113)
  // means unchanged, while times from 98 s to 112 s count as changed.
  if (mtime + slack < started) return false;
  if (finished + slack < mtime) return false;
  return true;
}

}  // namespace walk::rules

namespace walk {

bool is_path_ignored(const IgnoreCheckContext& ctx, const fs::path& path) {
  namespace cp = common::path;
  const std::optional<std::string> below_base = cp::relative_to(path.native(), ctx.base.native());
  if (!below_base) return false;
  const fs::path base = cp::clean(ctx.base.native());
  const fs::path rel = *below_base;
  const std::string& rel_s = *below_base;

  // The nearest subtree walk covering the path, else the whole-base walk.
  const WalkIgnoreRules* selected = nullptr;
  bool covered = false;
  if (ctx.rules) {
    // Climbs from the path itself: "a/b/c", "a/b", "a", then "". The empty key is looked up before
    // the loop ends, so a subtree entry for the base is found too.
    std::string probe = rel_s;
    while (true) {
      auto it = ctx.rules->subtrees.find(probe);
      if (it != ctx.rules->subtrees.end()) {
        selected = it->second.get();
        // Tracked apart from `selected`, because an entry may hold a null rule set; such a subtree
        // must not fall back to the root's rules.
        covered = true;
        break;
      }
      if (probe.empty()) break;
      size_t slash = probe.rfind('/');
      probe = slash == std::string::npos ? std::string() : probe.substr(0, slash);
    }
    if (!covered) selected = ctx.rules->root.get();
  }

  if (selected) {
    // For a standalone rule set a dot component anywhere below the base is enough, and the rules
    // are not asked.
    if (selected->standalone) {
      for (const auto& part : rel) {
        if (part.native().starts_with(".")) return true;
      }
    }
    // Paths are asked relative to where that walk ran.
    auto relative_to_rules = [&](const fs::path& p) {
      return cp::relative_to((base / p).native(), selected->rules_base.native());
    };
    auto matches = [&](const fs::path& p, bool is_dir) {
      auto r = relative_to_rules(p);
      // A path outside the directory where the walk ran, or one with a NUL byte, matches nothing.
      return r && selected->rules && r->find('\0') == std::string::npos && selected->rules->matches(*r, is_dir);
    };
    // What is there now, a final symbolic link taken as itself: none, a directory or something else.
    auto kind_of = [](const fs::path& p) -> std::optional<bool> {
      platform::fs::FileStat st;
      if (platform::fs::system().stat(platform::fs::kWorkingDirectory, p.c_str(), false,
                                      platform::fs::stat_field::kType, st) != 0) {
        return std::nullopt;
      }
      return st.is_directory();
    };
    const std::optional<bool> own = kind_of(base / rel);
    // A missing path is asked as a non-directory, since its former kind is unknown.
    if (!matches(rel, own.value_or(false))) return false;
    if (own) return true;
    // The deepest existing ancestor decides.
    for (fs::path probe = rel.parent_path();; probe = probe.parent_path()) {
      // A deleted "build/x.o" is ignored when "build" still exists and is itself ignored. If just
      // "*.o" matched, the answer is false. An empty probe is the base itself, which does not
      // count as ignored.
      if (const std::optional<bool> is_dir = kind_of(base / probe)) return !probe.empty() && matches(probe, *is_dir);
      if (probe.empty()) return false;
    }
  }

  if (ctx.repository) {
    fs::path in_repo = path;
    const std::string& recorded = ctx.repository_work_tree_recorded.native();
    if (!cp::clean(recorded).empty()) {
      // Swaps the recorded spelling of the work tree for the repository's own: with "/link/r"
      // recorded for "/real/r", "/link/r/a" becomes "/real/r/a", which the next step shortens to
      // "a".
      if (auto below = cp::relative_to(path.native(), recorded)) in_repo = ctx.repository_work_tree / *below;
    }
    // libgit2 asks for paths relative to the work tree.
    if (auto inside = cp::relative_to(in_repo.native(), ctx.repository_work_tree.native())) in_repo = *inside;
    return ctx.repository->is_ignored(in_repo);
  }

  if (ctx.disable_git || !ctx.heavy_dir_fallback) return false;
  std::string text = rel.native();
  // Text that is not valid UTF-8 is emptied, so it contains no heavy name and the result is false.
  if (!common::utf8::is_valid(text)) text.clear();
  for (std::string_view heavy : ignore::HEAVY_DIRECTORIES) {
    if (text.find(heavy) != std::string::npos) return true;
  }
  return false;
}

}  // namespace walk

}  // namespace quarn_search
