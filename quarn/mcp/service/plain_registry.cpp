/*
 * Opens sessions on file indexes and gives sessions with the same canonical scope and equal
 * options one shared index. open_session resolves the scope, runs find_or_create on the blocking
 * pool through create_on_pool, and wraps the result in a Record that owns both the index and the
 * session's pass. The registry itself keeps only weak pointers, and expired ones are erased at the
 * next insertion. Where both mutexes are needed, create_mu_ is taken before mu_.
 */
#include "quarn/mcp/service/plain_registry.h"

#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quarn/core/git/repository.h"
#include "quarn/core/picker/file_picker.h"
#include "quarn/core/picker/writer/background_status.h"

namespace quarn_mcp {

using quarn_service::IndexStatus;
using ServiceRequest = quarn_service::Request;
using quarn_service::ServiceError;
using quarn_service::SessionKind;
using quarn_service::SessionStatus;
using Clock = std::chrono::steady_clock;

PlainIndex::PlainIndex(std::string id, std::filesystem::path root, quarn_service::IndexOptions options,
                       quarn_search::SharedFilePicker picker, quarn_search::ScanSignals signals)
    : id_(std::move(id)),
      root_(std::move(root)),
      options_(std::move(options)),
      picker_(std::move(picker)),
      signals_(std::move(signals)) {}

// Ready means that no walk, scan or queued rescan is left and that the watcher is past its start.
// Watcher status 1, 2 or above 5 counts as starting, but delays readiness only while watching was
// asked for and nothing is cancelled: with a settled scan, status 2 gives false with watch on and
// true with watch off.
bool PlainIndex::ready() const {
  const bool scan_settled = !signals_.walk_active->load(std::memory_order_acquire) &&
                            !signals_.scanning->load(std::memory_order_acquire) &&
                            signals_.pending_rescans->load(std::memory_order_acquire) == 0;
  const std::uint8_t status = signals_.watcher_status->load(std::memory_order_acquire);
  const bool starting = status == 1 || status == 2 || status > 5;
  const bool watcher_settled = !starting || !options_.watch || signals_.is_cancelled();
  return scan_settled && watcher_settled;
}

quarn_service::IndexWatcherState PlainIndex::watcher() const {
  const quarn_search::BackgroundStatus status{signals_.watcher_status, signals_.cancelled, options_.watch};
  return static_cast<quarn_service::IndexWatcherState>(status.watcher());
}

asio::awaitable<std::optional<std::string>> PlainIndex::wait_ready(Clock::time_point deadline,
                                                                   common::async::CancellationToken cancel) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Readiness is tested first, so a ready index succeeds even after the deadline or a
  // cancellation. Both of those are looked at once per tick, so either may be noticed about 20 ms
  // late.
  while (!ready()) {
    if (Clock::now() >= deadline) co_return std::string("Index is still building; retry shortly");
    if (cancel.is_cancelled()) co_return std::string("Search cancelled");
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return std::nullopt;
}

SessionIndex PlainIndex::session_view(std::shared_ptr<const PlainIndex> self) const {
  SessionIndex v;
  v.id = id_;
  v.root = root_;
  v.picker = picker_.inner();
  v.signals = signals_;
  v.watch = options_.watch;
  v.content_indexing = options_.content_indexing;
  // The lambda copies self before keep_alive takes it by move; in the other order it would capture
  // a null pointer.
  v.ready = [self] { return self->ready(); };
  v.keep_alive = std::move(self);
  return v;
}

tools::IndexHandle PlainIndex::current() const {
  return tools::IndexHandle{id_, "", root_.string(), picker_.inner(), nullptr};
}

class PlainRegistry::Record : public SessionRecord {
 public:
  Record(SessionKind kind, std::string scope, std::shared_ptr<PlainIndex> index, SessionPass pass)
      : kind_(kind), scope_(std::move(scope)), index_(std::move(index)), pass_(std::move(pass)) {}
  SessionKind kind() const override { return kind_; }
  std::vector<std::string> warnings() const override { return {}; }
  std::shared_ptr<IndexSource> index_source() override { return index_; }
  std::filesystem::path scope() const override { return scope_; }
  std::optional<SessionIndex> current_index() const override { return index_->session_view(index_); }
  std::optional<std::filesystem::path> refresh_repository() override {
    if (index_->options().disable_git) return std::nullopt;
    auto found = quarn_search::libgit2_status::discover_repository(scope_);
    if (!found) return std::nullopt;
    return found->work_tree;
  }
  const PlainIndex& index() const { return *index_; }

 private:
  SessionKind kind_;
  std::string scope_;
  std::shared_ptr<PlainIndex> index_;
  // Declared last, so destroyed first: the gate uncounts the session before the record lets go of
  // its index.
  SessionPass pass_;
};

std::expected<std::shared_ptr<PlainIndex>, ServiceError> PlainRegistry::find_or_create(
    const std::filesystem::path& root, const quarn_service::IndexOptions& options) {
  std::lock_guard<std::mutex> create(create_mu_);
  {
    // mu_ covers only this lookup and the insertion at the end, so status calls do not wait while
    // a picker is built.
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& w : indexes_) {
      auto live = w.lock();
      // live is a strong pointer, so the index cannot be freed between the match and the return.
      // Both parts of the key count: one root opened with watch on and then with watch off gives
      // two indexes.
      if (live && live->root() == root && live->options() == options) return live;
    }
  }
  quarn_search::FilePickerOptions o;
  o.base_path = root.string();
  o.git_recency = quarn_search::GitRecencyConfig{true, 10, 50};
  o.warmup = options.warmup;
  o.content_indexing = options.content_indexing;
  o.watch = options.watch;
  o.follow_symlinks = options.follow_symlinks;
  o.enable_root_scan = options.enable_root_scan;
  o.enable_home_scan = options.enable_home_scan;
  quarn_search::IgnoreOptions ignore{options.extra_ignore, options.disable_git, options.disable_ignore_files};
  auto picker = quarn_search::SharedFilePicker::make();
  if (auto made = quarn_search::FilePicker::new_with_shared_state_and_ignore_options(picker, {}, o, ignore); !made) {
    return std::unexpected(ServiceError::index(root.string(), made.error().display()));
  }
  auto guard = picker.read();
  if (!guard || !*guard) return std::unexpected(ServiceError::index(root.string(), "the index was not installed"));
  // The signals are copied out under the read lock, which is released before the picker is moved
  // into the index.
  const quarn_search::ScanSignals signals = (*guard)->signals();
  guard->unlock();
  std::lock_guard<std::mutex> lock(mu_);
  // Numbers are taken only after a successful build: the first index is "1", and a failed creation
  // uses none up.
  auto index = std::make_shared<PlainIndex>(std::to_string(next_id_++), root, options, std::move(picker), signals);
  std::erase_if(indexes_, [](const auto& w) { return w.expired(); });
  indexes_.push_back(index);
  return index;
}

// A coroutine with its arguments in its own frame (a capturing lambda would be gone before it runs).
asio::awaitable<std::expected<std::shared_ptr<PlainIndex>, ServiceError>> PlainRegistry::create_on_pool(
    PlainRegistry* self, std::filesystem::path root, quarn_service::IndexOptions options) {
  co_return self->find_or_create(root, options);
}

asio::awaitable<std::expected<std::shared_ptr<SessionRecord>, ServiceError>> PlainRegistry::open_session(
    const ServiceRequest& request, SessionKind kind, SessionPass pass) {
  std::error_code ec;
  // Different spellings of a directory must give one key: with real directories, /srv/x/../y and
  // /srv/y both become /srv/y. A path that does not exist fails here.
  const auto canonical = std::filesystem::canonical(request.scope, ec);
  if (ec) co_return std::unexpected(ServiceError::scope(request.scope, ec.message()));
  if (!std::filesystem::is_directory(canonical, ec)) {
    co_return std::unexpected(ServiceError::scope(request.scope, "not a directory"));
  }
  // Creating an index blocks (the picker waits for its writer): on the blocking pool.
  auto index = co_await asio::co_spawn(blocking_, create_on_pool(this, canonical, request.options), asio::use_awaitable);
  if (!index) co_return std::unexpected(std::move(index.error()));
  // From here the record owns the pass. On the error returns above it is still this coroutine's
  // parameter and is dropped with it, which uncounts the session.
  auto record = std::make_shared<Record>(kind, canonical.string(), std::move(*index), std::move(pass));
  // Locked after the last co_await: a mutex held across a suspension could be unlocked on another
  // thread than the one that locked it.
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(sessions_, [](const auto& w) { return w.expired(); });
  sessions_.push_back(record);
  co_return record;
}

std::vector<IndexStatus> PlainRegistry::index_statuses() {
  // Strong pointers are collected under mu_ and read after its release. Should one of them become
  // the last, the index is destroyed outside the lock too.
  std::vector<std::shared_ptr<PlainIndex>> live;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& w : indexes_)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  std::vector<IndexStatus> out;
  for (const auto& i : live) {
    IndexStatus s;
    s.id = i->id();
    s.root = i->root().string();
    s.options = i->options();
    // Scanning is also reported when the scan is done but the watcher is still starting, since
    // ready() waits for both.
    s.state = i->ready() ? quarn_service::IndexState::Ready : quarn_service::IndexState::Scanning;
    s.watcher = i->watcher();
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<SessionStatus> PlainRegistry::session_statuses() {
  // Kept past the lock's scope on purpose: dropping the last reference to a record releases its
  // pass, which runs the gate's activity callback, and that then happens outside mu_.
  std::vector<std::shared_ptr<Record>> live;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& w : sessions_)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  std::vector<SessionStatus> out;
  for (const auto& r : live) {
    SessionStatus s;
    s.kind = r->kind();
    s.scope = r->scope().string();
    s.index = r->index().id();
    s.root = r->index().root().string();
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace quarn_mcp
