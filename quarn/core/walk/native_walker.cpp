/*
 * Walks a directory tree with several threads, reports each entry that the ignore rules let
 * through to a callback, and keeps the rules for later queries. Ignore files form chains of
 * RuleLayer, innermost first; layers_ignore judges a path against one chain, both during the walk
 * and in CompiledRuleSet::matches. Workers take directories from one shared stack, list them, add
 * their ignore files to the inherited chain and push the subdirectories the callback accepts. The
 * walk ends when no directory is queued or in work.
 */
#include "quarn/core/walk/native_walker.h"

#include <git2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/fs/file_type.h"
#include "platform/thread/start.h"
#include "quarn/core/git/git_dirs.h"
#include "quarn/core/git/libgit2_init.h"

namespace quarn_search::walk {

std::string_view failure_name(WalkFailureKind kind) {
  switch (kind) {
    case WalkFailureKind::NoSpace: return "NoSpace";
    case WalkFailureKind::Aborted: return "Aborted";
    case WalkFailureKind::ReadFailed: return "ReadFailed";
    case WalkFailureKind::PermissionDenied: return "PermissionDenied";
    case WalkFailureKind::NameTooLong: return "NameTooLong";
  }
  return "Aborted";
}

// Asks the layers from the innermost outwards, and the first one with an opinion wins: "!keep.log"
// in a subdirectory overrides "*.log" further up.
bool layers_ignore(const RuleLayer* top, std::string_view rel_path, bool is_dir) {
  // One buffer per thread saves an allocation per entry; `subject` views it only until the next
  // layer overwrites it.
  thread_local std::string joined;
  for (const RuleLayer* l = top; l; l = l->parent.get()) {
    std::string_view subject;
    if (!l->prefix.empty()) {
      // A rule file above the walk root sees longer paths: with prefix "src/", the entry "a.c" is
      // judged as "src/a.c".
      joined.assign(l->prefix);
      joined.append(rel_path);
      subject = joined;
    } else {
      // A rule file inside the tree sees shorter paths: with strip 4, "sub/x.c" is judged as
      // "x.c". A path too short to lie below that directory is not judged by this layer.
      if (rel_path.size() < l->strip) continue;
      subject = rel_path.substr(l->strip);
    }
    switch (l->file.decide(subject, is_dir)) {
      case ignore::Decision::Ignore: return true;
      case ignore::Decision::Include: return false;
      case ignore::Decision::None: break;
    }
  }
  return false;
}

// Repeats the walk's decisions for a single path: each ancestor is judged from the top down as a
// directory, then the path itself with the caller's `is_dir`.
bool CompiledRuleSet::matches(std::string_view rel_path, bool is_dir) const {
  while (!rel_path.empty() && rel_path.back() == '/') rel_path.remove_suffix(1);
  while (rel_path.starts_with("/")) rel_path.remove_prefix(1);
  if (rel_path.empty()) return false;
  // The layers in force for the children of `dir`: its own, or those of its nearest recorded ancestor.
  auto layers_for = [&](std::string_view dir) -> const RuleLayer* {
    // The walk records a chain only where a directory added rules, and for the root, so climbing
    // to the nearest recorded ancestor finds the chain its children inherited.
    while (true) {
      auto it = dir_layers.find(std::string(dir));
      if (it != dir_layers.end()) return it->second.get();
      if (dir.empty()) return root_layers.get();
      size_t slash = dir.rfind('/');
      dir = slash == std::string_view::npos ? std::string_view() : dir.substr(0, slash);
    }
  };
  size_t pos = 0;
  while (true) {
    size_t slash = rel_path.find('/', pos);
    // For "a/b/c.txt" the turns judge "a" by the layers of "", "a/b" by those of "a", and the
    // whole path by those of "a/b". `pos - 1` leaves out the slash before the current component.
    std::string_view parent = pos == 0 ? std::string_view() : rel_path.substr(0, pos - 1);
    if (slash == std::string_view::npos) return layers_ignore(layers_for(parent), rel_path, is_dir);
    // An ignored directory settles it: the walk does not enter it, so a rule further down cannot
    // bring its contents back.
    if (layers_ignore(layers_for(parent), rel_path.substr(0, slash), true)) return true;
    pos = slash + 1;
  }
}

unsigned worker_count(const NativeWalkSettings& settings) {
  unsigned n = settings.workers;
  // hardware_concurrency may return 0 when the count is unknown; at least one worker is needed.
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp(n, 1u, 1024u);
}

namespace {

// A directory on the way down to a job, known by device and inode rather than by path, since
// symbolic links give one directory several paths. Siblings share the tail of the chain.
struct Ancestor {
  dev_t dev;
  ino_t ino;
  std::shared_ptr<const Ancestor> parent;
};

// One directory to list. `layers` is the chain inherited from its parent; its own ignore files are
// added when it is processed.
struct Job {
  std::string path;  // absolute
  std::shared_ptr<const RuleLayer> layers;
  std::shared_ptr<const Ancestor> ancestors;
};

std::optional<std::string> read_whole(platform::fs::FileSystem& fs, int dirfd, const char* name) {
  auto text = fs.read_whole(dirfd, name);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::shared_ptr<const RuleLayer> push_layer(std::shared_ptr<const RuleLayer> parent, std::string_view text,
                                            std::string prefix, size_t strip) {
  auto file = ignore::IgnoreFile::parse(text);
  // Returning the parent itself for text without rules keeps chains short and lets process() tell
  // by pointer comparison whether a directory added anything.
  if (file.empty()) return parent;
  auto layer = std::make_shared<RuleLayer>();
  layer->parent = std::move(parent);
  layer->file = std::move(file);
  layer->prefix = std::move(prefix);
  layer->strip = strip;
  return layer;
}

// The user's global excludes file: core.excludesFile, else git's default under the XDG directory.
std::optional<std::string> global_excludes_path(const std::filesystem::path& work_tree) {
  ensure_libgit2();
  std::optional<std::string> result;
  git_repository* repo = nullptr;
  git_config* cfg = nullptr;
  // The repository's configuration includes its local settings; if it does not open, the user's
  // default configuration is used alone.
  if (git_repository_open(&repo, work_tree.c_str()) == 0) {
    git_repository_config_snapshot(&cfg, repo);
  } else {
    git_config* live = nullptr;
    if (git_config_open_default(&live) == 0) {
      git_config_snapshot(&cfg, live);
      git_config_free(live);
    }
  }
  if (cfg) {
    git_buf buf = GIT_BUF_INIT;
    // git_config_get_path expands a leading "~/", which a plain string lookup would leave in the
    // path.
    if (git_config_get_path(&buf, cfg, "core.excludesfile") == 0) result = std::string(buf.ptr, buf.size);
    git_buf_dispose(&buf);
    git_config_free(cfg);
  }
  if (repo) git_repository_free(repo);
  if (result) return result;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty variable counts as unset, both here and for HOME.
  if (xdg && *xdg) return std::string(xdg) + "/git/ignore";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/.config/git/ignore";
  return std::nullopt;
}

std::optional<std::string> read_path(platform::fs::FileSystem& fs, const std::string& path) {
  return read_whole(fs, platform::fs::kWorkingDirectory, path.c_str());
}

// The git context of a walk root: global excludes, info/exclude and the ignore files of the directories
// between the repository's work tree and the walk root.
std::shared_ptr<const RuleLayer> git_context_layers(platform::fs::FileSystem& files, const std::string& root,
                                                    std::shared_ptr<const RuleLayer> base) {
  namespace fs = std::filesystem;
  fs::path dir(root);
  std::optional<fs::path> work_tree;
  std::optional<fs::path> git_dir;
  for (fs::path d = dir;; d = d.parent_path()) {
    // `.git` may be a directory or, in a linked work tree, a file; find_git_dir resolves either.
    // The climb stops at the first one found, even if it cannot be resolved, so an outer
    // repository's rules are not applied.
    if (platform::fs::file_type(files, (d / ".git").c_str(), false)) {
      if (auto g = git_dirs::find_git_dir(d, &files)) {
        work_tree = d;
        git_dir = *g;
      }
      break;
    }
    // At "/" there is no relative part left; its parent is itself, so the loop must end here.
    if (!d.has_relative_path()) break;
  }
  if (!work_tree) return base;
  // The walk root relative to the work tree, "/"-terminated ("" at the work tree itself).
  std::string root_rel;
  {
    std::string wt = work_tree->native();
    // Root "/r/a/b" in work tree "/r" gives "a/b/". The work tree "/" already ends in a slash, so
    // just one character is cut there.
    if (root.size() > wt.size()) root_rel = root.substr(wt == "/" ? 1 : wt.size() + 1) + "/";
  }
  // Layers are pushed from weakest to strongest, because the last one pushed is asked first:
  // global excludes, info/exclude, then the .gitignore files downwards.
  if (auto excludes = global_excludes_path(*work_tree)) {
    if (auto text = read_path(files, *excludes)) base = push_layer(base, *text, root_rel, 0);
  }
  // Linked work trees share one common directory, and info/exclude is read from there.
  fs::path common = git_dirs::read_common_dir(*git_dir, &files);
  if (auto text = read_path(files, (common / "info" / "exclude").native())) base = push_layer(base, *text, root_rel, 0);
  // Ignore files of the work tree and each directory down to (not including) the walk root.
  std::string here = work_tree->native();
  std::string_view rest = root_rel;
  std::string prefix = root_rel;
  // For "a/b/" below "/r" this reads "/r/.gitignore" with prefix "a/b/", then "/r/a/.gitignore"
  // with prefix "b/". The walk root's own file is read when the walk lists it.
  while (!rest.empty()) {
    if (auto text = read_path(files, here + "/.gitignore")) base = push_layer(base, *text, prefix, 0);
    size_t slash = rest.find('/');
    std::string_view comp = rest.substr(0, slash);
    here += "/";
    here += comp;
    rest.remove_prefix(slash + 1);
    prefix = std::string(rest);
  }
  return base;
}

namespace stat_field = platform::fs::stat_field;
using platform::fs::EntryType;

class Walker {
 public:
  Walker(const std::string& root, const NativeWalkSettings& s, EntryCallback cb, void* ctx)
      : root_(root), settings_(s), fs_(platform::fs::or_system(s.file_system)), callback_(cb), context_(ctx) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    // Offset of the relative part in a full path: 3 for root "/r", so "/r/a" gives "a"; just 1 for
    // "/", which has no further separator.
    rel_start_ = root_ == "/" ? 1 : static_cast<uint32_t>(root_.size() + 1);
  }

  std::expected<std::shared_ptr<const CompiledRuleSet>, WalkFailureKind> run() {
    if (root_.size() >= kMaxPathBytes) return std::unexpected(WalkFailureKind::NameTooLong);
    // Opened once up front so that an unusable root is returned as a failure; directories further
    // down that fail to open are merely skipped. The negative result carries the error number.
    int fd = fs_.open_directory(platform::fs::kWorkingDirectory, root_.c_str());
    if (fd < 0) return std::unexpected(errno_kind(-fd));
    fs_.close(fd);
    platform::fs::FileStat root_stat;
    fs_.stat(platform::fs::kWorkingDirectory, root_.c_str(), true, stat_field::kInode, root_stat);

    std::shared_ptr<const RuleLayer> base;
    // The caller's rule text becomes the outermost layer, so the ignore files found later can
    // override it.
    if (!settings_.rule_text.empty()) base = push_layer(nullptr, settings_.rule_text, "", 0);
    if (settings_.git_context && settings_.read_gitignore) base = git_context_layers(fs_, root_, base);
    rules_->root_layers = base;

    Job first{root_, base, nullptr};
    // Starting the chain with the root lets the loop check catch links that lead back to it.
    if (settings_.follow_symlinks) first.ancestors = std::make_shared<Ancestor>(Ancestor{device(root_stat), root_stat.inode, nullptr});
    stack_.push_back(std::move(first));
    // The root is counted before threads start; otherwise a worker could see no pending directory
    // and leave at once.
    pending_ = 1;

    unsigned n = worker_count(settings_);
    std::vector<std::thread> threads;
    // The calling thread works as number 0, so one thread fewer is started.
    threads.reserve(n - 1);
    for (unsigned i = 1; i < n; ++i) {
      try {
        threads.push_back(platform::thread::start_thread("quarn-walk-" + std::to_string(i), [this, i] { work(i); }));
      } catch (const std::system_error&) {
        break;  // the workers started (this thread at least) share the same stack of directories
      }
    }
    work(0);
    for (auto& t : threads) t.join();
    if (aborted_.load()) return std::unexpected(WalkFailureKind::Aborted);
    // Moves the rule set out, so a Walker runs once. All threads are joined by now and nothing
    // writes to it.
    return std::shared_ptr<const CompiledRuleSet>(std::move(rules_));
  }

 private:
  static dev_t device(const platform::fs::FileStat& st) { return static_cast<dev_t>(st.device); }

  static WalkFailureKind errno_kind(int e) {
    switch (e) {
      case EACCES: case EPERM: return WalkFailureKind::PermissionDenied;
      case ENAMETOOLONG: return WalkFailureKind::NameTooLong;
      case ENOSPC: case ENOMEM: return WalkFailureKind::NoSpace;
      default: return WalkFailureKind::ReadFailed;
    }
  }

  void work(unsigned worker) {
    std::vector<char> buf(64 * 1024);
    std::string path;
    std::vector<Job> children;
    while (true) {
      Job job;
      {
        std::unique_lock lock(mu_);
        // An empty stack alone does not end a worker: another one may still be listing a directory
        // and about to push its children.
        cv_.wait(lock, [&] { return !stack_.empty() || pending_ == 0; });
        if (stack_.empty()) return;
        job = std::move(stack_.back());
        stack_.pop_back();
      }
      // After an abort the remaining jobs are taken but not processed, which brings pending_ down
      // to zero and releases the waiting workers.
      if (!aborted_.load(std::memory_order_relaxed)) process(worker, job, buf, path, children);
      std::lock_guard lock(mu_);
      // Children are counted before this job is subtracted, under the same lock: a root with three
      // subdirectories goes from 1 to 4 to 3. The other order could show zero while work remains.
      pending_ += children.size();
      for (auto& c : children) stack_.push_back(std::move(c));
      children.clear();
      // At zero the waiting workers must wake to leave; otherwise they wake to share what is on
      // the stack.
      if (--pending_ == 0) cv_.notify_all();
      else if (!stack_.empty()) cv_.notify_all();
    }
  }

  void process(unsigned worker, Job& job, std::vector<char>& buf, std::string& path, std::vector<Job>& children) {
    int dfd = fs_.open_directory(platform::fs::kWorkingDirectory, job.path.c_str());
    if (dfd < 0) return;
    const std::string_view rel_dir =
        job.path.size() > root_.size() ? std::string_view(job.path).substr(rel_start_) : std::string_view();
    // For "src/lib" the strip is 8, the directory and its slash, so the ignore files here judge
    // paths relative to their own directory.
    const size_t strip = rel_dir.empty() ? 0 : rel_dir.size() + 1;
    // List the whole directory first: its ignore files must be known before any entry is judged, and
    // the listing tells whether there are any (most directories have none).
    size_t used = 0;
    while (true) {
      // Keeps at least 32768 bytes free for each call. Growing may move the buffer, so entries are
      // parsed only after the listing is complete.
      if (buf.size() - used < 32768) buf.resize(buf.size() * 2);
      long n = fs_.list(dfd, buf.data() + used, buf.size() - used);
      // The end and an error both stop the listing; what was read so far is still used.
      if (n <= 0) break;
      used += static_cast<size_t>(n);
    }
    bool has_gitignore = false, has_dot_ignore = false;
    const platform::fs::DirEntries entries(buf.data(), static_cast<long>(used));
    for (const platform::fs::DirEntry& d : entries) {
      if (d.name.front() != '.') continue;
      const std::string_view name = d.name;
      has_gitignore |= name == ".gitignore";
      has_dot_ignore |= name == ".ignore";
    }
    std::shared_ptr<const RuleLayer> layers = job.layers;
    auto load = [&](const char* file) {
      auto text = read_whole(fs_, dfd, file);
      if (!text) return;
      if (settings_.on_ignore_file) {
        std::string full = job.path;
        if (full.back() != '/') full.push_back('/');
        full += file;
        settings_.on_ignore_file(full, *text);
      }
      layers = push_layer(layers, *text, "", strip);
    };
    // .ignore is loaded second and so lies on top: where both files decide on an entry, .ignore
    // wins.
    if (settings_.read_gitignore && has_gitignore) load(".gitignore");
    if (settings_.read_dot_ignore && has_dot_ignore) load(".ignore");
    // Stored only when this directory added rules, and for the root; lookups for other directories
    // climb to the nearest stored one.
    if (layers != job.layers || rel_dir.empty()) {
      std::lock_guard lock(rules_mu_);
      rules_->dir_layers.emplace(std::string(rel_dir), layers);
    }

    path.assign(job.path);
    if (path.back() != '/') path.push_back('/');
    const size_t name_start = path.size();
    for (const platform::fs::DirEntry& d : entries) {
      const std::string_view name = d.name;
      if (name == "." || name == "..") continue;
      if (settings_.skip_hidden && name.front() == '.') continue;
      if (name_start + name.size() > kMaxPathBytes) continue;
      EntryType type = d.type;
      // Cheap early skip when the listing already gives the type; report() repeats the test for
      // entries whose type it must look up first.
      if (type == EntryType::directory && settings_.read_gitignore && name == ".git") continue;
      path.resize(name_start);
      path.append(name);
      if (!report(worker, dfd, job, name, type, path, name_start, layers, children)) {
        fs_.close(dfd);
        return;
      }
    }
    fs_.close(dfd);
  }

  // Returns false when the walk is to stop.
  bool report(unsigned worker, int dfd, const Job& job, std::string_view name, EntryType type,
              const std::string& path, size_t name_start, const std::shared_ptr<const RuleLayer>& layers,
              std::vector<Job>& children) {
    NativeEntry e;
    e.path = path;
    e.rel_start = rel_start_;
    e.name_start = static_cast<uint32_t>(name_start);
    e.worker = worker;
    platform::fs::FileStat sx;
    bool have_stat = false;
    if (type != EntryType::directory) {
      // `name.data()` is passed as a C string, so the name must be NUL-terminated. Known
      // directories skip this call, as their size and times are not reported.
      have_stat = fs_.stat(dfd, name.data(), false,
                           stat_field::kType | stat_field::kSize | stat_field::kMtime | stat_field::kCtime |
                               stat_field::kInode,
                           sx) == 0;
      // Some file systems list entries without a type, so it is taken from the stat result. If
      // that fails too, the entry is reported as Other.
      if (type == EntryType::unknown && have_stat && sx.has(stat_field::kType)) {
        type = sx.is_directory() ? EntryType::directory
               : sx.is_regular() ? EntryType::regular
               : sx.is_symlink() ? EntryType::symlink
                                 : EntryType::unknown;
      }
    }
    bool descend_link = false;
    switch (type) {
      case EntryType::regular: e.kind = EntryKind::File; break;
      case EntryType::directory: e.kind = EntryKind::Directory; break;
      case EntryType::symlink: e.kind = EntryKind::Symlink; break;
      default: e.kind = EntryKind::Other; break;
    }
    if (e.kind == EntryKind::Directory && settings_.read_gitignore && name == ".git") return true;
    platform::fs::FileStat target;
    // Only links to directories change kind. A link to a file, or one with no target, stays a
    // Symlink and reports the link's own size and times.
    if (e.kind == EntryKind::Symlink && settings_.follow_symlinks &&
        fs_.stat(dfd, name.data(), true, stat_field::kType | stat_field::kInode, target) == 0 &&
        target.is_directory()) {
      for (const Ancestor* a = job.ancestors.get(); a; a = a->parent.get()) {
        // With "/r/a/up" pointing to "/r", the root is in the chain, so the link is neither
        // reported nor entered.
        if (a->dev == device(target) && a->ino == target.inode) return true;  // would loop
      }
      e.kind = EntryKind::Directory;
      descend_link = true;
    }
    if (have_stat && e.kind != EntryKind::Directory) {
      if (sx.has(stat_field::kSize)) { e.has_size = true; e.size = sx.size; }
      if (sx.has(stat_field::kMtime)) {
        e.has_mtime = true;
        e.mtime_ns = sx.mtime.ns();
      }
      if (sx.has(stat_field::kCtime)) {
        e.has_ctime = true;
        e.ctime_ns = sx.ctime.ns();
      }
      if (sx.has(stat_field::kInode)) { e.has_inode = true; e.inode = sx.inode; }
    }
    const bool is_dir = e.kind == EntryKind::Directory;
    // Judged only once the kind is final, because directory-only rules depend on it; a followed
    // link counts as a directory here.
    if (layers && layers_ignore(layers.get(), std::string_view(path).substr(rel_start_), is_dir)) return true;

    // Runs without a lock and on several threads at once; `worker` in the entry lets the callback
    // keep separate state per thread.
    Verdict v = callback_(context_, e);
    if (v == Verdict::Abort) {
      aborted_.store(true);
      return false;
    }
    if (v == Verdict::Continue && is_dir) {
      // The child inherits the chain with this directory's ignore files included.
      Job child{path, layers, nullptr};
      if (settings_.follow_symlinks) {
        platform::fs::FileStat st;
        // For a followed link the target's identity goes into the chain, since the link's own
        // inode would not reveal a loop.
        if (descend_link) st = target;
        else if (fs_.stat(dfd, name.data(), false, stat_field::kInode, st) != 0) return true;
        child.ancestors = std::make_shared<Ancestor>(Ancestor{device(st), st.inode, job.ancestors});
      }
      children.push_back(std::move(child));
    }
    return true;
  }

  std::string root_;
  NativeWalkSettings settings_;
  platform::fs::FileSystem& fs_;
  EntryCallback callback_;
  void* context_;
  uint32_t rel_start_ = 0;

  // Guards stack_ and pending_, which must change together for the end of the walk to be
  // recognised.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Job> stack_;
  // Directories queued plus those being processed.
  size_t pending_ = 0;
  std::atomic<bool> aborted_{false};

  // A separate lock for dir_layers, so recording rules does not hold up workers fetching jobs.
  std::mutex rules_mu_;
  std::shared_ptr<CompiledRuleSet> rules_ = std::make_shared<CompiledRuleSet>();
};

}  // namespace

std::expected<std::shared_ptr<const CompiledRuleSet>, WalkFailureKind> native_walk(
    const std::string& root, const NativeWalkSettings& settings, EntryCallback callback, void* context) {
  // A NUL byte would cut the path short in the system calls, and a different directory would be
  // walked.
  if (root.find('\0') != std::string::npos) return std::unexpected(WalkFailureKind::ReadFailed);
  Walker w(root, settings, callback, context);
  return w.run();
}

}  // namespace quarn_search::walk
