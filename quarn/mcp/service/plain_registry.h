// PlainRegistry: the index registry of this build until shared indexes are served. One index per
// distinct canonical scope (rooted at the scope itself, ready at once, no watcher), freed with its last
// session; MCP sessions only (program and watch requests are refused with "invalid_request").
// Thread-safety: every member is safe from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "quarn/mcp/service/index_registry.h"

namespace quarn_mcp {

// The index source of a plain index: its root, always ready.
class PlainIndexSource : public IndexSource {
 public:
  PlainIndexSource(std::string id, std::filesystem::path root, quarn_service::IndexOptions options)
      : id_(std::move(id)), root_(std::move(root)), options_(std::move(options)) {}
  asio::awaitable<std::optional<std::string>> wait_ready(std::chrono::steady_clock::time_point deadline,
                                                         common::async::CancellationToken cancel) override;
  const std::string& id() const { return id_; }
  const std::filesystem::path& root() const { return root_; }
  const quarn_service::IndexOptions& options() const { return options_; }

 private:
  std::string id_;
  std::filesystem::path root_;
  quarn_service::IndexOptions options_;
};

class PlainRegistry : public IndexRegistry {
 public:
  asio::awaitable<std::expected<std::shared_ptr<SessionRecord>, quarn_service::ServiceError>> open_session(
      const quarn_service::Request& request, quarn_service::SessionKind kind, SessionPass pass) override;
  std::vector<quarn_service::IndexStatus> index_statuses() override;
  std::vector<quarn_service::SessionStatus> session_statuses() override;

 private:
  class Record;
  std::mutex mu_;
  std::uint64_t next_id_ = 1;
  std::vector<std::weak_ptr<PlainIndexSource>> indexes_;
  std::vector<std::weak_ptr<Record>> sessions_;
};

// Tool bodies for builds without search bodies: every call answers with an error result.
class UnavailableToolBodies : public ToolBodies {
 public:
  std::shared_ptr<CursorStore> new_cursor_store() override { return std::make_shared<CursorStore>(); }
  ToolAnswer run_find_files(const ToolCallEnv& env, const FindFilesParams& params) override;
  ToolAnswer run_grep(const ToolCallEnv& env, const GrepParams& params) override;
  ToolAnswer run_multi_grep(const ToolCallEnv& env, const MultiGrepParams& params) override;
};

}  // namespace quarn_mcp
