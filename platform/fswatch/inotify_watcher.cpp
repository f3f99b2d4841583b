// The inotify backend of platform::fswatch.
//
// inotify watches single directories, so a recursive root is a set of directory watches kept in step with
// the tree: folders created or moved into it are added as they appear, folders moved out are dropped. The
// kernel hands out one watch descriptor per inode, so two roots can share a descriptor (a folder watched on
// its own inside a recursively watched tree); each descriptor therefore keeps the list of roots that own it
// and is removed from the kernel only when the last owner lets go.
//
// A root that follows its path and lost its folder waits on the nearest existing folder above the path (a
// "lookout"): a folder made or moved in there that is the next step down moves the lookout down, and the
// root's own path coming back watches it again. Lookouts report nothing themselves; a lookout and a root
// may share one descriptor, which then leaves the kernel only when neither needs it.
#include "platform/fswatch/fswatch.h"

#include "common/path/path.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/thread/start.h"

namespace platform::fswatch {
namespace {

constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                           IN_EXCL_UNLINK;

std::string join(const std::string& dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// True when join(dir, name) would equal `path`, without building it.
bool is_joined(std::string_view path, std::string_view dir, std::string_view name) {
  if (!path.starts_with(dir)) return false;
  path.remove_prefix(dir.size());
  if (dir.empty() || dir.back() != '/') {
    if (!path.starts_with('/')) return false;
    path.remove_prefix(1);
  }
  return path == name;
}

// True when `path` is `dir` or lies below it.
bool at_or_below(std::string_view path, std::string_view dir) {
  if (common::path::strip_dir_prefix(path, dir)) return true;
  return !dir.empty() && dir.back() == '/' && path.starts_with(dir);
}

Error error_from_errno(int err, const std::string& path) {
  Error e;
  e.paths = {path};
  if (err == ENOENT) {
    e.kind = ErrorKind::path_not_found;
  } else if (err == ENOSPC) {
    e.kind = ErrorKind::limit_reached;
  } else {
    e.kind = ErrorKind::io;
    e.errnum = err;
  }
  return e;
}

struct Root {
  std::string path;
  Mode mode;
  bool follow = false;           // watch the path again when a folder is back there
  int top = -1;                  // descriptor of the root folder itself, -1 once the folder is gone
  std::unordered_set<int> wds;   // every descriptor this root owns (top included)
  int lookout = -1;              // while gone and following: the descriptor it waits on
};

// A folder above the paths of gone roots, watched for the next step down to each of them.
struct Lookout {
  std::string path;
  std::vector<Root*> waiting;
};

// kBurstReads reads in a row, each within kQuickGap of the one before, start a burst; a burst is read at
// most once per kBurstPauseMs and lasts while a read after the pause finds at least kBurstEvents events.
// The pause adds at most that much to the delay of events inside a burst, far below any debouncing delay;
// the first events of a burst, and events at a slower pace, are read at once.
constexpr auto kQuickGap = std::chrono::microseconds(100);
constexpr int kBurstReads = 8;
constexpr int kBurstEvents = 16;
constexpr int kBurstPauseMs = 1;

// Rounds of looking and watching before a root stops following a path that keeps changing under it.
constexpr int kFollowRounds = 32;

// Which folder a path names, so that a watch can tell whether its folder is still where it was watched.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;  // 0: unknown
  friend bool operator==(const Identity&, const Identity&) = default;
};

Identity identity_of(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return {st.st_dev, st.st_ino};
}

bool is_folder(const std::string& path) { return identity_of(path).ino != 0; }

// The folder above `path` ("/" for a top-level path), none for "/" itself.
std::optional<std::string> parent_of(const std::string& path) {
  const auto cut = path.find_last_of('/');
  if (cut == std::string::npos || path == "/") return std::nullopt;
  return cut == 0 ? std::string("/") : path.substr(0, cut);
}

// The name of the component of `path` right below its ancestor `dir`.
std::string_view step_below(std::string_view dir, std::string_view path) {
  std::string_view rest = path.substr(std::min(path.size(), dir.size()));
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return rest.substr(0, rest.find('/'));
}

struct Dir {
  std::string path;
  std::vector<Root*> owners;
  bool detached = false;  // removed from the kernel; kept until IN_IGNORED so late events still resolve
  Identity identity;      // of the folder at `path` when it was watched under that path
};

class InotifyWatcher final : public Watcher {
 public:
  InotifyWatcher(int fd, int wake, Handler handler) : fd_(fd), wake_(wake), handler_(std::move(handler)) {}

  ~InotifyWatcher() override {
    const uint64_t one = 1;
    if (thread_.joinable()) {
      (void)!::write(wake_, &one, sizeof one);
      thread_.join();
    }
    ::close(fd_);
    ::close(wake_);
  }

  bool start() {
    try {
      thread_ = platform::thread::start_thread("inotify-events", [this] { loop(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  std::expected<void, UpdateError> update(std::span<const WatchOp> ops) override {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < ops.size(); ++i) {
      auto result = ops[i].kind == WatchOp::Kind::watch ? watch(ops[i].path, ops[i].mode, ops[i].follow)
                                                        : unwatch(ops[i].path);
      if (!result) return std::unexpected(UpdateError{std::move(result.error()), i});
    }
    return {};
  }

  std::vector<WatchedRoot> roots() const override {
    std::lock_guard lock(mu_);
    std::vector<WatchedRoot> out;
    for (const auto& [path, root] : roots_)
      if (root->top >= 0) out.push_back({path, root->mode});
    return out;
  }

 private:
  // ---- ownership of descriptors (mu_ held) ----

  // Adds a kernel watch for `path` owned by `root`. Returns the descriptor, whether this call made `root`
  // an owner, or the errno.
  std::expected<std::pair<int, bool>, int> own(Root& root, const std::string& path) {
    const int wd = ::inotify_add_watch(fd_, path.c_str(), kMask);
    if (wd < 0) return std::unexpected(errno);
    auto [it, fresh] = dirs_.try_emplace(wd);
    Dir& dir = it->second;
    if (fresh || dir.detached) {
      dir = Dir{path, {}, false, identity_of(path)};
      by_path_[path] = wd;
    } else if (dir.path != path) {
      // The folder was reached under a new name (it moved while another root kept its watch).
      auto old = by_path_.find(dir.path);
      if (old != by_path_.end() && old->second == wd) by_path_.erase(old);
      dir.path = path;
      dir.identity = identity_of(path);
      by_path_[path] = wd;
    }
    if (std::find(dir.owners.begin(), dir.owners.end(), &root) != dir.owners.end()) return std::pair{wd, false};
    dir.owners.push_back(&root);
    root.wds.insert(wd);
    return std::pair{wd, true};
  }

  void disown(Root& root, int wd) {
    root.wds.erase(wd);
    auto it = dirs_.find(wd);
    if (it == dirs_.end()) return;
    auto& owners = it->second.owners;
    owners.erase(std::remove(owners.begin(), owners.end(), &root), owners.end());
    if (owners.empty() && !it->second.detached) {
      if (!lookouts_.contains(wd)) ::inotify_rm_watch(fd_, wd);
      it->second.detached = true;
      auto p = by_path_.find(it->second.path);
      if (p != by_path_.end() && p->second == wd) by_path_.erase(p);
    }
  }

  void disown_all(Root& root) {
    const std::vector<int> wds(root.wds.begin(), root.wds.end());
    for (int wd : wds) disown(root, wd);
    root.top = -1;
  }

  // Watches every folder below `path` for `owners`, which already own `path`. With `report`, every entry
  // found is reported as created (the folder is new, so its entries appeared after it did). Returns the
  // descriptors that gained an owner, so a failed walk can be undone; stops at the first ENOSPC. Without
  // `descend`, only the entries of `path` itself are listed (and reported).
  std::expected<void, int> walk(const std::string& path, const std::vector<Root*>& owners, bool report,
                                std::vector<std::pair<Root*, int>>& added, std::vector<Result>& out,
                                bool descend = true, int depth = 0) {
    if (depth > 4096) return {};
    const int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return {};  // vanished or unreadable: nothing below it can be watched anyway
    DIR* d = ::fdopendir(dfd);
    if (d == nullptr) {
      ::close(dfd);
      return {};
    }
    std::vector<std::string> subdirs;
    while (dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      std::string child = join(path, name);
      if (report) out.push_back(Event{EventKind::created, {child}, false, is_dir});
      if (is_dir) subdirs.push_back(std::move(child));
    }
    ::closedir(d);
    if (!descend) return {};
    for (const auto& sub : subdirs) {
      bool watched = false;
      for (Root* root : owners) {
        auto r = own(*root, sub);
        if (!r) {
          if (r.error() == ENOSPC) return std::unexpected(ENOSPC);
          break;  // vanished, replaced by a non-folder, or not readable: skip this subtree
        }
        watched = true;
        if (r->second) added.emplace_back(root, r->first);
      }
      if (!watched) continue;
      auto r = walk(sub, owners, report, added, out, true, depth + 1);
      if (!r) return r;
    }
    return {};
  }

  std::expected<void, Error> watch(const std::string& path, Mode mode, bool follow) {
    if (path.empty() || path.front() != '/') {
      return std::unexpected(Error{ErrorKind::invalid_config, 0, "watch path must be absolute: \"" + path + "\"", {path}});
    }
    std::vector<Result> ignored;
    auto it = roots_.find(path);
    if (it != roots_.end() && it->second->top >= 0) {
      Root& root = *it->second;
      root.follow = follow;
      if (root.mode == mode) return {};
      if (mode == Mode::non_recursive) {
        const std::vector<int> wds(root.wds.begin(), root.wds.end());
        for (int wd : wds)
          if (wd != root.top) disown(root, wd);
        root.mode = mode;
        return {};
      }
      std::vector<std::pair<Root*, int>> added;
      if (!walk(path, {&root}, false, added, ignored)) {
        for (auto [r, wd] : added) disown(*r, wd);
        return std::unexpected(error_from_errno(ENOSPC, path));
      }
      root.mode = mode;
      return {};
    }
    // A root whose folder is gone is watched afresh; until that succeeds it stays as it was (still
    // following its path, if it did).
    auto root = std::make_unique<Root>(Root{path, mode, follow, -1, {}, -1});
    auto top = own(*root, path);
    if (!top) return std::unexpected(error_from_errno(top.error(), path));
    root->top = top->first;
    if (mode == Mode::recursive) {
      std::vector<std::pair<Root*, int>> added;
      if (!walk(path, {root.get()}, false, added, ignored)) {
        disown_all(*root);
        return std::unexpected(error_from_errno(ENOSPC, path));
      }
    }
    if (it != roots_.end()) {
      stop_waiting(*it->second);
      roots_.erase(it);
    }
    roots_.emplace(path, std::move(root));
    return {};
  }

  std::expected<void, Error> unwatch(const std::string& path) {
    auto it = roots_.find(path);
    if (it == roots_.end()) return std::unexpected(Error{ErrorKind::watch_not_found, 0, {}, {path}});
    stop_waiting(*it->second);
    disown_all(*it->second);
    roots_.erase(it);
    return {};
  }

  // ---- following a gone root's path (mu_ held) ----

  // Stops `root` waiting on its lookout; the lookout's descriptor goes when no root waits there and no root
  // owns its folder.
  void stop_waiting(Root& root) {
    const int wd = std::exchange(root.lookout, -1);
    auto it = lookouts_.find(wd);
    if (it == lookouts_.end()) return;
    auto& waiting = it->second.waiting;
    waiting.erase(std::remove(waiting.begin(), waiting.end(), &root), waiting.end());
    if (!waiting.empty()) return;
    lookouts_.erase(it);
    auto d = dirs_.find(wd);
    if (d == dirs_.end() || d->second.detached) ::inotify_rm_watch(fd_, wd);
  }

  // Watches the folder back at a gone root's path: the root's own watch, `created` for it, then its entries
  // (its whole tree when recursive). False when there is no folder to watch there after all; a folder that
  // cannot be watched is reported as an error and ends the following.
  bool rewatch(Root& root, std::vector<Result>& out) {
    auto top = own(root, root.path);
    if (!top) {
      if (top.error() == ENOENT || top.error() == ENOTDIR) return false;
      out.emplace_back(std::in_place_type<Error>, error_from_errno(top.error(), root.path));
      return true;
    }
    root.top = top->first;
    out.push_back(Event{EventKind::created, {root.path}, false, true});
    std::vector<std::pair<Root*, int>> added;
    if (!walk(root.path, {&root}, true, added, out, root.mode == Mode::recursive)) {
      out.emplace_back(std::in_place_type<Error>, error_from_errno(ENOSPC, root.path));
    }
    return true;
  }

  // A following root lost its folder, or its lookout changed: watch the path again when a folder is there,
  // else wait on the nearest existing folder above it. A step down made between looking and watching sends
  // no event to the new lookout, so the look is repeated after each new watch.
  void follow_path(Root& root, std::vector<Result>& out) {
    for (int round = 0; round < kFollowRounds; ++round) {
      std::string at = root.path;
      while (!is_folder(at)) {
        auto up = parent_of(at);
        if (!up) {
          stop_waiting(root);
          return;
        }
        at = std::move(*up);
      }
      if (at == root.path) {
        stop_waiting(root);
        if (rewatch(root, out)) return;
        continue;
      }
      const int wd = ::inotify_add_watch(fd_, at.c_str(), kMask);
      if (wd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) continue;  // gone again: look again
        stop_waiting(root);
        out.emplace_back(std::in_place_type<Error>, error_from_errno(err, root.path));
        return;
      }
      if (root.lookout != wd) {
        stop_waiting(root);
        root.lookout = wd;
        lookouts_[wd].waiting.push_back(&root);
      }
      lookouts_[wd].path = at;
      std::string next = at == "/" ? "/" : at + "/";
      next.append(step_below(at, root.path));
      if (!is_folder(next)) return;
    }
  }

  // An event on a lookout: the next step down to a waiting root appeared, or the lookout itself went.
  void on_lookout(const inotify_event& ev, std::vector<Result>& out) {
    if (lookouts_.empty()) return;  // the usual case: no root waits for its folder
    auto it = lookouts_.find(ev.wd);
    if (it == lookouts_.end()) return;
    const bool lost = ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT);
    const bool appeared = ev.len > 0 && (ev.mask & (IN_CREATE | IN_MOVED_TO)) && (ev.mask & IN_ISDIR);
    if (!lost && !appeared) return;
    std::vector<Root*> woken;
    for (Root* r : it->second.waiting)
      if (lost || step_below(it->second.path, r->path) == std::string_view(ev.name)) woken.push_back(r);
    if (ev.mask & IN_IGNORED) {
      // The kernel dropped the descriptor already.
      for (Root* r : it->second.waiting) r->lookout = -1;
      lookouts_.erase(it);
    }
    for (Root* r : woken) follow_path(*r, out);
  }

  // ---- events (mu_ held) ----

  std::vector<Root*> recursive_owners(int wd) {
    std::vector<Root*> out;
    auto it = dirs_.find(wd);
    if (it == dirs_.end() || it->second.detached) return out;
    for (Root* r : it->second.owners)
      if (r->mode == Mode::recursive) out.push_back(r);
    return out;
  }

  // A folder appeared at `path` inside the folder of `parent`: recursive owners watch it and its tree.
  void adopt(int parent, const std::string& path, bool report, std::vector<Result>& out) {
    const auto owners = recursive_owners(parent);
    if (owners.empty()) return;
    std::vector<Root*> now;
    for (Root* root : owners) {
      auto r = own(*root, path);
      if (!r) {
        if (r.error() == ENOSPC) out.emplace_back(std::in_place_type<Error>, error_from_errno(ENOSPC, path));
        else if (r.error() != ENOENT && r.error() != ENOTDIR) out.emplace_back(std::in_place_type<Error>, error_from_errno(r.error(), path));
        return;
      }
      now.push_back(root);
    }
    std::vector<std::pair<Root*, int>> added;
    if (!walk(path, now, report, added, out)) out.emplace_back(std::in_place_type<Error>, error_from_errno(ENOSPC, path));
  }

  // The folder at `path` moved away: every watch at or below it is dropped. Recursive roots above it stop
  // covering it; roots at or below it are gone, since their folder is no longer at their path. (The kernel
  // would go on watching the moved folders under their new names, which no one asked for.) Gone roots that
  // follow their path start waiting for it.
  void release_moved(const std::string& path, std::vector<Result>& out) {
    std::vector<int> wds;
    for (const auto& [p, wd] : by_path_)
      if (at_or_below(p, path)) wds.push_back(wd);
    std::vector<Root*> gone;
    for (int wd : wds) {
      auto it = dirs_.find(wd);
      if (it == dirs_.end()) continue;
      const std::vector<Root*> owners = it->second.owners;
      for (Root* r : owners) {
        if (at_or_below(r->path, path)) {
          if (r->top >= 0 && r->follow) gone.push_back(r);
          disown_all(*r);
        } else {
          disown(*r, wd);
        }
      }
    }
    for (Root* r : gone) follow_path(*r, out);
  }

  // True when the last result already says what an event of `kind` on `path` would: the same change again,
  // or a modification of an entry whose creation was just reported.
  // `same_path` says whether the last event's one path is this event's.
  template <typename SamePath>
  static bool repeats_last(const std::vector<Result>& out, EventKind kind, SamePath same_path) {
    if (out.empty() || kind == EventKind::moved_out || kind == EventKind::moved_in) return false;
    const auto* last = std::get_if<Event>(&out.back());
    if (last == nullptr || last->rescan || last->paths.size() != 1 || !same_path(last->paths[0])) return false;
    return last->kind == kind || (last->kind == EventKind::created && kind == EventKind::modified);
  }

  void handle(const inotify_event& ev, std::vector<Result>& out) {
    if (ev.mask & IN_Q_OVERFLOW) {
      out.push_back(Event{EventKind::other, {}, true, false});
      return;
    }
    on_lookout(ev, out);
    auto it = dirs_.find(ev.wd);
    if (it == dirs_.end()) return;
    if (ev.mask & IN_IGNORED) {
      const std::string dir_path = it->second.path;
      const std::vector<Root*> owners = it->second.owners;
      std::vector<Root*> gone;
      for (Root* r : owners) {
        r->wds.erase(ev.wd);
        if (r->top != ev.wd) continue;
        disown_all(*r);
        if (r->follow) gone.push_back(r);
      }
      auto p = by_path_.find(dir_path);
      if (p != by_path_.end() && p->second == ev.wd) by_path_.erase(p);
      dirs_.erase(ev.wd);
      for (Root* r : gone) follow_path(*r, out);
      return;
    }
    // A detached folder was already reported gone when its move was seen in its parent, or was let go.
    if (it->second.detached) return;
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
      const std::string dir_path = it->second.path;
      // The kernel queues a rename's IN_MOVED_TO (in the new parent) before the moved folder's IN_MOVE_SELF.
      // Reading the first, this thread may watch the folder under its new name before the second is queued,
      // which then arrives on the new watch. A folder still found at the path it was watched under has not
      // moved away since: the event reports the move that brought it there.
      if ((ev.mask & IN_MOVE_SELF) && it->second.identity.ino != 0 && identity_of(dir_path) == it->second.identity) return;
      // A deleted or unmounted folder is dropped by the kernel (IN_IGNORED follows); a moved one is not.
      out.push_back(Event{EventKind::folder_gone, {dir_path}, false, true});
      if (ev.mask & IN_MOVE_SELF) release_moved(dir_path, out);
      return;
    }
    const bool is_dir = ev.mask & IN_ISDIR;
    EventKind kind = EventKind::other;
    if (ev.mask & IN_CREATE) kind = EventKind::created;
    else if (ev.mask & IN_DELETE) kind = EventKind::removed;
    else if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE)) kind = EventKind::modified;
    else if (ev.mask & IN_ATTRIB) kind = EventKind::attributes;
    else if (ev.mask & IN_MOVED_FROM) kind = EventKind::moved_out;
    else if (ev.mask & IN_MOVED_TO) kind = EventKind::moved_in;
    const std::string& dir_path = it->second.path;
    const std::string_view name = ev.len > 0 ? std::string_view(ev.name) : std::string_view();
    if (!is_dir && repeats_last(out, kind, [&](const std::string& last) {
          return ev.len > 0 ? is_joined(last, dir_path, name) : last == dir_path;
        })) {
      // Repeats such as a write's IN_MODIFY followed by IN_CLOSE_WRITE say nothing new: a file's repeat
      // is recognised before its path is built, as it is half of the events of a burst of writes.
      pending_from_.reset();
      return;
    }
    std::string path = ev.len > 0 ? join(dir_path, name) : dir_path;

    if (kind == EventKind::moved_in && pending_from_ && pending_cookie_ == ev.cookie) {
      // The second half of a rename seen in the same read: one event with both paths.
      auto& prev = std::get<Event>(out[*pending_from_]);
      prev.kind = EventKind::renamed;
      prev.paths.push_back(path);
      pending_from_.reset();
    } else if (repeats_last(out, kind, [&](const std::string& last) { return last == path; })) {
      // A folder's repeat (files' were recognised above).
    } else {
      Event event{kind, {}, false, is_dir};
      // Only a folder's path is used below: a file's is moved into its event.
      if (is_dir) event.paths.push_back(path);
      else event.paths.push_back(std::move(path));
      out.push_back(std::move(event));
    }
    pending_from_.reset();
    if (kind == EventKind::moved_out) {
      pending_from_ = out.size() - 1;
      pending_cookie_ = ev.cookie;
    }
    if (is_dir && kind == EventKind::moved_out && by_path_.contains(path)) {
      out.push_back(Event{EventKind::folder_gone, {path}, false, true});
      release_moved(path, out);
    }
    if (is_dir && (kind == EventKind::created || kind == EventKind::moved_in)) {
      adopt(ev.wd, path, kind == EventKind::created, out);
    }
  }

  // Reads the system's event stream. Events are read as they come, except in a burst (above), which is
  // taken in chunks of many events rather than with one wake-up, read and hand-over per event.
  void loop() {
    alignas(inotify_event) char buf[64 * 1024];
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    std::vector<Result> out;
    bool burst = false;
    int quick_reads = 0;
    int pause_ms = kBurstPauseMs;
    auto last_read = std::chrono::steady_clock::time_point{};
    for (;;) {
      // In a burst only the wake-up is waited for: the read after the pause finds what has come meanwhile.
      const int ready = burst ? ::poll(&fds[1], 1, pause_ms) : ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        handler_({Error{ErrorKind::io, errno, {}, {}}});
        return;
      }
      if (fds[1].revents) return;
      if (!burst && !(fds[0].revents & POLLIN)) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EAGAIN) {
          burst = false;
          quick_reads = 0;
        }
        if (errno == EINTR || errno == EAGAIN) continue;
        handler_({Error{ErrorKind::io, errno, {}, {}}});
        return;
      }
      int events = 0;
      {
        std::lock_guard lock(mu_);
        pending_from_.reset();
        for (ssize_t off = 0; off < n; ++events) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
          handle(*ev, out);
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
      const auto now = std::chrono::steady_clock::now();
      if (burst) {
        burst = events >= kBurstEvents;  // else the burst is over (or this is a steady trickle)
        quick_reads = 0;
      } else {
        quick_reads = now - last_read < kQuickGap ? quick_reads + 1 : 0;
        burst = quick_reads >= kBurstReads;
      }
      last_read = now;
      // A buffer read more than half full may have left events behind: those are read without a pause.
      pause_ms = static_cast<size_t>(n) > sizeof buf / 2 ? 0 : kBurstPauseMs;
      if (!out.empty()) {
        // The list is handed over whole; the next one starts at this one's size rather than growing to it.
        const size_t size = out.size();
        handler_(std::exchange(out, {}));
        out.reserve(size);
      }
    }
  }

  const int fd_;
  const int wake_;
  Handler handler_;
  std::thread thread_;

  mutable std::mutex mu_;
  std::unordered_map<int, Dir> dirs_;
  std::unordered_map<std::string, int> by_path_;
  std::map<std::string, std::unique_ptr<Root>> roots_;
  std::unordered_map<int, Lookout> lookouts_;
  std::optional<size_t> pending_from_;  // index in the current output of an unpaired IN_MOVED_FROM
  uint32_t pending_cookie_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<Watcher>, Error> make_inotify_watcher(Handler handler) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    return std::unexpected(Error{err == EMFILE ? ErrorKind::limit_reached : ErrorKind::io, err, {}, {}});
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(Error{ErrorKind::io, err, {}, {}});
  }
  auto watcher = std::make_unique<InotifyWatcher>(fd, wake, std::move(handler));
  if (!watcher->start()) return std::unexpected(Error{ErrorKind::generic, 0, "cannot start the watch thread", {}});
  return watcher;
}

}  // namespace platform::fswatch
