// The index registry of the service: many sessions (MCP, program, watch) that ask for overlapping scopes
// are served by as few shared in-memory indexes as possible.
//
// Contract
// - `open` resolves the scope (root_checks.h), finds or creates an index that serves it, records the
//   session with its pass and runs one consolidation pass. Errors: "scope", "scope_refused", "index",
//   "registry_unavailable".
// - `acquire` (registry_acquire): an existing index whose options cover the request, with the same
//   repository (and a starting or ready watcher when one is needed), chosen among ready indexes that
//   cover the root, then indexes still building whose root contains it; otherwise a new index at the
//   repository's work tree or at the root itself (extra ignore rules, a refused home or file-system root,
//   or a ready index of the work tree that does not serve the root). Options of unpinned indexes at the
//   new root are merged in. Concurrent requests for one key run one bootstrap; a creator cancelled
//   mid-way lets the next waiter create; every waiter gets the same index or the same error.
// - `acquire_session_index`: the session's current handle; without a deadline at once while the index is
//   building; with one, Building when the deadline passes first; a ready index is re-checked
//   (repository, coverage) and the session re-acquired at most three times, then CoverageChanging.
// - Consolidation (after every open, every index becoming ready and every wake of an index's listeners)
//   moves each session whose `watch` option is set to a broader ready index that covers it
//   (`is_broader_candidate`); sessions with `watch` off are pinned.
// - The registry holds indexes and sessions weakly: an index is freed when its last session (or request)
//   lets it go.
// Thread-safety: every member is safe from any thread. The three list mutexes are never held together or
// across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/async/async_mutex.h"
#include "common/async/cancellation.h"
#include "common/async/watch_cell.h"
#include "quarn/mcp/registry/bootstrap.h"
#include "quarn/mcp/registry/options.h"
#include "quarn/mcp/registry/root_checks.h"
#include "quarn/mcp/registry/shared_index.h"
#include "quarn/mcp/service/index_registry.h"
#include "quarn/mcp/tools/index_handle.h"

namespace quarn_mcp::registry {

using quarn_service::ServiceError;
using quarn_service::SessionKind;
using Clock = std::chrono::steady_clock;

using quarn_mcp::IndexAccessError;
// "Index is still building; retry shortly", "Index coverage is changing; retry shortly", the service
// error's text, or "Background task failed: {}".
std::string index_error_text(const IndexAccessError& error);

using BootstrapFn =
    std::function<std::expected<std::shared_ptr<SharedIndex>, ServiceError>(const IndexKey&, std::shared_ptr<WakeSignal>)>;
using CoversFn = std::function<bool(const SharedIndex&, std::string_view)>;

class Registry;

// The registry's record of one open session; also the session's index source for the MCP tools.
class Session : public SessionRecord,
                public IndexSource,
                public std::enable_shared_from_this<Session> {
 public:
  SessionKind kind() const override { return kind_; }
  std::vector<std::string> warnings() const override;
  std::shared_ptr<IndexSource> index_source() override { return shared_from_this(); }
  asio::awaitable<std::optional<std::string>> wait_ready(Clock::time_point deadline,
                                                         common::async::CancellationToken cancel) override;
  tools::IndexHandle current() const override;
  std::filesystem::path scope() const override { return scope_; }
  std::optional<SessionIndex> current_index() const override;
  asio::awaitable<std::expected<SessionIndex, IndexAccessError>> acquire_index(std::optional<Deadline> deadline) override;
  std::optional<std::filesystem::path> refresh_repository() override;
  common::async::WatchCell<std::uint64_t> index_changes() const override { return changed_; }

  const quarn_service::IndexOptions& options() const { return options_; }
  const std::string& scope_text() const { return scope_; }
  HandlePtr handle() const;
  std::optional<std::string> repository() const;
  // Moves on every replacement of the session's handle.
  common::async::WatchCell<std::uint64_t>& changed() { return changed_; }
  // What program and watch sessions see of a handle.
  static SessionIndex view(const HandlePtr& handle);

 private:
  friend class Registry;
  Session(quarn_service::IndexOptions options, std::string scope, std::weak_ptr<Registry> registry, SessionPass pass,
          HandlePtr handle, RepositoryProbe probe, SessionKind kind)
      : options_(std::move(options)),
        scope_(std::move(scope)),
        registry_(std::move(registry)),
        pass_(std::move(pass)),
        current_(std::move(handle)),
        probe_(std::move(probe)),
        kind_(kind) {}

  const quarn_service::IndexOptions options_;
  const std::string scope_;
  common::async::WatchCell<std::uint64_t> changed_{0};
  const std::weak_ptr<Registry> registry_;
  SessionPass pass_;
  mutable std::shared_mutex current_mu_;
  HandlePtr current_;
  mutable std::mutex probe_mu_;
  RepositoryProbe probe_;
  const SessionKind kind_;
};

class Registry : public IndexRegistry, public std::enable_shared_from_this<Registry> {
 public:
  struct Settings {
    asio::any_io_executor io;
    asio::any_io_executor blocking;
    BootstrapFn bootstrap = bootstrap_index;
    CoversFn covers = [](const SharedIndex& i, std::string_view p) { return index_covers_path(i, p); };
    Clock::duration readiness_poll = std::chrono::milliseconds(20);
  };

  static std::shared_ptr<Registry> create(Settings settings);
  ~Registry() override;

  asio::awaitable<std::expected<std::shared_ptr<SessionRecord>, ServiceError>> open_session(
      const quarn_service::Request& request, SessionKind kind, SessionPass pass,
      common::async::CancellationToken cancel) override;
  std::vector<quarn_service::IndexStatus> index_statuses() override;
  std::vector<quarn_service::SessionStatus> session_statuses() override;

  asio::awaitable<std::expected<std::shared_ptr<Session>, ServiceError>> open(std::string scope,
                                                                              quarn_service::IndexOptions options,
                                                                              SessionKind kind, SessionPass pass,
                                                                              common::async::CancellationToken cancel);
  asio::awaitable<std::expected<std::shared_ptr<SharedIndex>, ServiceError>> acquire(
      std::string root, quarn_service::IndexOptions options, std::optional<std::string> repository,
      bool needs_watcher, common::async::CancellationToken cancel);
  static asio::awaitable<std::expected<HandlePtr, IndexAccessError>> acquire_session_index(
      std::shared_ptr<Session> session, std::optional<Clock::time_point> deadline,
      common::async::CancellationToken cancel);
  asio::awaitable<void> consolidate_indexes();
  std::expected<void, ServiceError> switch_session_index(Session& session, const HandlePtr& expected,
                                                         std::shared_ptr<SharedIndex> index);
  static std::expected<HandlePtr, ServiceError> scope_handle(std::shared_ptr<SharedIndex> index, std::string_view scope);

  // Live indexes in creation order, live sessions in opening order.
  std::vector<std::shared_ptr<SharedIndex>> indexes() const;
  std::vector<std::shared_ptr<Session>> sessions() const;
  // For tests and diagnostics: callers waiting for a creation that another caller runs.
  std::size_t creation_waiters();

 private:
  struct PendingIndex;
  struct Choice;
  using Created = std::expected<std::shared_ptr<SharedIndex>, ServiceError>;

  explicit Registry(Settings settings);
  Choice choose_index_root(const quarn_service::IndexOptions& options, std::string base, const std::string& root,
                           const std::vector<std::shared_ptr<SharedIndex>>& candidates) const;
  void share_broader_index();
  bool session_still_covered(Session& session, const HandlePtr& held) const;
  void start_readiness_task(const std::shared_ptr<SharedIndex>& index);
  static asio::awaitable<void> readiness_task(std::weak_ptr<SharedIndex> index, std::weak_ptr<Registry> registry,
                                              Clock::duration poll);
  static asio::awaitable<void> consolidation_task(std::shared_ptr<WakeSignal> wake, std::weak_ptr<Registry> registry,
                                                  common::async::CancellationToken stop);
  static asio::awaitable<bool> wait_ready_until(const std::shared_ptr<SharedIndex>& index, Clock::time_point deadline,
                                                const common::async::CancellationToken& cancel);

  Settings settings_;
  std::shared_ptr<WakeSignal> wake_ = std::make_shared<WakeSignal>();
  common::async::CancellationToken stop_;
  mutable std::mutex sessions_mu_;
  std::vector<std::weak_ptr<Session>> sessions_;
  mutable std::mutex indexes_mu_;
  std::vector<std::weak_ptr<SharedIndex>> indexes_;
  std::mutex creating_mu_;
  std::unordered_map<IndexKey, std::weak_ptr<PendingIndex>, IndexKeyHash> creating_;
};

// Whether consolidation may move a session (options, kind, repository, scope) from its index `current` to
// `candidate`: `candidate` covers the session's options, has a ready watcher for a watch session, has the
// session's repository, is broader (fewer root components, or as many and not weaker and stronger in
// content_indexing/watch/warmup/max_cached_files) and covers the scope.
bool is_broader_candidate(const SharedIndex& candidate, const quarn_service::IndexOptions& options, bool watch_session,
                          const std::optional<std::string>& repository, std::string_view scope,
                          const SharedIndex& current, const CoversFn& covers);

}  // namespace quarn_mcp::registry
