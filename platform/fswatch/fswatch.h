// platform::fswatch: watching folders for changes, one system watcher per process.
//
// A Watcher holds a set of watched folders ("roots"), each watched either recursively (the folder and every
// folder below it, including folders created later) or non-recursively (the folder and its direct entries).
// Changes arrive as Events on the watcher's own thread through the handler given at creation; problems that
// arise while watching (a new subfolder that cannot be watched, the system's event stream failing) arrive as
// Errors through the same handler. The set of roots changes only through update(), which applies a list of
// operations in order and says which one failed.
//
// Contract of events:
// - `paths` are absolute, built from the root path as given to update() plus the names the system reports;
//   roots should be canonical (symbolic links resolved) for the paths to be canonical too.
// - A rename inside the watched area whose two halves were seen together is one event of kind `renamed`
//   with the old and the new path; otherwise each half is an event of its own.
// - `rescan` is set when events were lost (the system queue overflowed, or this process could not keep up):
//   the receiver must look at the named paths again, or at everything when `paths` is empty.
// - `folder_gone` is reported, with the folder's last known path, when a watched folder itself was deleted,
//   moved away or unmounted. The system stops watching it; a root that is gone stays registered (so that
//   unwatching it still succeeds) but reports nothing more until it is watched again, unless it follows
//   its path (below).
// - A root watched with `follow` set watches its path rather than the folder found there first: once the
//   folder is gone, the nearest existing folder above the path is watched until a folder is at the path
//   again (made there, or moved there), which is then watched with the root's mode and reported as
//   `created`, followed by every entry found in it as `created` (all of its tree for a recursive root).
//   Nothing else is reported from the folders above.
// - A folder created inside a recursive root is watched before its entries are listed, and every entry found
//   by that listing is reported as `created`, so entries made before the watch existed are not missed.
//
// Thread safety: update() may be called from any one thread at a time; the handler runs on the watcher's
// thread, must not block for long and must not call update(). Destroying the Watcher stops its thread
// and releases every system watch; no handler call happens after the destructor returns.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace platform::fswatch {

enum class Mode { recursive, non_recursive };

enum class EventKind { created, removed, modified, attributes, renamed, moved_out, moved_in, folder_gone, other };

struct Event {
  EventKind kind = EventKind::other;
  std::vector<std::string> paths;
  bool rescan = false;
  bool is_dir = false;  // the entry is a folder (always for folder_gone)
};

enum class ErrorKind {
  generic,         // `message` describes it
  io,              // `errnum` is the system error number
  path_not_found,  // the folder to watch does not exist
  watch_not_found, // unwatching a folder that is not watched
  invalid_config,  // `message` renders the rejected configuration
  limit_reached,   // the system's limit on watches is reached (ENOSPC from inotify_add_watch)
};

struct Error {
  ErrorKind kind = ErrorKind::generic;
  int errnum = 0;
  std::string message;
  std::vector<std::string> paths;
};

using Result = std::variant<Event, Error>;
// Receives the results of one read from the system, in order (never an empty list). Handing them over
// together lets a receiver take them under one lock and with one wake-up.
using Handler = std::function<void(std::vector<Result>)>;

struct WatchOp {
  enum class Kind { watch, unwatch };
  Kind kind = Kind::watch;
  std::string path;
  Mode mode = Mode::non_recursive;  // for watch only
  bool follow = false;              // for watch only: watch the path through the folder's removal

  static WatchOp watch(std::string path, Mode mode, bool follow = false) {
    return {Kind::watch, std::move(path), mode, follow};
  }
  static WatchOp unwatch(std::string path) { return {Kind::unwatch, std::move(path), Mode::non_recursive, false}; }
  friend bool operator==(const WatchOp&, const WatchOp&) = default;
};

struct WatchedRoot {
  std::string path;
  Mode mode = Mode::non_recursive;
  friend bool operator==(const WatchedRoot&, const WatchedRoot&) = default;
};

// Why an update() failed. When `failed` is set, the operations before that index took effect, the failed
// one did not (a recursive watch that fails part-way is undone), and none after it was applied; when it is
// not set, nothing is known about which operations took effect.
struct UpdateError {
  Error error;
  std::optional<size_t> failed;
};

class Watcher {
 public:
  virtual ~Watcher() = default;

  // Applies the operations in order. Watching a folder that is already a root changes its mode and its
  // `follow` switch (and is a no-op with the same ones); unwatching a folder that is not a root fails with
  // watch_not_found. Watching the path of a root whose folder is gone watches the folder now there afresh;
  // when there is none, the operation fails and a root that follows its path goes on waiting for it.
  virtual std::expected<void, UpdateError> update(std::span<const WatchOp> ops) = 0;

  // The roots that are watched now, in ascending byte order of their paths. A root whose folder is gone is
  // not listed (watching it again re-creates it).
  virtual std::vector<WatchedRoot> roots() const = 0;
};

// The inotify watcher. Fails only when the system refuses an inotify instance or a thread.
std::expected<std::unique_ptr<Watcher>, Error> make_inotify_watcher(Handler handler);

}  // namespace platform::fswatch
