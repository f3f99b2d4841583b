// The shared service host in process: run_service on a private service directory with a fake registry,
// driven over its real socket. The hello table, a silent client, MCP bytes behind the hello, a stop that
// waits for the startup lock while sessions are refused, the orphan exits and a refused session index.
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/temp_tree.h"
#include "quarn/core/log/logger.h"
#include "quarn/mcp/run_time.h"
#include "quarn/mcp/service/run_service.h"
#include "quarn/mcp/service/tool_bodies.h"
#include "quarn/mcp/tools/cursor_store.h"
#include "quarn/mcp/tools/index_handle.h"
#include "quarn/service/client/client.h"
#include "quarn/service/service_files.h"

namespace quarn_mcp {
namespace {

namespace fs = std::filesystem;
using quarn_service::Endpoint;
using quarn_service::Namespace;
using quarn_service::Reply;
using quarn_service::ServiceError;
using quarn_service::SessionKind;
using ServiceRequest = quarn_service::Request;
using Clock = std::chrono::steady_clock;

const std::string kFingerprint(64, 'a');

// Log lines of the whole test binary.
class Lines : public quarn_search::log::LineSink {
 public:
  void write_line(std::string line) override {
    std::lock_guard<std::mutex> lock(mu);
    all += line + "\n";
  }
  bool contains(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu);
    return all.find(text) != std::string::npos;
  }
  std::mutex mu;
  std::string all;
};
std::shared_ptr<Lines> log_lines() {
  static auto lines = [] {
    auto l = std::make_shared<Lines>();
    quarn_search::log::install_subscriber(*quarn_search::log::EnvFilter::from_directives("info"), l);
    return l;
  }();
  return lines;
}

class ReadyIndex : public IndexSource {
 public:
  asio::awaitable<std::optional<std::string>> wait_ready(Clock::time_point, common::async::CancellationToken) override {
    co_return std::nullopt;
  }
  tools::IndexHandle current() const override { return {}; }
};

// Serves MCP sessions on an always-ready index; the scope "/refused" fails with an "index" error.
class FakeRegistry : public IndexRegistry {
 public:
  class Record : public SessionRecord {
   public:
    Record(SessionKind k, SessionPass p) : kind_(k), pass_(std::move(p)) {}
    SessionKind kind() const override { return kind_; }
    std::vector<std::string> warnings() const override { return {"Warning: one"}; }
    std::shared_ptr<IndexSource> index_source() override { return std::make_shared<ReadyIndex>(); }
    SessionKind kind_;
    SessionPass pass_;
  };
  asio::awaitable<std::expected<std::shared_ptr<SessionRecord>, ServiceError>> open_session(
      const ServiceRequest& request, SessionKind kind, SessionPass pass, common::async::CancellationToken) override {
    if (request.scope == "/refused") co_return std::unexpected(ServiceError::index("/refused", "no such index"));
    co_return std::make_shared<Record>(kind, std::move(pass));
  }
  std::vector<quarn_service::IndexStatus> index_statuses() override { return {}; }
  std::vector<quarn_service::SessionStatus> session_statuses() override { return {}; }
};

// Tool bodies whose grep runs until its call is cancelled (at most 30 s); the others answer at once.
class HeldBodies : public ToolBodies {
 public:
  std::shared_ptr<tools::CursorStore> new_cursor_store() override { return std::make_shared<tools::CursorStore>(); }
  ToolAnswer run_find_files(const ToolCallEnv&, const FindFilesParams&) override {
    return nlohmann::ordered_json::object();
  }
  ToolAnswer run_multi_grep(const ToolCallEnv&, const MultiGrepParams&) override {
    return nlohmann::ordered_json::object();
  }
  ToolAnswer run_grep(const ToolCallEnv& env, const GrepParams&) override {
    started.store(true);
    const auto limit = Clock::now() + std::chrono::seconds(30);
    while (!env.cancel.is_cancelled() && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    saw_cancel.store(env.cancel.is_cancelled());
    ended.store(true);
    return nlohmann::ordered_json::object();
  }
  std::atomic<bool> started{false}, saw_cancel{false}, ended{false};
};

std::uint64_t inode_of(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whether /proc/locks lists a blocked request on the file with this inode number.
bool lock_waiter_on(const std::string& inode) {
  std::ifstream in("/proc/locks");
  for (std::string line; std::getline(in, line);) {
    if (line.find("->") != std::string::npos && line.find(":" + inode + " ") != std::string::npos) return true;
  }
  return false;
}

// Polls `pred` every 2 ms for at most `limit`.
template <class Pred>
bool poll_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = Clock::now() + limit;
  while (!pred() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return pred();
}

// Bytes written to this socket that its peer has not read yet.
int unread_bytes(int fd) {
  int n = -1;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

struct RawReply {
  std::string line;  // the reply line, without its line feed; empty when none came
  bool closed = false;
};

class ServiceHost : public ::testing::Test {
 protected:
  void SetUp() override {
    log_lines();
    tree_.emplace("quarn-host");
    dir_ = tree_->root();
    fs::permissions(dir_, fs::perms::owner_all);
  }
  void TearDown() override {
    stop_if_running();
    tree_.reset();
  }

  void start(LoopTimings timings = {}, std::chrono::milliseconds hello_wait = std::chrono::seconds(10),
             std::shared_ptr<ToolBodies> bodies = std::make_shared<ServiceToolBodies>()) {
    rt_ = std::move(*RunTime::build(RunTime::Flavour::MultiThread));
    ServiceSettings s;
    s.service_dir = dir_;
    s.idle_timeout_secs = 0;
    s.fingerprint = kFingerprint;
    s.registry = std::make_shared<FakeRegistry>();
    s.bodies = std::move(bodies);
    s.timings = timings;
    s.hello_wait = hello_wait;
    done_ = std::async(std::launch::async, [this, s = std::move(s)]() mutable {
      return rt_->block_on(run_service(std::move(s), rt_->blocking().get_executor()));
    });
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!fs::exists(dir_ / files().endpoint_file()) && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(fs::exists(dir_ / files().endpoint_file()));
    ns_.emplace(std::move(*Namespace::open(dir_)));
    endpoint_ = *quarn_service::read_endpoint(*ns_, files().endpoint_file());
  }

  // Waits for run_service to return (bounded).
  std::expected<void, quarn_search::IoError> finished(std::chrono::seconds limit = std::chrono::seconds(10)) {
    EXPECT_EQ(done_.wait_for(limit), std::future_status::ready);
    auto r = done_.get();
    rt_->shutdown(std::chrono::seconds(1));
    rt_.reset();
    return r;
  }

  void stop_if_running() {
    if (!done_.valid()) return;
    ServiceRequest stop;
    stop.kind = ServiceRequest::Kind::Stop;
    // Sessions the test closed may still be counted for a moment: "busy" until they end.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
      auto r = quarn_service::connect_and_hello(endpoint_, stop);
      if (!r || r->reply.kind != Reply::Kind::Error || r->reply.error.kind != ServiceError::Kind::Busy) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    (void)finished();
  }

  quarn_service::ServiceFiles files() const { return *quarn_service::ServiceFiles::for_build(kFingerprint); }

  int connect_raw() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, endpoint_.name.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }

  // Sends `bytes` (and, when `half_close`, ends the sending side), then reads one line or the end.
  RawReply exchange(const std::string& bytes, bool half_close = false, int fd = -1) {
    if (fd < 0) fd = connect_raw();
    EXPECT_TRUE(quarn_service::send_all(fd, bytes));
    if (half_close) ::shutdown(fd, SHUT_WR);
    RawReply r = read_line(fd);
    ::close(fd);
    return r;
  }

  static RawReply read_line(int fd, int timeout_ms = 10000) {
    RawReply r;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return r;
      char c;
      const ssize_t n = ::read(fd, &c, 1);
      if (n <= 0) {
        r.closed = true;
        return r;
      }
      if (c == '\n') return r;
      r.line += c;
    }
  }

  std::string hello(const std::string& token, int protocol, const std::string& request, std::string pad = {}) {
    std::string h = "{\"token\":\"" + token + "\",\"protocol\":" + std::to_string(protocol) + ",\"request\":" + request;
    if (!pad.empty()) h += ",\"pad\":\"" + pad + "\"";
    return h + "}";
  }

  std::unique_ptr<RunTime> rt_;
  std::future<std::expected<void, quarn_search::IoError>> done_;
  std::optional<common::testing::TempTree> tree_;
  fs::path dir_;
  std::optional<Namespace> ns_;
  Endpoint endpoint_;
};

constexpr const char* kStatus = R"({"request":"status"})";
constexpr const char* kSession =
    R"({"request":"session","scope":"/tmp","options":{"warmup":true,"content_indexing":true,"watch":true,)"
    R"("follow_symlinks":false,"max_cached_files":null,"frecency_db":null,"enable_home_scan":false,)"
    R"("enable_root_scan":false,"extra_ignore":[],"disable_git":false,"disable_ignore_files":false}})";

TEST_F(ServiceHost, HelloTable) {
  start();
  const std::string token = endpoint_.token;
  // A hello of exactly 65,536 bytes before its line feed, padded by an unknown member.
  const std::string base = hello(token, 7, kStatus, "x");
  const std::string exact = hello(token, 7, kStatus, std::string(65'536 - base.size() + 1, 'x'));
  ASSERT_EQ(exact.size(), 65'536u);
  std::string watch_off = kSession;
  watch_off.replace(watch_off.find("\"session\""), 9, "\"watch\"");
  watch_off.replace(watch_off.find("\"watch\":true"), 12, "\"watch\":false");
  watch_off.insert(watch_off.size() - 1, R"(,"subscription":{"pattern":"","ignore":[],"repository":false,"refs":false})");
  struct Case {
    const char* name;
    std::string bytes;
    std::string reply;  // a prefix of the reply line
  } cases[] = {
      {"exactly the limit", exact + "\n", R"({"reply":"status","pid":)"},
      {"one byte over", exact + "x\n", R"({"reply":"error","error":{"kind":"invalid_request","reason":"message exceeds 65536 bytes"}})"},
      {"bad token and protocol", hello("nope", 6, kStatus) + "\n", R"({"reply":"error","error":{"kind":"unauthorized"}})"},
      {"token prefix", hello(token.substr(0, 31), 7, kStatus) + "\n", R"({"reply":"error","error":{"kind":"unauthorized"}})"},
      {"protocol 6, bad request", hello(token, 6, R"({"request":"dance"})") + "\n",
       R"({"reply":"error","error":{"kind":"protocol","service":7,"client":6}})"},
      {"unknown request", hello(token, 7, R"({"request":"dance"})") + "\n",
       R"({"reply":"error","error":{"kind":"invalid_request","reason":"unknown variant `dance`)"},
      {"not JSON", "hello\n", R"({"reply":"error","error":{"kind":"invalid_request","reason":)"},
      {"watch without watcher", hello(token, 7, watch_off) + "\n",
       R"({"reply":"error","error":{"kind":"invalid_request","reason":"a watch subscription needs an index with a watcher"}})"},
      {"refused index", hello(token, 7, std::string(kSession).replace(std::string(kSession).find("/tmp"), 4, "/refused")) + "\n",
       R"({"reply":"error","error":{"kind":"index","root":"/refused","reason":"no such index"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawReply r = exchange(c.bytes);
    EXPECT_EQ(r.line.substr(0, c.reply.size()), c.reply) << r.line;
  }
  // A hello cut short by the peer's end: no reply at all.
  const RawReply cut = exchange(hello(token, 7, kStatus), /*half_close=*/true);
  EXPECT_TRUE(cut.closed);
  EXPECT_EQ(cut.line, "");
}

TEST_F(ServiceHost, SilentClientIsClosedAfterTheHelloWait) {
  start({}, std::chrono::milliseconds(300));
  // Taken before the connect: the service's wait starts once it accepted, which may come before
  // connect_raw returns here.
  const auto t0 = Clock::now();
  const int fd = connect_raw();
  const RawReply r = read_line(fd);
  ::close(fd);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.line, "");
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(290));
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!log_lines()->contains("No service hello") && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(log_lines()->contains("Service connection ended"));
  EXPECT_TRUE(log_lines()->contains("No service hello"));
}

TEST_F(ServiceHost, McpBytesSentWithTheHelloAreServed) {
  start();
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
  const int fd = connect_raw();
  ASSERT_TRUE(quarn_service::send_all(fd, hello(endpoint_.token, 7, kSession) + "\n" + init + "\n"));
  EXPECT_EQ(read_line(fd).line, R"({"reply":"ready","warnings":["Warning: one"]})");
  const std::string answer = read_line(fd).line;
  EXPECT_NE(answer.find(R"("id":1,"result":{"protocolVersion":"2025-06-18")"), std::string::npos) << answer;
  ::close(fd);
}

// A client that goes away during a call: the call is cancelled, its body stops, and the session is no
// longer counted, so a stop succeeds at once; a client that only ends its sending side gets its answer.
TEST_F(ServiceHost, GoneClientCancelsItsCallsAndLeavesAtOnce) {
  ::signal(SIGPIPE, SIG_IGN);  // as the service process does: answers to a client that left fail with EPIPE
  auto bodies = std::make_shared<HeldBodies>();
  start({}, std::chrono::seconds(10), bodies);
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
  const std::string grep = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"grep","arguments":{"query":"held"}}})";
  const std::string find = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"find_files","arguments":{"query":"x"}}})";
  auto open_session = [&] {
    const int fd = connect_raw();
    EXPECT_TRUE(quarn_service::send_all(fd, hello(endpoint_.token, 7, kSession) + "\n" + init + "\n"));
    EXPECT_EQ(read_line(fd).line.substr(0, 16), R"({"reply":"ready")");
    EXPECT_NE(read_line(fd).line.find(R"("id":1,"result")"), std::string::npos);
    return fd;
  };

  // Only the sending side ended: the call is still answered, then the session ends.
  const int half = open_session();
  ASSERT_TRUE(quarn_service::send_all(half, find + "\n"));
  ::shutdown(half, SHUT_WR);
  EXPECT_NE(read_line(half).line.find(R"("id":3,"result")"), std::string::npos);
  EXPECT_TRUE(read_line(half).closed);
  ::close(half);

  const int gone = open_session();
  ASSERT_TRUE(quarn_service::send_all(gone, grep + "\n" + find + "\n"));
  ASSERT_TRUE(poll_until([&] { return bodies->started.load(); }));
  ::close(gone);
  ASSERT_TRUE(poll_until([&] { return bodies->ended.load(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(bodies->saw_cancel.load());
  ServiceRequest stop;
  stop.kind = ServiceRequest::Kind::Stop;
  // The session may be counted for a moment after the body ended ("busy"), not for the body's 30 s.
  bool stopped = false;
  ASSERT_TRUE(poll_until([&] {
    if (stopped) return true;
    auto r = quarn_service::connect_and_hello(endpoint_, stop);
    return stopped = r && r->reply.kind == Reply::Kind::Stopped;
  }, std::chrono::seconds(5)));
  EXPECT_TRUE(finished());
}

TEST_F(ServiceHost, StopWaitsForTheStartupLockAndRefusesNewSessions) {
  start();
  // Hold the startup lock as a front end that is looking for a service would.
  auto lock = ns_->open_file(files().startup_lock_file(), true);
  ASSERT_TRUE(lock);
  ASSERT_EQ(::flock(lock->get(), LOCK_EX | LOCK_NB), 0);

  const std::string stop = hello(endpoint_.token, 7, R"({"request":"stop"})") + "\n";
  const int first = connect_raw();
  ASSERT_TRUE(quarn_service::send_all(first, stop));
  // The stop is under way once its blocked lock request shows in /proc/locks.
  const auto inode = fs::status(dir_ / files().startup_lock_file()).type() == fs::file_type::regular
                         ? std::to_string(inode_of(dir_ / files().startup_lock_file()))
                         : std::string();
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!lock_waiter_on(inode) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(lock_waiter_on(inode));
  // While the stop waits, a new session is refused and status is still answered.
  const std::string refused = exchange(hello(endpoint_.token, 7, kSession) + "\n").line;
  EXPECT_EQ(refused, R"({"reply":"error","error":{"kind":"shutting_down"}})");
  EXPECT_EQ(exchange(hello(endpoint_.token, 7, kStatus) + "\n").line.substr(0, 17), R"({"reply":"status")");
  const int second = connect_raw();
  ASSERT_TRUE(quarn_service::send_all(second, stop));
  // The second stop must join the waiting one before the lock goes: first the service reads its hello
  // (nothing of it left in the socket), then a moment for it to reach the loop.
  ASSERT_TRUE(poll_until([&] { return unread_bytes(second) == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(fs::exists(dir_ / files().endpoint_file()));

  lock->reset();  // releases the startup lock
  EXPECT_EQ(read_line(first).line, R"({"reply":"stopped"})");
  EXPECT_FALSE(fs::exists(dir_ / files().endpoint_file())) << "the endpoint is gone before \"stopped\"";
  EXPECT_EQ(read_line(second).line, R"({"reply":"stopped"})");
  ::close(first);
  ::close(second);
  EXPECT_TRUE(finished());
  EXPECT_FALSE(fs::exists(dir_ / (files().id() + ".sock")));
}

TEST_F(ServiceHost, StopWithASessionIsBusy) {
  start();
  const int session = connect_raw();
  ASSERT_TRUE(quarn_service::send_all(session, hello(endpoint_.token, 7, kSession) + "\n"));
  EXPECT_EQ(read_line(session).line.substr(0, 16), R"({"reply":"ready")");
  EXPECT_EQ(exchange(hello(endpoint_.token, 7, R"({"request":"stop"})") + "\n").line,
            R"({"reply":"error","error":{"kind":"busy","sessions":1}})");
  ::close(session);
}

// The discovery check finds the directory no longer leading here: the service leaves, and what another
// service put in its place stays.
TEST_F(ServiceHost, OrphanExitLeavesTheSuccessorsFiles) {
  LoopTimings fast;
  fast.discovery_tick = std::chrono::milliseconds(20);
  for (const bool replace_socket : {false, true}) {
    SCOPED_TRACE(replace_socket ? "replaced socket file" : "foreign endpoint token");
    start(fast);
    const fs::path endpoint_file = dir_ / files().endpoint_file();
    const fs::path socket_file = dir_ / (files().id() + ".sock");
    std::string foreign;
    if (replace_socket) {
      // Renamed over the socket: the name never lacks a file, and the new file has an inode of its own
      // (one created after the socket was gone could get the socket's freed inode number).
      const fs::path other = dir_ / "other-file";
      ::close(::open(other.c_str(), O_CREAT | O_WRONLY, 0600));
      fs::rename(other, socket_file);
    } else {
      Endpoint other = endpoint_;
      other.token = std::string(32, 'f');
      foreign = quarn_service::encode_endpoint(other);
      ASSERT_TRUE(ns_->write_atomic(files().endpoint_file(), foreign));
    }
    EXPECT_TRUE(finished());
    EXPECT_TRUE(log_lines()->contains("Service namespace no longer leads to this service"));
    EXPECT_TRUE(log_lines()->contains("Exiting orphaned shared service"));
    if (replace_socket) {
      EXPECT_TRUE(fs::is_regular_file(socket_file)) << "another file at the socket's name is not removed";
      EXPECT_FALSE(fs::exists(endpoint_file)) << "the own endpoint goes";
      fs::remove(socket_file);
    } else {
      std::ifstream in(endpoint_file);
      std::string kept((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(kept, foreign) << "the foreign endpoint stays";
      fs::remove(endpoint_file);
    }
    done_ = {};
  }
}

TEST_F(ServiceHost, PeerOfAnotherUserGetsNoReply) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  start();
  // The socket's directory must be reachable for the other user.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(endpoint_.name, fs::perms::all);
  const std::string bytes = hello(endpoint_.token, 7, kStatus) + "\n";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, endpoint_.name.c_str());
  const pid_t child = ::fork();
  if (child == 0) {
    // Only plain system calls after fork.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    // The service may close before the hello is written: no SIGPIPE for that.
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char c;
    ::_exit(::read(fd, &c, 1) <= 0 ? 0 : 1);  // the end or a reset, never a byte
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  fs::permissions(dir_, fs::perms::owner_all);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!log_lines()->contains("Local service peer belongs to another user") && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(log_lines()->contains("Local service peer belongs to another user"));
}

}  // namespace
}  // namespace quarn_mcp
