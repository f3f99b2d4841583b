// In-process rig for program and watch session tests: a multi-threaded io_context, a blocking pool, the
// index registry with real pickers on temporary trees, a record whose index the test can replace, and a
// blocking client on the other end of a socket pair (MessagePack through nlohmann's codec). Every read has
// a failure bound of 20 s.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing/temp_tree.h"
#include "quarn/core/live/background_watcher.h"
#include "quarn/mcp/registry/registry.h"
#include "quarn/mcp/service/session_gate.h"

namespace quarn_mcp::testing {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
inline constexpr auto kBound = std::chrono::seconds(20);

inline quarn_service::IndexOptions options(bool watch) {
  quarn_service::IndexOptions o;
  o.warmup = false;
  o.content_indexing = false;
  o.watch = watch;
  o.disable_git = true;
  return o;
}

using common::testing::TempTree;

// A record over an index the test chooses, and can replace (a move to another index).
class MovableRecord : public SessionRecord {
 public:
  MovableRecord(fs::path scope, SessionIndex index) : scope_(std::move(scope)), index_(std::move(index)) {}
  quarn_service::SessionKind kind() const override { return quarn_service::SessionKind::Program; }
  std::vector<std::string> warnings() const override { return {}; }
  std::shared_ptr<IndexSource> index_source() override { return nullptr; }
  fs::path scope() const override { return scope_; }
  std::optional<SessionIndex> current_index() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return index_;
  }
  common::async::WatchCell<std::uint64_t> index_changes() const override { return changes_; }
  void move_to(SessionIndex next) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      index_ = std::move(next);
    }
    changes_.set(0);
  }

 private:
  fs::path scope_;
  mutable std::mutex mu_;
  SessionIndex index_;
  common::async::WatchCell<std::uint64_t> changes_{0};
};

// The test's end of a socket pair.
class Client {
 public:
  explicit Client(int fd) : fd_(fd) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  void close_all() {
    ::close(fd_);
    fd_ = -1;
  }
  void send_raw(const std::string& bytes) const {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      at += static_cast<std::size_t>(n);
    }
  }
  static std::string frame_of(const std::string& body) {
    std::string out(4, '\0');
    const auto n = static_cast<std::uint32_t>(body.size());
    out[0] = static_cast<char>(n >> 24), out[1] = static_cast<char>(n >> 16), out[2] = static_cast<char>(n >> 8),
    out[3] = static_cast<char>(n);
    return out + body;
  }
  static std::string frame_of(const json& request) {
    const auto bytes = json::to_msgpack(request);
    return frame_of(std::string(bytes.begin(), bytes.end()));
  }
  void send(const json& request) const { send_raw(frame_of(request)); }

  // The next frame's body as JSON; none at the end of the stream.
  std::optional<json> frame() {
    if (!fill(4)) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data());
    const std::size_t n = (std::size_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    if (!fill(4 + n)) return std::nullopt;
    json body = json::from_msgpack(buffer_.substr(4, n));
    buffer_.erase(0, 4 + n);
    return body;
  }
  std::optional<json> line() {
    for (;;) {
      const auto at = buffer_.find('\n');
      if (at != std::string::npos) {
        json j = json::parse(buffer_.substr(0, at));
        buffer_.erase(0, at + 1);
        return j;
      }
      if (!read_more()) return std::nullopt;
    }
  }
  // True when the peer ended the stream with nothing more to read.
  bool at_end() { return buffer_.empty() && !read_more(); }

 private:
  bool fill(std::size_t n) {
    while (buffer_.size() < n)
      if (!read_more()) return false;
    return true;
  }
  bool read_more() {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kBound).count()));
    if (ready <= 0) {
      ADD_FAILURE() << "no bytes within the bound";
      return false;
    }
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  std::string buffer_;
};

class Rig {
 public:
  Rig() : work_(asio::make_work_guard(io_)) {
    quarn_search::live::install_background_watcher();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    registry::Registry::Settings settings;
    settings.io = io_.get_executor();
    settings.blocking = blocking_.get_executor();
    registry_ = registry::Registry::create(std::move(settings));
  }
  ~Rig() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    blocking_.join();
  }

  asio::io_context& io() { return io_; }
  asio::any_io_executor blocking() { return blocking_.get_executor(); }

  // `own_index`: extra ignore rules, so the session gets an index of its own rooted at its scope.
  std::shared_ptr<SessionRecord> open(const fs::path& scope, quarn_service::SessionKind kind, bool watch,
                                      bool own_index = false) {
    quarn_service::Request r;
    r.kind = kind == quarn_service::SessionKind::Watch ? quarn_service::Request::Kind::Watch
                                                       : quarn_service::Request::Kind::Program;
    r.scope = scope.string();
    r.options = options(watch);
    if (own_index) r.options.extra_ignore = {"*.never-present"};
    auto pass = gate_->begin();
    EXPECT_TRUE(pass.has_value());
    common::async::CancellationToken never;
    auto opened = asio::co_spawn(io_, registry_->open_session(r, kind, std::move(*pass), never), asio::use_future);
    EXPECT_EQ(opened.wait_for(kBound), std::future_status::ready);
    auto record = opened.get();
    EXPECT_TRUE(record.has_value());
    return record ? *record : nullptr;
  }

  // Starts `serve` on one end of a socket pair; the client gets the other.
  template <class Serve>
  std::pair<std::future<std::expected<void, quarn_search::IoError>>, std::unique_ptr<Client>> start(Serve serve) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    ::fcntl(fds[1], F_SETFL, 0);
    SessionStream stream{asio::posix::stream_descriptor(io_, fds[0]), {}};
    auto done = asio::co_spawn(io_, serve(std::move(stream)), asio::use_future);
    return {std::move(done), std::make_unique<Client>(fds[1])};
  }

  std::shared_ptr<SessionGate> gate() { return gate_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  asio::thread_pool blocking_{4};
  std::shared_ptr<registry::Registry> registry_;
  std::shared_ptr<SessionGate> gate_ = SessionGate::create();
};

// Polls `pred` until it holds or the bound passes.
template <class Pred>
bool eventually(Pred pred) {
  const auto until = Clock::now() + kBound;
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace quarn_mcp::testing
