/*
 * Finds or creates the index behind each session and moves sessions between indexes as better ones
 * become ready. Opening a session resolves its scope, acquires an index, binds the two in a handle
 * and then runs a consolidation pass. The registry lists hold weak references only, so an index
 * lives as long as handles or running operations own it. Filesystem checks and index creation go
 * to the blocking pool, while coroutines wait for the results. A session's index is replaced only
 * through switch_session_index, which compares the expected handle first, so concurrent switches
 * cannot overwrite each other.
 */
#include "quarn/mcp/registry/registry.h"

#include <exception>
#include <random>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async/oneshot.h"
#include "common/path/path.h"
#include "platform/fs/fs.h"
#include "quarn/core/index/path_utils.h"
#include "quarn/core/index/relative_dir.h"
#include "quarn/core/log/logger.h"
#include "quarn/mcp/error.h"

namespace quarn_mcp::registry {

using common::async::CancellationToken;
using quarn_service::IndexOptions;
using quarn_service::IndexWatcherState;

namespace {

constexpr const char* kTarget = "quarn_mcp::registry";
constexpr const char* kIndexTarget = "quarn_mcp::shared_index";

// Runs `fn` on the blocking pool; an escaping exception or a task that never ran is McpErrorKind::task_failed,
// a cancelled wait McpErrorKind::task_cancelled. Cancelling stops only the wait: the job runs to its end
// and its result is dropped.
template <class T>
asio::awaitable<std::expected<T, McpError>> run_blocking(asio::any_io_executor pool, std::function<T()> fn,
                                                         CancellationToken cancel) {
  auto channel = common::async::make_oneshot<std::expected<T, McpError>>();
  auto tx = std::make_shared<common::async::OneshotSender<std::expected<T, McpError>>>(std::move(channel.first));
  asio::post(pool, [tx, fn = std::move(fn)]() mutable {
    // Preset to a failure, so an exception that is not a std::exception still sends task_failed
    // from the empty catch below.
    std::expected<T, McpError> out = std::unexpected(McpError{McpErrorKind::task_failed, "the task panicked"});
    try {
      out = fn();
    } catch (const std::exception& e) {
      out = std::unexpected(McpError{McpErrorKind::task_failed, e.what()});
    } catch (...) {
    }
    tx->send(std::move(out));
  });
  // Drops the coroutine's own reference to the sender. If the pool discards the job, no sender is
  // left and the wait ends as "the task was dropped" instead of hanging.
  tx.reset();
  auto got = co_await channel.second.async_receive(cancel);
  if (!got) {
    co_return std::unexpected(got.error() == common::async::RecvError::cancelled
                                  ? McpError{McpErrorKind::task_cancelled, "the task was cancelled"}
                                  : McpError{McpErrorKind::task_failed, "the task was dropped"});
  }
  co_return std::move(*got);
}

// Through a final symbolic link; an empty path names nothing.
bool is_directory(const std::string& path) {
  platform::fs::FileStat st;
  return !path.empty() &&
         platform::fs::system().stat(platform::fs::kWorkingDirectory, path.c_str(), /*follow=*/true,
                                     platform::fs::stat_field::kType, st) == 0 &&
         st.is_directory();
}

}  // namespace

std::string index_error_text(const IndexAccessError& error) {
  switch (error.kind) {
    case IndexAccessError::Kind::Building: return "Index is still building; retry shortly";
    case IndexAccessError::Kind::CoverageChanging: return "Index coverage is changing; retry shortly";
    case IndexAccessError::Kind::Service: return error.service.display();
    case IndexAccessError::Kind::Background: return fmt::format("Background task failed: {}", error.message);
  }
  return {};
}

// Tells whether moving a session from `current` to `candidate` is a gain. The cheap comparisons
// come first and `covers` last. A candidate with a shorter root qualifies without the strength
// comparison, as long as it covers the session's options.
bool is_broader_candidate(const SharedIndex& candidate, const IndexOptions& options, bool watch_session,
                          const std::optional<std::string>& repository, std::string_view scope,
                          const SharedIndex& current, const CoversFn& covers) {
  if (&candidate == &current) return false;
  if (!options_cover(candidate.options, options)) return false;
  if (watch_session && candidate.watcher() != IndexWatcherState::Ready) return false;
  if (!same_repository(candidate.repository, repository)) return false;
  const auto c = common::path::component_count(candidate.root);
  const auto e = common::path::component_count(current.root);
  if (c > e) return false;
  // At equal depth the candidate must lose nothing and add something. If only watch differs, on in
  // the candidate and off in the current index, it qualifies; if all the compared options match it
  // does not, which stops sessions from moving back and forth between equal indexes.
  if (c == e) {
    const IndexOptions& co = candidate.options;
    const IndexOptions& eo = current.options;
    const bool not_weaker = (co.content_indexing || !eo.content_indexing) && (co.watch || !eo.watch) &&
                            (co.warmup || !eo.warmup) && max_cached_files_cover(co.max_cached_files, eo.max_cached_files);
    const bool stronger = (co.content_indexing && !eo.content_indexing) || (co.watch && !eo.watch) ||
                          (co.warmup && !eo.warmup) || co.max_cached_files != eo.max_cached_files;
    if (!not_weaker || !stronger) return false;
  }
  return covers(candidate, scope);
}

// --- Session ---

HandlePtr Session::handle() const {
  // The copy taken under the lock keeps the index alive for the caller even if the session is
  // switched right afterwards.
  std::shared_lock lock(current_mu_);
  return current_;
}

std::optional<std::string> Session::repository() const {
  // The probe is rewritten by refresh_repository and by coverage checks on the blocking pool, so
  // even a plain read needs this lock.
  std::lock_guard<std::mutex> lock(probe_mu_);
  return probe_.repository;
}

std::vector<std::string> Session::warnings() const { return handle()->index->warnings; }

tools::IndexHandle Session::current() const {
  // One snapshot supplies the id, the relative directory and the picker, so they belong to the
  // same index; the handle travels along to keep that index alive.
  HandlePtr h = handle();
  auto picker = h->index->picker.inner();
  return tools::IndexHandle{h->index->id, h->relative, scope_, std::move(picker), h};
}

SessionIndex Session::view(const HandlePtr& handle) {
  const auto& index = handle->index;
  SessionIndex v;
  v.id = index->id;
  v.root = index->root;
  v.relative_dir = handle->relative;
  v.picker = index->picker.inner();
  v.signals = index->status;
  v.watch = index->watch;
  v.content_indexing = index->options.content_indexing;
  // Holds the index weakly, so a copy of this callback does not prolong its life; once the index
  // is gone it reports false.
  v.ready = [weak = std::weak_ptr<SharedIndex>(index)] {
    auto live = weak.lock();
    return live && live->ready();
  };
  v.keep_alive = handle;
  return v;
}

// Neither waits nor checks coverage, so the view may be of an index that is still scanning;
// acquire_index is the checked way.
std::optional<SessionIndex> Session::current_index() const { return view(handle()); }

asio::awaitable<std::expected<SessionIndex, IndexAccessError>> Session::acquire_index(std::optional<Deadline> deadline) {
  std::shared_ptr<Session> self = shared_from_this();
  std::optional<Clock::time_point> until = deadline;
  CancellationToken never;
  auto got = co_await Registry::acquire_session_index(std::move(self), until, std::move(never));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return view(*got);
}

// Updates only the probe and leaves the session on its index. The new value stays in `probe_`,
// where the next coverage check compares it with the repository of the held index.
std::optional<std::filesystem::path> Session::refresh_repository() {
  std::lock_guard<std::mutex> lock(probe_mu_);
  refresh_repository_probe(probe_, scope_);
  if (!probe_.repository) return std::nullopt;
  return std::filesystem::path(*probe_.repository);
}

// An empty result means success, and otherwise the text says why not. The wait goes through the
// full acquisition, so it can also move the session to another index.
asio::awaitable<std::optional<std::string>> Session::wait_ready(Clock::time_point deadline, CancellationToken cancel) {
  std::shared_ptr<Session> self = shared_from_this();
  std::optional<Clock::time_point> until = deadline;
  auto got = co_await Registry::acquire_session_index(std::move(self), until, std::move(cancel));
  if (got) co_return std::nullopt;
  co_return index_error_text(got.error());
}

// --- Registry ---

struct Registry::PendingIndex {
  // Guards `value` alone and is held briefly; the long wait for a creation happens on `permit`,
  // which suspends the coroutine instead of blocking a thread.
  std::mutex mu;
  // Empty until a creation has finished. A failure is stored as well, so requests waiting on the
  // same key share it instead of repeating the attempt.
  std::optional<Created> value;
  common::async::AsyncMutex permit;
};

// One of three outcomes: an index to reuse, an error, or, with both of those empty, the root at
// which to create a new index.
struct Registry::Choice {
  std::shared_ptr<SharedIndex> existing;
  std::optional<ServiceError> error;
  std::string new_root;
};

Registry::Registry(Settings settings) : settings_(std::move(settings)) {
  std::random_device seed;
  // A random seed for each registry makes the bucket order of `creating_` differ between
  // instances.
  creating_ = decltype(creating_)(16, IndexKeyHash{(static_cast<std::size_t>(seed()) << 32) ^ seed()});
}

// The consolidation task is started here and not in the constructor because it needs a weak
// reference, which exists only once a shared_ptr owns the registry.
std::shared_ptr<Registry> Registry::create(Settings settings) {
  auto registry = std::shared_ptr<Registry>(new Registry(std::move(settings)));
  std::shared_ptr<WakeSignal> wake = registry->wake_;
  std::weak_ptr<Registry> weak = registry;
  CancellationToken stop = registry->stop_;
  asio::co_spawn(registry->settings_.io, consolidation_task(std::move(wake), std::move(weak), std::move(stop)),
                 asio::detached);
  return registry;
}

// Ends the wait inside consolidation_task, which holds no strong reference while it is idle and so
// does not keep the registry alive.
Registry::~Registry() { stop_.cancel(); }

asio::awaitable<void> Registry::consolidation_task(std::shared_ptr<WakeSignal> wake, std::weak_ptr<Registry> registry,
                                                   CancellationToken stop) {
  std::uint64_t seen = wake->cell().get().second;
  for (;;) {
    // Passing the last version seen lets the next wait notice a raise that arrived while a pass
    // was running.
    auto changed = co_await wake->cell().async_changed(seen, stop);
    if (!changed) co_return;
    seen = changed->second;
    auto self = registry.lock();
    if (!self) co_return;
    co_await self->consolidate_indexes();
  }
}

// Returns strong references, so the listed indexes cannot disappear while the caller works through
// them; expired entries are skipped here and erased when the next index is added.
std::vector<std::shared_ptr<SharedIndex>> Registry::indexes() const {
  std::vector<std::shared_ptr<SharedIndex>> out;
  std::lock_guard<std::mutex> lock(indexes_mu_);
  for (const auto& w : indexes_)
    if (auto s = w.lock()) out.push_back(std::move(s));
  return out;
}

std::vector<std::shared_ptr<Session>> Registry::sessions() const {
  std::vector<std::shared_ptr<Session>> out;
  std::lock_guard<std::mutex> lock(sessions_mu_);
  for (const auto& w : sessions_)
    if (auto s = w.lock()) out.push_back(std::move(s));
  return out;
}

std::size_t Registry::creation_waiters() {
  std::lock_guard<std::mutex> lock(creating_mu_);
  std::size_t n = 0;
  for (const auto& entry : creating_)
    if (auto pending = entry.second.lock()) n += pending->permit.waiters();
  return n;
}

std::vector<quarn_service::IndexStatus> Registry::index_statuses() {
  std::vector<quarn_service::IndexStatus> out;
  for (const auto& i : indexes()) {
    quarn_service::IndexStatus s;
    s.id = i->id;
    s.root = i->root;
    s.repository = i->repository;
    s.options = i->options;
    s.state = i->ready() ? quarn_service::IndexState::Ready : quarn_service::IndexState::Scanning;
    s.watcher = i->watcher();
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<quarn_service::SessionStatus> Registry::session_statuses() {
  std::vector<quarn_service::SessionStatus> out;
  for (const auto& r : sessions()) {
    // Id and root are read through one handle, so a switch in the middle cannot mix two indexes in
    // one status.
    const HandlePtr h = r->handle();
    quarn_service::SessionStatus s;
    s.kind = r->kind();
    s.scope = r->scope_text();
    s.index = h->index->id;
    s.root = h->index->root;
    out.push_back(std::move(s));
  }
  return out;
}

asio::awaitable<std::expected<std::shared_ptr<SessionRecord>, ServiceError>> Registry::open_session(
    const quarn_service::Request& request, SessionKind kind, SessionPass pass, CancellationToken cancel) {
  std::string scope = request.scope;
  IndexOptions options = request.options;
  auto opened = co_await open(std::move(scope), std::move(options), kind, std::move(pass), std::move(cancel));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return std::shared_ptr<SessionRecord>(std::move(*opened));
}

asio::awaitable<std::expected<std::shared_ptr<Session>, ServiceError>> Registry::open(std::string scope,
                                                                                      IndexOptions options,
                                                                                      SessionKind kind,
                                                                                      SessionPass pass,
                                                                                      CancellationToken cancel) {
  std::function<std::expected<ResolvedScope, ServiceError>()> resolve = [scope, options] {
    return resolve_session_scope(scope, options);
  };
  auto resolved =
      co_await run_blocking<std::expected<ResolvedScope, ServiceError>>(settings_.blocking, std::move(resolve), cancel);
  // The outer result fails when the job was cancelled or broke down, the inner one when the scope
  // itself was rejected; only the latter carries the resolver's own error to the caller.
  if (!resolved) co_return std::unexpected(ServiceError::registry_unavailable());
  if (!*resolved) co_return std::unexpected(std::move(resolved->error()));
  ResolvedScope& where = **resolved;

  std::string root = where.canonical;
  std::optional<std::string> repository = where.probe.repository;
  IndexOptions wanted = options;
  auto index = co_await acquire(std::move(root), std::move(wanted), std::move(repository), kind == SessionKind::Watch,
                                cancel);
  if (!index) co_return std::unexpected(std::move(index.error()));
  auto handle = scope_handle(*index, where.canonical);
  if (!handle) co_return std::unexpected(std::move(handle.error()));

  auto session = std::shared_ptr<Session>(new Session(options, where.canonical, weak_from_this(), std::move(pass),
                                                      std::move(*handle), std::move(where.probe), kind));
  {
    std::lock_guard<std::mutex> lock(sessions_mu_);
    std::erase_if(sessions_, [](const auto& w) { return w.expired(); });
    sessions_.push_back(session);
  }
  // Runs after the session is listed, so the pass can consider the new session as well as older
  // ones that could move to the index it brought.
  co_await consolidate_indexes();
  co_return session;
}

asio::awaitable<bool> Registry::wait_ready_until(const std::shared_ptr<SharedIndex>& index, Clock::time_point deadline,
                                                 const CancellationToken& cancel) {
  auto now = index->ready_cell.get();
  bool ready = now.first;
  std::uint64_t version = now.second;
  if (ready) co_return true;
  auto ex = co_await asio::this_coro::executor;
  while (!ready) {
    if (Clock::now() >= deadline || cancel.is_cancelled()) co_return false;
    // A child token for each round lets the timer end the wait without cancelling the caller's
    // token. Timeout and cancellation both come back as a failed wait, and the check at the top of
    // the loop then returns false.
    CancellationToken limit = cancel.child();
    asio::steady_timer timer(ex, deadline);
    timer.async_wait([limit](const asio::error_code& ec) {
      // The error code is set when the timer was cancelled because the wait ended first; only a
      // real expiry cancels the token.
      if (!ec) limit.cancel();
    });
    auto changed = co_await index->ready_cell.async_changed(version, limit);
    timer.cancel();
    if (!changed) continue;
    ready = changed->first;
    version = changed->second;
  }
  co_return true;
}

// Prefers a ready index, then one still scanning, and only then names a root for a new one. It
// runs on the blocking pool because it checks paths on disk.
Registry::Choice Registry::choose_index_root(const IndexOptions& options, std::string base, const std::string& root,
                                             const std::vector<std::shared_ptr<SharedIndex>>& candidates) const {
  // If the options do not permit the preferred base, for instance a home directory without
  // enable_home_scan, the new index falls back to the session's scope.
  if (!quarn_search::path_utils::validate_base_path(base, options.enable_root_scan, options.enable_home_scan)) {
    base = root;
  }
  auto choose = [](const std::vector<std::shared_ptr<SharedIndex>>& qualifying) {
    std::shared_ptr<SharedIndex> chosen;
    for (const auto& c : qualifying)
      if (!chosen || prefer_later(c->root, c->options, chosen->root, chosen->options)) chosen = c;
    return chosen;
  };
  std::vector<std::shared_ptr<SharedIndex>> pass;
  for (const auto& c : candidates)
    if (c->ready() && settings_.covers(*c, root)) pass.push_back(c);
  if (auto chosen = choose(pass)) return Choice{std::move(chosen), std::nullopt, {}};
  pass.clear();
  // An index still being scanned is judged by its path and ignore rules instead of by `covers`, so
  // requests can join it rather than start a second scan.
  for (const auto& c : candidates) {
    if (c->ready()) continue;
    auto relative = quarn_search::scope::index_relative_dir(c->root, root);
    if (relative && ignore_rules_carry_over(*c, *relative)) pass.push_back(c);
  }
  if (auto chosen = choose(pass)) return Choice{std::move(chosen), std::nullopt, {}};
  // A ready index at `base` that got this far has failed the coverage test for the scope, and
  // another one at the same place would gain nothing. With a ready index at /r that does not cover
  // /r/build, the new index is rooted at /r/build.
  for (const auto& c : candidates) {
    if (c->ready() && common::path::equal(c->root, base)) {
      base = root;
      break;
    }
  }
  if (!is_directory(root)) return Choice{nullptr, ServiceError::scope(root, "not a directory"), {}};
  return Choice{nullptr, std::nullopt, std::move(base)};
}

// Returns an index that serves the options, reusing one if possible. Otherwise it widens the
// options with those of replaceable indexes at the same root and creates the index once per key,
// however many requests wait for it. Cancellation, and any breakdown of a pool job, comes back as
// registry_unavailable.
asio::awaitable<std::expected<std::shared_ptr<SharedIndex>, ServiceError>> Registry::acquire(
    std::string root, IndexOptions options, std::optional<std::string> repository, bool needs_watcher,
    CancellationToken cancel) {
  std::vector<std::shared_ptr<SharedIndex>> candidates;
  for (auto& i : indexes()) {
    if (!options_cover(i->options, options) || !same_repository(i->repository, repository)) continue;
    if (needs_watcher) {
      const auto w = i->watcher();
      // A starting watcher is accepted because it may still become ready; failed or disabled ones
      // cannot serve a watch session.
      if (w != IndexWatcherState::Starting && w != IndexWatcherState::Ready) continue;
    }
    candidates.push_back(std::move(i));
  }
  // Without extra ignore rules the whole repository is indexed, so later requests for other
  // directories in it can share the index; with them the index stays at the scope.
  std::string base = repository && options.extra_ignore.empty() ? *repository : root;

  auto self = shared_from_this();
  std::function<Choice()> choose = [self, options, base, root, candidates = std::move(candidates)] {
    return self->choose_index_root(options, base, root, candidates);
  };
  auto choice = co_await run_blocking<Choice>(settings_.blocking, std::move(choose), cancel);
  if (!choice) co_return std::unexpected(ServiceError::registry_unavailable());
  if (choice->existing) co_return std::move(choice->existing);
  if (choice->error) co_return std::unexpected(std::move(*choice->error));
  const std::string new_root = std::move(choice->new_root);

  // Indexes held by sessions without the watch option. Consolidation never moves those sessions,
  // so such an index would stay in use anyway and its options are not merged.
  std::vector<std::shared_ptr<SharedIndex>> pinned;
  for (const auto& s : sessions())
    if (!s->options().watch) pinned.push_back(s->handle()->index);
  IndexOptions merged = options;
  for (const auto& i : indexes()) {
    if (std::find(pinned.begin(), pinned.end(), i) != pinned.end()) continue;
    if (!common::path::equal(i->root, new_root) || !same_repository(i->repository, repository)) continue;
    const IndexOptions& o = i->options;
    // These settings have no wider value that serves both sides, so an index that differs in one
    // of them is left out of the merge.
    if (o.follow_symlinks != merged.follow_symlinks || o.extra_ignore != merged.extra_ignore ||
        o.disable_git != merged.disable_git || o.disable_ignore_files != merged.disable_ignore_files ||
        o.frecency_db != merged.frecency_db) {
      continue;
    }
    // If the old index only watches and the request only wants content indexing, the new one does
    // both. Consolidation can then move the old index's sessions over, after which it is freed.
    merged.content_indexing = merged.content_indexing || o.content_indexing;
    merged.watch = merged.watch || o.watch;
    merged.warmup = merged.warmup || o.warmup;
    merged.max_cached_files = widen_max_cached_files(merged.max_cached_files, o.max_cached_files);
  }
  // Gives up the strong references before the long wait below, so these indexes can be freed in
  // the meantime.
  pinned.clear();

  IndexKey key{std::move(merged), new_root, std::move(repository)};
  std::shared_ptr<PendingIndex> pending;
  {
    // Equal keys meet in one PendingIndex. The map refers to it weakly, so the record, with any
    // stored failure, vanishes with the last request holding it, and a later request starts
    // afresh.
    std::lock_guard<std::mutex> lock(creating_mu_);
    std::erase_if(creating_, [](const auto& entry) { return entry.second.expired(); });
    auto it = creating_.find(key);
    if (it != creating_.end()) pending = it->second.lock();
    // Also true when the entry was found but expired after the sweep, which is why
    // insert_or_assign has to replace it.
    if (!pending) {
      pending = std::make_shared<PendingIndex>();
      creating_.insert_or_assign(key, pending);
    }
  }
  auto stored = [&]() -> std::optional<Created> {
    std::lock_guard<std::mutex> lock(pending->mu);
    return pending->value;
  };
  if (auto value = stored()) co_return std::move(*value);
  auto permit = co_await pending->permit.async_lock(cancel);
  if (!permit) co_return std::unexpected(ServiceError::registry_unavailable());
  // The previous permit holder may have finished while this request waited; without this second
  // look the index would be created again.
  if (auto value = stored()) co_return std::move(*value);

  auto wake = wake_;
  auto bootstrap = settings_.bootstrap;
  std::function<Created()> create = [bootstrap, key, wake] { return bootstrap(key, wake); };
  auto created = co_await run_blocking<Created>(settings_.blocking, std::move(create), cancel);
  // Leaves before anything is stored, so one caller's cancellation is not handed to the others as
  // a result; the next permit holder finds no value and creates the index itself.
  if (cancel.is_cancelled()) co_return std::unexpected(ServiceError::registry_unavailable());
  Created result = created ? std::move(*created) : Created(std::unexpected(ServiceError::registry_unavailable()));
  if (result) {
    {
      // The index is listed before its value is published, so whoever receives it through
      // `pending` can also find it in the registry.
      std::lock_guard<std::mutex> lock(indexes_mu_);
      std::erase_if(indexes_, [](const auto& w) { return w.expired(); });
      indexes_.push_back(*result);
    }
    start_readiness_task(*result);
  }
  {
    std::lock_guard<std::mutex> lock(pending->mu);
    pending->value = result;
  }
  // Released only after the value is stored, so that the next waiter's second look finds it.
  permit->unlock();
  co_return result;
}

void Registry::start_readiness_task(const std::shared_ptr<SharedIndex>& index) {
  std::weak_ptr<SharedIndex> weak_index = index;
  std::weak_ptr<Registry> weak_registry = weak_from_this();
  asio::co_spawn(settings_.io, readiness_task(std::move(weak_index), std::move(weak_registry), settings_.readiness_poll),
                 asio::detached);
}

// Polls until the index has settled, then marks it ready and runs a consolidation pass. A failed
// watcher is logged but does not hold readiness back.
asio::awaitable<void> Registry::readiness_task(std::weak_ptr<SharedIndex> weak, std::weak_ptr<Registry> registry,
                                               Clock::duration poll) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      // The strong reference ends with this block, before the timer wait, so polling does not keep
      // an abandoned index alive.
      auto index = weak.lock();
      if (!index) co_return;
      if (index->settled()) {
        if (index->watcher() == IndexWatcherState::Failed) {
          QLOG_WARN(kIndexTarget, "Filesystem watcher failed; serving this index without live updates",
                    {{"root", index->root}});
        }
        // Set before the consolidation pass, which considers only ready indexes; it also wakes the
        // coroutines in wait_ready_until.
        index->ready_cell.set(true);
        // Lets go of the index first, so this task does not keep it alive during the pass.
        index.reset();
        if (auto self = registry.lock()) co_await self->consolidate_indexes();
        co_return;
      }
    }
    timer.expires_after(poll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

std::expected<HandlePtr, ServiceError> Registry::scope_handle(std::shared_ptr<SharedIndex> index,
                                                              std::string_view scope) {
  auto relative = quarn_search::scope::index_relative_dir(index->root, scope);
  if (!relative) return std::unexpected(ServiceError::scope(std::string(scope), relative.error().display()));
  return std::make_shared<const IndexHandle>(IndexHandle{std::move(*relative), std::move(index)});
}

// Installs a handle for `index` only if the session still holds `expected`. The handle is built
// before the lock is taken, so a scope outside the index's root fails without touching the
// session.
std::expected<void, ServiceError> Registry::switch_session_index(Session& session, const HandlePtr& expected,
                                                                 std::shared_ptr<SharedIndex> index) {
  auto handle = scope_handle(std::move(index), session.scope_text());
  if (!handle) return std::unexpected(std::move(handle.error()));
  HandlePtr old;
  {
    std::unique_lock lock(session.current_mu_);
    // Another switch came first. That counts as success, because callers read the session's handle
    // again or leave the newer choice in place.
    if (session.current_ != expected) return {};
    old = std::exchange(session.current_, std::move(*handle));
  }
  session.changed_.set(0);
  old.reset();
  return {};
}

bool Registry::session_still_covered(Session& session, const HandlePtr& held) const {
  {
    // The lock covers the probe refresh and the repository comparison but not `covers`, so readers
    // of the repository do not wait for that check.
    std::lock_guard<std::mutex> lock(session.probe_mu_);
    if (refresh_repository_probe(session.probe_, session.scope_text())) return false;
    if (!same_repository(held->index->repository, session.probe_.repository)) return false;
  }
  return settings_.covers(*held->index, session.scope_text());
}

// Each attempt waits for the held index, checks that it still covers the scope and, if not,
// switches the session and starts over. The same absolute deadline applies to all three attempts,
// so retries do not extend it.
asio::awaitable<std::expected<HandlePtr, IndexAccessError>> Registry::acquire_session_index(
    std::shared_ptr<Session> session, std::optional<Clock::time_point> deadline, CancellationToken cancel) {
  using Kind = IndexAccessError::Kind;
  for (int attempt = 0; attempt < 3; ++attempt) {
    HandlePtr held = session->handle();
    if (!deadline) {
      // Without a deadline an index that is still scanning is returned at once, without the
      // coverage check; only a ready one goes on to be checked.
      if (!held->index->ready()) co_return held;
    } else if (!co_await wait_ready_until(held->index, *deadline, cancel)) {
      co_return std::unexpected(IndexAccessError{Kind::Building});
    }
    // A session refers to its registry weakly and can outlive it; it then gets an error here
    // instead of an index.
    auto registry = session->registry_.lock();
    if (!registry) co_return std::unexpected(IndexAccessError{Kind::Service, ServiceError::registry_unavailable()});
    std::function<bool()> check = [registry, session, held] { return registry->session_still_covered(*session, held); };
    auto covered = co_await run_blocking<bool>(registry->settings_.blocking, std::move(check), cancel);
    if (!covered) co_return std::unexpected(IndexAccessError{Kind::Background, {}, covered.error().message});
    if (*covered) co_return held;
    std::string scope = session->scope_text();
    IndexOptions options = session->options();
    std::optional<std::string> repository = session->repository();
    auto index = co_await registry->acquire(std::move(scope), std::move(options), std::move(repository),
                                            session->kind() == SessionKind::Watch, cancel);
    if (!index) co_return std::unexpected(IndexAccessError{Kind::Service, std::move(index.error())});
    // The result is not returned directly: the new index may still be scanning, or another caller
    // may have switched the session first, so the next attempt examines whatever handle is
    // current.
    if (auto switched = registry->switch_session_index(*session, held, std::move(*index)); !switched) {
      co_return std::unexpected(IndexAccessError{Kind::Service, std::move(switched.error())});
    }
  }
  co_return std::unexpected(IndexAccessError{Kind::CoverageChanging});
}

asio::awaitable<void> Registry::consolidate_indexes() {
  auto self = shared_from_this();
  std::function<bool()> pass = [self] {
    self->share_broader_index();
    return true;
  };
  // The pass has no caller to cancel it, and a failure is only logged, so opening a session still
  // succeeds when consolidation does not.
  CancellationToken never;
  auto done = co_await run_blocking<bool>(settings_.blocking, std::move(pass), never);
  if (!done) QLOG_ERROR(kTarget, "Index consolidation failed", {{"error", done.error().message}});
}

// Moves each session that has the watch option to the best ready index that is broader than its
// own. An index left without handles is then freed, as the registry holds it only weakly.
void Registry::share_broader_index() {
  std::vector<std::shared_ptr<SharedIndex>> ready;
  for (auto& i : indexes())
    if (i->ready()) ready.push_back(std::move(i));
  if (ready.empty()) return;
  for (const auto& session : sessions()) {
    if (!session->options().watch) continue;
    const HandlePtr held = session->handle();
    const auto repository = session->repository();
    const bool watch_session = session->kind() == SessionKind::Watch;
    std::shared_ptr<SharedIndex> chosen;
    for (const auto& c : ready) {
      if (!is_broader_candidate(*c, session->options(), watch_session, repository, session->scope_text(), *held->index,
                                settings_.covers)) {
        continue;
      }
      if (!chosen || prefer_later(c->root, c->options, chosen->root, chosen->options)) chosen = c;
    }
    if (!chosen) continue;
    // Passing `held` makes the switch conditional: if the session moved since it was examined, the
    // choice made for the old index is dropped.
    if (auto switched = switch_session_index(*session, held, chosen); !switched) {
      QLOG_WARN(kTarget, "Cannot share broader index", {{"error", switched.error().display()}, {"scope", session->scope_text()}});
    }
  }
}

}  // namespace quarn_mcp::registry
