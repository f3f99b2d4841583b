#include "quarn/core/walk/walk_base.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "common/path/on_disk.h"
#include "common/path/path.h"
#include "common/utf8/utf8.h"
#include "quarn/core/git/git_dirs.h"
#include "quarn/core/git/repository.h"
#include "quarn/core/index/split_relative.h"
#include "quarn/core/language/suffix_table.h"
#include "quarn/core/log/logger.h"
#include "quarn/core/walk/file_access.h"
#include "quarn/core/walk/stamps.h"

namespace quarn_search::walk {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kProgressStep = 13;

// One per walker worker, on its own cache lines.
struct alignas(128) WalkSlot {
  std::mutex mu;
  std::vector<FileRecord> files;
  std::vector<std::string> dirs;
};

enum class Mode { Repository, Standalone, GitDisabled };

struct WalkContext {
  std::atomic<bool>* cancel;
  WalkSlot* slots;
  Mode mode;
  std::optional<std::string> sub_root;  // relative to the base, no trailing "/"
  bool follow_symlinks;
  const DirHook* dir_hook;
  std::string base;
  std::atomic<uint64_t>* progress;
  platform::fs::FileSystem* files;
};

// `bytes` as text, invalid UTF-8 replaced. Paths are ASCII but for a few: those are copied whole, eight
// bytes a test, instead of character by character.
std::string lossy(std::string_view bytes) {
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    if (w & 0x8080808080808080ull) return common::utf8::to_lossy(bytes);
  }
  for (; i < bytes.size(); ++i)
    if (static_cast<unsigned char>(bytes[i]) & 0x80) return common::utf8::to_lossy(bytes);
  return std::string(bytes);
}

// Where `rel` stands to the sub-root: inside it, an ancestor of it, or elsewhere.
enum class SubRootPlace { Inside, Ancestor, Outside };
SubRootPlace place(std::string_view rel, std::string_view sub) {
  if (common::path::strip_dir_prefix(rel, sub)) return SubRootPlace::Inside;
  if (common::path::strip_dir_prefix(sub, rel)) return SubRootPlace::Ancestor;  // `sub` is not `rel` here
  return SubRootPlace::Outside;
}

FileItem make_item(std::string_view rel_text, size_t name_offset, std::string_view name, std::string_view abs,
                   bool has_size, uint64_t size, bool has_mtime, int64_t mtime_ns, bool has_ctime, int64_t ctime_ns,
                   bool has_inode, uint64_t inode, platform::fs::FileSystem* files) {
  FileItem item;
  item.size = has_size ? size : 0;
  if (has_mtime && mtime_ns > 0) {
    item.modified = static_cast<uint64_t>(mtime_ns / 1'000'000'000);
    item.modified_nanos = static_cast<uint32_t>(mtime_ns % 1'000'000'000);
  }
  item.path.chunk_offset = 0;
  item.path.len = 0;
  item.path.name_start = static_cast<uint16_t>(name_offset);
  item.parent_dir = kNoParentDir;
  auto stamps = file_stamps(has_inode, inode, has_ctime, ctime_ns);
  item.inode_stamp = stamps.inode_stamp;
  item.ctime_stamp = stamps.ctime_stamp;
  bool binary = file_picker::is_binary_by_name(name, abs, files);
  uint8_t lang = static_cast<uint8_t>(language_from_suffix(name));
  item.flags.store(static_cast<uint8_t>((binary ? file_flags::kBinary : 0) | (lang << file_flags::kLanguageShift)),
                   std::memory_order_relaxed);
  (void)rel_text;
  return item;
}

Verdict on_walk_entry(WalkContext& ctx, const NativeEntry& e) {
  if (ctx.cancel && ctx.cancel->load(std::memory_order_relaxed)) return Verdict::Abort;
  std::string_view raw_name = e.path.substr(e.name_start);
  if (ctx.mode == Mode::GitDisabled && raw_name == ".git") return Verdict::Skip;
  std::string rel = lossy(e.path.substr(e.rel_start));
  if (ctx.sub_root) {
    switch (place(rel, *ctx.sub_root)) {
      case SubRootPlace::Inside: break;
      case SubRootPlace::Ancestor: return Verdict::Continue;
      case SubRootPlace::Outside: return Verdict::Skip;
    }
  }
  WalkSlot& slot = ctx.slots[e.worker];
  if (e.kind == EntryKind::Directory) {
    if (rel.empty()) return Verdict::Continue;
    if (ctx.dir_hook && *ctx.dir_hook) (*ctx.dir_hook)(fs::path(std::string(e.path)));
    std::lock_guard lock(slot.mu);
    slot.dirs.push_back(rel + "/");
    return Verdict::Continue;
  }
  bool has_size = e.has_size, has_mtime = e.has_mtime, has_ctime = e.has_ctime, has_inode = e.has_inode;
  uint64_t size = e.size, inode = e.inode;
  int64_t mtime = e.mtime_ns, ctime = e.ctime_ns;
  std::string_view name;  // into `e.path` or `rel`, both alive until the record is made
  if (e.kind == EntryKind::Symlink) {
    if (!ctx.follow_symlinks) return Verdict::Continue;
    namespace field = platform::fs::stat_field;
    platform::fs::FileStat st;
    if (platform::fs::or_system(ctx.files).stat(platform::fs::kWorkingDirectory, std::string(e.path).c_str(), true,
                                                field::kType | field::kSize | field::kMtime | field::kCtime |
                                                    field::kInode,
                                                st) != 0 ||
        !st.is_regular())
      return Verdict::Continue;
    has_size = has_mtime = has_ctime = has_inode = true;
    size = st.size;
    mtime = st.mtime.ns();
    ctime = st.ctime.ns();
    inode = st.inode;
    name = index::split_relative(rel).name;
  } else if (e.kind == EntryKind::File) {
    name = common::utf8::is_valid(raw_name) ? raw_name : std::string_view();
  } else {
    return Verdict::Continue;
  }
  if (raw_name == ".git") return Verdict::Continue;
  size_t name_offset = index::split_relative(rel).dir.size();
  FileItem item = make_item(rel, name_offset, name, e.path, has_size, size, has_mtime, mtime,
                            has_ctime, ctime, has_inode, inode, ctx.files);
  size_t count;
  {
    std::lock_guard lock(slot.mu);
    slot.files.push_back(FileRecord{std::move(item), std::move(rel)});
    count = slot.files.size();
  }
  if (ctx.progress && count % kProgressStep == 0) ctx.progress->fetch_add(kProgressStep, std::memory_order_relaxed);
  return Verdict::Continue;
}

Error walk_failed(std::string message) { return Error::WalkFailed{std::move(message)}; }

Mode walk_mode(const WalkRequest& req) {
  if (req.ignore.disable_git) return Mode::GitDisabled;
  return req.has_repository ? Mode::Repository : Mode::Standalone;
}

// The ignore file names this walk reads and records: ".gitignore" unless git is off, ".ignore" unless
// ignore files are off.
std::vector<std::string> ignore_file_names(const WalkRequest& req) {
  std::vector<std::string> names;
  if (!req.ignore.disable_git) names.push_back(".gitignore");
  if (!req.ignore.disable_ignore_files) names.push_back(".ignore");
  return names;
}

// The repository of the base, looked up once per walk (repository mode only).
std::optional<RepositoryRecord> base_repository(const WalkRequest& req, Mode mode) {
  if (mode != Mode::Repository) return std::nullopt;
  return libgit2_status::discover_repository(req.base, req.file_system);
}

// info/exclude of the repository the walk root belongs to: the base's own, or, for a sub-root below the
// base, the one found from the sub-root.
void read_info_exclude(rules::IgnoreSources& sources, const WalkRequest& req, const fs::path& walk_root,
                       const std::optional<RepositoryRecord>& repository) {
  std::optional<fs::path> git_dir;
  if (!req.sub_root || common::path::equal(req.sub_root->native(), req.base.native())) {
    if (repository) git_dir = repository->git_dir;
  } else {
    git_dir = git_dirs::find_git_dir(walk_root, req.file_system);
  }
  if (git_dir) sources.read_ignore_file(git_dirs::read_common_dir(*git_dir, req.file_system) / "info" / "exclude");
}

// Whether git's rules apply below the base: not when the base itself is ignored by the repository that
// holds it.
bool base_ignored_by_git(const fs::path& base, const RepositoryRecord& repository, platform::fs::FileSystem* files) {
  const auto resolved = platform::fs::or_system(files).canonical(base.c_str());
  if (!resolved) return false;
  const fs::path canonical = *resolved;
  const fs::path wt = common::path::canonical_or_clean(repository.work_tree);
  if (!common::path::is_strict_ancestor(wt.native(), canonical.native())) return false;
  auto repo = libgit2_status::open_repository(repository.git_dir);
  if (!repo) return false;
  const fs::path rel = *common::path::relative_to(canonical.native(), wt.native());
  return repo->is_ignored(rel) || repo->is_ignored(rel.native() + "/");
}

// The walker's settings apart from the rule text. The ignore files of every directory below the walk root
// reach `sources` from the walker, which reads them anyway (a directory without any costs nothing).
NativeWalkSettings walker_settings(const WalkRequest& req, Mode mode, std::shared_ptr<rules::IgnoreSources> sources,
                                   const fs::path& walk_root, const std::vector<std::string>& names,
                                   const std::optional<RepositoryRecord>& repository) {
  NativeWalkSettings settings;
  settings.skip_hidden = mode == Mode::Standalone;
  settings.follow_symlinks = req.follow_symlinks;
  settings.read_gitignore = mode != Mode::GitDisabled;
  settings.read_dot_ignore = !req.ignore.disable_ignore_files;
  settings.workers = std::min(req.workers, 65535u);
  settings.file_system = req.file_system;
  settings.on_ignore_file = [sources = std::move(sources), root_text = walk_root.native(), names](
                                std::string_view path, std::string_view bytes) {
    const std::string_view dir = path.substr(0, path.rfind('/'));
    // Only files below the walk root, of this walk's names (".ignore" is read for the rules even when the
    // caller does not record it).
    if (!common::path::is_strict_ancestor(root_text, dir)) return;
    std::string_view name = path.substr(path.rfind('/') + 1);
    if (std::find(names.begin(), names.end(), name) == names.end()) return;
    sources->record(fs::path(std::string(path)), bytes);
  };
  settings.git_context = mode == Mode::Repository && !(repository && base_ignored_by_git(req.base, *repository, req.file_system));
  return settings;
}

// The rule text of the heavy directories (standalone mode) and the caller's extra lines; none when both are
// absent.
std::expected<std::optional<std::string>, Error> extra_rule_text(const WalkRequest& req, Mode mode) {
  if (req.ignore.extra_ignore.empty() && mode != Mode::Standalone) return std::nullopt;
  std::string text;
  for (const auto& line : recursive_dir_globs(mode == Mode::Standalone, req.ignore.extra_ignore)) {
    text += line;
    text += '\n';
  }
  if (text.find('\0') != std::string::npos) {
    return std::unexpected(walk_failed("invalid extra ignore rules: InvalidInput"));
  }
  return text;
}

// The sub-root relative to the base (none when there is no sub-root or it is the base itself).
std::expected<std::optional<std::string>, Error> sub_root_below_base(const WalkRequest& req) {
  if (!req.sub_root) return std::nullopt;
  const auto rel = common::path::relative_to(req.sub_root->native(), req.base.native());
  if (!rel) {
    return std::unexpected(walk_failed(req.sub_root->string() + " is not under the walk root " + req.base.string()));
  }
  if (rel->empty()) return std::nullopt;
  return lossy(*rel);
}

// The records of every worker's slot, in worker order.
WalkOutput merge_slots(WalkSlot* slots, unsigned workers) {
  WalkOutput out;
  size_t nf = 0, nd = 0;
  for (unsigned i = 0; i < workers; ++i) {
    nf += slots[i].files.size();
    nd += slots[i].dirs.size();
  }
  out.files.reserve(nf);
  out.dirs.reserve(nd);
  for (unsigned i = 0; i < workers; ++i) {
    for (auto& f : slots[i].files) out.files.push_back(std::move(f));
    for (auto& d : slots[i].dirs) out.dirs.push_back(std::move(d));
  }
  return out;
}

}  // namespace

std::vector<std::string> recursive_dir_globs(bool include_heavy, const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  if (include_heavy) {
    for (auto d : ignore::HEAVY_DIRECTORIES) out.push_back("**/" + std::string(d) + "/");
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

std::expected<WalkOutput, Error> walk_base(const WalkRequest& req) {
  const Mode mode = walk_mode(req);
  const std::vector<std::string> names = ignore_file_names(req);
  const std::optional<RepositoryRecord> repository = base_repository(req, mode);

  // The ignore files read before the walk: the walk root's own, and the repository's info/exclude.
  auto sources = std::make_shared<rules::IgnoreSources>(names, rules::WallTime::now(), req.file_system);
  const fs::path walk_root = req.sub_root ? *req.sub_root : req.base;
  for (const auto& n : names) sources->read_ignore_file(walk_root / n);
  if (mode == Mode::Repository) read_info_exclude(*sources, req, walk_root, repository);

  NativeWalkSettings settings = walker_settings(req, mode, sources, walk_root, names, repository);
  auto rule_text = extra_rule_text(req, mode);
  if (!rule_text) return std::unexpected(std::move(rule_text.error()));
  if (*rule_text) settings.rule_text = std::move(**rule_text);
  const std::string base = req.base.native();
  if (base.find('\0') != std::string::npos) return std::unexpected(walk_failed("WalkBuilder::new: InvalidInput"));

  const unsigned workers = worker_count(settings);
  settings.workers = workers;
  std::unique_ptr<WalkSlot[]> slots(new WalkSlot[workers]);
  if (req.progress) req.progress->store(0);
  auto sub_root = sub_root_below_base(req);
  if (!sub_root) return std::unexpected(std::move(sub_root.error()));
  // The directory hook is the caller's.
  DirHook hook = [user = req.dir_hook](const fs::path& dir) {
    if (user && *user) (*user)(dir);
  };
  WalkContext ctx{.cancel = req.cancel.get(),
                  .slots = slots.get(),
                  .mode = mode,
                  .sub_root = std::move(*sub_root),
                  .follow_symlinks = req.follow_symlinks,
                  .dir_hook = &hook,
                  .base = base,
                  .progress = req.progress.get(),
                  .files = req.file_system};

  auto cb = [&ctx](const NativeEntry& e) { return on_walk_entry(ctx, e); };
  auto walked = native_walk(base, settings, cb);
  // Cancellation wins over any result.
  auto cancelled = [&req] { return req.cancel && req.cancel->load(); };
  if (!walked) {
    std::string_view kind = failure_name(walked.error());
    QLOG_ERROR("quarn_search::walk", "Directory walk failed", {{"kind", kind}});
    if (cancelled()) return std::unexpected(walk_failed("the walk was cancelled"));
    return std::unexpected(walk_failed(std::string(kind)));
  }
  WalkOutput out = merge_slots(slots.get(), workers);
  if (req.progress) req.progress->store(out.files.size());
  if (cancelled()) return std::unexpected(walk_failed("the walk was cancelled"));
  out.rules = *walked;
  out.standalone = mode == Mode::Standalone;
  if (out.rules || out.standalone) out.rules_base = req.base;
  out.sources = sources->finish();
  return out;
}

}  // namespace quarn_search::walk
