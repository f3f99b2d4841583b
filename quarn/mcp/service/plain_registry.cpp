#include "quarn/mcp/service/plain_registry.h"

#include <system_error>

#include "common/utf8/utf8.h"

namespace quarn_mcp {

using quarn_service::IndexStatus;
using ServiceRequest = quarn_service::Request;
using quarn_service::ServiceError;
using quarn_service::SessionKind;
using quarn_service::SessionStatus;

asio::awaitable<std::optional<std::string>> PlainIndexSource::wait_ready(std::chrono::steady_clock::time_point,
                                                                         common::async::CancellationToken) {
  co_return std::nullopt;
}

class PlainRegistry::Record : public SessionRecord {
 public:
  Record(SessionKind kind, std::string scope, std::shared_ptr<PlainIndexSource> index, SessionPass pass)
      : kind_(kind), scope_(std::move(scope)), index_(std::move(index)), pass_(std::move(pass)) {}
  SessionKind kind() const override { return kind_; }
  std::vector<std::string> warnings() const override { return {}; }
  std::shared_ptr<IndexSource> index_source() override { return index_; }
  const std::string& scope() const { return scope_; }
  const PlainIndexSource& index() const { return *index_; }

 private:
  SessionKind kind_;
  std::string scope_;
  std::shared_ptr<PlainIndexSource> index_;
  SessionPass pass_;
};

asio::awaitable<std::expected<std::shared_ptr<SessionRecord>, ServiceError>> PlainRegistry::open_session(
    const ServiceRequest& request, SessionKind kind, SessionPass pass) {
  if (kind != SessionKind::Mcp) {
    co_return std::unexpected(ServiceError::invalid_request("this service serves MCP sessions only"));
  }
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(request.scope, ec);
  if (ec) co_return std::unexpected(ServiceError::scope(request.scope, ec.message()));
  if (!std::filesystem::is_directory(canonical, ec)) {
    co_return std::unexpected(ServiceError::scope(request.scope, "not a directory"));
  }
  std::shared_ptr<PlainIndexSource> index;
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(indexes_, [](const auto& w) { return w.expired(); });
  std::erase_if(sessions_, [](const auto& w) { return w.expired(); });
  for (const auto& w : indexes_) {
    auto live = w.lock();
    if (live && live->root() == canonical && live->options() == request.options) index = live;
  }
  if (!index) {
    index = std::make_shared<PlainIndexSource>(std::to_string(next_id_++), canonical, request.options);
    indexes_.push_back(index);
  }
  auto record = std::make_shared<Record>(kind, canonical.string(), index, std::move(pass));
  sessions_.push_back(record);
  co_return record;
}

std::vector<IndexStatus> PlainRegistry::index_statuses() {
  std::vector<std::shared_ptr<PlainIndexSource>> live;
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
    s.state = quarn_service::IndexState::Ready;
    s.watcher = quarn_service::IndexWatcherState::Disabled;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<SessionStatus> PlainRegistry::session_statuses() {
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
    s.scope = r->scope();
    s.index = r->index().id();
    s.root = r->index().root().string();
    out.push_back(std::move(s));
  }
  return out;
}

namespace {
ToolAnswer unavailable(std::string_view tool) {
  nlohmann::ordered_json result;
  result["content"] = nlohmann::ordered_json::array(
      {{{"type", "text"}, {"text", std::string(tool) + " is not available in this build"}}});
  result["isError"] = true;
  return result;
}
}  // namespace

ToolAnswer UnavailableToolBodies::run_find_files(const ToolCallEnv&, const FindFilesParams&) {
  return unavailable("find_files");
}
ToolAnswer UnavailableToolBodies::run_grep(const ToolCallEnv&, const GrepParams&) { return unavailable("grep"); }
ToolAnswer UnavailableToolBodies::run_multi_grep(const ToolCallEnv&, const MultiGrepParams&) {
  return unavailable("multi_grep");
}

}  // namespace quarn_mcp
