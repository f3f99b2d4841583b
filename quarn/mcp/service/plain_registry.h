// PlainRegistry: the index registry of this build until indexes are shared across scopes. One index per
// distinct (canonical scope, options): a file picker rooted at the scope itself, created on the blocking
// pool when its first session opens and freed with its last session. It is ready once its first scan has
// settled (and its watcher, when one was asked for), polled every 20 ms. Serves MCP, program and watch
// sessions; its sessions never move to another index.
// Thread-safety: every member is safe from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "quarn/core/picker/shared_picker.h"
#include "quarn/mcp/service/index_registry.h"
#include "quarn/mcp/tools/index_handle.h"

namespace quarn_mcp {

// One index: its picker and readiness; the index source of every session on it.
class PlainIndex : public IndexSource, public tools::CurrentIndex {
 public:
  PlainIndex(std::string id, std::filesystem::path root, quarn_service::IndexOptions options,
             quarn_search::SharedFilePicker picker, quarn_search::ScanSignals signals);
  asio::awaitable<std::optional<std::string>> wait_ready(std::chrono::steady_clock::time_point deadline,
                                                         common::async::CancellationToken cancel) override;
  tools::IndexHandle current() const override;
  bool ready() const;
  quarn_service::IndexWatcherState watcher() const;
  const std::string& id() const { return id_; }
  const std::filesystem::path& root() const { return root_; }
  const quarn_service::IndexOptions& options() const { return options_; }
  // What program and watch sessions read of this index (relative directory "": the scope is the root).
  SessionIndex session_view(std::shared_ptr<const PlainIndex> self) const;

 private:
  std::string id_;
  std::filesystem::path root_;
  quarn_service::IndexOptions options_;
  quarn_search::SharedFilePicker picker_;
  quarn_search::ScanSignals signals_;
};

class PlainRegistry : public IndexRegistry {
 public:
  explicit PlainRegistry(asio::any_io_executor blocking) : blocking_(std::move(blocking)) {}
  asio::awaitable<std::expected<std::shared_ptr<SessionRecord>, quarn_service::ServiceError>> open_session(
      const quarn_service::Request& request, quarn_service::SessionKind kind, SessionPass pass) override;
  std::vector<quarn_service::IndexStatus> index_statuses() override;
  std::vector<quarn_service::SessionStatus> session_statuses() override;

 private:
  class Record;
  static asio::awaitable<std::expected<std::shared_ptr<PlainIndex>, quarn_service::ServiceError>> create_on_pool(
      PlainRegistry* self, std::filesystem::path root, quarn_service::IndexOptions options);
  std::expected<std::shared_ptr<PlainIndex>, quarn_service::ServiceError> find_or_create(
      const std::filesystem::path& root, const quarn_service::IndexOptions& options);

  asio::any_io_executor blocking_;
  std::mutex create_mu_;  // one creation at a time, so concurrent opens of one key share one index
  std::mutex mu_;
  std::uint64_t next_id_ = 1;
  std::vector<std::weak_ptr<PlainIndex>> indexes_;
  std::vector<std::weak_ptr<Record>> sessions_;
};

}  // namespace quarn_mcp
