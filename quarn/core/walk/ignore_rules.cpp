#include "quarn/core/walk/ignore_rules.h"

#include <sys/stat.h>
#include <xxhash.h>

#include <algorithm>
#include <ctime>

#include "quarn/core/git/git_dirs.h"
#include "quarn/core/git/text_util.h"
#include "quarn/core/walk/file_access.h"

namespace quarn_search {

namespace fs = std::filesystem;

namespace ignore {

bool subtree_keeps_ignored_dirs(const fs::path& rel_dir) {
  std::vector<std::string> comps;
  for (const auto& part : rel_dir) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    if (s == ".." || s == "/") return false;
    comps.push_back(s);
  }
  if (comps.empty()) return true;
  for (std::string_view entry : HEAVY_DIRECTORIES) {
    std::vector<std::string_view> segs;
    for (size_t start = 0;;) {
      size_t slash = entry.find('/', start);
      segs.push_back(entry.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    // The whole entry as a run of consecutive components.
    for (size_t i = 0; i + segs.size() <= comps.size(); ++i) {
      if (std::equal(segs.begin(), segs.end(), comps.begin() + static_cast<long>(i))) return false;
    }
    // The path ends with the first j segments of a longer entry.
    for (size_t j = 1; j < segs.size() && j <= comps.size(); ++j) {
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
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return {ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec)};
}

uint64_t content_hash(std::string_view bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

void IgnoreSources::read_ignore_file(fs::path path) {
  auto data = fs_util::read_file(path);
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
    files.swap(files_);
  }
  WallTime finished = WallTime::now();
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first.compare(b.first) < 0; });
  files.erase(std::unique(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first.compare(b.first) == 0; }),
              files.end());
  std::vector<IgnoreSource> out;
  out.reserve(files.size());
  for (auto& [path, hash] : files) {
    auto again = fs_util::read_file(path);
    bool stable = again && content_hash(*again) == hash;
    out.push_back({std::move(path), IgnoreSourceState{stable, hash, walk_started_, finished}});
  }
  return out;
}

bool ignore_file_changed(const std::optional<IgnoreSourceState>& state, const fs::path& path) {
  if (!state) return true;
  auto data = fs_util::read_file(path);
  if (!data) return true;
  if (!state->stable || content_hash(*data) != state->hash) return true;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return true;
  const __int128 ns = 1'000'000'000;
  const __int128 mtime = static_cast<__int128>(st.st_mtim.tv_sec) * ns + st.st_mtim.tv_nsec;
  const __int128 started = static_cast<__int128>(state->walk_started.seconds) * ns + state->walk_started.nanos;
  const __int128 finished = static_cast<__int128>(state->walk_finished.seconds) * ns + state->walk_finished.nanos;
  const __int128 slack = 2 * ns;
  if (mtime + slack < started) return false;
  if (finished + slack < mtime) return false;
  return true;
}

}  // namespace walk::rules

namespace walk {

namespace {

std::string rel_text(const fs::path& rel) {
  std::string s;
  for (const auto& part : rel) {
    const std::string& c = part.native();
    if (c.empty() || c == ".") continue;
    if (!s.empty()) s += '/';
    s += c;
  }
  return s;
}

}  // namespace

bool is_path_ignored(const IgnoreCheckContext& ctx, const fs::path& path) {
  fs::path clean = clean_path(path);
  fs::path base = clean_path(ctx.base);
  auto bi = base.begin();
  auto pi = clean.begin();
  for (; bi != base.end(); ++bi, ++pi) {
    if (pi == clean.end() || *pi != *bi) return false;
  }
  fs::path rel;
  for (; pi != clean.end(); ++pi) rel /= *pi;
  const std::string rel_s = rel_text(rel);

  // The nearest subtree walk covering the path, else the whole-base walk.
  const WalkIgnoreRules* selected = nullptr;
  bool covered = false;
  if (ctx.rules) {
    std::string probe = rel_s;
    while (true) {
      auto it = ctx.rules->subtrees.find(probe);
      if (it != ctx.rules->subtrees.end()) {
        selected = it->second.get();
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
    if (selected->standalone) {
      for (const auto& part : rel) {
        if (part.native().starts_with(".")) return true;
      }
    }
    // Paths are asked relative to where that walk ran.
    auto relative_to_rules = [&](const fs::path& p) -> std::optional<std::string> {
      fs::path full = base / p;
      fs::path rb = clean_path(selected->rules_base);
      auto r = full.begin();
      for (auto b = rb.begin(); b != rb.end(); ++b, ++r) {
        if (r == full.end() || *r != *b) return std::nullopt;
      }
      fs::path out;
      for (; r != full.end(); ++r) out /= *r;
      return rel_text(out);
    };
    auto matches = [&](const fs::path& p, bool is_dir) {
      auto r = relative_to_rules(p);
      return r && selected->rules && r->find('\0') == std::string::npos && selected->rules->matches(*r, is_dir);
    };
    struct stat own {};
    const bool exists = ::lstat((base / rel).c_str(), &own) == 0;
    if (!matches(rel, exists && S_ISDIR(own.st_mode))) return false;
    if (exists) return true;
    // The deepest existing ancestor decides.
    for (fs::path probe = rel.parent_path();; probe = probe.parent_path()) {
      struct stat st {};
      if (::lstat((base / probe).c_str(), &st) == 0) return !probe.empty() && matches(probe, S_ISDIR(st.st_mode));
      if (probe.empty()) return false;
    }
  }

  if (ctx.repository) {
    fs::path in_repo = path;
    fs::path wt = clean_path(ctx.repository_work_tree_recorded);
    auto ci = clean.begin();
    bool under = true;
    for (auto w = wt.begin(); w != wt.end(); ++w, ++ci) {
      if (ci == clean.end() || *ci != *w) {
        under = false;
        break;
      }
    }
    if (under && !wt.empty()) {
      fs::path below;
      for (; ci != clean.end(); ++ci) below /= *ci;
      in_repo = ctx.repository_work_tree / below;
    }
    // libgit2 asks for paths relative to the work tree.
    fs::path own = clean_path(ctx.repository_work_tree);
    fs::path q = clean_path(in_repo);
    auto qi = q.begin();
    bool inside = true;
    for (auto o = own.begin(); o != own.end(); ++o, ++qi) {
      if (qi == q.end() || *qi != *o) {
        inside = false;
        break;
      }
    }
    if (inside) {
      fs::path relq;
      for (; qi != q.end(); ++qi) relq /= *qi;
      in_repo = relq;
    }
    return ctx.repository->is_ignored(in_repo);
  }

  if (ctx.disable_git || !ctx.heavy_dir_fallback) return false;
  std::string text = rel.native();
  if (!is_valid_utf8(text)) text.clear();
  for (std::string_view heavy : ignore::HEAVY_DIRECTORIES) {
    if (text.find(heavy) != std::string::npos) return true;
  }
  return false;
}

}  // namespace walk

}  // namespace quarn_search
