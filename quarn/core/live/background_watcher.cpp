/*
 * Runs the index's file watcher on a thread of its own. run_watcher_thread checks the base path,
 * opens one event stream for the base and one for git directories outside it, reports success or
 * failure, then handles commands one at a time. Other threads queue those commands through the
 * shared Watches. WatcherLoop changes the watches, gathers affected work trees in pending_ and
 * announced_, and notifies listeners after each command. The retired flag ends the loop, and
 * between commands the thread holds the index only weakly, so it does not keep it alive.
 */
#include "quarn/core/live/background_watcher.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/path/home.h"
#include "common/path/path.h"
#include "platform/fs/file_type.h"
#include "platform/fs/fs.h"
#include "platform/thread/detached.h"
#include "quarn/core/index/path_utils.h"
#include "quarn/core/log/logger.h"
#include "quarn/core/live/git_changes.h"
#include "quarn/core/live/reconcile.h"

namespace quarn_search::live {

namespace {

constexpr std::string_view kTarget = "quarn_search::watch::background_watcher";
namespace cp = common::path;

bool dir_at(platform::fs::FileSystem* files, const Path& p) {
  return platform::fs::is_directory(platform::fs::or_system(files), p.c_str());
}

bool regular_file_at(platform::fs::FileSystem* files, const Path& p) {
  return platform::fs::is_regular_file(platform::fs::or_system(files), p.c_str());
}

bool path_equal(const Path& a, const Path& b) { return cp::equal(a.native(), b.native()); }
bool lies_under(const Path& p, std::string_view base) { return cp::starts_with(p.native(), base); }

// Sorts the paths and drops duplicates, so a work tree queued several times during one command is
// notified once.
std::vector<Path> normalize(std::vector<Path> paths) {
  std::vector<std::string> texts;
  texts.reserve(paths.size());
  for (auto& p : paths) texts.push_back(p.native());
  std::vector<Path> out;
  for (auto& t : cp::sorted_unique(std::move(texts))) out.emplace_back(std::move(t));
  return out;
}

// Every watch follows its path: a folder deleted and made again (the base itself among them) is watched
// again, as the index expects of a watch on a path.
constexpr bool kFollow = true;

fsw::WatchOp non_recursive(const Path& p) {
  return fsw::WatchOp::watch(p.native(), fsw::Mode::non_recursive, kFollow);
}

std::vector<fsw::WatchOp> watch_ops(const std::vector<ref_watches::WatchedRoot>& roots) {
  std::vector<fsw::WatchOp> ops;
  ops.reserve(roots.size());
  for (const auto& r : roots)
    ops.push_back(
        fsw::WatchOp::watch(r.path.native(), r.recursive ? fsw::Mode::recursive : fsw::Mode::non_recursive, kFollow));
  return ops;
}

Error watch_error(std::string message) {
  WatcherError e;
  e.kind = "Generic";
  e.message = std::move(message);
  return Error(Error::FileSystemWatch{std::move(e)});
}

// A stream that could not be made is a watcher failure whatever stopped it; its text stays as it was.
Error watch_error(Error error) {
  // An error that is already a watch error passes through with its kind and paths; another kind
  // would be reduced to its display text below.
  if (error.is<Error::FileSystemWatch>()) return error;
  return watch_error(error.display());
}

Error watch_error(const fsw::Error& error) {
  WatcherError e;
  e.kind = debug_text(error);
  e.message = error.message;
  for (const auto& p : error.paths) e.paths.emplace_back(p);
  return Error(Error::FileSystemWatch{std::move(e)});
}

// Owns the debouncer and reaches through it to its watcher. watched() reports the roots the
// watcher holds now, while the base class's roots() returns what record() has noted.
class DebouncerStream final : public WatchStream {
 public:
  explicit DebouncerStream(std::unique_ptr<WatchDebouncer> d) : debouncer_(std::move(d)) {}
  std::vector<fsw::WatchedRoot> watched() const override { return debouncer_->watcher().roots(); }
  std::expected<void, fsw::UpdateError> update(std::span<const fsw::WatchOp> ops) override {
    return debouncer_->watcher().update(ops);
  }

 private:
  std::unique_ptr<WatchDebouncer> debouncer_;
};

}  // namespace

// ---- Watches and the handle ----

bool Watches::send_command(WatcherCommand command) {
  // Returns false before set_sender, after stop, or when the channel does not take the command;
  // send returns a value only in that last case. True means queued, not yet handled.
  std::lock_guard l(commands_mu_);
  if (!commands_) return false;
  return !commands_->send(std::move(command)).has_value();
}

void Watches::stop() {
  // Set before the channel closes, so that a loop woken by either a command or the closing finds
  // the flag already up.
  retired->store(true, std::memory_order_release);
  std::optional<picker::writer::Sender<WatcherCommand>> sender;
  {
    std::lock_guard l(commands_mu_);
    sender.swap(commands_);
  }
  // The sender was swapped out under the lock but is destroyed after it, so closing the channel
  // does not happen while commands_mu_ is held.
  sender.reset();
  QLOG_INFO(kTarget, "Background file watcher stop signaled");
}

void Watches::set_sender(picker::writer::Sender<WatcherCommand> sender) {
  std::lock_guard l(commands_mu_);
  commands_ = std::move(sender);
}

// The result only says whether the request was queued. The loop lets go of `done` after it has
// refreshed the watches.
bool WatcherHandle::request_ref_watch_sync(picker::writer::ReplySender<bool> done) {
  return watches_->send_command(watcher_command::SyncRefWatches{std::move(done)});
}

bool WatcherHandle::announce_git_state() { return watches_->send_command(watcher_command::AnnounceGitState{}); }

void WatcherHandle::enable_follow_up_restarts() { watches_->follow_up_restarts.store(true, std::memory_order_release); }

std::shared_ptr<walk::DirHook> WatcherHandle::directory_hook() {
  // One context per walk: it logs its (constant) count when the last walker thread lets go of it.
  struct Context {
    std::shared_ptr<Watches> watches;
    ~Context() { QLOG_DEBUG(kTarget, "Directory watches registered", {{"watched", 0}}); }
  };
  auto context = std::make_shared<Context>(Context{watches_});
  // The hook keeps the Watches alive through its context, so a walk that outlasts the handle can
  // still call it; its commands are then simply refused.
  return std::make_shared<walk::DirHook>([context](const std::filesystem::path& dir) {
    watch_directory(*context->watches, dir);
  });
}

void watch_directory(Watches& watches, const Path& dir) {
  if (!watches.watch_git) return;
  auto git_dir = git_dirs::find_git_dir(dir, watches.files);
  if (!git_dir) return;
  // The registry is filled here, on the caller's thread, and only the watches are left to the
  // loop. That is why handling AddRepository does not insert again, while CheckoutAppeared does.
  if (watches.git_dirs->insert(*git_dir, dir)) {
    (void)watches.send_command(watcher_command::AddRepository{dir, *git_dir});
  }
}

// ---- streams ----

void WatchStream::record(std::span<const fsw::WatchedRoot> roots) {
  // Keeps roots_ sorted by path, which the binary search relies on. A path already recorded stays
  // with the mode it had first.
  std::lock_guard l(mu_);
  for (const auto& r : roots) {
    auto at = std::lower_bound(roots_.begin(), roots_.end(), r.path, [](const fsw::WatchedRoot& a, const std::string& p) {
      return cp::compare(a.path, p) < 0;
    });
    if (at != roots_.end() && cp::equal(at->path, r.path)) continue;
    roots_.insert(at, r);
  }
}

std::vector<fsw::WatchedRoot> WatchStream::roots() const {
  std::lock_guard l(mu_);
  return roots_;
}

std::unique_ptr<WatchStream> debouncer_stream(std::unique_ptr<WatchDebouncer> debouncer) {
  return std::make_unique<DebouncerStream>(std::move(debouncer));
}

std::expected<void, fsw::UpdateError> watch_path(WatchStream& stream, const std::string& path, fsw::Mode mode) {
  const fsw::WatchOp op = fsw::WatchOp::watch(path, mode, kFollow);
  // The root is recorded only after the update succeeds, so the record does not claim a watch that
  // failed.
  if (auto r = stream.update(std::span(&op, 1)); !r) return r;
  const fsw::WatchedRoot root{path, mode};
  stream.record(std::span(&root, 1));
  return {};
}

// Submits only the operations that would change something. The result tells whether an update was
// submitted, not whether it worked: it is true after a failed update as well.
bool update_watched_paths(WatchStream& stream, std::vector<fsw::WatchOp> ops) {
  const std::vector<fsw::WatchedRoot> watched = stream.watched();
  // A path counts as watched only with the same mode, so a change from non-recursive to recursive
  // still goes through.
  std::erase_if(ops, [&](const fsw::WatchOp& op) {
    return std::any_of(watched.begin(), watched.end(), [&](const fsw::WatchedRoot& w) {
      return w.mode == op.mode && cp::equal(w.path, op.path);
    });
  });
  if (ops.empty()) return false;
  std::vector<fsw::WatchedRoot> journal;
  journal.reserve(ops.size());
  for (const auto& op : ops) journal.push_back({op.path, op.mode});
  auto result = stream.update(ops);
  std::size_t applied = journal.size();
  // `failed` is the position of the operation that stopped the update, so those before it took
  // effect: with five operations and failed = 2, two are recorded. Without a position, none is.
  if (!result) applied = result.error().failed ? std::min(*result.error().failed, journal.size()) : 0;
  journal.resize(applied);
  stream.record(journal);
  if (!result) {
    const auto& e = result.error();
    if (e.failed && *e.failed < ops.size()) {
      QLOG_WARN(kTarget, fmt::format("Failed to watch {}: {}", ops[*e.failed].path, debug_text(e.error)));
    } else {
      QLOG_WARN(kTarget, fmt::format("Failed to update the watched paths: {}", debug_text(e.error)));
    }
  }
  return true;
}

// Yields the git state directories that exist, and the common directory when it is a different
// one, as in a linked work tree.
std::vector<fsw::WatchOp> base_git_watch_ops(const Path& git_dir, platform::fs::FileSystem* files) {
  std::vector<fsw::WatchOp> ops;
  for (const auto& d : git_state_watch_dirs(git_dir, files))
    if (dir_at(files, d)) ops.push_back(non_recursive(d));
  const Path common = git_dirs::read_common_dir(git_dir, files);
  if (!path_equal(common, git_dir)) ops.push_back(non_recursive(common));
  return ops;
}

// ---- listeners ----

void notify_listeners(SharedPickerInner& shared, const Path& path) {
  // The job takes its own copy of the path and the pointer to the listener set, so it does not
  // refer to `shared` or to the caller's path when it runs later.
  shared.watch_registry->dispatcher().deliver_listener(
      [set = shared.scoped_listeners, path] { set->deliver(path); });
}

void notify_other_listeners(SharedPickerInner& shared, const Path& path) {
  shared.watch_registry->dispatcher().deliver_listener([set = shared.path_listeners, path] { set->deliver(path); });
}

// ---- the loop ----

WatcherLoop::WatcherLoop(std::shared_ptr<Watches> watches, std::weak_ptr<SharedPickerInner> shared,
                         std::unique_ptr<WatchStream> main, std::unique_ptr<WatchStream> outside,
                         RefWatchSync ref_sync)
    : watches_(std::move(watches)),
      shared_(std::move(shared)),
      main_(std::move(main)),
      outside_(std::move(outside)),
      ref_sync_(std::move(ref_sync)) {}

bool WatcherLoop::under_base(const Path& p) const { return lies_under(p, watches_->base_path); }

// True only if an update was submitted and follow-up restarts are switched on. Callers take it as
// the signal to run settle_outside_watches.
bool WatcherLoop::apply_watch_ops(std::vector<fsw::WatchOp> ops) {
  const bool submitted = update_watched_paths(*outside_, std::move(ops));
  return submitted && watches_->follow_up_restarts.load(std::memory_order_acquire);
}

void WatcherLoop::add_repository_watches(const SharedFilePicker& picker, const Path& work_tree, const Path& git_dir) {
  std::vector<fsw::WatchOp> ops;
  // A git directory below the base is already covered by the recursive watch on the base.
  if (!under_base(git_dir)) {
    for (const auto& d : git_state_watch_dirs(git_dir, watches_->files))
      if (dir_at(watches_->files, d)) ops.push_back(non_recursive(d));
  }
  const Path common = git_dirs::read_common_dir(git_dir, watches_->files);
  std::optional<Path> focus;
  if (path_equal(common, git_dir)) focus = git_dir;
  RefWatchUpdate refs = sync_ref_watches(picker, focus);
  for (auto& op : refs.ops) ops.push_back(std::move(op));
  // Repository and ref watches go out as one batch, so the outside stream is updated once rather
  // than twice.
  if (apply_watch_ops(std::move(ops))) settle_outside_watches(picker);
  for (auto& w : refs.announced) announced_.push_back(std::move(w));
  pending_.push_back(work_tree);
}

void WatcherLoop::refresh_ref_watches(const SharedFilePicker& picker, std::vector<Path> work_trees) {
  RefWatchUpdate refs = sync_ref_watches(picker, std::nullopt);
  if (apply_watch_ops(std::move(refs.ops))) settle_outside_watches(picker);
  // These work trees are announced whether or not a watch changed.
  for (auto& w : work_trees) announced_.push_back(std::move(w));
  for (auto& w : refs.announced) announced_.push_back(std::move(w));
}

RefWatchUpdate WatcherLoop::sync_ref_watches(const SharedFilePicker& picker, const std::optional<Path>& focus) {
  // An injected ref_sync_ replaces the whole computation. Without one, refs is null when git
  // watching is off, and there is nothing to sync.
  if (ref_sync_) return ref_sync_(picker, focus);
  if (!watches_->refs) return {};
  std::vector<Path> dirs;
  for (const auto& sub : picker.inner()->watch_registry->subscriptions()) {
    if (!sub->active.load(std::memory_order_acquire)) continue;
    // An empty subscription directory means the base itself; with base "/w" and directory "src/"
    // the result is "/w/src/".
    dirs.emplace_back(sub->dir.empty() ? Path(watches_->base_path) : Path(watches_->base_path) / sub->dir);
  }
  ref_watches::SyncResult r = ref_watches::sync(*watches_->refs, dirs, watches_->git_dirs.get(), focus);
  return RefWatchUpdate{watch_ops(r.ops), std::move(r.announced), r.root_count};
}

// Repeats the outside watch update until a round has nothing left to submit, because directories
// can appear while the stream restarts. It then queues the repositories whose events may have been
// lost. It calls apply_watch_ops directly, so it does not recurse.
void WatcherLoop::settle_outside_watches(const SharedFilePicker& picker) {
  const auto snapshot = watches_->git_dirs->entries();
  const std::optional<RepoDirs>& repo = watches_->repo;
  std::size_t rounds = 0;
  std::size_t limit = 0;
  std::vector<Path> announced;
  for (;;) {
    RefWatchUpdate refs = sync_ref_watches(picker, std::nullopt);
    std::vector<Path> candidates;
    for (const auto& [git_dir, entry] : snapshot)
      if (under_base(entry.work_tree) && !under_base(git_dir)) candidates.push_back(git_dir / "logs");
    if (repo && !under_base(repo->git_dir)) candidates.push_back(repo->git_dir / "logs");
    // The limit is fixed in the first round and keeps constant changes from holding the thread:
    // with two candidates and three ref roots, at most six rounds run.
    if (rounds == 0) limit = candidates.size() + refs.root_count + 1;
    std::vector<fsw::WatchOp> ops = std::move(refs.ops);
    // Checked anew in each round, since a "logs" directory may have been created or removed since
    // the last one.
    for (const auto& c : candidates)
      if (dir_at(watches_->files, c)) ops.push_back(non_recursive(c));
    for (auto& a : refs.announced) announced.push_back(std::move(a));
    ++rounds;
    if (!apply_watch_ops(std::move(ops))) break;
    if (rounds >= limit) {
      QLOG_WARN(kTarget, "Watches outside the tree kept changing while their stream restarted", {{"rounds", rounds}});
      break;
    }
  }
  // The outside stream restarted: what it saw of an outside git directory meanwhile is lost.
  if (repo && !under_base(repo->git_dir)) {
    // The worker is copied out under the read guard and asked for the rescan only after the guard
    // is released.
    std::shared_ptr<ScmStatusWorker> worker;
    {
      auto guard = picker.read();
      if (guard && *guard) worker = (*guard)->git_worker();
    }
    if (worker) worker->request_full_rescan();
  }
  // A repository is affected if either its own git directory or its common directory lies outside
  // the base; a linked work tree may have only one of them there.
  for (const auto& [git_dir, entry] : snapshot) {
    if (under_base(entry.work_tree) && (!under_base(git_dir) || !under_base(entry.common_dir)))
      pending_.push_back(Path(cp::clean(entry.work_tree.native())));
  }
  if (repo && (!under_base(repo->git_dir) || !under_base(repo->common_dir))) pending_.push_back(repo->work_tree);
  for (auto& a : announced) announced_.push_back(std::move(a));
}

void WatcherLoop::handle(const SharedFilePicker& picker, WatcherCommand command) {
  Watches& w = *watches_;
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, watcher_command::CheckoutAppeared>) {
          if (!w.watch_git) return;
          auto git_dir = git_dirs::find_git_dir(c.work_tree, w.files);
          if (git_dir && w.git_dirs->insert(*git_dir, c.work_tree)) add_repository_watches(picker, c.work_tree, *git_dir);
        } else if constexpr (std::is_same_v<C, watcher_command::AddRepository>) {
          add_repository_watches(picker, c.work_tree, c.git_dir);
        } else if constexpr (std::is_same_v<C, watcher_command::WatchGitLogs>) {
          std::optional<Path> work_tree;
          if (w.repo) {
            platform::fs::FileSystem& files = platform::fs::or_system(w.files);
            // Canonical forms are compared so that two spellings of one git directory, for
            // instance through a link, still match.
            const auto a = files.canonical(w.repo->git_dir.c_str());
            const auto b = files.canonical(c.git_dir.c_str());
            if ((!a && !b) || (a && b && path_equal(*a, *b))) work_tree = w.repo->work_tree;
          }
          if (!work_tree) {
            // The nearest registered git directory above G/logs must be G itself.
            if (auto entry = w.git_dirs->find(c.git_dir)) work_tree = entry->work_tree;
          }
          if (!work_tree) return;
          // Outside the base the logs need a watch of their own and the work tree is always
          // queued. Inside, it is queued only if the command does not already list it as known.
          if (!under_base(c.git_dir)) {
            if (apply_watch_ops({non_recursive(c.git_dir / "logs")})) settle_outside_watches(picker);
            pending_.push_back(*work_tree);
          } else if (std::none_of(c.known_work_trees.begin(), c.known_work_trees.end(),
                                  [&](const Path& k) { return path_equal(k, *work_tree); })) {
            pending_.push_back(*work_tree);
          }
        } else if constexpr (std::is_same_v<C, watcher_command::WatchGitInfo>) {
          if (!under_base(c.git_dir)) {
            if (apply_watch_ops({non_recursive(c.git_dir / "info")})) settle_outside_watches(picker);
          }
          // The exclude file may have been written before the watch existed, so a modify event is
          // made up for it and submitted like a real one, unless the watcher is already retired.
          const Path exclude = c.git_dir / "info" / "exclude";
          if (!w.retired->load(std::memory_order_acquire) && regular_file_at(w.files, exclude)) {
            StampedEvent e;
            e.event.kind = quarn_debouncer::EventKind::modify_any();
            e.event.paths = {exclude.native()};
            e.time = std::chrono::steady_clock::now();
            (void)picker.submit_changes({std::move(e)});
          }
        } else if constexpr (std::is_same_v<C, watcher_command::RefreshRefWatches>) {
          if (w.refs) ref_watches::forget_storage_kinds(*w.refs);
          refresh_ref_watches(picker, std::move(c.work_trees));
        } else if constexpr (std::is_same_v<C, watcher_command::SyncRefWatches>) {
          refresh_ref_watches(picker, {});
          // Replaced only after the refresh, so the requester is not released before the new
          // watches have been submitted.
          c.done = {};
        } else {
          // This branch takes every command not named above, so a new command type needs its own
          // branch before it. The flag is cleared first because notify discards its queues while
          // it is set.
          w.announcement_owed.store(false, std::memory_order_release);
          std::optional<RepositoryRecord> record;
          bool skip = true;
          std::shared_ptr<ScmStatusWorker> worker;
          {
            // The guard covers only the copying. The announcement below receives the picker itself
            // and runs with the guard released.
            auto guard = picker.read();
            if (!guard || !*guard) return;
            skip = (*guard)->ignore_options().disable_git;
            record = (*guard)->sync().repository;
            worker = (*guard)->git_worker();
          }
          git_changes::announce_unseen_git_state(picker, skip, w.base_path, record ? &*record : nullptr, std::nullopt,
                                                 worker);
        }
      },
      command);
}

void WatcherLoop::notify(const SharedFilePicker& picker) {
  // Both queues are emptied before the check below, so paths gathered while retired, or while an
  // announcement is owed, are dropped rather than kept for the next command.
  std::vector<Path> pending = std::exchange(pending_, {});
  std::vector<Path> announced = std::exchange(announced_, {});
  if (watches_->retired->load(std::memory_order_acquire) ||
      watches_->announcement_owed.load(std::memory_order_acquire))
    return;
  for (const auto& p : normalize(std::move(pending))) notify_other_listeners(*picker.inner(), p);
  for (const auto& p : normalize(std::move(announced))) notify_listeners(*picker.inner(), p);
}

// ---- the thread ----

WatcherHooks default_hooks(const WatcherStart& start) {
  WatcherHooks hooks;
  // The hooks capture a weak pointer and plain copies, so they neither keep the index alive nor
  // depend on `start`, which the caller moves away afterwards.
  std::weak_ptr<SharedPickerInner> weak = start.shared;
  const std::uint64_t generation = start.generation;
  const std::uint64_t scan_id = start.scan_id;
  hooks.make_stream = [weak](std::shared_ptr<std::atomic<bool>> retired)
      -> std::expected<std::unique_ptr<WatchStream>, Error> {
    auto shared = weak.lock();
    if (!shared) return std::unexpected(watch_error("the index is gone"));
    auto made = create_debouncer(shared, std::move(retired));
    if (!made) return std::unexpected(std::move(made.error()));
    return debouncer_stream(std::move(*made));
  };
  hooks.report_start = [weak, generation, scan_id](std::expected<std::unique_ptr<BackgroundWatcher>, Error> result) {
    auto shared = weak.lock();
    if (!shared) return;  // a handle released here stops its watcher
    IndexWriter::send(shared, IndexCommand(picker::writer::WatcherStarted{std::move(result), generation, scan_id}));
  };
  hooks.request_replacement = [weak, generation] {
    if (auto shared = weak.lock()) IndexWriter::send(shared, IndexCommand(picker::writer::ReplacementWatcher{generation}));
  };
  return hooks;
}

void run_watcher_thread(WatcherStart start, WatcherHooks hooks) {
  log::Span span(log::Level::Info, "quarn.trace", {{"trace_id", start.trace_id}, {"label", "watcher"}});
  std::shared_ptr<SharedPickerInner> shared = start.shared.lock();
  if (!shared) return;
  // The channel exists from the start, but its sender is handed to `watches` only once setup is
  // complete.
  auto [sender, commands] = picker::writer::channel<WatcherCommand>();
  QLOG_INFO(kTarget, fmt::format("Initializing background watcher for path: {}, mode: {}", start.base_path,
                                 display(start.mode)));

  // Declared outside the try block so that the failure path can release them in a chosen order.
  std::shared_ptr<Watches> watches;
  std::unique_ptr<WatchStream> main;
  std::unique_ptr<WatchStream> outside;
  std::optional<Error> failure;
  try {
    if (auto v = path_utils::validate_base_path(start.base_path, start.enable_root_scan, start.enable_home_scan,
                                                common::path::home_directory(), hooks.files);
        !v) {
      failure = std::move(v.error());
    } else {
      watches = std::make_shared<Watches>();
      watches->files = hooks.files;
      watches->git_dirs = std::make_shared<GitDirs>(hooks.files);
      watches->base_path = start.base_path;
      watches->watch_git = !start.ignore.disable_git;
      watches->announcement_owed.store(start.announcement_owed, std::memory_order_release);
      if (watches->watch_git) {
        std::optional<KnownRepository> known;
        if (start.repository) known = KnownRepository{start.repository->work_tree, start.repository->git_dir};
        watches->repo = discover_repo_dirs(start.base_path, false, known, watches->git_dirs.get(), hooks.files);
        watches->refs = std::make_shared<ref_watches::RefWatchState>(Path(start.base_path), watches->repo, hooks.files);
      }
      auto m = hooks.make_stream(watches->retired);
      if (!m) failure = watch_error(std::move(m.error()));
      if (!failure) {
        main = std::move(*m);
        // A second stream keeps later changes to outside watches, and the restarts they cause,
        // away from the stream that watches the base.
        auto o = hooks.make_stream(watches->retired);
        if (!o) failure = watch_error(std::move(o.error()));
        else outside = std::move(*o);
      }
      if (!failure) {
        // Failing to watch the base ends the setup. The extra git watches further down are
        // optional: their failures are only logged.
        if (auto w = watch_path(*main, start.base_path, fsw::Mode::recursive); !w) failure = watch_error(w.error().error);
      }
      if (!failure) {
        QLOG_INFO(kTarget, fmt::format("File watcher initialized with single recursive watch on {}", start.base_path));
        std::vector<fsw::WatchOp> inside_ops;
        std::vector<fsw::WatchOp> outside_ops;
        if (start.repository && watches->watch_git) {
          // Each git directory goes to the stream responsible for its place, inside or outside the
          // base.
          for (auto& op : base_git_watch_ops(start.repository->git_dir, hooks.files)) {
            (lies_under(op.path, start.base_path) ? inside_ops : outside_ops).push_back(std::move(op));
          }
        }
        if (watches->refs) {
          for (auto& op : watch_ops(ref_watches::initial_roots(*watches->refs, watches->git_dirs.get())))
            outside_ops.push_back(std::move(op));
        }
        update_watched_paths(*main, std::move(inside_ops));
        update_watched_paths(*outside, std::move(outside_ops));
        QLOG_INFO(kTarget, "Background file watcher initialized successfully");
        // From here on commands are accepted. They wait in the channel until the loop below starts
        // receiving.
        watches->set_sender(std::move(sender));
      }
    }
  } catch (...) {
    QLOG_ERROR(kTarget, "Setting up the watcher panicked");
    failure = Error(Error::ThreadPanic{});
  }
  if (failure) {
    // The flag goes up before the streams are destroyed, because both were created with it and can
    // see that their events no longer count.
    if (watches) watches->retired->store(true, std::memory_order_release);
    outside.reset();
    main.reset();
    watches.reset();
    // The thread gives up its hold on the index before reporting. The default report_start locks
    // its own weak pointer and does nothing if the index is gone.
    shared.reset();
    hooks.report_start(std::unexpected(std::move(*failure)));
    QLOG_INFO(kTarget, "Background watcher is stopped");
    return;
  }

  std::weak_ptr<SharedPickerInner> weak = shared;
  // Keeping this pointer would tie the index's lifetime to a thread that waits indefinitely.
  shared.reset();
  WatcherLoop loop(watches, weak, std::move(main), std::move(outside), hooks.ref_sync);
  hooks.report_start(std::unique_ptr<BackgroundWatcher>(new WatcherHandle(watches)));

  for (;;) {
    auto received = commands.receive_until(std::nullopt);
    // Anything other than a command, such as a closed channel, ends the loop.
    if (!std::holds_alternative<WatcherCommand>(received)) break;
    WatcherCommand command = std::move(std::get<WatcherCommand>(received));
    // Checked after the wait, so commands still queued when stop() was called are not carried out.
    if (watches->retired->load(std::memory_order_acquire)) break;
    // The index is held for one command only; `picker` releases it at the end of each round.
    auto strong = weak.lock();
    if (!strong) break;
    const SharedFilePicker picker(std::move(strong));
    try {
      if (hooks.before_command) hooks.before_command(command);
      loop.handle(picker, std::move(command));
    } catch (...) {
      QLOG_ERROR(kTarget, "A task of the watcher's thread panicked; rebuilding with a new watcher");
      // A loop that threw may have left its watches half updated, so it retires itself, asks for a
      // new watcher if that hook is set, and skips the notification.
      watches->retired->store(true, std::memory_order_release);
      if (hooks.request_replacement) hooks.request_replacement();
      break;
    }
    loop.notify(picker);
  }
  QLOG_INFO(kTarget, "Background watcher is stopped");
}

// The error returned here covers only the creation of the thread. Setup failures arrive later
// through report_start.
std::expected<void, Error> start_background_watcher(WatcherStart start, WatcherHooks hooks) {
  try {
    auto body = [start = std::move(start), hooks = std::move(hooks)]() mutable {
      run_watcher_thread(std::move(start), std::move(hooks));
    };
    platform::thread::start_detached("quarn-watcher-own", std::move(body));
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(Error::ThreadStart{IoError::from_system_error(e)});
  }
}

void install_background_watcher() {
  set_change_intake(make_change_intake());
  set_watcher_starter([](WatcherStart start) {
    // The hooks are made first because the next line moves `start` away.
    WatcherHooks hooks = default_hooks(start);
    return start_background_watcher(std::move(start), std::move(hooks));
  });
}

}  // namespace quarn_search::live
