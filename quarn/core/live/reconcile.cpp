#include "quarn/core/live/reconcile.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <set>

#include "common/path/path.h"
#include "common/utf8/utf8.h"
#include "platform/fs/file_type.h"
#include "platform/fs/fs.h"
#include "quarn/core/error/format.h"
#include "quarn/core/bigram/bigram_query.h"
#include "quarn/core/dbs/frecency_values.h"
#include "quarn/core/grep/binary_sniff.h"
#include "quarn/core/language/suffix_table.h"
#include "quarn/core/log/logger.h"
#include "quarn/core/picker/shared_picker.h"
#include "quarn/core/pool/parallelism.h"
#include "quarn/core/walk/file_access.h"
#include "quarn/core/walk/stamps.h"
#include "quarn/core/live/background_watcher.h"
#include "quarn/core/live/git_changes.h"
#include "quarn/core/watch/watch.h"

namespace quarn_search::live {

namespace {

constexpr std::string_view kTarget = "quarn_search::watch::reconcile";
constexpr std::string_view kWalkTarget = "quarn_search::watch::dir_walk";
namespace cp = common::path;
namespace fs = std::filesystem;
using platform::fs::FileSystem;

// ---- planning ----

struct Check {
  enum class Kind { File, Gone, Dir } kind;
  std::string path;
  bool walk = false;
};

struct DirWalk {
  std::string root;
  std::vector<walk::FileRecord> files;  // sorted by relative path
  std::vector<std::string> dirs;        // relative, trailing "/", sorted
  std::vector<walk::rules::IgnoreSource> sources;
  std::optional<walk::WalkIgnoreRules> rules;
};

// What a pass reads of the picker once, under the read lock.
struct Snapshot {
  std::string base;
  IgnoreOptions ignore;
  bool follow_symlinks = false;
  bool has_repository = false;
  std::shared_ptr<const walk::IgnoreRules> rules;
  std::shared_ptr<walk::DirHook> walk_hook;
  std::shared_ptr<std::atomic<bool>> cancelled;
  WriterRepository repository;

  walk::IgnoreCheckContext ignore_context() const {
    intake::Context c;
    c.base = base;
    c.rules = rules;
    c.disable_git = ignore.disable_git;
    c.repository = repository;
    return c.ignore_context();
  }
  bool is_cancelled() const { return cancelled->load(std::memory_order_acquire); }
};

std::string join(const std::string& base, std::string_view rel) {
  if (rel.empty()) return base;
  std::string out = base;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

// The outermost ancestor of `path` the index does not know (stopping at the base or a known folder).
std::optional<std::string> unknown_root(const Snapshot& snap, const std::shared_ptr<SharedPickerInner>& shared,
                                        const walk::IgnoreCheckContext& ignore, const std::string& path) {
  std::vector<std::string> passed;
  {
    auto guard = shared->picker.read();
    if (!guard) return std::nullopt;
    for (auto p = cp::parent(path); p; p = cp::parent(*p)) {
      if (cp::equal(*p, snap.base) || !cp::starts_with(*p, snap.base) || guard->has_dir(*p)) break;
      passed.emplace_back(*p);
    }
  }
  if (passed.empty()) return std::nullopt;
  for (const auto& d : passed)
    if (walk::is_path_ignored(ignore, d)) return std::nullopt;
  return passed.back();
}

std::optional<DirWalk> walk_dir(const Snapshot& snap, const std::string& root, FileSystem& files) {
  if (snap.walk_hook && *snap.walk_hook) (*snap.walk_hook)(root);
  ThreadPool& pool = parallelism::full_parallel_indexing() ? parallelism::search_pool() : parallelism::background_pool();
  walk::WalkRequest req;
  req.base = snap.base;
  if (!cp::equal(root, snap.base)) req.sub_root = root;
  req.has_repository = snap.has_repository;
  req.ignore = snap.ignore;
  req.follow_symlinks = snap.follow_symlinks;
  req.workers = static_cast<unsigned>(pool.thread_count());
  req.progress = std::make_shared<std::atomic<std::uint64_t>>(0);
  req.dir_hook = snap.walk_hook;
  req.cancel = snap.cancelled;
  req.file_system = &files;
  auto out = walk::walk_base(req);
  if (!out) {
    if (!snap.is_cancelled()) QLOG_WARN(kWalkTarget, "Failed to walk directory", {{"e", out.error()}, {"dir", root}});
    return std::nullopt;
  }
  DirWalk w;
  w.root = root;
  w.files = std::move(out->files);
  for (auto& f : w.files) f.item.release_content_mapping();
  std::sort(w.files.begin(), w.files.end(), [](const auto& a, const auto& b) { return a.rel_path < b.rel_path; });
  w.dirs = std::move(out->dirs);
  std::sort(w.dirs.begin(), w.dirs.end());
  w.sources = std::move(out->sources);
  if (out->rules_base) w.rules = walk::WalkIgnoreRules{*out->rules_base, out->rules, out->standalone};
  return w;
}

// ---- records and preparation ----

struct Record {
  bool expect = false;  // a live entry with the identity below is expected
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
  std::uint32_t modified_nanos = 0;
  std::uint32_t change_token = 0;
  std::uint32_t inode_token = 0;
  std::string path;  // absolute
  bool changed = false;
  bool found = false;
  bool binary = false;
  bool content_indexed = false;
};

struct Prepared {
  enum class Kind { Update, New, Skip } kind = Kind::Skip;
  bool exists = false;
  FileItem item;    // size, times, tokens, flags (and for New the whole entry but its path)
  std::string rel;  // New: path relative to the base
  std::optional<std::string> content;
};

watch::FileIdentity identity_of(const FileItem& f) { return {f.size, f.modified, f.inode_stamp}; }

bool same_identity(const FileItem& a, const FileItem& b) {
  return a.size == b.size && a.modified == b.modified && a.modified_nanos == b.modified_nanos &&
         a.ctime_stamp == b.ctime_stamp && a.inode_stamp == b.inode_stamp;
}

std::int64_t ns_of(const statx_timestamp& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000LL + static_cast<std::int64_t>(t.tv_nsec);
}

constexpr unsigned kPrepareStatMask = STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_INO;

// Size, times and tokens of a stat, with the racy rule against `now_ns`.
void fill_from_stat(FileItem& item, const struct statx& st, std::int64_t now_ns) {
  item.size = static_cast<std::uint64_t>(st.stx_size);
  const std::int64_t mtime = ns_of(st.stx_mtime);
  if (mtime > 0) {
    item.modified = static_cast<std::uint64_t>(mtime / 1'000'000'000);
    item.modified_nanos = static_cast<std::uint32_t>(mtime % 1'000'000'000);
  } else {
    item.modified = 0;
    item.modified_nanos = 0;
  }
  const std::int64_t margin = item.modified_nanos == 0 ? 2'000'000'000LL : 50'000'000LL;
  if (mtime + margin > now_ns) item.modified_nanos = kRacyNanos;
  const FileStamps stamps = file_stamps(true, static_cast<std::uint64_t>(st.stx_ino), true, ns_of(st.stx_ctime));
  item.inode_stamp = stamps.inode_stamp;
  item.ctime_stamp = stamps.ctime_stamp;
}

std::int64_t wall_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Prepared prepare(FileSystem& files, const Record& r, const std::string& base,
                 std::array<char, kSniffBufferSize>& buffer) {
  Prepared p;
  struct statx st {};
  const std::int64_t now = wall_now_ns();
  const bool ok = files.stat(AT_FDCWD, r.path.c_str(), true, kPrepareStatMask, st) == 0 && S_ISREG(st.stx_mode);
  if (r.found) {
    p.kind = Prepared::Kind::Update;
    p.exists = ok;
    if (!ok) return p;
    fill_from_stat(p.item, st, now);
    if (!r.binary && p.item.size != 0 && sniff_binary(r.path, buffer, &files)) {
      p.item.flags.fetch_or(file_flags::kBinary, std::memory_order_relaxed);
    }
    if (r.content_indexed && p.item.size <= kMaxOverlayFileBytes && !p.item.is_binary()) {
      p.content = fs_util::read_file(r.path, &files);
    }
    return p;
  }
  if (!ok) return p;
  p.kind = Prepared::Kind::New;
  p.exists = true;
  fill_from_stat(p.item, st, now);
  p.rel = *cp::relative_to(r.path, base);
  const std::string_view name = cp::file_name(p.rel);
  p.item.path.len = static_cast<std::uint16_t>(std::min(p.rel.size(), kMaxPathBytes));
  p.item.path.name_start = static_cast<std::uint16_t>(p.rel.size() - name.size());
  bool binary = file_picker::is_binary_file_name(common::utf8::is_valid(name) ? name : std::string_view(), r.path, &files);
  if (!binary && p.item.size != 0) binary = sniff_binary(r.path, buffer, &files);
  const auto lang = static_cast<std::uint8_t>(language_from_suffix(name));
  p.item.flags.store(static_cast<std::uint8_t>((binary ? file_flags::kBinary : 0) | (lang << file_flags::kLanguageShift)),
                     std::memory_order_relaxed);
  return p;
}

// ---- apply (write lock held) ----

class Applier {
 public:
  Applier(FilePicker& picker, watch::AppliedChanges& out) : picker_(picker), sync_(picker.sync_mut()), out_(out) {}

  std::string rel_of(const FileItem& f) const {
    std::string s;
    simd_path::rebuild_into(f.path, sync_.view_for(f), s);
    return s;
  }
  std::string rel_of(const DirItem& d) const {
    std::string s;
    simd_path::rebuild_into(d.path, sync_.view_for(d), s);
    return s;
  }
  std::string abs_of(const std::string& rel) const { return join(picker_.base_path(), rel); }

  bool live_file_at(const std::string& path, std::size_t& pos) const {
    auto found = sync_.find_file_by_path(path, picker_.base_path());
    if (!found || *found >= sync_.files->len() || sync_.files->get(*found).is_deleted()) return false;
    pos = *found;
    return true;
  }

  void tombstone(std::size_t pos, std::vector<std::pair<std::string, watch::FileIdentity>>& into) {
    const FileItem& f = sync_.files->get(pos);
    into.emplace_back(abs_of(rel_of(f)), identity_of(f));
    picker_.tombstone_file(pos);
  }

  bool tombstone_path(const std::string& path, std::vector<std::pair<std::string, watch::FileIdentity>>& into) {
    std::size_t pos = 0;
    if (!live_file_at(path, pos)) return false;
    tombstone(pos, into);
    return true;
  }

  // Sorted, disjoint relative prefixes ("" for the base, else "dir/") of the given folders.
  std::vector<std::pair<std::string, std::size_t>> prefixes(const std::vector<std::string>& dirs) const {
    std::vector<std::pair<std::string, std::size_t>> all;
    for (std::size_t i = 0; i < dirs.size(); ++i)
      if (auto p = picker_.dir_prefix(dirs[i])) all.emplace_back(std::move(*p), i);
    std::sort(all.begin(), all.end());
    std::vector<std::pair<std::string, std::size_t>> kept;
    for (auto& p : all)
      if (kept.empty() || !p.first.starts_with(kept.back().first)) kept.push_back(std::move(p));
    return kept;
  }

  static const std::pair<std::string, std::size_t>* under(const std::vector<std::pair<std::string, std::size_t>>& pre,
                                                          std::string_view rel) {
    auto it = std::upper_bound(pre.begin(), pre.end(), rel,
                               [](std::string_view r, const auto& p) { return r < std::string_view(p.first); });
    if (it == pre.begin()) return nullptr;
    --it;
    return rel.starts_with(it->first) ? &*it : nullptr;
  }

  void dirs_changed(std::size_t before) {
    if (sync_.live_dir_count != before) picker_.listeners()->notify();
  }

  void revive_dir(std::size_t pos) {
    DirItem& d = sync_.dirs->get_mut(pos);
    if (d.is_deleted()) {
      d.flags.fetch_and(static_cast<std::uint8_t>(~dir_flags::kDeleted), std::memory_order_acq_rel);
      ++sync_.live_dir_count;
    }
  }

  // Tombstones files and marks folders under the prefixes; `keep` says what a walk found.
  template <class KeepFile, class KeepDir>
  void remove_under(const std::vector<std::pair<std::string, std::size_t>>& pre, bool include_base, KeepFile keep_file,
                    KeepDir keep_dir, std::vector<std::pair<std::string, watch::FileIdentity>>& removed) {
    if (pre.empty()) return;
    const std::size_t nfiles = sync_.files->len();
    for (std::size_t i = 0; i < nfiles; ++i) {
      const FileItem& f = sync_.files->get(i);
      if (f.is_deleted()) continue;
      const std::string rel = rel_of(f);
      const auto* p = under(pre, rel);
      if (p && !keep_file(p->second, rel)) tombstone(i, removed);
    }
    const std::size_t before = sync_.live_dir_count;
    const std::size_t ndirs = sync_.dirs->len();
    for (std::size_t i = 0; i < ndirs; ++i) {
      DirItem& d = sync_.dirs->get_mut(i);
      if (d.is_deleted()) continue;
      const std::string rel = rel_of(d);
      if (rel.empty() && !include_base) continue;
      const auto* p = under(pre, rel);
      if (p && !keep_dir(p->second, rel)) {
        d.flags.fetch_or(dir_flags::kDeleted, std::memory_order_acq_rel);
        --sync_.live_dir_count;
      }
    }
    dirs_changed(before);
  }

  void apply_walks(std::vector<DirWalk>& walks, const std::vector<std::string>& requested) {
    for (const auto& w : walks) tombstone_path(w.root, out_.removed);
    std::vector<std::string> roots;
    for (const auto& w : walks) roots.push_back(w.root);
    const auto pre = prefixes(roots);
    std::vector<std::pair<std::string, watch::FileIdentity>> removed;
    remove_under(
        pre, false,
        [&](std::size_t w, const std::string& rel) {
          const auto& files = walks[w].files;
          return std::binary_search(files.begin(), files.end(), rel,
                                    [](const auto& a, const auto& b) {
                                      if constexpr (std::is_same_v<std::decay_t<decltype(a)>, std::string>)
                                        return a < b.rel_path;
                                      else
                                        return a.rel_path < b;
                                    });
        },
        [&](std::size_t w, const std::string& rel) {
          return std::binary_search(walks[w].dirs.begin(), walks[w].dirs.end(), rel);
        },
        removed);

    // Ignore rules of the walked subtrees.
    auto& sources = sync_.ignore_sources;
    std::shared_ptr<walk::IgnoreRules> rules;
    for (auto& w : walks) {
      const auto rel = cp::relative_to(w.root, picker_.base_path());
      if (!rel) continue;
      const bool requested_root = std::any_of(requested.begin(), requested.end(),
                                              [&](const std::string& r) { return cp::equal(r, w.root); });
      bool touches = requested_root || !w.sources.empty();
      for (auto it = sources.begin(); !touches && it != sources.end(); ++it) touches = cp::starts_with(it->first, w.root);
      if (!touches && sync_.ignore_rules) {
        for (const auto& [key, value] : sync_.ignore_rules->subtrees)
          if (cp::starts_with(key, *rel)) touches = true;
      }
      if (!touches) continue;
      std::erase_if(sources, [&](const auto& kv) { return cp::starts_with(kv.first, w.root); });
      for (auto& s : w.sources) {
        std::string key = s.path.native();
        sources.insert_or_assign(std::move(key), std::move(s));
      }
      if (!rules) rules = std::make_shared<walk::IgnoreRules>(sync_.ignore_rules ? *sync_.ignore_rules : walk::IgnoreRules{});
      if (rel->empty()) {
        if (w.rules) rules->root = std::make_shared<walk::WalkIgnoreRules>(std::move(*w.rules));
        rules->subtrees.clear();
      } else {
        std::erase_if(rules->subtrees, [&](const auto& kv) { return cp::starts_with(kv.first, *rel); });
        if (w.rules) rules->subtrees[*rel] = std::make_shared<walk::WalkIgnoreRules>(std::move(*w.rules));
      }
    }
    if (rules) {
      sync_.ignore_rules = std::move(rules);
      picker_.listeners()->notify();
    }

    // Folders found.
    const std::size_t before = sync_.live_dir_count;
    for (const auto& w : walks) {
      for (const auto& d : w.dirs) {
        auto pos = sync_.find_or_insert_dir(d);
        if (!pos) {
          out_.capacity_exhausted = true;
          break;
        }
        revive_dir(*pos);
      }
      if (out_.capacity_exhausted) break;
    }
    dirs_changed(before);
    for (auto& r : removed) out_.removed.push_back(std::move(r));
  }

  void apply_removals(const std::vector<Check>& checks) {
    std::vector<std::pair<std::string, watch::FileIdentity>> removed;
    std::vector<std::string> dirs;
    for (const auto& c : checks) {
      if (c.kind == Check::Kind::Gone) {
        if (!tombstone_path(c.path, removed) && picker_.has_dir(c.path)) dirs.push_back(c.path);
      } else if (c.kind == Check::Kind::File && picker_.has_dir(c.path)) {
        dirs.push_back(c.path);
      }
    }
    remove_under(
        prefixes(dirs), true, [](std::size_t, const std::string&) { return false; },
        [](std::size_t, const std::string&) { return false; }, removed);
    for (auto& r : removed) out_.removed.push_back(std::move(r));
  }

  void apply_prepared(std::vector<std::pair<Record, Prepared>>& prepared, std::size_t scanned_files) {
    auto* overlay = dynamic_cast<bigram::BigramOverlay*>(sync_.overlay.get());
    for (auto& [r, p] : prepared) {
      auto found = sync_.find_file_by_path(r.path, picker_.base_path());
      const bool present = found && *found < sync_.files->len();
      const bool live = present && !sync_.files->get(*found).is_deleted();
      if (r.expect) {
        if (!live) continue;
        const FileItem& f = sync_.files->get(*found);
        if (f.size != r.size || f.modified != r.modified || f.modified_nanos != r.modified_nanos ||
            f.ctime_stamp != r.change_token || f.inode_stamp != r.inode_token)
          continue;
      } else if (live) {
        continue;
      }
      if (present) {
        if (p.kind != Prepared::Kind::Update) continue;
        const std::size_t pos = *found;
        if (!p.exists) {
          picker_.tombstone_file(pos);
          if (r.expect) out_.removed.emplace_back(r.path, watch::FileIdentity{r.size, r.modified, r.inode_token});
          continue;
        }
        FileItem& f = sync_.files->get_mut(pos);
        const bool revived = f.is_deleted();
        if (revived) {
          f.flags.fetch_and(static_cast<std::uint8_t>(~file_flags::kDeleted), std::memory_order_acq_rel);
          ++sync_.live_file_count;
          if (f.parent_dir != kNoParentDir && f.parent_dir < sync_.dirs->len()) {
            const std::size_t before = sync_.live_dir_count;
            revive_dir(f.parent_dir);
            dirs_changed(before);
          }
        }
        f.size = p.item.size;
        f.modified = p.item.modified;
        if (f.release_content_mapping()) {
          picker_.cache_budget()->cached_files.fetch_sub(1, std::memory_order_acq_rel);
          picker_.cache_budget()->cached_bytes.fetch_sub(f.size, std::memory_order_acq_rel);
        }
        f.ctime_stamp = p.item.ctime_stamp;
        f.inode_stamp = p.item.inode_stamp;
        f.modified_nanos = p.item.modified_nanos;
        if (p.item.is_binary()) f.flags.fetch_or(file_flags::kBinary, std::memory_order_acq_rel);
        if (pos < scanned_files && overlay && p.content && pos < overlay->base_file_count()) {
          overlay->record_change(pos, *p.content);
        }
        if (revived && !r.expect) out_.added.emplace_back(r.path, identity_of(f));
        if (r.expect && r.changed) out_.modified.push_back(r.path);
        out_.upserted.push_back(r.path);
        continue;
      }
      if (p.kind != Prepared::Kind::New) continue;
      if (sync_.files->len() - scanned_files >= kMaxAppendedFiles || sync_.files->len() >= sync_.files->capacity()) {
        out_.capacity_exhausted = true;
        return;
      }
      const std::string dir = p.rel.substr(0, p.item.path.name_start);
      const std::size_t before = sync_.live_dir_count;
      auto dir_pos = sync_.find_or_insert_dir(dir);
      if (!dir_pos) {
        out_.capacity_exhausted = true;
        return;
      }
      revive_dir(*dir_pos);
      dirs_changed(before);
      ChunkedPathStore& store = sync_.overflow();
      FileItem item = p.item;
      item.path.chunk_offset = static_cast<std::uint32_t>(store.id_count());
      item.parent_dir = static_cast<std::uint32_t>(*dir_pos);
      store.intern(std::string_view(p.rel).substr(0, item.path.len));
      item.flags.fetch_or(file_flags::kOverflow, std::memory_order_relaxed);
      const watch::FileIdentity id = identity_of(item);
      if (!sync_.files->push(std::move(item))) {
        out_.capacity_exhausted = true;
        return;
      }
      ++sync_.live_file_count;
      out_.added.emplace_back(r.path, id);
      out_.upserted.push_back(r.path);
    }
  }

 private:
  FilePicker& picker_;
  IndexSnapshot& sync_;
  watch::AppliedChanges& out_;
};

bool lies_under_any(const std::string& path, const std::vector<std::string>& roots) {
  return std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return cp::starts_with(path, r); });
}

}  // namespace

namespace reconcile {

std::unordered_map<std::string, std::string> pair_by_identity(
    const std::vector<std::pair<std::string, watch::FileIdentity>>& removed,
    const std::vector<std::pair<std::string, watch::FileIdentity>>& added) {
  struct Hash {
    std::size_t operator()(const watch::FileIdentity& i) const {
      return std::hash<std::uint64_t>{}(i.size * 31 + i.modified) ^ std::hash<std::uint32_t>{}(i.inode_token);
    }
  };
  auto index = [](const std::vector<std::pair<std::string, watch::FileIdentity>>& side) {
    std::unordered_map<watch::FileIdentity, std::optional<std::string>, Hash> map;
    for (const auto& [path, id] : side) {
      auto [it, fresh] = map.emplace(id, path);
      if (!fresh && it->second && *it->second != path) it->second.reset();
    }
    return map;
  };
  const auto old_side = index(removed);
  const auto new_side = index(added);
  std::unordered_map<std::string, std::string> pairs;
  for (const auto& [id, to] : new_side) {
    auto from = old_side.find(id);
    if (to && from != old_side.end() && from->second) pairs.emplace(*to, *from->second);
  }
  return pairs;
}

namespace {

void refresh_frecency(const std::shared_ptr<SharedPickerInner>& shared, const FrecencyHandle& frecency,
                      const std::vector<std::string>& paths) {
  auto guard = shared->picker.write();
  if (!guard || !frecency.slot) return;
  std::shared_lock lock(frecency.slot->mu);
  if (!frecency.slot->tracker) return;
  FilePicker& picker = *guard.get();
  IndexSnapshot& sync = picker.sync_mut();
  const dbs::PathStores stores{sync.main_view(), sync.overflow_view()};
  std::optional<std::string> alias;
  if (sync.history_root) alias = sync.history_root->native();
  for (const auto& p : paths) {
    auto pos = sync.find_file_by_path(p, picker.base_path());
    if (!pos || *pos >= sync.files->len()) continue;
    FileItem& f = sync.files->get_mut(*pos);
    const dbs::FrecencyReader reader = frecency.slot->tracker->reader();
    dbs::update_frecency_scores(f, reader, stores, picker.base_path(),
                                alias ? std::optional<std::string_view>(*alias) : std::nullopt, picker.mode());
    if (f.parent_dir != kNoParentDir && f.parent_dir < sync.dirs->len()) {
      sync.dirs->get_mut(f.parent_dir).raise_max_access_frecency(f.access_frecency);
    }
  }
}

}  // namespace

void carry_frecency(const std::shared_ptr<SharedPickerInner>& shared, const FrecencyHandle& frecency,
                    PickerMode mode, const std::string& base, const watch::AppliedChanges& applied,
                    const std::unordered_map<std::string, std::string>& renames) {
  if (!frecency.slot) return;
  if (!renames.empty()) {
    std::vector<std::string> carried;
    {
      std::shared_lock lock(frecency.slot->mu);
      if (auto* tracker = frecency.slot->tracker.get()) {
        for (const auto& [to, from] : renames) {
          auto copied = tracker->copy_history(from, to);
          if (!copied) {
            QLOG_ERROR(kTarget, fmt::format("Failed to carry frecency over a rename: {}", copied.error()),
                       {{"from", from}, {"to", to}});
          } else if (*copied) {
            carried.push_back(to);
          }
        }
      }
    }
    if (!carried.empty()) {
      QLOG_INFO(kTarget, "Carried frecency across renames", {{"count", carried.size()}});
      refresh_frecency(shared, frecency, carried);
    }
  }
  if (mode == PickerMode::Editor) return;
  std::optional<std::string> alias_root;
  {
    auto guard = shared->picker.read();
    if (guard && guard->sync().history_root) alias_root = guard->sync().history_root->native();
  }
  std::vector<std::string> tracked;
  {
    std::shared_lock lock(frecency.slot->mu);
    auto* tracker = frecency.slot->tracker.get();
    if (!tracker) return;
    auto track = [&](const std::string& path) {
      auto since = tracker->seconds_since_last_access(path);
      if (since && *since && **since < 300) return;
      std::optional<std::string> alias;
      if (alias_root) {
        if (auto rel = cp::relative_to(path, base)) alias = join(*alias_root, *rel);
      }
      auto r = tracker->track_access_shared(path, alias ? std::optional<std::string_view>(*alias) : std::nullopt);
      if (!r) {
        QLOG_ERROR(kTarget, fmt::format("Failed to track frecency for {}: {}", path, r.error()));
      } else {
        tracked.push_back(path);
      }
    };
    for (const auto& [path, id] : applied.added) track(path);
    for (const auto& path : applied.modified) track(path);
  }
  if (!tracked.empty()) {
    QLOG_INFO(kTarget, fmt::format("AI mode: tracked frecency for {} files", tracked.size()));
    refresh_frecency(shared, frecency, tracked);
  }
}

namespace {
// A state file changed: the whole status is read again; otherwise the stored paths are.
void tell_git_worker(const std::shared_ptr<SharedPickerInner>& shared, bool full,
                     const std::vector<std::string>& upserted) {
  std::shared_ptr<ScmStatusWorker> worker;
  {
    auto guard = shared->picker.read();
    if (guard) worker = guard->git_worker();
  }
  if (!worker) return;
  if (full) {
    worker->request_full_rescan();
  } else if (!upserted.empty()) {
    worker->enqueue_paths(std::vector<std::filesystem::path>(upserted.begin(), upserted.end()));
  }
}
}  // namespace

namespace {
// The git side of a pass, after its changes were applied (or found to be none): the listeners of the work
// trees whose git state changed, the watcher's new checkouts and ref watches, and the announcement of git
// state that events lost under git directories may have hidden.
void follow_git_changes(const std::shared_ptr<SharedPickerInner>& shared, const std::string& base,
                        const RepositoryRecord* repository, bool disable_git, const git_changes::GitChanges& git,
                        const PendingChangeSet& set) {
  for (const auto& w : git.status_work_trees) notify_other_listeners(*shared, w);
  for (const auto& w : git.ref_work_trees) notify_listeners(*shared, w);
  for (const auto& [linked, through] : git.linked_ref_pairs) {
    shared->watch_registry->dispatcher().deliver_listener(
        [set = shared->scoped_listeners, linked, through] { set->deliver_rename(linked, through); });
  }
  std::shared_ptr<ScmStatusWorker> worker;
  std::shared_ptr<Watches> watches;
  {
    auto guard = shared->picker.read();
    if (guard) {
      worker = guard->git_worker();
      if (auto* handle = dynamic_cast<WatcherHandle*>(guard->background_watcher())) watches = handle->watches();
    }
  }
  if (watches && (!git.state_changes.empty() || git.ref_watches_stale || git.git_dirs_changed)) {
    const std::vector<std::filesystem::path> known(git.status_work_trees.begin(), git.status_work_trees.end());
    for (const auto& change : git.state_changes) {
      using Kind = git_changes::GitStateChange::Kind;
      switch (change.kind) {
        case Kind::NewCheckout:
          (void)watches->send_command(watcher_command::CheckoutAppeared{change.path});
          break;
        case Kind::LogsAppeared:
          (void)watches->send_command(watcher_command::WatchGitLogs{change.path, known});
          break;
        case Kind::InfoAppeared:
          (void)watches->send_command(watcher_command::WatchGitInfo{change.path});
          break;
      }
    }
    if (git.ref_watches_stale) {
      QLOG_DEBUG(kTarget, "Ref watches are stale; computing them again", {{"paths", git.worktree_admin_paths.size()}});
      if (watches->refs) ref_watches::request_rewatch(*watches->refs, git.worktree_admin_paths);
      (void)watches->send_command(watcher_command::RefreshRefWatches{});
    } else if (git.git_dirs_changed) {
      (void)watches->send_command(watcher_command::SyncRefWatches{});
    }
  }
  const SharedFilePicker picker(shared);
  if (!set.git_rescans.empty()) {
    std::vector<std::filesystem::path> interest(set.git_rescans.begin(), set.git_rescans.end());
    git_changes::announce_unseen_git_state(picker, disable_git, base, repository, interest, worker);
  }
  if (set.git_overflow) {
    git_changes::announce_unseen_git_state(picker, disable_git, base, repository, std::vector<std::filesystem::path>{},
                                           worker);
  }
}
}  // namespace

std::optional<RescanReason> apply_changes(const std::shared_ptr<SharedPickerInner>& shared,
                                          const FrecencyHandle& frecency, PickerMode mode,
                                          std::unique_ptr<PendingChangeSet> set, bool publish,
                                          WriterRepository repository, FileSystem* file_system) {
  FileSystem& files = platform::fs::or_system(file_system);
  if (!set || (!set->full_rebuild && set->named.empty() && set->git_events.empty() && set->git_rescans.empty() &&
               !set->git_overflow && set->changed.empty() && set->walks.empty() && set->ignore_files.empty()))
    return std::nullopt;

  Snapshot snap;
  {
    auto guard = shared->picker.read();
    if (!guard) return std::nullopt;
    snap.base = guard->base_path();
    snap.ignore = guard->ignore_options();
    snap.follow_symlinks = guard->options().follow_symlinks;
    snap.has_repository = guard->sync().repository.has_value();
    snap.rules = guard->sync().ignore_rules;
    snap.cancelled = guard->signals().cancelled;
    if (auto* w = guard->background_watcher()) snap.walk_hook = w->directory_hook();
  }
  snap.repository = repository;
  const walk::IgnoreCheckContext ignore = snap.ignore_context();
  // Git state first: status refreshes and trees whose exclude rules changed.
  const auto refs = git_changes::watch_snapshot(SharedFilePicker(shared));
  const git_changes::GitChanges git =
      git_changes::scan_git_changes(SharedFilePicker(shared), set->git_events, snap.base, repository.record,
                                    snap.ignore.disable_git, refs ? &*refs : nullptr, &ignore, &files);

  // Input: a full rebuild or an overflowing walk set walks the whole base.
  std::vector<std::pair<std::string, bool>> changed(set->changed.begin(), set->changed.end());
  std::vector<std::string> walks(set->walks.begin(), set->walks.end());
  for (const auto& root : git.walk_roots) {
    // A checkout above the base (the base is one of its folders) walks the whole base.
    if (cp::starts_with(root.native(), snap.base)) walks.push_back(root.native());
    else if (cp::starts_with(snap.base, root.native())) walks.push_back(snap.base);
  }
  if (set->full_rebuild || set->walk_overflow) {
    walks.push_back(snap.base);
    changed = {{snap.base, true}};
  }

  // Plan: requested walks, ignore files, checks.
  std::vector<std::string> requested;
  for (const auto& w : walks) {
    if (platform::fs::is_directory(files, w.c_str())) requested.push_back(w);
  }
  for (const auto& f : set->ignore_files) {
    auto parent = cp::parent(f);
    if (!parent || !cp::starts_with(*parent, snap.base) || walk::is_path_ignored(ignore, std::string(*parent))) continue;
    std::optional<walk::rules::IgnoreSourceState> stored;
    {
      auto guard = shared->picker.read();
      if (guard) {
        const auto& sources = guard->sync().ignore_sources;
        if (auto it = sources.find(f); it != sources.end()) stored = it->second.state;
      }
    }
    if (walk::rules::ignore_file_changed(stored, f, &files)) {
      QLOG_INFO(kTarget, "Ignore rules changed; walking their subtree", {{"path", *parent}});
      requested.emplace_back(*parent);
    }
  }
  std::sort(requested.begin(), requested.end(), cp::Less{});
  requested.erase(std::unique(requested.begin(), requested.end(),
                              [](const std::string& a, const std::string& b) { return cp::equal(a, b); }),
                  requested.end());

  const SharedFilePicker picker(shared);
  std::vector<Check> checks;
  for (const auto& [q, structural] : changed) {
    auto type = platform::fs::file_type(files, q.c_str(), false);
    if (type && S_ISLNK(*type)) type = snap.follow_symlinks ? platform::fs::file_type(files, q.c_str()) : std::nullopt;
    if (!type || !(S_ISDIR(*type) || S_ISREG(*type))) {
      picker.forget_git_dirs_under(q);
      checks.push_back({Check::Kind::Gone, q});
      continue;
    }
    const bool is_base = cp::equal(q, snap.base);
    if (S_ISDIR(*type)) {
      if (!is_base && walk::is_path_ignored(ignore, q)) {
        checks.push_back({Check::Kind::Gone, q});
        continue;
      }
      if (auto r = unknown_root(snap, shared, ignore, q)) {
        checks.push_back({Check::Kind::Dir, *r, true});
        continue;
      }
      bool known = false;
      {
        auto guard = shared->picker.read();
        known = guard && guard->has_dir(q);
      }
      checks.push_back({Check::Kind::Dir, q, !known || structural});
      continue;
    }
    if (walk::is_path_ignored(ignore, q)) continue;
    if (auto r = unknown_root(snap, shared, ignore, q)) {
      checks.push_back({Check::Kind::Dir, *r, true});
    } else {
      checks.push_back({Check::Kind::File, q});
    }
  }

  std::vector<std::string> roots;
  for (const auto& c : checks)
    if (c.kind == Check::Kind::Dir && c.walk) roots.push_back(c.path);
  roots.insert(roots.end(), requested.begin(), requested.end());
  std::sort(roots.begin(), roots.end(), cp::Less{});
  std::vector<std::string> kept_roots;
  for (auto& r : roots)
    if (kept_roots.empty() || !cp::starts_with(r, kept_roots.back())) kept_roots.push_back(std::move(r));

  std::vector<DirWalk> dir_walks;
  std::vector<std::string> walked;
  for (const auto& r : kept_roots) {
    if (auto w = walk_dir(snap, r, files)) {
      walked.push_back(r);
      dir_walks.push_back(std::move(*w));
    }
  }
  std::erase_if(checks, [&](const Check& c) { return c.kind == Check::Kind::Dir || lies_under_any(c.path, walked); });

  if (dir_walks.empty() && checks.empty()) {
    QLOG_DEBUG(kTarget, "No file index changes to apply");
    if (git.state_file_changed && repository.record) tell_git_worker(shared, true, {});
    follow_git_changes(shared, snap.base, repository.record, snap.ignore.disable_git, git, *set);
    return std::nullopt;
  }
  QLOG_INFO(kTarget, "Reconciling changed paths", {{"walks", dir_walks.size()}, {"paths", checks.size()}});

  // Records.
  std::vector<Record> records;
  std::size_t budget = 0;
  std::size_t scanned_files = 0;
  {
    auto guard = shared->picker.read();
    if (!guard) return std::nullopt;
    const IndexSnapshot& s = guard->sync();
    scanned_files = s.sorted_file_count;
    auto* overlay = dynamic_cast<const bigram::BigramOverlay*>(s.overlay.get());
    auto record_for = [&](const std::string& path, const FileItem* walked_item, bool named) -> std::optional<Record> {
      Record r;
      r.path = path;
      auto pos = s.find_file_by_path(path, snap.base);
      const FileItem* entry = pos && *pos < s.files->len() ? &s.files->get(*pos) : nullptr;
      const bool live = entry && !entry->is_deleted();
      if (live) {
        r.expect = true;
        r.size = entry->size;
        r.modified = entry->modified;
        r.modified_nanos = entry->modified_nanos;
        r.change_token = entry->ctime_stamp;
        r.inode_token = entry->inode_stamp;
      }
      if (entry) {
        r.found = true;
        r.binary = entry->is_binary();
        r.content_indexed = overlay && *pos < scanned_files && *pos < overlay->base_file_count();
      }
      r.changed = true;
      if (walked_item && !named && live) {
        if (entry->modified_nanos != kRacyNanos) {
          if (same_identity(*entry, *walked_item)) return std::nullopt;
        } else {
          r.changed = entry->size != walked_item->size || entry->modified != walked_item->modified ||
                      entry->ctime_stamp != walked_item->ctime_stamp || entry->inode_stamp != walked_item->inode_stamp;
        }
      }
      return r;
    };
    for (const auto& w : dir_walks) {
      for (const auto& f : w.files) {
        const std::string path = join(snap.base, f.rel_path);
        const bool named = set->named.count(path) > 0 || set->changed.count(path) > 0;
        if (auto r = record_for(path, &f.item, named)) records.push_back(std::move(*r));
      }
    }
    for (const auto& c : checks) {
      if (c.kind != Check::Kind::File) continue;
      if (auto r = record_for(c.path, nullptr, true)) records.push_back(std::move(*r));
    }
    const std::size_t appended = s.files->len() - scanned_files;
    budget = std::min(kMaxAppendedFiles > appended ? kMaxAppendedFiles - appended : 0,
                      s.files->capacity() - s.files->len());
  }
  const std::size_t fresh = std::count_if(records.begin(), records.end(), [](const Record& r) { return !r.found; });
  const bool dropped_new = fresh > budget;
  if (dropped_new) std::erase_if(records, [](const Record& r) { return !r.found; });

  // Preparation, without locks.
  std::vector<std::pair<Record, Prepared>> prepared;
  prepared.reserve(records.size());
  std::array<char, kSniffBufferSize> buffer;
  for (auto& r : records) {
    if (snap.is_cancelled()) return std::nullopt;
    Prepared p = prepare(files, r, snap.base, buffer);
    prepared.emplace_back(std::move(r), std::move(p));
  }

  // Apply under one write lock, then pair renames.
  watch::AppliedChanges applied;
  std::unordered_map<std::string, std::string> renames;
  std::size_t appended = 0;
  {
    auto guard = shared->picker.write();
    if (!guard || guard->is_cancelled()) return std::nullopt;
    Applier applier(*guard.get(), applied);
    applier.apply_walks(dir_walks, requested);
    if (!applied.capacity_exhausted) applier.apply_removals(checks);
    if (!applied.capacity_exhausted) applier.apply_prepared(prepared, scanned_files);
    if (!applied.removed.empty() && (!applied.added.empty() || !applied.modified.empty())) {
      auto in = [](const auto& list, const std::string& p) {
        return std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.first == p; });
      };
      std::set<std::string> from_taken;
      std::set<std::string> to_taken;
      for (const auto& [from, to] : set->renames) {
        if (from == to || !in(applied.removed, from)) continue;
        if (!in(applied.added, to) && std::find(applied.modified.begin(), applied.modified.end(), to) == applied.modified.end())
          continue;
        renames.emplace(to, from);
        from_taken.insert(from);
        to_taken.insert(to);
      }
      std::vector<std::pair<std::string, watch::FileIdentity>> removed_rest;
      std::vector<std::pair<std::string, watch::FileIdentity>> added_rest;
      for (const auto& e : applied.removed)
        if (!from_taken.count(e.first)) removed_rest.push_back(e);
      for (const auto& e : applied.added)
        if (!to_taken.count(e.first)) added_rest.push_back(e);
      if (!removed_rest.empty() && !added_rest.empty()) {
        for (auto& [to, from] : reconcile::pair_by_identity(removed_rest, added_rest)) renames.emplace(to, from);
      }
    }
    appended = guard->sync().files->len() - guard->sync().sorted_file_count;
  }

  QLOG_INFO(kTarget, "File index changes applied", {{"files_updated", applied.upserted.size()}, {"overflow", appended}});
  if (publish) quarn_search::reconcile::publish_watch_events(snap.base, *shared->watch_registry, applied, renames);

  std::optional<RescanReason> outcome;
  if (applied.capacity_exhausted) outcome = RescanReason::IndexUpdateRejected;
  else if (dropped_new || appended > kMaxAppendedFiles) outcome = RescanReason::OverflowCapacity;
  if (outcome) {
    QLOG_INFO(kTarget, "Watcher faced limit of index overflow. Triggering rescan", {{"reason", display(*outcome)}});
  }
  if (repository.record && !applied.capacity_exhausted) {
    tell_git_worker(shared, git.state_file_changed, applied.upserted);
  }
  carry_frecency(shared, frecency, mode, snap.base, applied, renames);
  follow_git_changes(shared, snap.base, repository.record, snap.ignore.disable_git, git, *set);
  return outcome;
}

}  // namespace reconcile

namespace {

class WatchIntake final : public ChangeIntake {
 public:
  explicit WatchIntake(FileSystem* files) : files_(files) {}
  std::unique_ptr<PendingChanges> new_set(const std::string& base_path) override {
    return std::make_unique<PendingChangeSet>(base_path);
  }
  void collect(PendingChanges& set, const std::shared_ptr<SharedPickerInner>& shared,
               std::vector<quarn_debouncer::StampedEvent> events, WriterRepository repository) override {
    static_cast<PendingChangeSet&>(set).collect(intake::classify_events(shared, std::move(events), repository));
  }
  std::optional<RescanReason> apply(const std::shared_ptr<SharedPickerInner>& shared, const FrecencyHandle& frecency,
                                    PickerMode mode, std::unique_ptr<PendingChanges> set, bool publish,
                                    WriterRepository repository) override {
    std::unique_ptr<PendingChangeSet> typed(static_cast<PendingChangeSet*>(set.release()));
    return reconcile::apply_changes(shared, frecency, mode, std::move(typed), publish, repository, files_);
  }

 private:
  FileSystem* const files_;
};

}  // namespace

std::shared_ptr<ChangeIntake> make_change_intake(FileSystem* files) { return std::make_shared<WatchIntake>(files); }

}  // namespace quarn_search::live
