// quarn_mcp_session_probe: the real MCP session over standard input and output, with fake tool bodies and
// a fake index, for the end-to-end tests and the benchmark. Not shipped.
//
//   --index-ready-after-ms N   the index becomes ready N ms after start (default 0)
//   --index-wait-ms N          a call's index wait limit (default 30000)
//   --quiet                    no body-start/body-end lines (for the benchmark)
//   --max-unwritten-bytes N    answer bytes that may wait for the client before reading pauses
//   --listen PATH              serve sessions on a Unix socket instead (one per connection; runs until
//                              killed), for measuring many clients on one process
// A body's behaviour follows its query (find_files, grep) or its first pattern (multi_grep):
//   "sleep:N"            takes N ms, ignoring cancellation
//   "until-cancelled:N"  runs until its call is cancelled, then takes N ms more
//   "until-released:PATH" runs, ignoring cancellation, until the file PATH exists (at most 120 s)
//   "throw"              throws
//   anything else        answers at once with "<tool> <canonical text of the arguments>".
// Every body writes "body-start <query> <µs>" and "body-end <query> <µs>" lines (monotonic microseconds)
// to standard error. QUARN_LOG=<directives> sends the session's log lines to standard error as well.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quarn/core/log/logger.h"
#include "quarn/mcp/run_time.h"
#include "quarn/mcp/server/session.h"
#include "quarn/mcp/tools/cursor_store.h"
#include "quarn/mcp/tools/index_handle.h"

namespace {

using namespace quarn_mcp;
using Clock = std::chrono::steady_clock;

std::mutex g_err_mu;
bool g_quiet = false;
void say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_err_mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

long long now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

class StderrSink : public quarn_search::log::LineSink {
 public:
  void write_line(std::string line) override { say(line); }
};

class FakeIndex : public IndexSource {
 public:
  explicit FakeIndex(Clock::time_point ready_at) : ready_at_(ready_at) {}
  asio::awaitable<std::optional<std::string>> wait_ready(Clock::time_point deadline,
                                                         common::async::CancellationToken cancel) override {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (Clock::now() < ready_at_ && Clock::now() < deadline && !cancel.is_cancelled()) {
      timer.expires_at(std::min({ready_at_, deadline, Clock::now() + std::chrono::milliseconds(10)}));
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (Clock::now() >= ready_at_) co_return std::nullopt;
    co_return std::string("Index is still building; retry shortly");
  }
  tools::IndexHandle current() const override { return {}; }

 private:
  Clock::time_point ready_at_;
};

class FakeBodies : public ToolBodies {
 public:
  std::shared_ptr<tools::CursorStore> new_cursor_store() override { return std::make_shared<tools::CursorStore>(); }
  ToolAnswer run_find_files(const ToolCallEnv& env, const FindFilesParams& p) override {
    return run(env, p.query, "find_files " + canonical_text(p));
  }
  ToolAnswer run_grep(const ToolCallEnv& env, const GrepParams& p) override {
    return run(env, p.query, "grep " + canonical_text(p));
  }
  ToolAnswer run_multi_grep(const ToolCallEnv& env, const MultiGrepParams& p) override {
    return run(env, p.patterns.empty() ? std::string() : p.patterns.front(), "multi_grep " + canonical_text(p));
  }

 private:
  static ToolAnswer run(const ToolCallEnv& env, const std::string& query, std::string text) {
    if (!g_quiet) say("body-start " + query + " " + std::to_string(now_us()));
    struct End {
      const std::string& q;
      ~End() {
        if (!g_quiet) say("body-end " + q + " " + std::to_string(now_us()));
      }
    } end{query};
    if (query.rfind("sleep:", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(query.c_str() + 6)));
    } else if (query.rfind("until-cancelled:", 0) == 0) {
      while (!env.cancel.is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(query.c_str() + 16)));
    } else if (query.rfind("until-released:", 0) == 0) {
      const std::string file = query.substr(15);
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (::access(file.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    } else if (query == "throw") {
      throw std::runtime_error("fake body failure");
    }
    nlohmann::ordered_json result;
    result["content"] = nlohmann::ordered_json::array({{{"type", "text"}, {"text", std::move(text)}}});
    return result;
  }
};

const char* text_option(int argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  return nullptr;
}

asio::awaitable<void> serve_connection(std::shared_ptr<ProbeTolerantTransport> transport,
                                       std::shared_ptr<SearchServer> server) {
  auto session = co_await serve_session(server, transport, common::async::CancellationToken());
  if (session) co_await session->wait();
}

asio::awaitable<int> listen(RunTime& rt, std::string path, Clock::time_point ready_at,
                            std::chrono::milliseconds index_wait) {
  ::unlink(path.c_str());
  asio::local::stream_protocol::acceptor acceptor(rt.io(), asio::local::stream_protocol::endpoint(path));
  auto index = std::make_shared<FakeIndex>(ready_at);
  auto bodies = std::make_shared<FakeBodies>();
  for (;;) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    const int fd = socket.release();
    auto transport = std::make_shared<ProbeTolerantTransport>(asio::posix::stream_descriptor(rt.io(), fd),
                                                              asio::posix::stream_descriptor(rt.io(), ::dup(fd)));
    auto server = SearchServer::create(index, bodies, rt.blocking().get_executor(), index_wait);
    asio::co_spawn(rt.io(), serve_connection(transport, server), asio::detached);
  }
}

long option(int argc, char** argv, const char* name, long fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atol(argv[i + 1]);
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (const char* directives = std::getenv("QUARN_LOG")) {
    if (auto filter = quarn_search::log::EnvFilter::from_directives(directives))
      quarn_search::log::install_subscriber(*filter, std::make_shared<StderrSink>());
  }
  for (int i = 1; i < argc; ++i) g_quiet = g_quiet || std::strcmp(argv[i], "--quiet") == 0;
  const auto start = Clock::now();
  const auto ready_at = start + std::chrono::milliseconds(option(argc, argv, "--index-ready-after-ms", 0));
  const auto index_wait = std::chrono::milliseconds(option(argc, argv, "--index-wait-ms", 30000));

  auto rt = RunTime::build(RunTime::Flavour::MultiThread);
  if (!rt) {
    say("cannot start the run time: " + rt.error());
    return 1;
  }
  RunTime& run_time = **rt;
  if (const char* path = text_option(argc, argv, "--listen")) {
    return run_time.block_on(listen(run_time, path, ready_at, index_wait));
  }
  const auto max_unwritten = static_cast<std::size_t>(
      option(argc, argv, "--max-unwritten-bytes", static_cast<long>(kMaxUnwrittenBytes)));
  int code = run_time.block_on([](RunTime& rt, Clock::time_point ready_at, std::chrono::milliseconds index_wait,
                                  std::size_t max_unwritten) -> asio::awaitable<int> {
    auto transport = std::make_shared<ProbeTolerantTransport>(asio::posix::stream_descriptor(rt.io(), ::dup(0)),
                                                              asio::posix::stream_descriptor(rt.io(), ::dup(1)),
                                                              kMaxLineBytes, max_unwritten);
    auto server = SearchServer::create(std::make_shared<FakeIndex>(ready_at), std::make_shared<FakeBodies>(),
                                       rt.blocking().get_executor(), index_wait);
    common::async::CancellationToken service;
    auto session = co_await serve_session(server, transport, service);
    if (!session) {
      say("session start failed: " + session.error().message);
      co_return 1;
    }
    co_await session->wait();
    co_return 0;
  }(run_time, ready_at, index_wait, max_unwritten));
  std::fflush(stdout);
  run_time.shutdown(std::chrono::seconds(2));
  std::_Exit(code);
}
